// One member of the service's group against the others and root, on the real service process: a
// member's diagnostics reads hold up nobody but that member, and a member reconnecting in a loop
// does not fill the service's log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/KelvoTunnel/ServiceProcess.h"
#include "tests/Platform/tunnel/service/SocketClient.h"
#include "tests/Platform/tunnel/service/TestAccounts.h"

namespace kelvo {
namespace {

using tunnel::testing::Client;
using tunnel::testing::Json;
using tunnel::testing::runAs;
using tunnel::testing::TestGroup;
using tunnel::testing::TestUser;
namespace fs = std::filesystem;

int connectTo(const fs::path& path) {
    return tunnel::testing::rawConnection(path, 10);
}

// The one line the service sends on the descriptor for one request (nothing follows it there);
// empty at its end or after its time-out.
std::string lineFrom(int fd) {
    std::string line;
    char chunk[65536];
    for (;;) {
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return {};
        line.append(chunk, static_cast<std::size_t>(n));
        if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    }
}

void sendAll(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const auto n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Bytes waiting on the pipe, without waiting for any.
std::size_t pending(int fd) {
    std::size_t count = 0;
    char byte;
    pollfd poller{fd, POLLIN, 0};
    while (::poll(&poller, 1, 0) == 1 && (poller.revents & POLLIN) && ::read(fd, &byte, 1) == 1) ++count;
    return count;
}

class ServiceFairnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service and to act as its members";
        group_ = std::make_unique<TestGroup>("f");
        ASSERT_TRUE(group_->made());
        member_ = std::make_unique<TestUser>("fm", group_->name());
        otherMember_ = std::make_unique<TestUser>("fo", group_->name());
        ASSERT_TRUE(member_->made() && otherMember_->made());
        char templ[] = "/tmp/kelvo-fair-XXXXXX";
        ASSERT_TRUE(::mkdtemp(templ));
        dir_ = templ;
        ::chmod(dir_.c_str(), 0755);
        fs::create_directories(dir_ / "group");
        service_ = std::make_unique<ServiceProcess>([] { ::unshare(CLONE_NEWNET); }, dir_, group_->name());
        service_->start();
    }
    void TearDown() override {
        service_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
        otherMember_.reset();
        member_.reset();
        group_.reset();
    }

    // A diagnostics file of the user's tunnels as the service keeps it: `count` lines.
    void writeDiagnostics(uid_t owner, int count) const {
        const auto file = service_->diagnostics(owner);
        fs::create_directories(file.parent_path());
        ::chmod(file.parent_path().c_str(), 0700);
        std::ofstream out(file);
        for (int i = 0; i < count; ++i)
            out << R"({"build":"1","event":"provider_start","role":"tunnel","run":"R","timestamp":)" << i
                << R"(,"values":{"attempt":)" << i << R"(},"version":"1.0.0"})"
                << "\n";
        out.close();
        ::chmod(file.c_str(), 0600);
    }

    std::unique_ptr<TestGroup> group_;
    std::unique_ptr<TestUser> member_;
    std::unique_ptr<TestUser> otherMember_;
    fs::path dir_;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ServiceFairnessTest, AMembersDiagnosticsReadsHoldUpNobodyElse) {
    // A file near the size the service reads of it, for the member; a short one for the other.
    writeDiagnostics(member_->uid(), 4000);
    writeDiagnostics(otherMember_->uid(), 3);
    // While the member's folder is locked (as a record under way locks it), each read of it waits
    // for the lock, for a second at most: a read that stands for one that takes long.
    const int folder = ::open(service_->diagnostics(member_->uid()).parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);

    // The member asks on eight connections at once and reports each reply on the pipe.
    constexpr int requests = 8;
    int replies[2];
    ASSERT_EQ(::pipe(replies), 0);
    const auto groups = tunnel::testing::loginGroups(member_->uid(), member_->gid());
    const auto socket = service_->socket();
    const pid_t asker = ::fork();
    if (asker == 0) {
        ::close(replies[0]);
        if (!tunnel::testing::becomeUser(member_->uid(), member_->gid(), groups)) ::_exit(100);
        std::vector<int> fds;
        for (int i = 0; i < requests; ++i) {
            fds.push_back(connectTo(socket));
            sendAll(fds.back(), R"({"v":1,"id":1,"method":"diagnostics"})"
                                "\n");
        }
        int complete = 0;
        for (int fd : fds) {
            const auto line = lineFrom(fd);
            if (::write(replies[1], "r", 1) != 1) ::_exit(101);
            if (!line.empty() && Json::parse(line)["result"]["lines"].size() == 4000) ++complete;
        }
        ::_exit(complete == requests ? 0 : 1);
    }
    ::close(replies[1]);
    // Give the service the member's requests first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // Root is answered while the member's first read still waits, and the other member while the
    // member's later reads wait their turn.
    Client root(service_->socket());
    EXPECT_EQ(root.request("version")["result"]["protocol"], 1);
    std::size_t answered = pending(replies[0]);
    EXPECT_EQ(answered, 0u) << "the member was answered before root";
    EXPECT_EQ(root.request("diagnostics", {{"uid", otherMember_->uid()}})["result"]["lines"].size(), 3u);
    EXPECT_EQ(runAs(*otherMember_,
                    [&] {
                        Client other(socket);
                        return other.request("diagnostics")["result"]["lines"].size() == 3 ? 0 : 1;
                    }),
              0);
    answered += pending(replies[0]);
    EXPECT_LT(answered, static_cast<std::size_t>(requests)) << "the member was answered before the other member";

    // Once the lock is gone the member gets every reply, whole.
    ::flock(folder, LOCK_UN);
    ::close(folder);
    int status = 0;
    ASSERT_EQ(::waitpid(asker, &status, 0), asker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << service_->log();
    EXPECT_EQ(answered + pending(replies[0]), static_cast<std::size_t>(requests));
    ::close(replies[0]);
}

TEST_F(ServiceFairnessTest, RefusedConnectionsAreCountedNotLoggedOneByOne) {
    // The member holds every connection it may have, then keeps reconnecting.
    constexpr int attempts = 400;
    const auto socket = service_->socket();
    EXPECT_EQ(runAs(*member_,
                    [&] {
                        std::vector<int> held;
                        for (int i = 0; i < 32; ++i) {
                            held.push_back(connectTo(socket));
                            sendAll(held.back(), R"({"v":1,"id":1,"method":"version"})"
                                                 "\n");
                            if (lineFrom(held.back()).find("\"protocol\":1") == std::string::npos) return 1;
                        }
                        int refused = 0;
                        for (int i = 0; i < attempts; ++i) {
                            const int fd = connectTo(socket);
                            if (lineFrom(fd).find("Too many connections.") != std::string::npos) ++refused;
                            ::close(fd);
                        }
                        return refused == attempts ? 0 : 2;
                    }),
              0);
    // The count of the last interval is logged once the interval ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Client root(service_->socket());
    EXPECT_EQ(root.request("version")["result"]["protocol"], 1);

    const auto log = service_->log();
    std::size_t lines = 0, counted = 0;
    const std::regex one("Refused a connection from uid " + std::to_string(member_->uid()) +
                         ", which holds too many already");
    const std::regex more("Refused ([0-9]+) more connections? since the last report \\(uid " +
                          std::to_string(member_->uid()) + ": \\1 too many connections\\)");
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_search(line, one)) {
            ++lines;
            ++counted;
        } else if (std::regex_search(line, match, more)) {
            ++lines;
            counted += std::stoul(match[1]);
        }
    }
    // Every refusal is accounted for, in a line or two a second.
    EXPECT_EQ(counted, static_cast<std::size_t>(attempts)) << log;
    EXPECT_LE(lines, 20u) << log;
}

}  // namespace
}  // namespace kelvo

// The real service process at its open-file limit (prlimit): connections up to and past the
// descriptors it has neither spin it nor flood its log, members cannot take the descriptors root
// needs, and new connections are served again once the others close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/KelvoTunnel/ServiceProcess.h"
#include "tests/Platform/tunnel/service/SocketClient.h"
#include "tests/Platform/tunnel/service/TestAccounts.h"

namespace kelvo {
namespace {

using tunnel::testing::Client;
using tunnel::testing::TestGroup;
using tunnel::testing::TestUser;
namespace fs = std::filesystem;

const std::string versionRequest = R"({"v":1,"id":1,"method":"version"})"
                                   "\n";

int connectTo(const fs::path& path, int seconds) {
    return tunnel::testing::rawConnection(path, seconds);
}

// Sends a version request and reads the one line that comes back (empty when none came). A
// refused connection may be closed before the request is sent; its line is read all the same.
std::string askVersion(int fd) {
    if (::send(fd, versionRequest.data(), versionRequest.size(), MSG_NOSIGNAL) != 0) {
    }
    std::string line;
    char byte;
    while (::recv(fd, &byte, 1, 0) == 1 && byte != '\n') line += byte;
    return line;
}

// The process's CPU time so far (user and system), from /proc.
std::chrono::milliseconds cpuTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stol(field);
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// The service's log, or its first 64 KiB and its size when it is longer (a log flooded with a
// line per failed accept grows by hundreds of megabytes a second).
std::string boundedLog(const ServiceProcess& service, const fs::path& dir) {
    const auto path = dir / "service.log";
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || size <= 64 * 1024) return service.log();
    std::ifstream in(path);
    std::string head(64 * 1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    return head + "\n[... " + std::to_string(size) + " bytes in all]";
}

class ServiceLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service and to act as its members";
        // The test holds more connections than the service may.
        rlimit own{4096, 4096};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
        group_ = std::make_unique<TestGroup>();
        ASSERT_TRUE(group_->made());
        char templ[] = "/tmp/kelvo-limits-XXXXXX";
        ASSERT_TRUE(::mkdtemp(templ));
        dir_ = templ;
        ::chmod(dir_.c_str(), 0755);
        fs::create_directories(dir_ / "group");
        service_ = std::make_unique<ServiceProcess>([] { ::unshare(CLONE_NEWNET); }, dir_, group_->name());
    }
    void TearDown() override {
        service_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
        group_.reset();
    }

    std::unique_ptr<TestGroup> group_;
    fs::path dir_;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ServiceLimitsTest, PastItsDescriptorsTheServicePausesQuietlyAndServesAgainOnceTheyAreBack) {
    // A soft limit below the hard one, as a unit gets: the service raises it.
    service_->setOpenFileLimit(128, 256);
    service_->start();
    std::ifstream limits("/proc/" + std::to_string(service_->pid()) + "/limits");
    std::string limitsText((std::istreambuf_iterator<char>(limits)), std::istreambuf_iterator<char>());
    EXPECT_NE(limitsText.find("Max open files            256                  256"), std::string::npos) << limitsText;

    // Root takes more connections than the service has descriptors; each sends a request, so
    // no time-out closes it. Those past the limit wait in the queue or give up.
    std::vector<int> held;
    for (int i = 0; i < 300; ++i) {
        const int fd = connectTo(service_->socket(), 1);
        if (fd < 0) break;
        ::send(fd, versionRequest.data(), versionRequest.size(), MSG_NOSIGNAL);
        held.push_back(fd);
    }
    ASSERT_GT(held.size(), 100u);  // past the descriptors the service has
    const auto cpuBefore = cpuTime(service_->pid());
    const auto linesBefore = occurrences(boundedLog(*service_, dir_), "Accepting a connection failed");
    const auto logBefore = fs::file_size(dir_ / "service.log");
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const auto cpu = cpuTime(service_->pid()) - cpuBefore;
    const auto log = boundedLog(*service_, dir_);
    const auto lines = occurrences(log, "Accepting a connection failed") - linesBefore;
    // Retrying at once would take a whole core and write a line each time.
    EXPECT_LT(cpu, std::chrono::milliseconds(1000)) << cpu.count() << " ms";
    EXPECT_GE(occurrences(log, "Accepting a connection failed: Too many open files"), 1u) << log;
    EXPECT_LE(lines, 6u) << log;
    EXPECT_LE(fs::file_size(dir_ / "service.log") - logBefore, 6u * 300u) << log;  // those lines and no others

    for (int fd : held) ::close(fd);
    bool servedAgain = false;
    for (int attempt = 0; attempt < 50 && !servedAgain; ++attempt) {
        Client again(service_->socket());
        servedAgain = again.request("version")["result"]["protocol"] == 1;
        if (!servedAgain) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(servedAgain) << boundedLog(*service_, dir_);
    EXPECT_TRUE(service_->stop(SIGTERM));
}

TEST_F(ServiceLimitsTest, MembersCannotTakeTheDescriptorsRootNeeds) {
    // 128 descriptors: users together may hold 32 connections, and five members try 160.
    service_->setOpenFileLimit(128, 128);
    service_->start();
    std::vector<std::unique_ptr<TestUser>> members;
    for (int i = 0; i < 5; ++i) {
        members.push_back(std::make_unique<TestUser>("l" + std::to_string(i), group_->name()));
        ASSERT_TRUE(members.back()->made());
    }

    // Each member in a process of its own connects 32 times and reports how many were answered
    // and how many refused for the machine's share, then holds its connections.
    int report[2], release[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::vector<pid_t> holders;
    for (const auto& member : members) {
        const auto groups = tunnel::testing::loginGroups(member->uid(), member->gid());
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(report[0]);
            ::close(release[1]);
            if (!tunnel::testing::becomeUser(member->uid(), member->gid(), groups)) ::_exit(100);
            std::vector<int> fds;
            unsigned char counts[2] = {0, 0};
            for (int i = 0; i < 32; ++i) {
                const int fd = connectTo(service_->socket(), 1);
                if (fd < 0) continue;
                fds.push_back(fd);
                const auto line = askVersion(fd);
                if (line.find("\"protocol\":1") != std::string::npos) ++counts[0];
                if (line.find("The service has too many connections.") != std::string::npos) ++counts[1];
            }
            if (::write(report[1], counts, 2) != 2) ::_exit(2);
            char byte;
            while (::read(release[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        holders.push_back(pid);
    }
    ::close(report[1]);
    ::close(release[0]);
    int answered = 0, refused = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        unsigned char counts[2] = {0, 0};
        ASSERT_EQ(::read(report[0], counts, 2), 2);
        answered += counts[0];
        refused += counts[1];
    }
    EXPECT_EQ(answered, 32);
    EXPECT_EQ(refused, 160 - 32);

    // Root is answered all the while, on many connections.
    std::vector<int> roots;
    int rootAnswered = 0;
    for (int i = 0; i < 40; ++i) {
        roots.push_back(connectTo(service_->socket(), 2));
        if (roots.back() >= 0 && askVersion(roots.back()).find("\"protocol\":1") != std::string::npos) ++rootAnswered;
    }
    EXPECT_EQ(rootAnswered, 40);
    EXPECT_EQ(occurrences(boundedLog(*service_, dir_), "Accepting a connection failed"), 0u);
    for (int fd : roots) ::close(fd);

    ::close(release[1]);
    ::close(report[0]);
    for (pid_t pid : holders) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Once they are gone a member is served again.
    bool servedAgain = false;
    for (int attempt = 0; attempt < 20 && !servedAgain; ++attempt) {
        servedAgain = tunnel::testing::runAs(*members.front(), [&] {
                          const int fd = connectTo(service_->socket(), 2);
                          const bool ok = fd >= 0 && askVersion(fd).find("\"protocol\":1") != std::string::npos;
                          ::close(fd);
                          return ok ? 0 : 1;
                      }) == 0;
        if (!servedAgain) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(servedAgain);
    EXPECT_TRUE(service_->stop(SIGTERM));
}

}  // namespace
}  // namespace kelvo

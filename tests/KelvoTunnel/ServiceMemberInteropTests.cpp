// The tunnel service against a member of its group who tries to stop others from using it or to
// read their diagnostics: the real service process (root, in a network namespace of its own) and
// members who are real users made by the test. A member may use the VPN; nothing a member does to
// the shared container, the socket or the configuration store may hold up the service, root, or
// the other members, and each member's diagnostics are that member's and root's alone.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "Platform/core/Bundle.h"
#include "tests/KelvoTunnel/RefusedStart.h"
#include "tests/KelvoTunnel/ServiceProcess.h"
#include "tests/Packages/OpenVPNClientCore/Testbed.h"
#include "tests/Platform/tunnel/service/SocketClient.h"
#include "tests/Platform/tunnel/service/TestAccounts.h"
#include "tests/Platform/tunnel/service/WireConfiguration.h"

namespace kelvo {
namespace {

using tunnel::testing::Client;
using tunnel::testing::Json;
namespace fs = std::filesystem;

std::string fileText(const fs::path& path) {
    return fs::exists(path) ? openvpn::testing::readFile(path.string()) : "";
}

using tunnel::testing::runAs;
using tunnel::testing::TestGroup;
using tunnel::testing::TestUser;

class ServiceMemberTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service and to act as its members";
        group_ = std::make_unique<TestGroup>();
        ASSERT_TRUE(group_->made());
        // Members as the installation's users are: one whose primary group is the service's, one
        // the group lists.
        member_ = std::make_unique<TestUser>("m", group_->name());
        otherMember_ = std::make_unique<TestUser>("o", std::nullopt, std::vector<std::string>{group_->name()});
        ASSERT_TRUE(member_->made() && otherMember_->made());
        char templ[] = "/tmp/kelvo-members-XXXXXX";
        ASSERT_TRUE(::mkdtemp(templ));
        dir_ = templ;
        ::chmod(dir_.c_str(), 0755);
        // The shared container as the installation makes it: the group's, setgid and sticky.
        fs::create_directories(dir_ / "group");
        ASSERT_EQ(::chown((dir_ / "group").c_str(), 0, group_->gid()), 0);
        ASSERT_EQ(::chmod((dir_ / "group").c_str(), 03770), 0);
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

    // The shared levels of the container as the installation makes them: root's and the group's,
    // sticky, so no member renames or removes what is not its own.
    void makeSharedLevels() const {
        fs::path level = service_->container();
        for (const char* name : {"Library", "Logs", "ConnectionDiagnostics"}) {
            level /= name;
            fs::create_directory(level);
            ASSERT_EQ(::chown(level.c_str(), 0, group_->gid()), 0);
            ASSERT_EQ(::chmod(level.c_str(), 03770), 0);
        }
    }

    int asMember(const std::function<int()>& body) const { return runAs(*member_, body); }
    int asOtherMember(const std::function<int()>& body) const { return runAs(*otherMember_, body); }

    static Json configuration(const Json& providerConfiguration) {
        return tunnel::testing::wireConfiguration("198.51.100.7", providerConfiguration);
    }
    static Json configuration() { return configuration({{"address", "198.51.100.7"}, {"sessionId", "S1"}}); }

    std::unique_ptr<TestGroup> group_;
    std::unique_ptr<TestUser> member_;
    std::unique_ptr<TestUser> otherMember_;
    fs::path dir_;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ServiceMemberTest, OnlyUsersTheGroupHoldsAreAdmittedNeverABareUidWithTheGroupsId) {
    // A uid without a user entry, as a member's subordinate uids are.
    uid_t bare = 64201;
    while (::getpwuid(bare)) ++bare;
    const auto versionAnswered = [&] {
        Client client(service_->socket());
        return client.request("version")["result"]["protocol"] == 1 ? 0 : 1;
    };
    const auto refused = [&] {
        Client client(service_->socket());
        if (!client.connected()) return 2;
        const auto line = client.line();
        if (line.empty()) return 3;
        const auto reply = Json::parse(line);
        if (reply["error"]["code"] != 5 ||
            reply["error"]["message"] != "Only root and members of the service's group may use it.")
            return 4;
        return client.closedByService() ? 0 : 5;
    };
    struct Case {
        const char* who;
        uid_t uid;
        gid_t gid;
        std::function<int()> expected;
    };
    const std::vector<Case> cases = {
        {"a user whose primary group it is", member_->uid(), member_->gid(), versionAnswered},
        {"a user the group lists", otherMember_->uid(), otherMember_->gid(), versionAnswered},
        {"a uid without a user, running with the group's id", bare, group_->gid(), refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        EXPECT_EQ(runAs(c.uid, c.gid, c.expected), 0) << service_->log();
    }
    EXPECT_NE(service_->log().find("Refused a connection from uid " + std::to_string(bare)), std::string::npos);
}

// The group's shared folder, where an older build recorded every user's tunnels, is any member's
// to fill: the service removes only the files that build left there and neither waits for nor
// writes to what a member put in their place.
TEST_F(ServiceMemberTest, WhatAMemberLeavesInTheSharedFolderNeitherHoldsUpNorRedirectsTheService) {
    ASSERT_TRUE(service_->stop(SIGTERM));
    const auto shared = service_->sharedDiagnosticsDirectory();
    const auto own = shared / "own";
    makeSharedLevels();
    ASSERT_EQ(asMember([&] {
                  const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0660);
                  if (fd < 0) return 1;
                  ::close(fd);
                  return ::mkfifo((shared / "tunnel.jsonl").c_str(), 0660) == 0 &&
                                 ::link(own.c_str(), (shared / "tunnel.1.jsonl").c_str()) == 0
                             ? 0
                             : 2;
              }),
              0);
    // What the older build left: root's files.
    std::ofstream(shared / "tunnel.2.jsonl") << R"({"event":"older_build"})"
                                             << "\n";
    std::ofstream(shared / "tunnel.3.jsonl") << R"({"event":"older_build"})"
                                             << "\n";
    // And the application's file every member's application appended to, a member's.
    std::ofstream(shared / "app.jsonl") << R"({"event":"older_build_app"})"
                                        << "\n";
    ASSERT_EQ(::chown((shared / "app.jsonl").c_str(), member_->uid(), group_->gid()), 0);

    // The member takes the folder's lock and keeps it until the test closes the pipe (which the
    // service, started later, must not inherit).
    int ready[2], release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const auto groups = tunnel::testing::loginGroups(member_->uid(), member_->gid());
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        if (!tunnel::testing::becomeUser(member_->uid(), member_->gid(), groups)) ::_exit(100);
        const int fd = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        if (::write(ready[1], "x", 1) != 1) ::_exit(2);
        char byte;
        while (::read(release[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    service_->start();
    Client root(service_->socket());
    auto id = root.request("save", {{"configuration", configuration()}})["result"]["configuration"]["id"];
    ASSERT_EQ(root.request("subscribe")["result"], Json::object());
    ASSERT_TRUE(startIsRefusedInTime(root, id)) << service_->log();
    EXPECT_NE(fileText(service_->diagnostics()).find("\"provider_start\""), std::string::npos);
    EXPECT_EQ(service_->log().find("Connection diagnostic write failed"), std::string::npos) << service_->log();

    EXPECT_FALSE(fs::exists(shared / "tunnel.2.jsonl"));
    EXPECT_FALSE(fs::exists(shared / "tunnel.3.jsonl"));
    EXPECT_FALSE(fs::exists(shared / "app.jsonl"));
    EXPECT_TRUE(fs::is_fifo(shared / "tunnel.jsonl"));
    EXPECT_EQ(fs::hard_link_count(own), 2u);
    EXPECT_EQ(fs::file_size(own), 0u);

    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(service_->stop(SIGTERM));
}

// Where a member made the shared levels (as the first member's application did before the
// installation made them), that member can rename another member's folder into the place of the
// shared folder an older build wrote to. The service, removing that build's files as root, passes
// only levels the installation made, and so never removes the other member's own file. Where the
// installation made them, the member cannot move another's folder at all.
TEST_F(ServiceMemberTest, AMemberCannotHaveTheServiceRemoveAnotherMembersFiles) {
    ASSERT_TRUE(service_->stop(SIGTERM));
    const auto container = service_->container();
    const auto shared = service_->sharedDiagnosticsDirectory();
    // The other member's folder, with its application's file.
    const auto placeVictim = [&] {
        const auto folder = shared / std::to_string(otherMember_->uid());
        fs::create_directory(folder);
        std::ofstream(folder / "app.jsonl") << R"({"event":"app_own"})"
                                            << "\n";
        for (const auto& path : {folder, folder / "app.jsonl"})
            EXPECT_EQ(::chown(path.c_str(), otherMember_->uid(), otherMember_->gid()), 0);
        ::chmod(folder.c_str(), 0700);
        ::chmod((folder / "app.jsonl").c_str(), 0600);
        return folder;
    };
    // Renames within folders the member may write, each a folder the member owns or a name in
    // one: the other's folder takes the name of the shared folder, and the member's own levels
    // move up one place each, so that the other's folder stands where the shared folder was.
    const auto moveVictim = [&](const fs::path& victim) {
        return asMember([&] {
            const auto renamed = victim.parent_path() / "ConnectionDiagnostics";
            if (::rename(victim.c_str(), renamed.c_str()) != 0) return 1;
            if (::rename((container / "Library").c_str(), (container / "aside").c_str()) != 0) return 2;
            if (::rename((container / "aside/Logs").c_str(), (container / "Library").c_str()) != 0) return 3;
            return ::rename((container / "Library/ConnectionDiagnostics").c_str(),
                            (container / "Library/Logs").c_str()) == 0
                       ? 0
                       : 4;
        });
    };

    // Levels the member made.
    ASSERT_EQ(asMember([&] {
                  std::error_code error;
                  fs::create_directories(shared, error);
                  return error ? 1 : 0;
              }),
              0);
    for (const auto& level : {container / "Library", container / "Library/Logs", shared}) ::chmod(level.c_str(), 02770);
    const auto victim = placeVictim();
    ASSERT_EQ(moveVictim(victim), 0);
    ASSERT_TRUE(fs::is_regular_file(shared / "app.jsonl"));
    service_->start();
    EXPECT_TRUE(fs::is_regular_file(shared / "app.jsonl")) << "the service removed the other member's file";
    EXPECT_EQ(fileText(shared / "app.jsonl"), "{\"event\":\"app_own\"}\n");
    ASSERT_TRUE(service_->stop(SIGTERM));

    // Levels the installation made: nothing of them, and nothing of the other member's, moves.
    fs::remove_all(container / "Library");
    fs::remove_all(container / "aside");
    makeSharedLevels();
    const auto protectedVictim = placeVictim();
    EXPECT_EQ(moveVictim(protectedVictim), 1);
    EXPECT_EQ(
        asMember([&] { return ::rename((container / "Library").c_str(), (container / "aside").c_str()) == 0 ? 1 : 0; }),
        0);
    EXPECT_TRUE(fs::is_regular_file(protectedVictim / "app.jsonl"));
}

// The service's lines of the user's tunnels, oldest first, as the application asks for them.
std::vector<std::string> serviceLines(Client& client, std::optional<uid_t> uid = std::nullopt) {
    std::vector<std::string> lines;
    for (int generation = 3; generation >= 0; --generation) {
        Json params = {{"generation", generation}};
        if (uid) params["uid"] = *uid;
        auto reply = client.request("diagnostics", params);
        if (!reply["result"]["lines"].is_array()) {
            ADD_FAILURE() << "no lines: " << reply.dump();
            return {};
        }
        for (const auto& line : reply["result"]["lines"]) lines.push_back(line.dump());
    }
    return lines;
}

std::size_t countOf(const std::vector<std::string>& lines, const std::string& event) {
    std::size_t count = 0;
    for (const auto& line : lines) count += Json::parse(line)["event"] == event ? 1 : 0;
    return count;
}

// Each member's diagnostics (its application's lines and the service's lines of its tunnels) are
// readable by that member and root only, and each member's export holds exactly those.
TEST_F(ServiceMemberTest, EachMembersDiagnosticsAreItsOwn) {
    const auto shared = service_->sharedDiagnosticsDirectory();
    // What an older build left: every member's application lines in one file of the group's.
    makeSharedLevels();
    std::ofstream(shared / "app.jsonl") << R"({"event":"older_build_app"})"
                                        << "\n";
    ASSERT_EQ(::chown((shared / "app.jsonl").c_str(), member_->uid(), group_->gid()), 0);
    ASSERT_EQ(::chmod((shared / "app.jsonl").c_str(), 0660), 0);
    ::setenv("KELVO_APP_GROUP_CONTAINER", service_->container().c_str(), 1);
    // As the application records: the installed build's app group, the test's container.
    const auto application = [] {
        Bundle::setMain(Bundle("org.brindlevpn.BrindleVPN", "1.0.0", "1", {{"KelvoAppGroup", "brindlevpn"}}));
        return std::make_unique<ConnectionDiagnostics>(std::nullopt, "app");
    };

    // Root's tunnel starts three times, the member's once, the other member's twice; each member's
    // application records its own events.
    Client root(service_->socket());
    const std::string rootId =
        root.request("save", {{"configuration", configuration()}})["result"]["configuration"]["id"];
    ASSERT_EQ(root.request("subscribe")["result"], Json::object());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(startIsRefusedInTime(root, rootId)) << service_->log();
    struct Member {
        const TestUser& user;
        int starts;
        std::vector<std::string> events;
        fs::path folder;  // its application's
    };
    Member members[] = {{*member_, 1, {"app_first", "app_second"}, {}}, {*otherMember_, 2, {"app_other"}, {}}};
    for (auto& m : members) {
        m.folder = shared / std::to_string(m.user.uid());
        EXPECT_EQ(runAs(m.user,
                        [&] {
                            Client client(service_->socket());
                            const std::string id = client.request(
                                "save", {{"configuration", configuration()}})["result"]["configuration"]["id"];
                            if (client.request("subscribe")["result"] != Json::object()) return 1;
                            for (int i = 0; i < m.starts; ++i)
                                if (!startIsRefusedInTime(client, id)) return 2;
                            auto recorder = application();
                            if (recorder->directory() != m.folder) return 3;
                            for (const auto& event : m.events) recorder->record(event);
                            return 0;
                        }),
                  0)
            << service_->log();
    }

    // Root reads every user's service lines, each user's own apart.
    EXPECT_EQ(countOf(serviceLines(root), "provider_start"), 3u);
    for (const auto& m : members)
        EXPECT_EQ(countOf(serviceLines(root, m.user.uid()), "provider_start"), static_cast<std::size_t>(m.starts));

    // Neither member reads or changes the other's lines: not its application's files, not the
    // service's files, not through the socket.
    for (const auto& [reader, owner] : {std::pair{&members[0], &members[1]}, std::pair{&members[1], &members[0]}}) {
        SCOPED_TRACE(reader->user.name());
        const auto appFile = owner->folder / "app.jsonl";
        const auto serviceFile = service_->diagnostics(owner->user.uid());
        ASSERT_TRUE(fs::is_regular_file(appFile));
        ASSERT_TRUE(fs::is_regular_file(serviceFile));
        const auto appBefore = fileText(appFile);
        const auto serviceBefore = fileText(serviceFile);
        EXPECT_EQ(
            runAs(reader->user,
                  [&] {
                      for (const auto& file : {appFile, serviceFile}) {
                          if (::open(file.c_str(), O_RDONLY) >= 0) return 1;
                          if (::open(file.c_str(), O_WRONLY | O_APPEND) >= 0) return 2;
                          if (::unlink(file.c_str()) == 0 || ::rename(file.c_str(), (file.string() + "x").c_str()) == 0)
                              return 3;
                      }
                      if (::open(owner->folder.c_str(), O_RDONLY | O_DIRECTORY) >= 0) return 4;
                      if (::rmdir(owner->folder.c_str()) == 0) return 5;
                      Client client(service_->socket());
                      Json params = {{"uid", owner->user.uid()}};
                      const auto refused = client.request("diagnostics", params);
                      if (refused["error"]["code"] != 5 || refused["error"]["message"] != "Only root may do that.")
                          return 6;
                      return countOf(serviceLines(client), "provider_start") == static_cast<std::size_t>(reader->starts)
                                 ? 0
                                 : 7;
                  }),
            0);
        EXPECT_EQ(fileText(appFile), appBefore);
        EXPECT_EQ(fileText(serviceFile), serviceBefore);
    }

    // Each member's export: its application's lines, then the service's of its own tunnels.
    for (const auto& m : members) {
        SCOPED_TRACE(m.user.name());
        const auto temporary = dir_ / ("tmp-" + m.user.name());
        fs::create_directory(temporary);
        ASSERT_EQ(::chown(temporary.c_str(), m.user.uid(), m.user.gid()), 0);
        ASSERT_EQ(runAs(m.user,
                        [&] {
                            ::setenv("TMPDIR", temporary.c_str(), 1);
                            Client client(service_->socket());
                            try {
                                application()->export_(serviceLines(client));
                            } catch (const std::exception&) {
                                return 1;
                            }
                            return 0;
                        }),
                  0);
        std::vector<fs::path> exports;
        for (const auto& folder : fs::directory_iterator(temporary))
            exports.push_back(folder.path() / "BrindleVPN-diagnostics.jsonl");
        ASSERT_EQ(exports.size(), 1u);

        std::vector<Json> expected;
        for (const auto& event : m.events) expected.push_back(event);
        for (const auto& line : serviceLines(root, m.user.uid())) expected.push_back(Json::parse(line));
        std::vector<Json> exported;
        std::istringstream in(fileText(exports.front()));
        for (std::string line; std::getline(in, line);) {
            auto object = Json::parse(line);
            // The application's lines carry its run and time: compared by their event.
            exported.push_back(object["role"] == "app" ? object["event"] : object);
        }
        EXPECT_EQ(exported, expected);
    }
    ::unsetenv("KELVO_APP_GROUP_CONTAINER");
}

TEST_F(ServiceMemberTest, ConnectionsAreCountedPerUserAndRootIsAlwaysAdmitted) {
    // The member fills its own share with connections that send nothing, then holds them.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const auto groups = tunnel::testing::loginGroups(member_->uid(), member_->gid());
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        if (!tunnel::testing::becomeUser(member_->uid(), member_->gid(), groups)) ::_exit(100);
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < 32; ++i) held.push_back(std::make_unique<Client>(service_->socket()));
        // The service takes connections in order: the 33rd is refused once all 32 are counted.
        Client extra(service_->socket());
        const auto line = extra.line();
        const auto reply = line.empty() ? Json() : Json::parse(line);
        const char result =
            !reply.is_null() && reply["error"]["code"] == 13 && reply["error"]["message"] == "Too many connections."
                ? 'y'
                : 'n';
        if (::write(ready[1], &result, 1) != 1) ::_exit(2);
        char byte;
        while (::read(release[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');  // that member gets no more ...

    // ... but another member and root are served as usual.
    EXPECT_EQ(asOtherMember([&] {
                  Client client(service_->socket());
                  return client.request("version")["result"]["protocol"] == 1 ? 0 : 1;
              }),
              0);
    std::vector<std::unique_ptr<Client>> roots;
    for (int i = 0; i < 40; ++i) roots.push_back(std::make_unique<Client>(service_->socket()));
    for (auto& client : roots) EXPECT_EQ(client->request("version")["result"]["protocol"], 1);

    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ServiceMemberTest, EachMembersShareOfTheStoreFitsALoadAllReplyAndLeavesTheOthersTheirs) {
    Client root(service_->socket());
    const std::string rootId =
        root.request("save", {{"configuration", configuration()}})["result"]["configuration"]["id"];
    ASSERT_FALSE(rootId.empty());

    // Each save is far below the line limit, but together they would not fit one reply.
    const auto providerConfiguration = [](int entries, std::size_t bytes) {
        Json entriesJson = Json::object();
        for (int i = 0; i < entries; ++i) entriesJson["k" + std::to_string(i)] = std::string(bytes, 'x');
        return entriesJson;
    };
    // The member fills its share and then tries its hand at root's configuration.
    const auto fill = [&] {
        Client member(service_->socket());
        member.setTimeout(30);
        auto huge = member.request("save", {{"configuration", configuration(providerConfiguration(62, 4096))}});
        if (huge["error"]["code"] != 4 || huge["error"]["message"] != "The tunnel configuration is too large.")
            return 1;
        int saved = 0;
        for (int i = 0; i < 31; ++i) {
            auto reply = member.request("save", {{"configuration", configuration(providerConfiguration(15, 4000))}});
            if (reply.contains("result")) {
                ++saved;
                continue;
            }
            if (reply["error"]["code"] != 11) return 2;
            if (reply["error"]["message"] !=
                "The service has no room for more tunnel configurations. Remove one first.")
                return 3;
            if (saved == 0) return 4;
            const auto all = member.request("loadAll");
            if (all["result"]["configurations"].size() != static_cast<std::size_t>(saved)) return 5;
            if (all.dump().size() > 1100u * 1024u) return 6;
            if (member.request("remove", {{"configurationId", rootId}})["error"]["code"] != 6) return 7;
            if (member.request("start", {{"configurationId", rootId}})["error"]["code"] != 6) return 8;
            return 0;
        }
        return 9;  // the store never said it was full
    };
    EXPECT_EQ(asMember(fill), 0);

    // Another member and root still have their room.
    const auto saves = [&] {
        Client other(service_->socket());
        return other.request("save", {{"configuration", configuration()}}).contains("result") &&
                       other.request("loadAll")["result"]["configurations"].size() == 1
                   ? 0
                   : 1;
    };
    EXPECT_EQ(asOtherMember(saves), 0);
    root.setTimeout(30);
    ASSERT_TRUE(root.request("save", {{"configuration", configuration()}}).contains("result"));
    EXPECT_EQ(root.request("loadAll")["result"]["configurations"].size(), 2u);

    // So also after a restart.
    const auto loadedCount = [&] {
        Client member(service_->socket());
        member.setTimeout(30);
        return static_cast<int>(member.request("loadAll")["result"]["configurations"].size());
    };
    ASSERT_TRUE(service_->stop(SIGTERM));
    service_->start();
    Client again(service_->socket());
    again.setTimeout(30);
    EXPECT_EQ(again.request("loadAll")["result"]["configurations"].size(), 2u);
    EXPECT_EQ(asOtherMember(loadedCount), 1);
    EXPECT_GT(asMember(loadedCount), 2);

    // Only root may empty the store without knowing the ids, and empties everyone's.
    EXPECT_EQ(asMember([&] {
                  Client member(service_->socket());
                  return member.request("removeAll")["error"]["code"] == 5 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(again.request("removeAll")["result"], Json::object());
    EXPECT_TRUE(again.request("loadAll")["result"]["configurations"].empty());
    EXPECT_EQ(asMember(loadedCount), 0);
    EXPECT_EQ(asOtherMember(loadedCount), 0);
}

}  // namespace
}  // namespace kelvo

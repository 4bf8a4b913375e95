// The diagnostics export as on an installed system: the application records and exports as the
// desktop user, a member of the app group, in a folder of its own in the shared container; the
// tunnel service's lines of the user's tunnels come from the service (here: given, as the socket
// would hand them). The export holds the user's lines of both processes in their order, across
// rotated generations, and nothing another member planted. Needs root (CI runs as root); the user
// is "nobody" in the group "nogroup".
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "Platform/core/Bundle.h"

namespace kelvo::settingstest {

namespace fs = std::filesystem;

// The writer process: records the comma-separated events of KELVO_DIAGNOSTICS_EVENTS in the role
// KELVO_DIAGNOSTICS_WRITER, then, with KELVO_DIAGNOSTICS_EXPORT set, exports (with the tunnel
// service's lines of the events in KELVO_DIAGNOSTICS_SERVICE) and prints the path.
int runDiagnosticsWriter() {
    // An installed build's app group, so both processes use the shared container.
    Bundle::setMain(Bundle("org.brindlevpn.BrindleVPN", "1.0.0", "1", {{"KelvoAppGroup", "brindlevpn"}}));
    ConnectionDiagnostics recorder(std::nullopt, std::string(std::getenv("KELVO_DIAGNOSTICS_WRITER")), 1024);
    const char* container = std::getenv("KELVO_APP_GROUP_CONTAINER");
    if (!container || !recorder.directory().string().starts_with(container)) return 6;  // never elsewhere
    std::stringstream events(std::getenv("KELVO_DIAGNOSTICS_EVENTS") ? std::getenv("KELVO_DIAGNOSTICS_EVENTS") : "");
    for (std::string event; std::getline(events, event, ',');)
        if (!event.empty()) recorder.record(event, {{"pad", 123456789.0}});
    if (std::getenv("KELVO_DIAGNOSTICS_EXPORT")) {
        std::vector<std::string> service;
        std::stringstream given(std::getenv("KELVO_DIAGNOSTICS_SERVICE") ? std::getenv("KELVO_DIAGNOSTICS_SERVICE")
                                                                         : "");
        for (std::string event; std::getline(given, event, ',');)
            if (!event.empty()) service.push_back(R"({"event":")" + event + R"(","role":"tunnel"})");
        try {
            std::cout << recorder.export_(service).string() << std::endl;
        } catch (const std::exception& e) {
            std::cerr << e.what() << std::endl;
            return 3;
        }
    }
    return 0;
}

namespace {

std::string contents(const fs::path& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

std::string selfPath() {
    return fs::read_symlink("/proc/self/exe").string();
}

std::vector<std::string> events(int from, int to, const std::string& prefix) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& item : list) out += item + ",";
    return out;
}

class DiagnosticsExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the tunnel service writes as root";
        const passwd* user = ::getpwnam("nobody");
        const group* shared = ::getgrnam("nogroup");
        if (!user || !shared) GTEST_SKIP() << "no user nobody or group nogroup";
        uid = user->pw_uid;
        gid = shared->gr_gid;
        // The container as the install step makes it: root, the app group, 3770.
        container = fs::path(base.path().toStdString()) / "group";
        fs::create_directory(container);
        ASSERT_EQ(::chown(base.path().toUtf8().constData(), 0, gid), 0);
        ASSERT_EQ(::chmod(base.path().toUtf8().constData(), 0750), 0);
        ASSERT_EQ(::chown(container.c_str(), 0, gid), 0);
        ASSERT_EQ(::chmod(container.c_str(), 03770), 0);
        // Its shared levels, as the install step makes them too: root, the app group, sticky.
        for (const auto& level :
             {container / "Library", container / "Library/Logs", container / "Library/Logs/ConnectionDiagnostics"}) {
            fs::create_directory(level);
            ASSERT_EQ(::chown(level.c_str(), 0, gid), 0);
            ASSERT_EQ(::chmod(level.c_str(), 03770), 0);
        }
        userTemp = fs::path(base.path().toStdString()) / "user-tmp";
        fs::create_directory(userTemp);
        ASSERT_EQ(::chown(userTemp.c_str(), uid, gid), 0);
        ::setenv("KELVO_APP_GROUP_CONTAINER", container.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("KELVO_APP_GROUP_CONTAINER"); }

    // Runs this program as a writer: as the user (the application) or as root (the service).
    // `temporary` replaces the writer's own temporary folder.
    std::pair<int, std::string> writer(bool asUser, const std::string& role, const std::vector<std::string>& list,
                                       bool exporting, const std::optional<fs::path>& temporary = std::nullopt) {
        int out[2];
        if (::pipe(out) != 0) return {-1, {}};
        const std::string self = selfPath();
        // Everything the child needs is made before the fork: it only switches user and executes.
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view text(*entry);
            if (!text.starts_with("TMPDIR=") && !text.starts_with("KELVO_DIAGNOSTICS_")) environment.emplace_back(text);
        }
        environment.push_back("KELVO_DIAGNOSTICS_WRITER=" + role);
        environment.push_back("KELVO_DIAGNOSTICS_EVENTS=" + joined(list));
        if (exporting) environment.emplace_back("KELVO_DIAGNOSTICS_EXPORT=1");
        environment.push_back("KELVO_DIAGNOSTICS_SERVICE=" + joined(serviceEvents));
        environment.push_back("TMPDIR=" + (temporary ? temporary->string()
                                           : asUser  ? userTemp.string()
                                                     : base.path().toStdString()));
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const gid_t groups[] = {gid};
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            if (asUser && (::setgroups(1, groups) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(4);
            ::execle(self.c_str(), self.c_str(), static_cast<char*>(nullptr), envp.data());
            ::_exit(5);
        }
        ::close(out[1]);
        std::string printed;
        char buffer[512];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
            printed.append(buffer, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        while (!printed.empty() && printed.back() == '\n') printed.pop_back();
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, printed};
    }

    std::vector<std::string> exportedEvents(const std::string& path) {
        std::vector<std::string> out;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            const auto object = nlohmann::json::parse(line);
            EXPECT_FALSE(object.contains("uptime")) << line;
            out.push_back(object.at("event").get<std::string>());
        }
        return out;
    }

    // Another user of the machine; as a member of the app group in the tests that say so.
    static constexpr uid_t otherUid = 64201;

    // The user's folder of the application's files.
    fs::path own() const { return container / "Library/Logs/ConnectionDiagnostics" / std::to_string(uid); }

    // What the service hands the user at an export: its lines of the user's tunnels.
    std::vector<std::string> serviceEvents;
    QTemporaryDir base;
    fs::path container, userTemp;
    uid_t uid = 0;
    gid_t gid = 0;
};

TEST_F(DiagnosticsExportTest, TheUsersExportHoldsBothProcessesLinesInOrder) {
    // Enough lines that the application's file rotates into older generations.
    serviceEvents = events(1, 12, "tunnel_");
    ASSERT_EQ(writer(true, "app", events(1, 9, "app_"), false).first, 0);
    const auto [status, path] = writer(true, "app", events(10, 12, "app_"), true);
    ASSERT_EQ(status, 0);

    EXPECT_TRUE(fs::exists(own() / "app.1.jsonl"));
    struct stat info {};
    ASSERT_EQ(::stat(own().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, uid);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((own() / "app.jsonl").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, uid);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, uid);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    auto expected = events(1, 12, "app_");
    const auto tunnel = events(1, 12, "tunnel_");
    expected.insert(expected.end(), tunnel.begin(), tunnel.end());
    EXPECT_EQ(exportedEvents(path), expected);
}

TEST_F(DiagnosticsExportTest, WithoutTheServicesLinesTheExportHoldsTheApplicationsAlone) {
    const auto [status, path] = writer(true, "app", events(1, 2, "app_"), true);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(exportedEvents(path), events(1, 2, "app_"));

    // With neither process's lines there is nothing to export: the export fails.
    fs::remove_all(own());
    EXPECT_EQ(writer(true, "app", {}, true).first, 3);
}

// The temporary folder is shared by every user: a name another user took there first, by accident
// or on purpose, neither breaks nor redirects this user's export.
TEST_F(DiagnosticsExportTest, ANameAnotherUserTookInTheSharedTemporaryFolderChangesNothing) {
    const fs::path shared = fs::path(base.path().toStdString()) / "shared-tmp";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path taken = shared / "BrindleVPN-diagnostics.jsonl";
    const fs::path aim = fs::path(base.path().toStdString()) / "aim";
    const struct {
        const char* name;
        std::function<void()> plant;
        bool link;
        const char* holds;  // read through the name
    } cases[] = {
        {"a file", [&] { std::ofstream(taken) << "theirs\n"; }, false, "theirs\n"},
        {"a link", [&] { fs::create_symlink(aim, taken); }, true, "aim\n"},
    };
    serviceEvents = events(1, 2, "tunnel_");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(aim) << "aim\n";
        c.plant();
        ASSERT_EQ(::lchown(taken.c_str(), otherUid, otherUid), 0);

        const auto [status, path] = writer(true, "app", events(1, 2, "app_"), true, shared);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(fs::path(path).filename(), "BrindleVPN-diagnostics.jsonl");
        EXPECT_EQ(fs::path(path).parent_path().parent_path(), shared);
        struct stat info {};
        ASSERT_EQ(::lstat(fs::path(path).parent_path().c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, uid);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_uid, uid);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        auto expected = events(1, 2, "app_");
        for (const auto& event : events(1, 2, "tunnel_")) expected.push_back(event);
        EXPECT_EQ(exportedEvents(path), expected);

        // What the other user made is as it was.
        ASSERT_EQ(::lstat(taken.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, otherUid);
        EXPECT_EQ(S_ISLNK(info.st_mode), c.link);
        EXPECT_EQ(contents(taken), c.holds);
        EXPECT_EQ(contents(aim), "aim\n");
        fs::remove(taken);
        fs::remove_all(own() / "app.jsonl");
    }
}

// A member of the app group may write in the shared container: the user's files are neither
// written nor read through a link the member put in place of the user's folder or of a level above
// it, and another member's folder in the user's place is refused.
TEST_F(DiagnosticsExportTest, TheExportReadsNoLinkAMemberPlanted) {
    const fs::path logs = container / "Library/Logs/ConnectionDiagnostics";
    const fs::path elsewhere = fs::path(base.path().toStdString()) / "elsewhere";
    fs::create_directory(elsewhere);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
    // The member made the shared levels first.
    for (const auto& level : {logs.parent_path().parent_path(), logs.parent_path(), logs}) {
        fs::create_directory(level);
        ASSERT_EQ(::chown(level.c_str(), otherUid, gid), 0);
        ASSERT_EQ(::chmod(level.c_str(), 02770), 0);
    }
    // A folder of the user's own elsewhere, with lines the user would export.
    const auto decoy = [&](const fs::path& folder) {
        fs::create_directories(folder);
        std::ofstream(folder / "app.jsonl") << R"({"event":"planted"})"
                                            << "\n";
        for (const auto& path : {folder, folder / "app.jsonl"}) ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    };
    const struct {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"a link in place of the user's folder",
         [&] {
             decoy(elsewhere / "decoy");
             fs::create_directory_symlink(elsewhere / "decoy", own());
             ASSERT_EQ(::lchown(own().c_str(), otherUid, gid), 0);
         }},
        {"another member's folder in the user's place",
         [&] {
             decoy(own());
             ASSERT_EQ(::chown(own().c_str(), otherUid, gid), 0);
             ASSERT_EQ(::chmod(own().c_str(), 0777), 0);
         }},
        {"a link in place of the shared folder",
         [&] {
             decoy(elsewhere / "moved" / std::to_string(uid));
             ASSERT_EQ(::chmod((elsewhere / "moved").c_str(), 0755), 0);
             fs::rename(logs, elsewhere / "logs");
             fs::create_directory_symlink(elsewhere / "moved", logs);
             ASSERT_EQ(::lchown(logs.c_str(), otherUid, gid), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        // Nothing is recorded there, and with no line of the user's own there is nothing to export.
        const auto [status, path] = writer(true, "app", events(1, 1, "app_"), true);
        EXPECT_EQ(status, 3) << path;
        for (const auto& planted : fs::recursive_directory_iterator(elsewhere)) {
            if (planted.path().filename() == "app.jsonl") {
                EXPECT_EQ(contents(planted.path()), "{\"event\":\"planted\"}\n");
            }
        }
        fs::remove_all(own());
    }
}

}  // namespace
}  // namespace kelvo::settingstest

// The tunnel service's state directory as the real service process meets it at start: the journal
// it undoes as root and the store are read only from a directory and files that are root's
// alone, and an entry of the journal never decides which program runs.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/Crypto.h"
#include "tests/KelvoTunnel/RefusedStart.h"
#include "tests/KelvoTunnel/ServiceProcess.h"
#include "tests/Packages/OpenVPNClientCore/Testbed.h"
#include "tests/Platform/tunnel/service/SocketClient.h"
#include "tests/Platform/tunnel/service/TestAccounts.h"
#include "tests/Platform/tunnel/service/WireConfiguration.h"

namespace kelvo {
namespace {

using tunnel::testing::Json;
namespace fs = std::filesystem;

// The sentence of a start refused because `part`, on the way to `state` or in it, is not root's alone.
std::string refusal(const fs::path& state, const std::string& part) {
    return "The tunnel service does not start: the state folder " + state.string() + " is unsafe: " + part + ".";
}

class ServiceStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service";
        char templ[] = "/tmp/kelvo-state-XXXXXX";
        ASSERT_TRUE(::mkdtemp(templ));
        dir_ = templ;
        ::chmod(dir_.c_str(), 0755);
        fs::create_directories(dir_ / "group");
        // The state directory as the installation makes it.
        ASSERT_TRUE(fs::create_directory(dir_ / "state"));
        ::chmod((dir_ / "state").c_str(), 0755);
        service_ = std::make_unique<ServiceProcess>([] { ::unshare(CLONE_NEWNET); }, dir_, "kelvo-no-such-group");
    }
    void TearDown() override {
        service_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    fs::path journal() const { return service_->stateDirectory() / "journal.json"; }

    // A journal as a crashed run leaves it, with one change.
    void writeJournal(const Json& change) const {
        const Json root = {{"version", 1}, {"next", 2}, {"entries", Json::array({{{"id", 1}, {"change", change}}})}};
        std::ofstream(journal()) << root.dump() << "\n";
        ::chmod(journal().c_str(), 0600);
    }

    fs::path dir_;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ServiceStateTest, AJournalEntryNamingAProgramRunsNothing) {
    // What an earlier build wrote, with another program in place of resolvconf.
    const auto planted = dir_ / "planted";
    std::ofstream(planted) << "#!/bin/sh\ntouch " << (dir_ / "ran").string() << "\n";
    fs::permissions(planted, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    writeJournal({{"kind", "resolvconf"}, {"program", planted.string()}, {"record", "tunbvpn0.brindlevpn"}});

    service_->start();
    EXPECT_TRUE(service_->stop(SIGTERM));
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
    EXPECT_NE(service_->log().find("A journal entry names the program \"" + planted.string() + "\"; it is not run"),
              std::string::npos)
        << service_->log();
}

TEST_F(ServiceStateTest, AStateDirectoryOthersCanChangeStopsTheStartAndNothingOfItIsUndone) {
    // The journal entry puts back a resolv.conf the service replaced: seen at once when it runs.
    const std::string tunnels = "# Written by the Brindle VPN tunnel service for tunbvpn0\nnameserver 10.8.0.1\n";
    const std::string before = "nameserver 192.0.2.53\n";
    const Json change = {{"kind", "resolvConfFile"},
                         {"path", service_->resolvConf().string()},
                         {"written", crypto::sha256Hex(tunnels)},
                         {"saved", crypto::base64(asBytes(before))}};
    const auto state = service_->stateDirectory();
    const auto store = state / "configurations.json";

    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a directory its group may write", [&] { ::chmod(state.c_str(), 0775); },
         state.string() + " is writable by group 0 (root)"},
        {"a directory anybody may write", [&] { ::chmod(state.c_str(), 0757); },
         state.string() + " is writable by others"},
        {"a directory another user owns", [&] { ASSERT_EQ(::chown(state.c_str(), 64201, 0), 0); },
         state.string() + " is owned by uid 64201, not by root"},
        {"a journal its group may write", [&] { ::chmod(journal().c_str(), 0620); },
         journal().string() + " is writable by group 0 (root)"},
        {"a journal another user owns", [&] { ASSERT_EQ(::chown(journal().c_str(), 64201, 64201), 0); },
         journal().string() + " is owned by uid 64201, not by root"},
        {"a store anybody may write",
         [&] {
             std::ofstream(store) << "{\"version\":1,\"configurations\":[]}\n";
             ::chmod(store.c_str(), 0606);
         },
         store.string() + " is writable by others"},
        {"a journal that is a link",
         [&] {
             fs::rename(journal(), state / "elsewhere.json");
             fs::create_symlink(state / "elsewhere.json", journal());
         },
         journal().string() + " is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(state);
        fs::create_directory(state);
        ::chmod(state.c_str(), 0755);
        writeJournal(change);
        std::ofstream(service_->resolvConf()) << tunnels;
        fs::remove(dir_ / "service.log");
        c.spoil();

        EXPECT_EQ(service_->runUntilExit(), 78) << service_->log();
        EXPECT_NE(service_->log().find(refusal(state, c.message)), std::string::npos) << service_->log();
        EXPECT_EQ(openvpn::testing::readFile(service_->resolvConf().string()), tunnels);
        EXPECT_FALSE(fs::exists(service_->socket()));
    }

    // Made root's alone again, the state is read and the crashed run's change undone.
    fs::remove_all(state);
    fs::create_directory(state);
    ::chmod(state.c_str(), 0755);
    writeJournal(change);
    service_->start();
    EXPECT_TRUE(service_->stop(SIGTERM));
    EXPECT_EQ(openvpn::testing::readFile(service_->resolvConf().string()), before) << service_->log();
}

// An administrator's state folder below a folder the service's group may write: a member can
// rename folders there at will, and swaps its own folder, with a journal that would have root
// write a file of the member's choosing, in and out of the state folder's place while the service
// starts. The service finds the folder on the way unsafe before it opens anything below it.
TEST_F(ServiceStateTest, AMemberSwappingTheStateFolderNeverHasItsJournalUndone) {
    tunnel::testing::TestGroup group("s");
    ASSERT_TRUE(group.made());
    tunnel::testing::TestUser member("sm", group.name());
    ASSERT_TRUE(member.made());
    const auto shared = dir_ / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), 0, group.gid()), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
    ServiceProcess service([] { ::unshare(CLONE_NEWNET); }, shared, group.name());
    const auto state = service.stateDirectory();
    fs::create_directory(state);
    ::chmod(state.c_str(), 0755);

    // A file of root's, and the member's folder with a journal that puts other content in it.
    const auto victim = dir_ / "victim";
    const std::string rootsContent = "root's own\n";
    std::ofstream(victim) << rootsContent;
    const auto decoy = shared / "decoy";
    fs::create_directory(decoy);
    const Json change = {{"kind", "resolvConfFile"},
                         {"path", victim.string()},
                         {"written", crypto::sha256Hex(rootsContent)},
                         {"saved", crypto::base64(asBytes(std::string("the member's\n")))}};
    const Json journal = {{"version", 1}, {"next", 2}, {"entries", Json::array({{{"id", 1}, {"change", change}}})}};
    std::ofstream(decoy / "journal.json") << journal.dump() << "\n";
    for (const auto& path : {decoy, decoy / "journal.json"})
        ASSERT_EQ(::chown(path.c_str(), member.uid(), member.gid()), 0);
    ::chmod(decoy.c_str(), 0755);
    ::chmod((decoy / "journal.json").c_str(), 0600);

    const auto groups = tunnel::testing::loginGroups(member.uid(), member.gid());
    const pid_t swapper = ::fork();
    if (swapper == 0) {
        if (!tunnel::testing::becomeUser(member.uid(), member.gid(), groups)) ::_exit(100);
        const auto aside = shared / "aside";
        for (;;) {
            ::rename(state.c_str(), aside.c_str());
            ::rename(decoy.c_str(), state.c_str());
            ::rename(state.c_str(), decoy.c_str());
            ::rename(aside.c_str(), state.c_str());
        }
    }
    // Each start stops short: the folder is refused, or missing while the member renames it.
    int won = 0, started = 0;
    constexpr int tries = 100;
    for (int i = 0; i < tries; ++i) {
        if (service.runUntilExitOrReady() == -2) ++started;
        if (openvpn::testing::readFile(victim.string()) != rootsContent) {
            ++won;
            std::ofstream(victim) << rootsContent;
        }
    }
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    EXPECT_EQ(won, 0) << "the member's journal was undone in " << won << " of " << tries << " starts";
    EXPECT_EQ(started, 0) << service.log();
    EXPECT_NE(service.log().find(refusal(state, shared.string() + " is writable by group " +
                                                    std::to_string(group.gid()) + " (" + group.name() + ")")),
              std::string::npos)
        << service.log();
}

// An administrator's state folder reached through a link in a folder the service's group may write
// (the folder the link leads to, and the folders above that, root's alone): a member flips the link
// between a folder of its own and a folder of root's while root starts the service, again and
// again. Every start is refused for the folder the link is in, and no state folder appears
// anywhere: not in root's folder, not in the member's, not in the administrator's.
TEST_F(ServiceStateTest, AMemberFlippingALinkOnTheWayToTheStateFolderNeverChoosesWhereRootKeepsIt) {
    tunnel::testing::TestGroup group("d");
    ASSERT_TRUE(group.made());
    tunnel::testing::TestUser member("dm", group.name());
    ASSERT_TRUE(member.made());
    const auto shared = dir_ / "shared", real = dir_ / "real", link = shared / "link";
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), 0, group.gid()), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
    const auto victim = dir_ / "victim", mine = shared / "mine";
    for (const auto& folder : {real, victim}) {
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 0755);
    }
    fs::create_directory(mine);
    ASSERT_EQ(::chown(mine.c_str(), member.uid(), member.gid()), 0);
    fs::create_directory_symlink(real, link);
    const auto state = link / "state";
    service_->setStateDirectory(state);

    const auto groups = tunnel::testing::loginGroups(member.uid(), member.gid());
    const pid_t flipper = ::fork();
    if (flipper == 0) {
        if (!tunnel::testing::becomeUser(member.uid(), member.gid(), groups)) ::_exit(100);
        const auto flipped = shared / "flipped";
        for (;;) {
            for (const auto& target : {fs::path("mine"), victim}) {
                if (::symlink(target.c_str(), flipped.c_str()) == 0) ::rename(flipped.c_str(), link.c_str());
            }
        }
    }
    std::vector<int> exits;
    constexpr int tries = 100;
    for (int i = 0; i < tries; ++i) exits.push_back(service_->runUntilExitOrReady());
    ::kill(flipper, SIGKILL);
    ::waitpid(flipper, nullptr, 0);

    EXPECT_EQ(std::count(exits.begin(), exits.end(), 78), tries)
        << "started " << std::count(exits.begin(), exits.end(), -2) << " of " << tries << " times\n"
        << service_->log();
    for (const auto& folder : {real, victim, mine}) EXPECT_TRUE(fs::is_empty(folder)) << folder;
    const auto refused = refusal(
        state, shared.string() + " is writable by group " + std::to_string(group.gid()) + " (" + group.name() + ")");
    const auto log = service_->log();
    int sentences = 0;
    for (auto at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1)) ++sentences;
    EXPECT_EQ(sentences, tries) << log;
}

// Configured state folders, the folders on their way and the links there: the start goes on where
// root alone can change each of them, and is refused, naming the first part that is not, where
// anybody else can. Nothing is made where a start is refused.
TEST_F(ServiceStateTest, TheWholeWayToTheStateFolderIsChecked) {
    tunnel::testing::TestGroup group("w");
    ASSERT_TRUE(group.made());
    tunnel::testing::TestUser other("wo", group.name());
    ASSERT_TRUE(other.made());
    const std::string groupShown = "group " + std::to_string(group.gid()) + " (" + group.name() + ")";
    const std::string otherShown = "uid " + std::to_string(other.uid()) + " (" + other.name() + ")";
    // Root's folders, one its group may write, one of another user's and a sticky one anybody may
    // write; the links in them are made per case.
    const auto roots = dir_ / "roots", open = dir_ / "open", others = dir_ / "others", sticky = dir_ / "sticky";
    const auto made = [&] {
        std::vector<fs::path> found;
        for (const auto& top : {roots, open, others, sticky}) {
            for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
                if (it->path().filename() == "state") found.push_back(it->path());
            }
        }
        return found;
    };
    struct Case {
        const char* what;
        std::function<void()> prepare;
        fs::path configured;
        std::optional<fs::path> madeAt;  // accepted: where the folder is made
        std::string message;             // refused: the part and what is wrong with it
    };
    const std::vector<Case> cases = {
        {"root's folders only", [] {}, roots / "a" / "state", roots / "a" / "state", ""},
        {"a link of root's in root's folder", [&] { fs::create_directory_symlink("a", roots / "link"); },
         roots / "link" / "state", roots / "a" / "state", ""},
        {"a chain of links in root's folders, one of them through \"..\"",
         [&] {
             fs::create_directory_symlink(roots / "second", roots / "first");
             fs::create_directory_symlink("a/../b", roots / "second");
             fs::create_directory(roots / "b");
             ::chmod((roots / "b").c_str(), 0755);
         },
         roots / "first" / "state", roots / "b" / "state", ""},
        {"a link of root's in a sticky folder", [&] { fs::create_directory_symlink(roots / "a", sticky / "link"); },
         sticky / "link" / "state", roots / "a" / "state", ""},
        {"a folder its group may write on the way", [] {}, open / "a" / "state", std::nullopt,
         open.string() + " is writable by " + groupShown},
        {"a link in a folder its group may write", [&] { fs::create_directory_symlink(roots / "a", open / "link"); },
         open / "link" / "state", std::nullopt, open.string() + " is writable by " + groupShown},
        {"a link of root's leading into a folder its group may write",
         [&] { fs::create_directory_symlink(open / "a", roots / "link"); }, roots / "link" / "state", std::nullopt,
         open.string() + " is writable by " + groupShown},
        {"a folder another user owns on the way", [] {}, others / "a" / "state", std::nullopt,
         others.string() + " is owned by " + otherShown + ", not by root"},
        {"a chain of links whose last one leads to another user's folder",
         [&] {
             fs::create_directory_symlink("second", roots / "first");
             fs::create_directory_symlink(others / "a", roots / "second");
         },
         roots / "first" / "state", std::nullopt, others.string() + " is owned by " + otherShown + ", not by root"},
        {"another user's link in a sticky folder",
         [&] {
             fs::create_directory_symlink(roots / "a", sticky / "link");
             ASSERT_EQ(::lchown((sticky / "link").c_str(), other.uid(), other.gid()), 0);
         },
         sticky / "link" / "state", std::nullopt,
         (sticky / "link").string() + " is a link owned by " + otherShown + " in " + sticky.string() +
             ", which others may write"},
        {"links in a loop",
         [&] {
             fs::create_directory_symlink("second", roots / "first");
             fs::create_directory_symlink("first", roots / "second");
         },
         roots / "first" / "state", std::nullopt, (roots / "first").string() + " leads through more than 40 links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& top : {roots, open, others, sticky}) {
            fs::remove_all(top);
            fs::create_directories(top / "a");
            ::chmod(top.c_str(), 0755);
            ::chmod((top / "a").c_str(), 0755);
        }
        ::chmod(open.c_str(), 0775);
        ASSERT_EQ(::chown(open.c_str(), 0, group.gid()), 0);
        ASSERT_EQ(::chown(others.c_str(), other.uid(), other.gid()), 0);
        ::chmod(sticky.c_str(), 01777);
        fs::remove(dir_ / "service.log");
        c.prepare();
        service_->setStateDirectory(c.configured);

        if (c.madeAt) {
            service_->start();
            EXPECT_TRUE(service_->stop(SIGTERM)) << service_->log();
            EXPECT_EQ(made(), std::vector<fs::path>{*c.madeAt});
            struct stat info {};
            EXPECT_EQ(::lstat(c.madeAt->c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 07777, 0755u);
        } else {
            EXPECT_EQ(service_->runUntilExit(), 78) << service_->log();
            EXPECT_NE(service_->log().find(refusal(c.configured, c.message)), std::string::npos) << service_->log();
            EXPECT_EQ(made(), std::vector<fs::path>{});
        }
    }
}

// The state folder itself must be no link, and the folders above it root's alone or sticky.
TEST_F(ServiceStateTest, AStateFolderThatIsALinkOrBelowAnUnsafeFolderStopsTheStart) {
    const auto state = service_->stateDirectory();
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a link to a folder of root's",
         [&] {
             fs::create_directory(dir_ / "real");
             ::chmod((dir_ / "real").c_str(), 0755);
             fs::create_directory_symlink(dir_ / "real", state);
         },
         state.string() + " is a symbolic link"},
        {"a parent its group may write", [&] { ::chmod(dir_.c_str(), 0775); },
         dir_.string() + " is writable by group 0 (root)"},
        {"a parent another user owns", [&] { ASSERT_EQ(::chown(dir_.c_str(), 64201, 0), 0); },
         dir_.string() + " is owned by uid 64201, not by root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(state);
        fs::remove_all(dir_ / "real");
        ::chmod(dir_.c_str(), 0755);
        ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
        if (std::string(c.what).find("link") == std::string::npos) {
            fs::create_directory(state);
            ::chmod(state.c_str(), 0755);
        }
        fs::remove(dir_ / "service.log");
        c.spoil();
        EXPECT_EQ(service_->runUntilExit(), 78) << service_->log();
        EXPECT_NE(service_->log().find(refusal(state, c.message)), std::string::npos) << service_->log();
    }
    // A sticky parent anybody may write, as /tmp is, is safe.
    fs::remove_all(dir_ / "real");
    ::chmod(dir_.c_str(), 01777);
    ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
    fs::remove_all(state);
    fs::create_directory(state);
    ::chmod(state.c_str(), 0755);
    service_->start();
    EXPECT_TRUE(service_->stop(SIGTERM));
    ::chmod(dir_.c_str(), 0755);
}

// A folder on the way whose name, chosen by whoever may write its parent, holds a newline and an
// escape sequence: the refusal names it on its one line, escaped, and forges no line of its own.
TEST_F(ServiceStateTest, AFolderNameWithControlCharactersStaysOnTheRefusalsLine) {
    const auto open = dir_ / "x\norg.brindlevpn.BrindleVPN.tunnel [Service] notice: FORGED\x1b[31m";
    const auto shown = dir_.string() + "/x\\norg.brindlevpn.BrindleVPN.tunnel [Service] notice: FORGED\\x1b[31m";
    fs::create_directories(open / "a");
    ::chmod(open.c_str(), 0757);
    service_->setStateDirectory(open / "a" / "state");

    EXPECT_EQ(service_->runUntilExit(), 78) << service_->log();
    const auto log = service_->log();
    EXPECT_NE(log.find("org.brindlevpn.BrindleVPN.tunnel [Service] error: " +
                       refusal(shown + "/a/state", shown + " is writable by others") + " Its state must be"),
              std::string::npos)
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(open / "a" / "state"));
}

}  // namespace
}  // namespace kelvo

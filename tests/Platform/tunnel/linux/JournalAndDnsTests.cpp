// The change journal (written before a change, undone newest first, kept across a crash) and
// the DNS backends: their choice, and the resolv.conf and resolvconf ways with the journal
// undoing what a crashed service left.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Platform/tunnel/linux/ChangeJournal.h"
#include "Platform/tunnel/linux/DnsConfigurator.h"
#include "Platform/tunnel/linux/LinuxTunnelEnvironment.h"
#include "Platform/tunnel/linux/NetlinkSocket.h"

namespace kelvo::tunnel::linuxnet {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Folder : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/kelvo-journal-XXXXXX";
        ASSERT_TRUE(::mkdtemp(templ));
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

using ChangeJournalTest = Folder;

TEST_F(ChangeJournalTest, ChangesLeftByACrashAreUndoneNewestFirstAtTheNextStart) {
    {
        ChangeJournal journal(dir_ / "journal.json");
        journal.record({{"kind", "first"}});
        auto second = journal.record({{"kind", "second"}});
        journal.record({{"kind", "third"}});
        journal.forget(second);  // undone during the run
        // ... and the process dies here.
    }
    EXPECT_EQ(fs::status(dir_ / "journal.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    ChangeJournal restarted(dir_ / "journal.json");
    std::vector<std::string> undone;
    auto left = restarted.replay([&](const Json& change) {
        undone.push_back(change["kind"]);
        return change["kind"] != "first";  // the first cannot be undone yet
    });
    EXPECT_EQ(undone, (std::vector<std::string>{"third", "first"}));
    EXPECT_EQ(left, 1u);

    // What could not be undone stays for the next attempt, and new ids never reuse old ones.
    ChangeJournal again(dir_ / "journal.json");
    ASSERT_EQ(again.entries().size(), 1u);
    EXPECT_EQ(Json::parse(again.entries()[0].second)["kind"], "first");
    auto id = again.record({{"kind", "fourth"}});
    EXPECT_GT(id, 3u);
    EXPECT_EQ(again.replay([](const Json&) { return true; }), 0u);
    EXPECT_TRUE(ChangeJournal(dir_ / "journal.json").entries().empty());
}

TEST_F(ChangeJournalTest, ADamagedJournalIsSetAside) {
    std::ofstream(dir_ / "journal.json") << "{\"version\":1,\"next\":";
    ChangeJournal journal(dir_ / "journal.json");
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_TRUE(fs::exists(dir_ / "journal.json.damaged"));
}

TEST_F(ChangeJournalTest, RoutesOfAnotherBootAreGoneAlready) {
    Route route;
    route.family = AF_INET;
    route.destination = {203, 0, 113, 9};
    route.prefixLength = 32;
    route.gateway = Bytes{192, 0, 2, 1};
    route.outputInterface = 424242;  // no such interface in this boot
    auto change = routeChange(route, "another-boot");
    EXPECT_EQ(change["destination"], "203.0.113.9");
    EXPECT_EQ(change["gateway"], "192.0.2.1");
    NetlinkSocket netlink;
    EXPECT_TRUE(undoRecordedChange(change, netlink, currentBootId(), std::nullopt));
    // In this boot a route whose interface is gone counts as undone too.
    EXPECT_TRUE(undoRecordedChange(routeChange(route, currentBootId()), netlink, currentBootId(), std::nullopt));
    // Unknown kinds are dropped rather than kept forever.
    EXPECT_TRUE(undoRecordedChange(Json{{"kind", "future"}}, netlink, currentBootId(), std::nullopt));
}

class FakeProbe final : public DnsSystemProbe {
public:
    FakeProbe(bool resolved, bool resolvconf) : resolved_(resolved), resolvconf_(resolvconf) {}
    bool resolvedRunning() const override { return resolved_; }
    std::optional<fs::path> resolvconfProgram() const override {
        return resolvconf_ ? std::optional<fs::path>("/sbin/resolvconf") : std::nullopt;
    }

private:
    bool resolved_;
    bool resolvconf_;
};

TEST(DnsBackendChoice, ResolvedThenResolvconfThenTheFile) {
    EXPECT_EQ(chooseDnsBackend(FakeProbe(true, true)), DnsBackend::resolved);
    EXPECT_EQ(chooseDnsBackend(FakeProbe(true, false)), DnsBackend::resolved);
    EXPECT_EQ(chooseDnsBackend(FakeProbe(false, true)), DnsBackend::resolvconf);
    EXPECT_EQ(chooseDnsBackend(FakeProbe(false, false)), DnsBackend::file);
    EXPECT_EQ(dnsBackendNamed("file"), DnsBackend::file);
    EXPECT_FALSE(dnsBackendNamed("hosts"));
}

DnsRequest request() {
    return {"tunbvpn0", 9, {"10.8.0.1", "fd42:8::1"}, {""}};
}

using DnsBackendTest = Folder;

TEST_F(DnsBackendTest, TheFileIsReplacedAndPutBackAlsoAfterACrash) {
    auto file = dir_ / "resolv.conf";
    // Not UTF-8 throughout: the saved copy must come back byte for byte.
    const std::string original = "nameserver 192.0.2.53\nsearch example.net\n# caf\xe9\n";
    std::ofstream(file) << original;
    ::chmod(file.c_str(), 0644);
    auto journal = std::make_shared<ChangeJournal>(dir_ / "journal.json");
    DnsPlaces places{journal, dir_, file, "/nonexistent"};

    {
        auto dns = makeDnsConfigurator(DnsBackend::file, places);
        dns->apply(request());
        EXPECT_EQ(read(file),
                  "# Written by the Brindle VPN tunnel service for tunbvpn0\nnameserver 10.8.0.1\n"
                  "nameserver fd42:8::1\n");
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        dns->revert();
        EXPECT_EQ(read(file), original);
        EXPECT_TRUE(journal->entries().empty());
    }

    // A crash between apply and revert: the next start's replay puts the file back.
    auto crashed = makeDnsConfigurator(DnsBackend::file, places);
    crashed->apply(request());
    ChangeJournal restarted(dir_ / "journal.json");
    NetlinkSocket netlink;
    EXPECT_EQ(
        restarted.replay([&](const Json& c) { return undoRecordedChange(c, netlink, currentBootId(), std::nullopt); }),
        0u);
    EXPECT_EQ(read(file), original);
}

TEST_F(DnsBackendTest, AnEntryOfAnEarlierVersionWithASavedFileBesideItIsStillUndone) {
    // Earlier versions kept the old file beside the journal and named it in the entry.
    // Those entries hold no digest of the file the service wrote: the file counts as the
    // service's while it starts with the heading the service has always written.
    struct Case {
        const char* file;
        const char* after;  // the file after the replay
    };
    const Case cases[] = {
        {"# Written by the Brindle VPN tunnel service for tunbvpn0\nnameserver 10.8.0.1\n", "nameserver 192.0.2.53\n"},
        {"nameserver 10.8.0.1\n", "nameserver 10.8.0.1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto file = dir_ / "resolv.conf";
        std::ofstream(file) << c.file;
        std::ofstream(dir_ / "resolv.conf.saved") << "nameserver 192.0.2.53\n";
        std::ofstream(dir_ / "journal.json")
            << Json{{"version", 1},
                    {"next", 2},
                    {"entries", Json::array({{{"id", 1},
                                              {"change",
                                               {{"kind", "resolvConfFile"},
                                                {"path", file.string()},
                                                {"backup", (dir_ / "resolv.conf.saved").string()}}}}})}}
                   .dump();
        ChangeJournal restarted(dir_ / "journal.json");
        NetlinkSocket netlink;
        EXPECT_EQ(restarted.replay([&](const Json& change) {
            return undoRecordedChange(change, netlink, currentBootId(), std::nullopt);
        }),
                  0u);
        EXPECT_EQ(read(file), c.after);
        EXPECT_FALSE(fs::exists(dir_ / "resolv.conf.saved"));
    }
}

TEST_F(DnsBackendTest, AFileAnotherProgramChangedSinceIsLeftAsItIs) {
    const auto file = dir_ / "resolv.conf";
    const std::string original = "nameserver 192.0.2.53\n";
    struct Case {
        const char* what;
        std::function<void()> change;  // what another program does while the tunnel's file is in place
        std::function<bool()> kept;    // the other program's file is there
    };
    const std::vector<Case> cases = {
        {"rewritten", [&] { std::ofstream(file) << "nameserver 198.51.100.53\n"; },
         [&] { return read(file) == "nameserver 198.51.100.53\n"; }},
        {"replaced by a link",
         [&] {
             fs::remove(file);
             fs::create_symlink("elsewhere.conf", file);
         },
         [&] { return fs::is_symlink(file) && fs::read_symlink(file) == "elsewhere.conf"; }},
        {"removed", [&] { fs::remove(file); }, [&] { return !fs::exists(fs::symlink_status(file)); }},
        {"untouched", [] {}, [&] { return read(file) == original; }},
    };
    for (const bool crash : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (crash ? " before a crash" : " while the tunnel is up"));
            fs::remove(file);
            std::ofstream(file) << original;
            auto journal = std::make_shared<ChangeJournal>(dir_ / "journal.json");
            auto dns = makeDnsConfigurator(DnsBackend::file, {journal, dir_, file, "/nonexistent"});
            dns->apply(request());
            c.change();
            if (crash) {
                NetlinkSocket netlink;
                EXPECT_EQ(ChangeJournal(dir_ / "journal.json").replay([&](const Json& change) {
                    return undoRecordedChange(change, netlink, currentBootId(), std::nullopt);
                }),
                          0u);
                dns.reset();  // a late revert of the crashed run's own finds nothing of its own either
            } else {
                dns->revert();
                EXPECT_TRUE(journal->entries().empty());
            }
            EXPECT_TRUE(c.kept());
        }
    }
}

TEST_F(DnsBackendTest, AFileThatWasNotThereIsRemovedAgain) {
    auto file = dir_ / "resolv.conf";
    auto journal = std::make_shared<ChangeJournal>(dir_ / "journal.json");
    auto dns = makeDnsConfigurator(DnsBackend::file, {journal, dir_, file, "/nonexistent"});
    dns->apply(request());
    EXPECT_TRUE(fs::exists(file));
    dns->revert();
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(DnsBackendTest, ALinkedFileGetsItsLinkBack) {
    std::ofstream(dir_ / "stub-resolv.conf") << "nameserver 127.0.0.53\n";
    auto file = dir_ / "resolv.conf";
    fs::create_symlink("stub-resolv.conf", file);
    auto journal = std::make_shared<ChangeJournal>(dir_ / "journal.json");
    auto dns = makeDnsConfigurator(DnsBackend::file, {journal, dir_, file, "/nonexistent"});
    dns->apply(request());
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(read(dir_ / "stub-resolv.conf"), "nameserver 127.0.0.53\n");  // the target is left alone
    dns->revert();
    ASSERT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), "stub-resolv.conf");
}

// In a mount namespace of its own: the folder read-only, the linked file writable, as the
// service's sandbox has them; applies the tunnel's DNS, undoes it (by revert or by the next
// start's replay) and returns what it found (0: all as it should be).
int writeThroughLinkAndUndo(const fs::path& etc, const fs::path& linked, const fs::path& file,
                            const fs::path& journalPath, bool crash, const std::string& original) {
    auto bind = [](const fs::path& path) {
        return ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !bind(etc) || !bind(linked) ||
        ::mount(nullptr, etc.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return 10;
    try {
        auto journal = std::make_shared<ChangeJournal>(journalPath);
        auto dns = makeDnsConfigurator(DnsBackend::file, {journal, journalPath.parent_path(), file, "/nonexistent"});
        dns->apply(request());
        if (!fs::is_symlink(file) || read(linked).find("nameserver 10.8.0.1\n") == std::string::npos) return 11;
        if (crash) {
            NetlinkSocket netlink;
            if (ChangeJournal(journalPath).replay([&](const Json& change) {
                    return undoRecordedChange(change, netlink, currentBootId(), std::nullopt);
                }) != 0)
                return 12;
        } else {
            dns->revert();
            if (!journal->entries().empty()) return 12;
        }
        if (!fs::is_symlink(file) || fs::read_symlink(file) != "stub-resolv.conf") return 13;
        return read(linked) == original ? 0 : 14;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 15;
    }
}

// Under the service's sandbox the folder of resolv.conf is read-only and only the file (or the
// file its link leads to) is writable: the link stays, the tunnel's servers are written through
// it, and the linked file's content comes back when the tunnel ends, also after a crash.
TEST_F(DnsBackendTest, ALinkInAReadOnlyFolderIsWrittenThroughAndItsFileComesBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    const auto etc = dir_ / "etc";
    fs::create_directories(etc);
    const auto linked = etc / "stub-resolv.conf";
    const auto file = etc / "resolv.conf";
    const std::string original = "nameserver 127.0.0.53\n";
    for (const bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "after a crash" : "when the tunnel ends");
        fs::remove(file);
        std::ofstream(linked) << original;
        fs::create_symlink("stub-resolv.conf", file);
        // The child takes a mount namespace of its own, so the read-only folder is its alone.
        pid_t child = ::fork();
        if (child == 0) ::_exit(writeThroughLinkAndUndo(etc, linked, file, dir_ / "journal.json", crash, original));
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // 10: no namespace; 11: not written through the link; 12: the undo failed; 13: the link
        // was not left in place; 14: the linked file did not get its content back; 15: an error.
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST_F(DnsBackendTest, ResolvconfGetsARecordOfItsOwn) {
    const char* source = std::getenv("KELVO_SOURCE_DIR");
    ASSERT_TRUE(source);
    auto program = dir_ / "resolvconf";
    fs::copy_file(fs::path(source) / "tests/fakes/fake-resolvconf", program);
    auto journal = std::make_shared<ChangeJournal>(dir_ / "journal.json");
    DnsPlaces places{journal, dir_, dir_ / "unused", program};

    auto dns = makeDnsConfigurator(DnsBackend::resolvconf, places);
    dns->apply(request());
    EXPECT_EQ(read(dir_ / "records" / "tunbvpn0.brindlevpn"),
              "# Written by the Brindle VPN tunnel service for tunbvpn0\nnameserver 10.8.0.1\nnameserver fd42:8::1\n");
    ASSERT_EQ(journal->entries().size(), 1u);
    EXPECT_EQ(journal->entries()[0].second, R"({"kind":"resolvconf","record":"tunbvpn0.brindlevpn"})");
    dns->revert();
    EXPECT_FALSE(fs::exists(dir_ / "records" / "tunbvpn0.brindlevpn"));
    EXPECT_TRUE(journal->entries().empty());

    // Left behind by a crash, the record goes at the next start.
    auto crashed = makeDnsConfigurator(DnsBackend::resolvconf, places);
    crashed->apply(request());
    NetlinkSocket netlink;
    ChangeJournal(dir_ / "journal.json").replay([&](const Json& c) {
        return undoRecordedChange(c, netlink, currentBootId(), program);
    });
    EXPECT_FALSE(fs::exists(dir_ / "records" / "tunbvpn0.brindlevpn"));
    EXPECT_EQ(read(dir_ / "calls"),
              "-a tunbvpn0.brindlevpn\n-d tunbvpn0.brindlevpn\n-a tunbvpn0.brindlevpn\n"
              "-d tunbvpn0.brindlevpn\n");

    // An entry of an earlier build names the program it ran: the replay runs the service's own
    // resolvconf, never the one named; without one on the machine it runs nothing.
    const auto planted = dir_ / "planted";
    std::ofstream(planted) << "#!/bin/sh\ntouch " << (dir_ / "ran").string() << "\n";
    fs::permissions(planted, fs::perms::owner_all);
    const Json older = {{"kind", "resolvconf"}, {"program", planted.string()}, {"record", "tunbvpn0.brindlevpn"}};
    for (const auto& own : {std::optional<fs::path>(program), std::optional<fs::path>()}) {
        ChangeJournal earlier(dir_ / "earlier.json");
        earlier.record(older);
        EXPECT_EQ(earlier.replay([&](const Json& c) { return undoRecordedChange(c, netlink, currentBootId(), own); }),
                  0u);
    }
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
    EXPECT_EQ(read(dir_ / "calls"),
              "-a tunbvpn0.brindlevpn\n-d tunbvpn0.brindlevpn\n-a tunbvpn0.brindlevpn\n"
              "-d tunbvpn0.brindlevpn\n-d tunbvpn0.brindlevpn\n");

    // A refusal leaves nothing applied and nothing journalled.
    std::ofstream(program) << "#!/bin/sh\nexit 1\n";
    auto refused = makeDnsConfigurator(DnsBackend::resolvconf, places);
    EXPECT_THROW(refused->apply(request()), std::runtime_error);
}

}  // namespace
}  // namespace kelvo::tunnel::linuxnet

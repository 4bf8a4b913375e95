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

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "Platform/core/Clock.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Log.h"
#include "Platform/tunnel/SerialQueue.h"
#include "Platform/tunnel/TimerDriver.h"
#include "Platform/tunnel/linux/ChangeJournal.h"
#include "Platform/tunnel/linux/DnsBounds.h"
#include "Platform/tunnel/linux/DnsConfigurator.h"
#include "Platform/tunnel/linux/LinuxTunnelEnvironment.h"
#include "Platform/tunnel/linux/NetlinkSocket.h"
#include "Platform/tunnel/linux/UntrustedFile.h"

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

// What the service's next start does after a crash: every change the journal holds undone. Returns
// how many it had to keep.
std::size_t replayAfterCrash(const fs::path& journal) {
    NetlinkSocket netlink;
    return ChangeJournal(journal).replay(
        [&](const Json& change) { return undoRecordedChange(change, netlink, currentBootId(), std::nullopt); });
}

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
    // `throughResolved`: resolv.conf leads to systemd-resolved.
    FakeProbe(bool resolved, std::optional<fs::path> resolvconf, bool writable = true, bool throughResolved = true)
        : resolved_(resolved), resolvconf_(std::move(resolvconf)), writable_(writable), through_(throughResolved) {}
    bool resolvedRunning() const override { return resolved_; }
    ResolverUse resolverUse() const override {
        return {through_, through_ ? "/etc/resolv.conf is a link to systemd-resolved's stub"
                                   : "/etc/resolv.conf names 192.0.2.53"};
    }
    std::optional<fs::path> resolvconfProgram() const override { return resolvconf_; }
    bool resolvconfRecordsWritable() const override { return writable_; }

private:
    bool resolved_;
    std::optional<fs::path> resolvconf_;
    bool writable_;
    bool through_;
};

using DnsBackendChoice = Folder;

TEST_F(DnsBackendChoice, ResolvedThenResolvconfThenTheFile) {
    // resolvconf as its own package installs it, and as systemd-resolved's package does: a link
    // to resolvectl, which takes no record names.
    const auto own = dir_ / "own" / "resolvconf";
    const auto standIn = dir_ / "sbin" / "resolvconf";
    fs::create_directories(own.parent_path());
    fs::create_directories(standIn.parent_path());
    std::ofstream(own) << "#!/bin/sh\n";
    std::ofstream(dir_ / "resolvectl") << "#!/bin/sh\n";
    fs::create_symlink("../resolvectl", standIn);
    struct Case {
        const char* what;
        FakeProbe probe;
        DnsBackend backend;
    };
    const Case cases[] = {
        {"resolved and resolvconf", FakeProbe(true, own), DnsBackend::resolved},
        {"resolved alone", FakeProbe(true, std::nullopt), DnsBackend::resolved},
        {"resolved answering through its stand-in", FakeProbe(true, standIn), DnsBackend::resolved},
        {"resolvconf alone", FakeProbe(false, own), DnsBackend::resolvconf},
        {"resolved installed but stopped", FakeProbe(false, standIn), DnsBackend::file},
        {"resolvconf's folder read-only here", FakeProbe(false, own, false), DnsBackend::file},
        {"neither", FakeProbe(false, std::nullopt), DnsBackend::file},
        // systemd-resolved answers, but resolv.conf is an administrator's file naming another
        // server: the machine's resolver never asks resolved, so the choice is made without it.
        {"resolved aside, and resolvconf", FakeProbe(true, own, true, false), DnsBackend::resolvconf},
        {"resolved aside, alone", FakeProbe(true, std::nullopt, true, false), DnsBackend::file},
        {"resolved aside, with its stand-in", FakeProbe(true, standIn, true, false), DnsBackend::file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto choice = chooseDnsBackend(c.probe);
        EXPECT_EQ(choice.backend, c.backend);
        EXPECT_FALSE(choice.reason.empty());
        // The log says what resolv.conf is wherever that decided.
        if (c.probe.resolvedRunning()) {
            EXPECT_NE(choice.reason.find(c.probe.resolverUse().description), std::string::npos) << choice.reason;
        }
    }
    EXPECT_TRUE(isResolvedStandIn(standIn));
    EXPECT_FALSE(isResolvedStandIn(own));
    EXPECT_EQ(dnsBackendNamed("file"), DnsBackend::file);
    EXPECT_FALSE(dnsBackendNamed("hosts"));
}

// systemd-resolved answering, without a resolvconf that keeps records, and resolv.conf read as
// the real probe reads it.
class ResolvedBesideTheFile final : public DnsSystemProbe {
public:
    explicit ResolvedBesideTheFile(fs::path resolvConf) : real_(std::move(resolvConf)) {}
    bool resolvedRunning() const override { return true; }
    ResolverUse resolverUse() const override { return real_.resolverUse(); }
    std::optional<fs::path> resolvconfProgram() const override { return std::nullopt; }
    bool resolvconfRecordsWritable() const override { return true; }

private:
    RealDnsSystemProbe real_;
};

// resolv.conf read as the real probe reads it, at a temporary path.
TEST_F(DnsBackendChoice, TheMachinesResolverGoesThroughResolvedOnlyWhereResolvConfLeadsToIt) {
    const auto file = dir_ / "resolv.conf";
    const auto link = [&](const std::string& target) { return [&, target] { fs::create_symlink(target, file); }; };
    const auto text = [&](const std::string& content) { return [&, content] { std::ofstream(file) << content; }; };
    std::ofstream(dir_ / "stub.conf") << "nameserver 127.0.0.53\n";
    std::ofstream(dir_ / "manager.conf") << "nameserver 192.0.2.55\n";
    struct Case {
        const char* what;
        std::function<void()> make;
        bool through;
        std::string says;  // part of the description
    };
    const std::vector<Case> cases = {
        {"a link to resolved's stub file", link("/run/systemd/resolve/stub-resolv.conf"), true,
         file.string() + " is a link to systemd-resolved's /run/systemd/resolve/stub-resolv.conf"},
        // /tmp/kelvo-journal-X/../../run: the link's folder, as /etc's "../run" is.
        {"a relative link to resolved's stub file", link("../../run/systemd/resolve/stub-resolv.conf"), true,
         "is a link to systemd-resolved's /run/systemd/resolve/stub-resolv.conf"},
        {"a link to resolved's static stub file", link("/usr/lib/systemd/resolv.conf"), true,
         "is a link to systemd-resolved's /usr/lib/systemd/resolv.conf"},
        // The servers resolved knows, the LAN's among them and often first: programs ask them
        // directly, whatever resolved routes where.
        {"a link to resolved's list of its servers", link("/run/systemd/resolve/resolv.conf"), false,
         file.string() +
             " (a link to /run/systemd/resolve/resolv.conf) leads to systemd-resolved's list of the servers it "
             "knows, /run/systemd/resolve/resolv.conf, which programs ask directly, not through systemd-resolved"},
        {"a relative link to that list", link("../../run/systemd/resolve/resolv.conf"), false,
         "(a link to ../../run/systemd/resolve/resolv.conf) leads to systemd-resolved's list of the servers it knows"},
        {"resolved's stub alone", text("nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n"), true,
         file.string() + " names only systemd-resolved's stub resolver (127.0.0.53)"},
        {"both its stubs", text("# from resolved\nnameserver 127.0.0.53\nnameserver 127.0.0.54\n"), true,
         "(127.0.0.53, 127.0.0.54)"},
        {"a link to another file naming the stub", link("stub.conf"), true, "(a link to stub.conf) names only"},
        {"an administrator's file naming the LAN's server", text("nameserver 192.0.2.53\n"), false,
         file.string() + " names 192.0.2.53"},
        {"the stub and another server", text("nameserver 127.0.0.53\nnameserver 192.0.2.53\n"), false,
         "names 127.0.0.53, 192.0.2.53"},
        {"a commented stub", text("# nameserver 127.0.0.53\nnameserver 192.0.2.53\n"), false, "names 192.0.2.53"},
        {"no server", text("search example.net\n"), false, "names no name server"},
        {"a link to a manager's file", link("manager.conf"), false, "(a link to manager.conf) names 192.0.2.55"},
        {"a link leading nowhere", link("gone.conf"), false, "leads to no file"},
        {"no file", [] {}, false, file.string() + " does not exist"},
        {"a FIFO", [&] { ::mkfifo(file.c_str(), 0644); }, false,
         "cannot be read: " + file.string() + " is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(file);
        c.make();
        const auto use = RealDnsSystemProbe(file).resolverUse();
        EXPECT_EQ(use.throughResolved, c.through);
        EXPECT_NE(use.description.find(c.says), std::string::npos) << use.description;
        // With systemd-resolved answering (and no resolvconf), the tunnel's DNS goes
        // to it only where resolv.conf leads to it; else resolv.conf is replaced, and the start
        // log says why.
        const auto choice = chooseDnsBackend(ResolvedBesideTheFile(file));
        EXPECT_EQ(choice.backend, c.through ? DnsBackend::resolved : DnsBackend::file);
        EXPECT_NE(choice.reason.find(c.says), std::string::npos) << choice.reason;
    }
}

// Every record the logger is given, for tests that check what the log says.
class RecordingSink final : public log::Sink {
public:
    void write(const log::Record& record) override {
        std::lock_guard lock(mutex_);
        messages_.emplace_back(record.message);
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// The process's sink replaced for one test.
class LogCapture {
public:
    LogCapture() : previous_(log::sink()), sink_(std::make_shared<RecordingSink>()) { log::setSink(sink_); }
    ~LogCapture() { log::setSink(previous_); }
    std::size_t count(const std::string& part) const {
        auto messages = sink_->messages();
        return static_cast<std::size_t>(std::count_if(
            messages.begin(), messages.end(), [&](const std::string& m) { return m.find(part) != std::string::npos; }));
    }

private:
    std::shared_ptr<log::Sink> previous_;
    std::shared_ptr<RecordingSink> sink_;
};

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
                EXPECT_EQ(replayAfterCrash(dir_ / "journal.json"), 0u);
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

// A server may push any number of DNS servers and domains. What the service writes is what the
// resolver reads: the first three servers in the pushed order and a search list of six domains
// in 256 characters, in resolv.conf and in a resolvconf record alike, with one line in the log.
TEST_F(DnsBackendTest, OnlyWhatTheResolverReadsIsWrittenHoweverLongThePush) {
    const char* source = std::getenv("KELVO_SOURCE_DIR");
    ASSERT_TRUE(source);
    const auto program = dir_ / "resolvconf";
    fs::copy_file(fs::path(source) / "tests/fakes/fake-resolvconf", program);
    DnsRequest pushed{"tunbvpn0", 9, {}, {""}};
    for (int i = 0; i < 3000; ++i)
        pushed.servers.push_back("10.200." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    for (int i = 0; i < 9; ++i) pushed.matchDomains.push_back("d" + std::to_string(i) + ".example.net");
    const std::string expected =
        "# Written by the Brindle VPN tunnel service for tunbvpn0\nnameserver 10.200.0.1\nnameserver "
        "10.200.0.2\nnameserver 10.200.0.3\nsearch d0.example.net d1.example.net d2.example.net d3.example.net "
        "d4.example.net d5.example.net\n";
    const auto file = dir_ / "resolv.conf";
    const std::string original = "nameserver 192.0.2.53\n";
    struct Case {
        const char* what;
        DnsBackend backend;
        fs::path written;  // where the tunnel's lines go
        bool crash;
    };
    const Case cases[] = {
        {"resolv.conf, the tunnel ends", DnsBackend::file, file, false},
        {"resolv.conf, the service crashes", DnsBackend::file, file, true},
        {"a resolvconf record", DnsBackend::resolvconf, dir_ / "records" / "tunbvpn0.brindlevpn", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(file) << original;
        LogCapture log;
        auto journal = std::make_shared<ChangeJournal>(dir_ / "journal.json");
        auto dns = makeDnsConfigurator(c.backend, {journal, dir_, file, program});
        dns->apply(pushed);
        EXPECT_EQ(read(c.written), expected);
        EXPECT_EQ(log.count("takes the first 3 of the tunnel's 3000 DNS servers (2997 left out) and the first 6 of "
                            "its 9 domains (3 left out)"),
                  1u);
        if (c.crash) {
            NetlinkSocket netlink;
            EXPECT_EQ(ChangeJournal(dir_ / "journal.json").replay([&](const Json& change) {
                return undoRecordedChange(change, netlink, currentBootId(), program);
            }),
                      0u);
            dns.reset();
        } else {
            dns->revert();
        }
        EXPECT_EQ(read(file), original);
        EXPECT_TRUE(ChangeJournal(dir_ / "journal.json").entries().empty());
    }
}

TEST(DnsBounds, TheFirstServersAndDomainsInTheirOrderAsFarAsTheyFit) {
    const std::string longName(100, 'a');
    struct Case {
        const char* what;
        DnsBounds bounds;
        DnsRequest request;
        std::vector<std::string> servers;
        std::vector<std::string> domains;
        bool logged;
    };
    const auto servers = [](int count) {
        std::vector<std::string> list;
        for (int i = 1; i <= count; ++i) list.push_back("10.8.0." + std::to_string(i));
        return list;
    };
    const Case cases[] = {
        {"within the bounds",
         resolvConfBounds,
         {"tun", 1, servers(3), {"", "a.example"}},
         servers(3),
         {"", "a.example"},
         false},
        {"four servers", resolvConfBounds, {"tun", 1, servers(4), {""}}, servers(3), {""}, true},
        {"the search list's length: a domain that does not fit ends it",
         resolvConfBounds,
         {"tun", 1, servers(1), {longName + ".a", longName + ".b", longName + ".c", "d.example"}},
         servers(1),
         {longName + ".a", longName + ".b"},
         true},
        {"systemd-resolved takes sixteen servers",
         resolvedBounds,
         {"tun", 1, servers(20), {""}},
         servers(16),
         {""},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const auto bounded = boundedRequest(c.request, c.bounds, "here");
        EXPECT_EQ(bounded.servers, c.servers);
        EXPECT_EQ(bounded.matchDomains, c.domains);
        EXPECT_EQ(bounded.interfaceName, "tun");
        EXPECT_EQ(log.count("here takes the first"), c.logged ? 1u : 0u);
    }
}

// Earlier builds wrote every server pushed: a file past the bound a file is read to, which they
// then took for another program's and left, with the machine's own file lost. Their entries hold
// the digest of what they wrote, and that file is still recognised and the machine's put back,
// also where the file was written through a link.
TEST_F(DnsBackendTest, ALongFileAnEarlierBuildWroteIsStillRecognisedAndUndone) {
    if (::geteuid() != 0) GTEST_SKIP() << "writes through a link only into root's folders";
    std::string written = "# Written by the Brindle VPN tunnel service for tunbvpn0\n";
    for (int i = 0; i < 3000; ++i) written += "nameserver fd42:8:1:2:3:4:" + std::to_string(1000 + i) + ":1\n";
    ASSERT_GT(written.size(), untrustedFileLimit);
    const std::string original = "nameserver 192.0.2.53\n";
    const auto file = dir_ / "resolv.conf";
    const auto linked = dir_ / "stub-resolv.conf";
    for (const bool throughLink : {false, true}) {
        SCOPED_TRACE(throughLink ? "written through a link" : "a regular file");
        fs::remove(file);
        Json change = {{"kind", "resolvConfFile"},
                       {"path", file.string()},
                       {"written", crypto::sha256Hex(written)},
                       {"saved", crypto::base64(asBytes(original))}};
        if (throughLink) {
            std::ofstream(linked) << written;
            fs::create_symlink("stub-resolv.conf", file);
            change["symlink"] = "stub-resolv.conf";
        } else {
            std::ofstream(file) << written;
        }
        ChangeJournal(dir_ / "journal.json").record(change);
        EXPECT_EQ(replayAfterCrash(dir_ / "journal.json"), 0u);
        EXPECT_EQ(read(file), original);
        EXPECT_EQ(fs::is_symlink(file), throughLink);
    }
}

// What another program put in place of the tunnel's file may not be read (a FIFO, a file past the
// bound). Its entry is not forgotten: the log says why, and what it saved comes back once the file
// is the service's again or can be read, at the service's next start or the next tunnel's.
TEST_F(DnsBackendTest, AnEntryWhoseFileCannotBeReadIsKeptUntilItCan) {
    const auto file = dir_ / "resolv.conf";
    const std::string original = "nameserver 192.0.2.53\n";
    const std::string ours =
        "# Written by the Brindle VPN tunnel service for tunbvpn0\nnameserver 10.8.0.1\nnameserver fd42:8::1\n";
    const std::string other = "nameserver 198.51.100.53\n";
    struct Unread {
        const char* what;
        std::function<void()> make;
    };
    const Unread unreads[] = {
        {"a FIFO", [&] { ::mkfifo(file.c_str(), 0644); }},
        {"a file past the bound", [&] { std::ofstream(file) << std::string(untrustedFileLimit + 1, '#'); }},
    };
    struct Later {
        const char* what;
        const std::string* content;  // what the file holds then
        bool nextTunnel;             // undone as the next tunnel starts, else at the service's start
        const std::string* after;
    };
    const Later laters[] = {
        {"the service's file again, the service restarts", &ours, false, &original},
        {"the service's file again, the next tunnel starts and ends", &ours, true, &original},
        {"another program's file, the next tunnel starts and ends", &other, true, &other},
    };
    const auto undone = [&](const std::shared_ptr<ChangeJournal>& journal) {
        NetlinkSocket netlink;
        return journal->replay(
            [&](const Json& c) { return undoRecordedChange(c, netlink, currentBootId(), std::nullopt); });
    };
    for (const auto& unread : unreads) {
        for (const auto& later : laters) {
            SCOPED_TRACE(std::string(unread.what) + "; " + later.what);
            fs::remove(file);
            fs::remove(dir_ / "journal.json");
            std::ofstream(file) << original;
            LogCapture log;
            auto journal = std::make_shared<ChangeJournal>(dir_ / "journal.json");
            auto dns = makeDnsConfigurator(DnsBackend::file, {journal, dir_, file, "/nonexistent"});
            dns->apply(request());
            fs::remove(file);
            unread.make();
            dns->revert();
            EXPECT_EQ(journal->entries().size(), 1u);
            EXPECT_EQ(log.count("The tunnel's change of " + file.string() + " is kept to be undone later"), 1u);
            // Tried again at the next start, and kept again.
            EXPECT_EQ(undone(std::make_shared<ChangeJournal>(dir_ / "journal.json")), 1u);

            fs::remove(file);
            std::ofstream(file) << *later.content;
            journal = std::make_shared<ChangeJournal>(dir_ / "journal.json");
            if (later.nextTunnel) {
                auto next = makeDnsConfigurator(DnsBackend::file, {journal, dir_, file, "/nonexistent"});
                next->apply(request());
                EXPECT_EQ(read(file), ours);
                next->revert();
            } else {
                EXPECT_EQ(undone(journal), 0u);
            }
            EXPECT_EQ(read(file), *later.after);
            EXPECT_TRUE(ChangeJournal(dir_ / "journal.json").entries().empty());
        }
    }
}

// Another program's file put in place of the tunnel's while the tunnel is up (a network manager
// writing its servers), on a queue as the service has it.
class TakeOver : public Folder {
protected:
    // The tunnel's file: what the file must hold while the tunnel holds it.
    const std::string ours =
        "# Written by the Brindle VPN tunnel service for tunbvpn0\nnameserver 10.8.0.1\n"
        "nameserver fd42:8::1\n";
    fs::path file() const { return dir_ / "resolv.conf"; }

    std::unique_ptr<DnsConfigurator> started(std::shared_ptr<ChangeJournal> journal) {
        if (!queue_) queue_ = SerialQueue::make("test.dns");  // made where it is used (see the crash cases)
        DnsPlaces places{journal, dir_, file(), "/nonexistent"};
        places.queue = queue_;
        places.timers = &timers_;
        auto dns = makeDnsConfigurator(DnsBackend::file, places);
        dns->apply(request());
        return dns;
    }
    // What another program does: a new file renamed over the one in place.
    void renameOver(const std::string& content) {
        std::ofstream(dir_ / "resolv.conf.new") << content;
        fs::rename(dir_ / "resolv.conf.new", file());
    }
    // What another program does: a link to its own file (in the same folder) renamed over it.
    void linkOver(const std::string& target, const std::string& content) {
        std::ofstream(dir_ / target) << content;
        fs::create_symlink(target, dir_ / "resolv.conf.new");
        fs::rename(dir_ / "resolv.conf.new", file());
    }
    // Waits until the condition holds (the service's watch answering a change). The minute is only
    // a last guard, far above what a busy machine needs, so a broken watch still ends the test.
    static bool eventually(const std::function<bool()>& condition) {
        for (int i = 0; i < 6000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    }
    // Whatever the queue had to do is done.
    void settle() {
        queue_->sync([] {});
    }
    // The clock moved on, with what the timers due on the way posted to the queue done.
    void advance(ManualClock::Duration by) {
        timers_.advance(by, [&] { settle(); });
        settle();
    }
    // Whether the journal keeps this content as the other program's, to put back.
    static bool journalHolds(const ChangeJournal& journal, const std::string& content) {
        const auto entries = journal.entries();
        return std::any_of(entries.begin(), entries.end(), [&](const ChangeJournal::Entry& entry) {
            return Json::parse(entry.second).value("saved", "") == crypto::base64(asBytes(content));
        });
    }

    std::shared_ptr<SerialQueue> queue_;
    ManualClock clock_;
    ManualTimerDriver timers_{clock_};
};

TEST_F(TakeOver, TheTunnelsServersArePutBackAndTheOtherProgramsFileComesBackInTheDesktopsForm) {
    const std::string manager = "nameserver 192.0.2.57\n";
    struct Case {
        const char* what;
        bool startAsLink;  // the desktop had a link to a manager's file
        // What the other program does while the tunnel is up, one change after the other.
        std::vector<std::function<void()>> changes;
        std::function<bool()> after;  // resolv.conf as the end of the tunnel must leave it
    };
    const auto aRegularFile = [&] { return !fs::is_symlink(file()) && read(file()) == manager; };
    const std::vector<Case> cases = {
        {"a new file renamed over it", false, {[&] { renameOver(manager); }}, aRegularFile},
        {"rewritten in place", false, {[&] { std::ofstream(file()) << manager; }}, aRegularFile},
        // A link is the form only where the desktop had one: here its file's content comes back
        // as the regular file the desktop had.
        {"a link put in its place", false, {[&] { linkOver("manager.conf", manager); }}, aRegularFile},
        {"a link, then a regular file",
         false,
         {[&] { linkOver("manager.conf", "nameserver 192.0.2.56\n"); }, [&] { renameOver(manager); }},
         aRegularFile},
        // A manager that writes /etc/resolv.conf itself once it finds a regular file there (and
        // its own file as well): the link is what the desktop had, and it comes back.
        {"the manager of a link writes the file",
         true,
         {[&] {
             std::ofstream(dir_ / "manager.conf") << manager;
             renameOver(manager);
         }},
         [&] {
             return fs::is_symlink(file()) && fs::read_symlink(file()) == "manager.conf" && read(file()) == manager;
         }},
        {"another link in the link's place",
         true,
         {[&] { linkOver("other.conf", manager); }},
         [&] { return fs::is_symlink(file()) && fs::read_symlink(file()) == "other.conf" && read(file()) == manager; }},
    };
    // The tunnel up, the other program's changes made and answered: 0, else 1 (the tunnel's
    // servers were not put back) or 2 (the log did not say so once each). `dns` stays up.
    std::unique_ptr<DnsConfigurator> dns;
    auto upAndAnswered = [&](const Case& c, std::shared_ptr<ChangeJournal> journal) {
        LogCapture log;
        dns = started(std::move(journal));
        for (const auto& change : c.changes) {
            change();
            if (!eventually([&] { return !fs::is_symlink(file()) && read(file()) == ours; })) return 1;
            settle();
        }
        return log.count("Another program replaced " + file().string()) == c.changes.size() ? 0 : 2;
    };
    // A crash first: its run is a process of its own, whose watch ends with it.
    for (const bool crash : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (crash ? ", then a crash" : ", then the tunnel ends"));
            fs::remove(file());
            fs::remove(dir_ / "manager.conf");
            fs::remove(dir_ / "other.conf");
            fs::remove(dir_ / "journal.json");
            if (c.startAsLink) {
                std::ofstream(dir_ / "manager.conf") << "nameserver 192.0.2.55\n";
                fs::create_symlink("manager.conf", file());
            } else {
                std::ofstream(file()) << "nameserver 192.0.2.53\n";
            }
            if (crash) {
                pid_t child = ::fork();
                if (child == 0) ::_exit(upAndAnswered(c, std::make_shared<ChangeJournal>(dir_ / "journal.json")));
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFEXITED(status));
                EXPECT_EQ(WEXITSTATUS(status), 0) << "resolv.conf holds: " << read(file());
                // The journal on disk carries the other program's file: the next start's replay
                // puts it back.
                EXPECT_EQ(replayAfterCrash(dir_ / "journal.json"), 0u);
            } else {
                auto journal = std::make_shared<ChangeJournal>(dir_ / "journal.json");
                EXPECT_EQ(upAndAnswered(c, journal), 0) << "resolv.conf holds: " << read(file());
                dns->revert();
                EXPECT_TRUE(journal->entries().empty());
            }
            EXPECT_TRUE(c.after()) << "resolv.conf holds: " << read(file());
        }
    }
}

// Another program puts a link in place of the tunnel's file whose file does not exist yet, and
// writes that file a moment later (systemd-resolved's install links its stub, then starts it). It
// is answered like any other change: the tunnel's servers are put back at once. When the tunnel
// ends (or at the next start after a crash) the machine's form comes back, a regular file, with
// what the linked file holds by then, or, where it still does not exist, what was there before.
TEST_F(TakeOver, ALinkThatLeadsNowhereYetIsAnsweredAndItsFileComesBackOnceItExists) {
    const std::string original = "nameserver 192.0.2.53\n";
    const std::string stub = "nameserver 127.0.0.53\noptions edns0 trust-ad\n";
    const auto linkNowhere = [&] {
        fs::remove(dir_ / "stub-resolv.conf");
        fs::create_symlink("stub-resolv.conf", dir_ / "resolv.conf.new");
        fs::rename(dir_ / "resolv.conf.new", file());
    };
    // 0: answered; 1: the tunnel's servers were not put back; 2: the log did not say so once.
    const auto upAndAnswered = [&](std::unique_ptr<DnsConfigurator>& dns) {
        LogCapture log;
        dns = started(std::make_shared<ChangeJournal>(dir_ / "journal.json"));
        linkNowhere();
        if (!eventually([&] { return !fs::is_symlink(file()) && read(file()) == ours; })) return 1;
        settle();
        return log.count("Another program replaced " + file().string()) == 1 ? 0 : 2;
    };
    for (const bool crash : {true, false}) {
        for (const bool written : {true, false}) {
            SCOPED_TRACE(std::string(written ? "the file is written" : "the file never comes") +
                         (crash ? ", then a crash" : ", then the tunnel ends"));
            fs::remove(file());
            fs::remove(dir_ / "journal.json");
            std::ofstream(file()) << original;
            std::unique_ptr<DnsConfigurator> dns;
            if (crash) {
                // Its run is a process of its own, whose watch ends with it.
                std::fflush(nullptr);
                const pid_t child = ::fork();
                if (child == 0) ::_exit(upAndAnswered(dns));
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFEXITED(status));
                EXPECT_EQ(WEXITSTATUS(status), 0);
            } else {
                EXPECT_EQ(upAndAnswered(dns), 0);
            }
            if (written) std::ofstream(dir_ / "stub-resolv.conf") << stub;
            if (crash) {
                EXPECT_EQ(replayAfterCrash(dir_ / "journal.json"), 0u);
            } else {
                dns->revert();
            }
            EXPECT_FALSE(fs::is_symlink(file()));
            EXPECT_EQ(read(file()), written ? stub : original);
            EXPECT_TRUE(ChangeJournal(dir_ / "journal.json").entries().empty());
        }
    }
}

// The manager of a link writes /etc/resolv.conf itself once it finds the tunnel's regular file,
// with the servers its own file holds, and the tunnel ends (or the service crashes) before any
// watch looked: the link comes back all the same.
TEST_F(TakeOver, ALinkComesBackOverItsManagersFile) {
    const std::string manager = "nameserver 192.0.2.55\n";
    for (const bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "after a crash" : "when the tunnel ends");
        fs::remove(file());
        std::ofstream(dir_ / "manager.conf") << manager;
        fs::create_symlink("manager.conf", file());
        auto journal = std::make_shared<ChangeJournal>(dir_ / "journal.json");
        auto dns = makeDnsConfigurator(DnsBackend::file, {journal, dir_, file(), "/nonexistent"});
        dns->apply(request());
        renameOver(manager);
        if (crash) {
            EXPECT_EQ(replayAfterCrash(dir_ / "journal.json"), 0u);
        } else {
            dns->revert();
        }
        EXPECT_TRUE(fs::is_symlink(file()) && fs::read_symlink(file()) == "manager.conf");
        EXPECT_EQ(read(file()), manager);
        dns.reset();
        EXPECT_TRUE(ChangeJournal(dir_ / "journal.json").entries().empty());
    }
}

// The bound on answering rewrites: at most 5 put-backs within 30 s, then the program's file is
// left until the 30 s have passed; then the tunnel's servers are put back and changes followed
// again.
TEST_F(TakeOver, ABurstIsAnsweredAgainOnceTheWindowHasPassed) {
    std::ofstream(file()) << "nameserver 192.0.2.53\n";
    LogCapture log;
    auto journal = std::make_shared<ChangeJournal>(dir_ / "journal.json");
    auto dns = started(journal);
    // Seven changes within 4 s (a network manager writing for IPv4 and IPv6, a roam, two
    // interfaces): the first five are answered, the rest stay until the window ends.
    for (int change = 1; change <= 7; ++change) {
        SCOPED_TRACE(change);
        if (change > 1) advance(std::chrono::milliseconds(500));
        const auto program = "nameserver 192.0.2." + std::to_string(100 + change) + "\n";
        renameOver(program);
        if (change <= 5) {
            EXPECT_TRUE(eventually([&] { return read(file()) == ours; }));
        } else {
            EXPECT_TRUE(eventually([&] { return journalHolds(*journal, program); }));
            EXPECT_EQ(read(file()), program);
        }
        settle();
    }
    EXPECT_EQ(log.count("Another program replaced " + file().string()), 5u);
    EXPECT_EQ(log.count("Another program rewrote " + file().string() + " 6 times within 30 s"), 1u);
    // 35 s of quiet: once the window has passed, the tunnel's servers are back.
    advance(std::chrono::seconds(35));
    EXPECT_EQ(read(file()), ours);
    // And the next change is answered again.
    renameOver("nameserver 192.0.2.120\n");
    EXPECT_TRUE(eventually([&] { return read(file()) == ours && journalHolds(*journal, "nameserver 192.0.2.120\n"); }));
    settle();
    EXPECT_EQ(log.count("Another program rewrote"), 1u);
    dns->revert();
    EXPECT_EQ(read(file()), "nameserver 192.0.2.120\n");
    EXPECT_TRUE(journal->entries().empty());
}

// A program that rewrites the file each time the tunnel's servers are put back, for as long as
// the tunnel lasts: at most 5 writes of the service's per 30 s, and one line for each window.
TEST_F(TakeOver, AProgramThatRewritesInReplyCostsAtMostTheBoundPerWindow) {
    std::ofstream(file()) << "nameserver 192.0.2.53\n";
    LogCapture log;
    auto journal = std::make_shared<ChangeJournal>(dir_ / "journal.json");
    auto dns = started(journal);
    int rewrite = 0;
    std::string program;
    for (int window = 1; window <= 3; ++window) {
        SCOPED_TRACE(window);
        // The window's first write: the answer to the first rewrite, else the put-back at the
        // end of the previous window.
        int writes = window == 1 ? 0 : 1;
        for (int step = 0; step < 10; ++step) {
            program = "nameserver 192.0.2." + std::to_string(++rewrite) + "\n";
            renameOver(program);
            ASSERT_TRUE(eventually([&] { return read(file()) == ours || journalHolds(*journal, program); }));
            settle();
            if (read(file()) != ours) break;
            ++writes;
        }
        EXPECT_EQ(writes, 5);
        EXPECT_EQ(read(file()), program);
        EXPECT_EQ(log.count("Another program rewrote " + file().string()), static_cast<std::size_t>(window));
        advance(std::chrono::seconds(30));
        EXPECT_EQ(read(file()), ours);
    }
    // Only the first window's answers are told one by one; then each window's line tells them.
    EXPECT_EQ(log.count("Another program replaced " + file().string()), 5u);
    dns->revert();
    EXPECT_EQ(read(file()), program);
    EXPECT_TRUE(journal->entries().empty());
}

// Rewrites further apart than the window are all answered, each told in the log.
TEST_F(TakeOver, RewritesFarApartAreAllAnswered) {
    std::ofstream(file()) << "nameserver 192.0.2.53\n";
    LogCapture log;
    auto journal = std::make_shared<ChangeJournal>(dir_ / "journal.json");
    auto dns = started(journal);
    for (int rewrite = 1; rewrite <= 8; ++rewrite) {
        advance(std::chrono::seconds(31));
        renameOver("nameserver 192.0.2." + std::to_string(rewrite) + "\n");
        EXPECT_TRUE(eventually([&] { return read(file()) == ours; }));
        settle();
    }
    EXPECT_EQ(log.count("Another program replaced " + file().string()), 8u);
    EXPECT_EQ(log.count("Another program rewrote"), 0u);
    dns->revert();
    EXPECT_EQ(read(file()), "nameserver 192.0.2.8\n");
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
            if (replayAfterCrash(journalPath) != 0) return 12;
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

// In a mount namespace of its own, the folder read-only and the file in it too: the view a
// sandbox with a bind of the file alone is left with once another program renamed a new file
// over it. The start fails plainly, nothing is journalled or changed, and the log does not claim
// that somebody changed what the service wrote (it wrote nothing). Returns 0 when all is so.
int failOnAReadOnlyFile(const fs::path& etc, const fs::path& file, const fs::path& journalPath,
                        const std::string& original) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(etc.c_str(), etc.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, etc.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return 10;
    LogCapture log;
    auto journal = std::make_shared<ChangeJournal>(journalPath);
    auto dns = makeDnsConfigurator(DnsBackend::file, {journal, journalPath.parent_path(), file, "/nonexistent"});
    try {
        dns->apply(request());
        return 11;
    } catch (const std::exception& error) {
        if (std::string(error.what()) != "cannot write " + file.string() + ": Read-only file system") return 12;
    }
    dns.reset();
    if (!journal->entries().empty() || !ChangeJournal(journalPath).entries().empty()) return 13;
    if (read(file) != original) return 14;
    return log.count("was changed since") == 0 ? 0 : 15;
}

TEST_F(DnsBackendTest, AFileThatCannotBeWrittenLeavesNoEntryAndNoFalseNotice) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    const auto etc = dir_ / "etc";
    fs::create_directories(etc);
    const auto file = etc / "resolv.conf";
    const std::string original = "nameserver 192.0.2.53\n";
    std::ofstream(file) << original;
    pid_t child = ::fork();
    if (child == 0) ::_exit(failOnAReadOnlyFile(etc, file, dir_ / "journal.json", original));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 10: no namespace; 11: the write succeeded; 12: another error; 13: an entry was left;
    // 14: the file changed; 15: the log said somebody else changed the file.
    EXPECT_EQ(WEXITSTATUS(status), 0);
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

    // A refusal leaves nothing applied and nothing journalled, even where the removal would
    // fail as well: no entry is left to be tried at every start.
    std::ofstream(program) << "#!/bin/sh\nexit 1\n";
    places.journal = std::make_shared<ChangeJournal>(dir_ / "refused.json");
    auto refused = makeDnsConfigurator(DnsBackend::resolvconf, places);
    EXPECT_THROW(refused->apply(request()), std::runtime_error);
    refused.reset();
    EXPECT_TRUE(places.journal->entries().empty());
    EXPECT_TRUE(ChangeJournal(dir_ / "refused.json").entries().empty());
}

// systemd-resolved installed in resolvconf's place: its stand-in can remove no record of the
// service's, and there is none left. An entry of one is dropped with one notice, the stand-in is
// never run for it, and the next start finds nothing left.
TEST_F(DnsBackendTest, ARecordNoResolvconfCanRemoveIsDroppedOnce) {
    const auto resolvectl = dir_ / "resolvectl";
    std::ofstream(resolvectl) << "#!/bin/sh\necho \"$*\" >>" << (dir_ / "calls").string() << "\nexit 1\n";
    fs::permissions(resolvectl, fs::perms::owner_all);
    const auto standIn = dir_ / "resolvconf";
    fs::create_symlink("resolvectl", standIn);
    {
        ChangeJournal crashed(dir_ / "journal.json");
        crashed.record({{"kind", "resolvconf"}, {"record", "tunbvpn0.brindlevpn"}});
    }
    LogCapture log;
    NetlinkSocket netlink;
    for (int start = 0; start < 2; ++start) {
        ChangeJournal restarted(dir_ / "journal.json");
        EXPECT_EQ(
            restarted.replay([&](const Json& c) { return undoRecordedChange(c, netlink, currentBootId(), standIn); }),
            0u);
    }
    EXPECT_TRUE(ChangeJournal(dir_ / "journal.json").entries().empty());
    EXPECT_FALSE(fs::exists(dir_ / "calls"));
    EXPECT_EQ(log.count("tunbvpn0.brindlevpn is dropped"), 1u);
    EXPECT_EQ(log.count("could not remove"), 0u);
}

}  // namespace
}  // namespace kelvo::tunnel::linuxnet

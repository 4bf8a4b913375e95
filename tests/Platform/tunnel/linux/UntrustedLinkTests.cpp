// resolv.conf a link into a folder others control (an administrator's link into a folder its
// group may write, or another user's): what the link leads to may be a FIFO, a link to
// /dev/zero or to a root file. The start, the watch, the end of the tunnel and the undo after a
// crash must neither wait nor read without bound, and root writes nothing there. Each run is a
// child process with a deadline, so a hang fails the test instead of stopping it.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "Platform/core/Crypto.h"
#include "Platform/tunnel/SerialQueue.h"
#include "Platform/tunnel/linux/ChangeJournal.h"
#include "Platform/tunnel/linux/DnsConfigurator.h"
#include "Platform/tunnel/linux/LinkedFile.h"
#include "Platform/tunnel/linux/LinuxTunnelEnvironment.h"
#include "Platform/tunnel/linux/NetlinkSocket.h"
#include "Platform/tunnel/linux/UntrustedFile.h"

namespace kelvo::tunnel::linuxnet {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The body's exit status in a child process; -1 when it did not end within the deadline (it is
// killed then).
int inChildWithin(const std::function<int()>& body, std::chrono::seconds deadline = std::chrono::seconds(10)) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > until) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

long maxResidentKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The folder made read-only in a mount namespace of the calling process alone, as the service's
// sandbox may have it; false when that failed.
bool readOnlyHere(const fs::path& folder) {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

const std::string tunnelText =
    "# Written by the Brindle VPN tunnel service for tunbvpn0\nnameserver 10.8.0.1\nnameserver fd42:8::1\n";

DnsRequest tunnelRequest() {
    return {"tunbvpn0", 9, {"10.8.0.1", "fd42:8::1"}, {""}};
}

class UntrustedLink : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: folders of other owners, mount namespaces";
        char templ[] = "/tmp/kelvo-untrusted-XXXXXX";
        ASSERT_TRUE(::mkdtemp(templ));
        dir_ = templ;
        ::chmod(dir_.c_str(), 0755);
        fs::create_directories(etc());
        ::chmod(etc().c_str(), 0755);
        // Root's own file, which nothing may change.
        std::ofstream(secret()) << "root's own\n";
        ::chmod(secret().c_str(), 0600);
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    fs::path etc() const { return dir_ / "etc"; }
    fs::path resolvConf() const { return etc() / "resolv.conf"; }
    fs::path shared() const { return dir_ / "shared"; }
    fs::path linked() const { return shared() / "resolv.conf"; }
    fs::path secret() const { return dir_ / "secret"; }
    fs::path journalPath() const { return dir_ / "journal.json"; }

    bool secretUntouched() const {
        struct stat info {};
        return ::lstat(secret().c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) == 0600 &&
               contentOf(secret()) == "root's own\n";
    }

    // The folder the link leads into, as others control it, with what they put there.
    struct Target {
        const char* what;
        std::function<void(const UntrustedLink&)> make;
        bool readable;  // a regular file within the bound
    };
    struct Owner {
        const char* what;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    static std::vector<Target> targets() {
        return {
            {"a FIFO", [](const UntrustedLink& t) { ::mkfifo(t.linked().c_str(), 0666); }, false},
            {"a link to /dev/zero", [](const UntrustedLink& t) { fs::create_symlink("/dev/zero", t.linked()); }, false},
            {"a link to a root 0600 file", [](const UntrustedLink& t) { fs::create_symlink(t.secret(), t.linked()); },
             false},
            {"a file past the bound",
             [](const UntrustedLink& t) { std::ofstream(t.linked()) << std::string(1 << 20, '#'); }, false},
            {"a regular file", [](const UntrustedLink& t) { std::ofstream(t.linked()) << "nameserver 192.0.2.53\n"; },
             true},
        };
    }
    static std::vector<Owner> owners() {
        return {{"writable by its group", 0, 65534, 0775}, {"of another uid", 65534, 65534, 0755}};
    }

    void makeShared(const Owner& owner, const Target& target) {
        // Root's file as it was, whatever an earlier case did to it.
        fs::remove(secret());
        std::ofstream(secret()) << "root's own\n";
        ::chmod(secret().c_str(), 0600);
        fs::remove_all(shared());
        fs::create_directories(shared());
        target.make(*this);
        ASSERT_EQ(::chown(shared().c_str(), owner.uid, owner.gid), 0);
        ASSERT_EQ(::chmod(shared().c_str(), owner.mode), 0);
    }

    std::unique_ptr<DnsConfigurator> configurator(std::shared_ptr<ChangeJournal> journal,
                                                  std::shared_ptr<SerialQueue> queue = nullptr) {
        DnsPlaces places{std::move(journal), dir_, resolvConf(), "/nonexistent"};
        places.queue = std::move(queue);
        return makeDnsConfigurator(DnsBackend::file, places);
    }

    // The undo after a crash of an entry as the file backend writes it when it wrote through the
    // link: the linked file's old content and the digest and size of the tunnel's. How many
    // entries are left: one whose file is not read is kept for a later attempt.
    std::size_t replayed() {
        nlohmann::ordered_json change = {{"kind", "resolvConfFile"},
                                         {"path", resolvConf().string()},
                                         {"written", crypto::sha256Hex(tunnelText)},
                                         {"size", tunnelText.size()},
                                         {"saved", crypto::base64(asBytes(std::string("nameserver 192.0.2.53\n")))},
                                         {"symlink", linked().string()}};
        ChangeJournal(journalPath()).record(change);
        NetlinkSocket netlink;
        return ChangeJournal(journalPath()).replay([&](const nlohmann::ordered_json& c) {
            return undoRecordedChange(c, netlink, currentBootId(), std::nullopt);
        });
    }

    fs::path dir_;
};

// The tunnel starts and ends, and an entry left by a crash is undone, with resolv.conf a link
// into the folder others control: with /etc writable the link is replaced by the service's own
// file and comes back at the end; with /etc read-only the start fails plainly, since the file
// cannot be written through the link. An entry whose linked file is not read stays in the journal
// for a later attempt. Nothing waits, memory stays flat, root's file is unchanged.
TEST_F(UntrustedLink, TheStartTheEndAndTheUndoNeitherWaitNorWriteThroughIt) {
    for (const bool etcReadOnly : {false, true}) {
        for (const auto& owner : owners()) {
            for (const auto& target : targets()) {
                SCOPED_TRACE(std::string(target.what) + " in a folder " + owner.what +
                             (etcReadOnly ? ", /etc read-only" : ", /etc writable"));
                makeShared(owner, target);
                fs::remove(resolvConf());
                fs::remove(journalPath());
                fs::create_symlink(linked(), resolvConf());
                const std::string before = target.readable ? contentOf(linked()) : "";
                // 10: no read-only /etc; 11: the start failed (or, read-only, did not); 12: not
                // the service's file at the start, or the link not back after it; 13: the undo
                // failed; 14: the link changed; 15: memory grew.
                const int status = inChildWithin([&] {
                    if (etcReadOnly && !readOnlyHere(etc())) return 10;
                    const auto memory = maxResidentKiB();
                    try {
                        auto journal = std::make_shared<ChangeJournal>(journalPath());
                        auto dns = configurator(journal);
                        bool started = true;
                        try {
                            dns->apply(tunnelRequest());
                        } catch (const std::exception& error) {
                            started = false;
                            if (std::string(error.what()).find("cannot write " + resolvConf().string()) ==
                                std::string::npos)
                                return 11;
                        }
                        if (started == etcReadOnly) return 11;
                        if (started && (fs::is_symlink(resolvConf()) || contentOf(resolvConf()) != tunnelText))
                            return 12;
                        dns->revert();
                        if (!fs::is_symlink(resolvConf()) || fs::read_symlink(resolvConf()) != linked()) return 12;
                        if (!journal->entries().empty()) return 13;
                        if (replayed() != (target.readable ? 0u : 1u)) return 13;
                        if (!fs::is_symlink(resolvConf()) || fs::read_symlink(resolvConf()) != linked()) return 14;
                    } catch (const std::exception& error) {
                        std::fprintf(stderr, "%s\n", error.what());
                        return 13;
                    }
                    return maxResidentKiB() - memory < 32 * 1024 ? 0 : 15;
                });
                EXPECT_EQ(status, 0) << "-1: it did not end within 10 s";
                EXPECT_TRUE(secretUntouched());
                if (target.readable) {
                    EXPECT_EQ(contentOf(linked()), before);
                }
            }
        }
    }
}

// While the tunnel holds the machine's regular resolv.conf, another program puts a link there
// into the folder others control. The watch neither waits nor reads without bound: the tunnel's
// servers are put back at once, and at the end the machine's form comes back (a regular file)
// with the other program's content where it could be read, else the old one.
TEST_F(UntrustedLink, TheWatchDoesNotWaitForWhatTheLinkLeadsTo) {
    const std::string original = "nameserver 192.0.2.10\n";
    const auto owner = owners().front();
    for (const auto& target : targets()) {
        SCOPED_TRACE(target.what);
        makeShared(owner, target);
        fs::remove(resolvConf());
        fs::remove(journalPath());
        std::ofstream(resolvConf()) << original;
        const std::string after = target.readable ? contentOf(linked()) : original;
        // 11: the start failed; 12: the tunnel's servers were not put back within 5 s; 13: the
        // queue did not answer; 14: the end did not leave the regular file; 15: memory grew.
        const int status = inChildWithin([&] {
            const auto memory = maxResidentKiB();
            try {
                auto queue = SerialQueue::make("test.untrusted");
                auto journal = std::make_shared<ChangeJournal>(journalPath());
                auto dns = configurator(journal, queue);
                dns->apply(tunnelRequest());
                fs::create_symlink(linked(), etc() / "resolv.conf.new");
                fs::rename(etc() / "resolv.conf.new", resolvConf());
                bool putBack = false;
                for (int i = 0; i < 500 && !putBack; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    putBack = !fs::is_symlink(resolvConf()) && contentOf(resolvConf()) == tunnelText;
                }
                if (!putBack) return 12;
                queue->sync([] {});
                dns->revert();
                if (fs::is_symlink(resolvConf()) || contentOf(resolvConf()) != after) return 14;
                if (!journal->entries().empty()) return 14;
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s\n", error.what());
                return 11;
            }
            return maxResidentKiB() - memory < 32 * 1024 ? 0 : 15;
        });
        EXPECT_EQ(status, 0) << "-1: it did not end within 10 s";
        EXPECT_TRUE(secretUntouched());
    }
}

// Where a link leads is written through only where root alone can change the file: every
// folder on the way owned by root and writable by nobody else, a sticky folder above allowed
// where the entry in it is root's; links on the way count with the folders they are in.
TEST_F(UntrustedLink, OnlyAFileRootAloneCanChangeIsWrittenThroughALink) {
    const auto folder = [&](const std::string& name, uid_t uid, gid_t gid, mode_t mode) {
        fs::create_directories(dir_ / name);
        EXPECT_EQ(::chown((dir_ / name).c_str(), uid, gid), 0);
        EXPECT_EQ(::chmod((dir_ / name).c_str(), mode), 0);
        return dir_ / name;
    };
    const auto rootOnly = folder("root", 0, 0, 0755);
    const auto group = folder("group", 0, 65534, 0775);
    const auto other = folder("other", 65534, 65534, 0755);
    const auto sticky = folder("sticky", 0, 0, 01777);
    const auto stickyRoots = folder("sticky/root", 0, 0, 0755);
    const auto stickyTheirs = folder("sticky/theirs", 65534, 65534, 0755);
    fs::create_symlink(rootOnly, group / "way");
    fs::create_symlink(rootOnly, sticky / "theirs-way");
    ASSERT_EQ(::lchown((sticky / "theirs-way").c_str(), 65534, 65534), 0);
    struct Case {
        const char* what;
        fs::path file;
        std::string problem;  // empty: written through
    };
    const Case cases[] = {
        {"a folder of root's alone", rootOnly / "resolv.conf", ""},
        {"a folder its group may write", group / "resolv.conf",
         group.string() + " is writable by group 65534 (nogroup)"},
        {"a folder of another uid", other / "resolv.conf",
         other.string() + " is owned by uid 65534 (nobody), not by root"},
        {"a link on the way in a folder its group may write", group / "way" / "resolv.conf",
         group.string() + " is writable by group 65534 (nogroup)"},
        {"a sticky folder above, the folder in it root's", stickyRoots / "resolv.conf", ""},
        {"a sticky folder above, the folder in it another's", stickyTheirs / "resolv.conf",
         stickyTheirs.string() + " is owned by uid 65534 (nobody), not by root"},
        {"a link of another uid's in a sticky folder above", sticky / "theirs-way" / "resolv.conf",
         (sticky / "theirs-way").string() + " is a link owned by uid 65534 (nobody) in " + sticky.string() +
             ", which others may write"},
        {"a sticky folder holding the file", sticky / "resolv.conf", sticky.string() + " is writable by others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(c.file) << "nameserver 192.0.2.53\n";
        fs::remove(resolvConf());
        fs::create_symlink(c.file, resolvConf());
        auto linked = LinkedFile::open(resolvConf());
        ASSERT_TRUE(linked);
        EXPECT_EQ(linked->othersMayChange().value_or(""), c.problem);
        EXPECT_EQ(linked->read(), "nameserver 192.0.2.53\n");
        if (c.problem.empty()) {
            linked->write(tunnelText);
            EXPECT_EQ(contentOf(c.file), tunnelText);
        } else {
            EXPECT_THROW(linked->write(tunnelText), UntrustedFileRefused);
            EXPECT_EQ(contentOf(c.file), "nameserver 192.0.2.53\n");
        }
    }
}

}  // namespace
}  // namespace kelvo::tunnel::linuxnet

// The tunnel service's state directory as the real service process meets it at start: the journal
// it undoes as root and the store are read only from a directory and files that are root's
// alone, and an entry of the journal never decides which program runs.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/core/Crypto.h"
#include "tests/KelvoTunnel/ServiceProcess.h"
#include "tests/Packages/OpenVPNClientCore/Testbed.h"

namespace kelvo {
namespace {

using tunnel::testing::Json;
namespace fs = std::filesystem;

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
         state.string() + " is writable by its group"},
        {"a directory anybody may write", [&] { ::chmod(state.c_str(), 0757); },
         state.string() + " is writable by others"},
        {"a directory another user owns", [&] { ASSERT_EQ(::chown(state.c_str(), 64201, 0), 0); },
         state.string() + " is owned by uid 64201, not by root"},
        {"a journal its group may write", [&] { ::chmod(journal().c_str(), 0620); },
         journal().string() + " is writable by its group"},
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
        EXPECT_NE(service_->log().find("The tunnel service does not start: " + c.message + "."), std::string::npos)
            << service_->log();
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

}  // namespace
}  // namespace kelvo

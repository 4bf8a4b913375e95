// The tunnel service process, run in the test bed's client namespace (or another namespace the
// test made) with private paths (its socket, state and app-group directories below one folder),
// as the interop and end-to-end tests start it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/Packages/OpenVPNClientCore/Testbed.h"
#include "tests/Platform/tunnel/service/SocketClient.h"

namespace kelvo {

// The service process, run in the client namespace with private paths.
class ServiceProcess {
public:
    ServiceProcess(const openvpn::testing::Testbed& testbed, std::filesystem::path directory)
        : dir_(std::move(directory)), enterNamespace_([&testbed] { testbed.enterClientNamespace(); }) {}
    // Run in the namespace `enterNamespace` enters, admitting the members of `group` besides root.
    ServiceProcess(std::function<void()> enterNamespace, std::filesystem::path directory, std::string group)
        : dir_(std::move(directory)), enterNamespace_(std::move(enterNamespace)), group_(std::move(group)) {}
    ~ServiceProcess() { stop(SIGTERM); }

    void start() {
        spawn();
        // Ready once it answers (a killed run leaves its socket file behind).
        bool ready = false;
        for (int i = 0; i < 100 && !ready; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ready = tunnel::testing::Client(socket()).connected();
        }
        ASSERT_TRUE(ready) << log();
    }
    // Starts it and waits until it exits by itself; its exit status, or -1 when it was still
    // running after `limit` (it is stopped then) or did not exit normally.
    int runUntilExit(std::chrono::seconds limit = std::chrono::seconds(20)) {
        spawn();
        int status = 0;
        for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(20)) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop(SIGKILL);
        return -1;
    }
    // Starts it and waits until it exits by itself (its exit status) or answers on its socket (it
    // is stopped then: -2); -1 when it did neither within `limit` or did not exit normally.
    int runUntilExitOrReady(std::chrono::seconds limit = std::chrono::seconds(10)) {
        spawn();
        int status = 0;
        for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(10)) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (tunnel::testing::Client(socket()).connected()) {
                stop(SIGTERM);
                return -2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop(SIGKILL);
        return -1;
    }
    // The open-file limit it runs under (prlimit --nofile=SOFT:HARD); the inherited one otherwise.
    void setOpenFileLimit(unsigned long soft, unsigned long hard) {
        openFileLimit_ = std::to_string(soft) + ":" + std::to_string(hard);
    }
    pid_t pid() const { return pid_; }

    void spawn() {
        pid_ = ::fork();
        if (pid_ == 0) {
            enterNamespace_();
            int log = ::open((dir_ / "service.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            ::dup2(log, 1);
            ::dup2(log, 2);
            std::string binary = KELVO_TUNNEL_BINARY;
            std::vector<std::string> args{binary,
                                          "--socket",
                                          socket().string(),
                                          "--state-dir",
                                          stateDirectory().string(),
                                          "--container",
                                          container().string(),
                                          "--group",
                                          group_,
                                          "--dns",
                                          "file",
                                          "--resolv-conf",
                                          resolvConf().string(),
                                          "--no-sleep-monitor"};
            if (!openFileLimit_.empty())
                args.insert(args.begin(), {"/usr/bin/prlimit", "--nofile=" + openFileLimit_, "--"});
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    // Signals the service and reaps it; true when it exited with status 0.
    bool stop(int signal) {
        if (pid_ <= 0) return false;
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::filesystem::path socket() const { return dir_ / "run" / "tunnel.sock"; }
    std::filesystem::path resolvConf() const { return dir_ / "resolv.conf"; }
    std::filesystem::path stateDirectory() const { return state_.empty() ? dir_ / "state" : state_; }
    // The state directory it is given in place of the one below its folder.
    void setStateDirectory(std::filesystem::path path) { state_ = std::move(path); }
    std::filesystem::path container() const { return dir_ / "group"; }
    // The folder of the group's container where an older build kept every user's diagnostics.
    std::filesystem::path sharedDiagnosticsDirectory() const {
        return container() / "Library" / "Logs" / "ConnectionDiagnostics";
    }
    // The service's current diagnostics file of the tunnels of `owner`.
    std::filesystem::path diagnostics(uid_t owner = 0) const {
        return stateDirectory() / "diagnostics" / std::to_string(owner) / "tunnel.jsonl";
    }
    std::string log() const {
        return std::filesystem::exists(dir_ / "service.log")
                   ? openvpn::testing::readFile((dir_ / "service.log").string())
                   : "";
    }

private:
    std::filesystem::path dir_;
    std::function<void()> enterNamespace_;
    std::string group_ = "kelvo-no-such-group";
    std::string openFileLimit_;
    std::filesystem::path state_;
    pid_t pid_ = -1;
};

}  // namespace kelvo

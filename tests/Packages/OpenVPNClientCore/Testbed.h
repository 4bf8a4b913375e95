// Debian's OpenVPN 2.6 server in namespaces of its own (scripts/ovpn-testbed), and a way to run
// code inside the client namespace. Torn down by the destructor, and by the script's watchdog if
// the test process dies first.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "TestPki.h"

namespace openvpn::testing {

class Testbed {
public:
    // serverCert: the PKI's server certificate to use ("server", "wrongname-server",
    // "expired-server", ...).
    explicit Testbed(const std::string& serverCert = "server", const std::string& serverExtra = "") {
        pki_ = testPki("rsa", serverCert == "expired-server" ? " --expired-server" : "");
        char dir[] = "/tmp/kelvo-ovtb-XXXXXX";
        if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
        workdir_ = dir;
        std::string command = "OVTB_PKI=" + quote(pki_) + " OVTB_SERVER_CERT=" + quote(serverCert) +
                              " OVTB_OWNER_PID=" + std::to_string(getpid()) +
                              " OVTB_SERVER_EXTRA=" + quote(serverExtra) + " " + script() + " server " +
                              quote(workdir_);
        FILE* out = popen(command.c_str(), "r");
        if (!out) throw std::runtime_error("cannot run ovpn-testbed");
        char line[512];
        while (fgets(line, sizeof line, out)) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            auto eq = text.find('=');
            if (eq != std::string::npos) values_[text.substr(0, eq)] = text.substr(eq + 1);
        }
        int rc = pclose(out);
        if (rc != 0 || !values_.count("NS_CLIENT")) {
            down();
            throw std::runtime_error("ovpn-testbed server failed");
        }
    }
    ~Testbed() { down(); }
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    const std::string& pki() const { return pki_; }
    std::string value(const std::string& key) const { return values_.at(key); }
    std::string serverLog() const { return readFile(value("LOGS") + "/server.log"); }
    std::string profile() const { return readFile(value("PROFILE")); }

    // Stops the server process (SIGTERM, by the pid it wrote); it tells its clients first.
    bool stopServer() const {
        auto pidText = readFile(workdir_ + "/server.pid");
        pid_t pid = static_cast<pid_t>(std::stol(pidText));
        if (pid <= 1 || ::kill(pid, SIGTERM) != 0) return false;
        for (int i = 0; i < 50 && ::kill(pid, 0) == 0; ++i) ::usleep(100000);
        return true;
    }

    // Kills the server process outright (SIGKILL): it tells its clients nothing.
    bool killServer() const {
        pid_t pid = static_cast<pid_t>(std::stol(readFile(workdir_ + "/server.pid")));
        if (pid <= 1 || ::kill(pid, SIGKILL) != 0) return false;
        for (int i = 0; i < 50 && ::kill(pid, 0) == 0; ++i) ::usleep(100000);
        return true;
    }
    // Starts the server again after it was stopped or killed.
    bool startServer() const {
        return std::system((script() + " start '" + workdir_ + "' >/dev/null 2>&1").c_str()) == 0;
    }

    // Starts a second server in the server namespace with the same PKI (its address is
    // value("SERVER2_IP"), its tunnel's value("TUN_SERVER2_IP")).
    bool startSecondServer() {
        FILE* out = popen((script() + " second " + quote(workdir_)).c_str(), "r");
        if (!out) return false;
        char line[512];
        while (fgets(line, sizeof line, out)) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            auto eq = text.find('=');
            if (eq != std::string::npos) values_[text.substr(0, eq)] = text.substr(eq + 1);
        }
        return pclose(out) == 0 && values_.count("SERVER2_IP");
    }
    std::string secondServerLog() const { return readFile(value("LOGS") + "/server2.log"); }
    // Kills the second server outright (SIGKILL).
    bool killSecondServer() const {
        pid_t pid = static_cast<pid_t>(std::stol(readFile(workdir_ + "/server2.pid")));
        if (pid <= 1 || ::kill(pid, SIGKILL) != 0) return false;
        for (int i = 0; i < 50 && ::kill(pid, 0) == 0; ++i) ::usleep(100000);
        return true;
    }

    // The client namespace's link to the server.
    std::string clientLink() const {
        auto ns = value("NS_CLIENT");
        return ns.substr(0, ns.size() - 4) + "-c";
    }
    bool setClientLink(bool up) const {
        return inClient("ip link set dev " + clientLink() + (up ? " up" : " down")) == 0;
    }

    // Moves the calling thread into the client namespace (sockets it opens afterwards live there).
    void enterClientNamespace() const {
        std::string path = "/var/run/netns/" + value("NS_CLIENT");
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + path);
        int rc = ::setns(fd, CLONE_NEWNET);
        ::close(fd);
        if (rc != 0) throw std::runtime_error("setns failed");
    }

    // Runs a shell command inside the client namespace; returns its exit status.
    int inClient(const std::string& command) const {
        return std::system(("ip netns exec " + value("NS_CLIENT") + " " + command).c_str());
    }

    static bool available() { return geteuid() == 0 && std::system("command -v openvpn >/dev/null 2>&1") == 0; }

private:
    // Single-quoted for the shell, inner quotes closed and escaped.
    static std::string quote(const std::string& text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    static std::string script() { return std::string(std::getenv("KELVO_SOURCE_DIR")) + "/scripts/ovpn-testbed"; }
    void down() {
        if (workdir_.empty()) return;
        // Best effort: whatever the script left is removed with the folder below.
        if (std::system((script() + " down '" + workdir_ + "' >/dev/null 2>&1").c_str()) != 0) {
        }
        std::error_code ec;
        std::filesystem::remove_all(workdir_, ec);
        workdir_.clear();
    }

    std::string pki_;
    std::string workdir_;
    std::map<std::string, std::string> values_;
};

}  // namespace openvpn::testing

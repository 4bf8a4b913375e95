// A blocking client of the service's socket for tests: one request, its reply; pushed events are
// kept for events().
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace kelvo::tunnel::testing {

using Json = nlohmann::ordered_json;

// A bare connection to the socket whose sends and receives give up after `seconds` (also while the
// service's queue of connections is full); -1 when it could not be made. For tests that speak the
// protocol byte by byte or hold many connections at once.
inline int rawConnection(const std::filesystem::path& path, int seconds) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval timeout{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A blocking client of the socket.
class Client {
public:
    explicit Client(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.native().copy(address.sun_path, sizeof address.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }

    void send(const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            auto n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    // The next line, or empty at the end of the stream.
    std::string line() {
        for (;;) {
            auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                auto out = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return out;
            }
            char chunk[4096];
            auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // True when the service closed the connection with nothing more to read; false when a
    // line came first or nothing came within the time-out.
    bool closedByService() {
        if (!buffer_.empty()) return false;
        char byte;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }
    // The reply to the request; events that arrive before it are kept.
    Json request(const std::string& method, const Json& params = Json::object()) {
        Json out = {{"v", 1}, {"id", ++id_}, {"method", method}};
        if (!params.empty()) out["params"] = params;
        send(out.dump() + "\n");
        for (;;) {
            auto text = line();
            if (text.empty()) return Json();
            auto reply = Json::parse(text);
            if (reply.contains("event")) {
                events_.push_back(reply);
                continue;
            }
            return reply;
        }
    }
    // The next pushed event, or null when none comes within the socket's time-out.
    Json nextEvent() {
        if (!events_.empty()) {
            auto event = events_.front();
            events_.pop_front();
            return event;
        }
        auto text = line();
        return text.empty() ? Json() : Json::parse(text);
    }
    void setTimeout(int seconds) {
        timeval timeout{seconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
    int id_ = 0;
    std::deque<Json> events_;
};

}  // namespace kelvo::tunnel::testing

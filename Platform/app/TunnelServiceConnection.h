// The application's line to the tunnel service: one Unix socket speaking the service's JSON lines
// (docs/tunnel-service-protocol.md). Requests are answered in order; the connection subscribes
// to the service's status events as soon as it is made and keeps the last pushed status of each
// configuration, so readers of a tunnel's status never ask the service. A lost connection is made
// again by the next request. Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>
#include <nlohmann/json_fwd.hpp>

#include "Platform/app/CancellationToken.h"
#include "Platform/app/Completion.h"
#include "Platform/app/SleepScheduler.h"

class QLocalSocket;

namespace kelvo {

class Bundle;

// A refusal of the tunnel service (its own domain, a tunnel's error domain), or a failure of the
// way to it (the connection domain below).
class TunnelServiceError : public std::exception {
public:
    static constexpr const char* connectionDomain = "BrindleVPNServiceConnection";
    static constexpr const char* serviceDomain = "BrindleVPNService";
    enum ConnectionCode : long {
        notInstalled = 1,    // no socket at the path
        notRunning = 2,      // a socket file nobody listens on
        notPermitted = 3,    // this user may not use the socket
        connectionLost = 4,  // the service went away before it answered
        badReply = 5,        // the service sent something that is not its protocol
        timedOut = 6,        // no answer in time
    };
    // The service's own code for a peer it does not admit.
    static constexpr long serviceNotAuthorized = 5;

    TunnelServiceError(std::string domain, long code, std::string message)
        : domain_(std::move(domain)), code_(code), message_(std::move(message)) {}
    static TunnelServiceError connection(ConnectionCode code);

    const std::string& domain() const noexcept { return domain_; }
    long code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    bool is(const char* domain, long code) const { return domain_ == domain && code_ == code; }

private:
    std::string domain_;
    long code_;
    std::string message_;
};

// The service's socket: the environment variable KELVO_TUNNEL_SOCKET, else the Bundle value
// KelvoTunnelSocket, else /run/brindlevpn/tunnel.sock.
std::filesystem::path tunnelServiceSocketPath(const Bundle& bundle);

class TunnelServiceConnection : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds requestTimeout{10};
    // The longest line the service may send (a loadAll reply of a full store: 1 MiB of
    // configurations and the reply around them); a longer one is no reply of the service.
    static constexpr std::size_t maxReplyBytes = 1024 * 1024 + 64 * 1024;

    TunnelServiceConnection(std::filesystem::path socketPath, SleepScheduler& scheduler);
    ~TunnelServiceConnection() override;

    // The process's connection to the service the main Bundle names, on the system scheduler.
    static std::shared_ptr<TunnelServiceConnection> shared();

    const std::filesystem::path& socketPath() const { return path_; }
    bool isConnected() const;
    // No request waits for its answer and no connection is being made.
    bool isIdle() const { return !opening_ && pending_.empty(); }

    // Sends one request and returns its "result" object. Connects and subscribes first when there
    // is no connection. Throws TunnelServiceError (refusals and failures of the way) or
    // CancellationError. A "status" reply also updates the kept status of its configuration.
    QCoro::Task<nlohmann::ordered_json> request(std::string method, nlohmann::ordered_json params,
                                                CancellationToken token = {});
    // Connects (and subscribes) unless connected.
    QCoro::Task<> connect(CancellationToken token = {});

    // The last status (0-5) the service reported for the configuration; 0 when none is known.
    int status(const std::string& configurationId) const;

Q_SIGNALS:
    // A configuration's status changed, pushed by the service or learnt from a reply; also when a
    // lost connection makes every known tunnel count as down.
    void statusChanged(const QString& configurationId, int status);

private:
    struct Pending {
        std::int64_t id;
        std::string method;
        std::string configurationId;
        Completion<nlohmann::ordered_json> result;
    };

    std::shared_ptr<Completion<>> open();
    void readLines();
    void handleLine(const QByteArray& line);
    void fail(const TunnelServiceError& error);
    void setStatus(const std::string& configurationId, int status);
    void armTimer();
    void send(const Pending& pending, const nlohmann::ordered_json& params);

    std::filesystem::path path_;
    SleepScheduler& scheduler_;
    QLocalSocket* socket_ = nullptr;
    bool connected_ = false;
    std::shared_ptr<Completion<>> opening_;
    std::deque<std::shared_ptr<Pending>> pending_;
    std::int64_t nextId_ = 1;
    QByteArray buffer_;
    std::map<std::string, int> statuses_;
    ScopedTimer timer_;
};

}  // namespace kelvo

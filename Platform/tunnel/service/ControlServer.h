// The service's Unix socket: accepts the application's connections, admits only root and members
// of the service's group (SO_PEERCRED), reads one request per line, answers it through the
// TunnelController and pushes status changes to the connections that subscribed. Runs on the
// service's queue, like the controller. Every member of the group may connect, so no member may
// use up what the others need: connections are counted per user and together, must send their
// requests and read their replies.
// Each request acts for the peer's uid, which owns the configurations it saves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/tunnel/SerialQueue.h"
#include "Platform/tunnel/TimerDriver.h"
#include "Platform/tunnel/TimerSource.h"
#include "Platform/tunnel/service/PeerCredentials.h"
#include "Platform/tunnel/service/PerUserWork.h"
#include "Platform/tunnel/service/RefusalSummary.h"
#include "Platform/tunnel/service/ServiceProtocol.h"
#include "Platform/tunnel/service/TunnelController.h"

namespace kelvo::tunnel {

class ControlServer : public std::enable_shared_from_this<ControlServer> {
public:
    struct Options {
        std::filesystem::path socketPath;
        // The group whose members are admitted besides root; none admits root alone.
        std::optional<gid_t> group;
        std::shared_ptr<SerialQueue> queue;
        std::shared_ptr<TunnelController> controller;
        // What "version" reports.
        std::string identifier;
        std::string version;
        std::string build;
        // Connections one user may hold at a time; root is always admitted.
        std::size_t maxConnectionsPerUser = 32;
        // Connections of every user but root together: kept well below the open-file limit, so
        // that root always finds a descriptor for its own.
        std::size_t maxNonRootConnections = 256;
        // How long accepting pauses after it failed (out of descriptors, say): the connection
        // waiting in the queue would fail the same way again at once.
        std::chrono::nanoseconds acceptPause = std::chrono::milliseconds(100);
        // A connection is closed when it sends no complete request this long after connecting, or
        // leaves a request line unfinished this long: holding a connection costs a line.
        std::chrono::nanoseconds requestTimeout = std::chrono::seconds(10);
        // What the time-outs follow; the system's driver when none.
        TimerDriver* timers = nullptr;
        // Output a slow reader may leave unread before it is dropped. A connection's next request
        // is handled only once the replies before it are handed to the socket, so what stays
        // queued is one reply at most, and events.
        std::size_t maxPendingOutput = service::maxReplyBytes + 64 * 1024;
        // The diagnostics lines of the tunnels of a user, one generation of its files at a time
        // (0 the current one, 1-3 older); none: there are no lines. Each line is the compact text
        // of one JSON object, as the recorder exports it, and goes into the reply as it is. Called
        // off the queue, on a worker of lower priority, for one user at a time (a user's further
        // requests wait for its read under way), so reading a file delays nobody but its reader.
        // May throw; the request then fails.
        std::function<std::vector<std::string>(uid_t owner, int generation)> diagnosticLines;
        // The threads that read diagnostics; users take turns for them.
        std::size_t diagnosticsWorkers = 2;
        // Refused connections are logged once in this long at most; the others are counted by uid
        // and reason, and the counts are logged when the interval ends. A member reconnecting in a
        // loop would otherwise fill the journal and use up its rate limit, which then drops the
        // service's own messages.
        std::chrono::nanoseconds refusalReportInterval = std::chrono::seconds(1);
    };

    // Binds and listens (socket 0660, owned by root and the group; a missing parent directory is
    // made 0750). Throws std::system_error, also when another service already listens there.
    static std::shared_ptr<ControlServer> make(Options options);
    ~ControlServer();

    // Starts accepting; call once, from any thread.
    void start();
    // Closes the listener and every connection and removes the socket file. On the queue.
    void close();
    // Sends the status event to every subscribed connection of root and of the configuration's
    // owner. On the queue.
    void broadcastStatus(const std::string& configurationId, VPNStatus status);

    class Connection;

private:
    explicit ControlServer(Options options);
    void listen();
    void accept();
    void acceptFailed(const std::error_code& error);
    // Starts the connection, or sends it the refusal and closes it.
    void admit(const std::shared_ptr<Connection>& connection, const std::optional<PeerCredentials>& peer);
    // Logs a refused connection, or counts it when one was logged less than an interval ago.
    void reportRefusal(uid_t uid, RefusalReason reason, const std::string& message);
    // Reads the owner's diagnostics off the queue and answers the request on the connection.
    void readDiagnostics(const std::shared_ptr<Connection>& connection, std::int64_t id, uid_t owner, int generation);
    void forget(Connection* connection);
    std::size_t connectionsOf(uid_t uid) const;
    std::size_t nonRootConnections() const;
    TimerDriver& timers() const;

    Options options_;
    struct Listener;
    std::unique_ptr<Listener> listener_;
    std::set<std::shared_ptr<Connection>> connections_;
    std::shared_ptr<TimerSource> acceptPause_;
    // Accept failures not logged yet, and when the last was; logged once a second at most.
    std::size_t unreportedAcceptFailures_ = 0;
    std::optional<TimerDriver::Duration> lastAcceptReport_;
    // Refusals not logged yet, when the last was logged, and the report of the counts.
    RefusalSummary unreportedRefusals_;
    std::optional<TimerDriver::Duration> lastRefusalReport_;
    std::shared_ptr<TimerSource> refusalReport_;
    std::unique_ptr<PerUserWork> diagnosticsReads_;
    bool closed_ = false;

    friend class Connection;
};

}  // namespace kelvo::tunnel

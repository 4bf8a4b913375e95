/*
 * Runs the service's control endpoint on a Unix stream socket. `make` binds and listens at once,
 * `start` begins accepting on the queue, and `close` tears everything down; each accepted socket
 * becomes a `Connection`, which `admit` either starts or refuses by credentials and by connection
 * counts. A started connection reads newline-separated requests and handles them one at a time
 * through `dispatch`, which calls the `TunnelController` as the peer's uid. It queues each reply
 * and writes one at a time, and it is closed by a deadline when no complete request arrives in
 * time. The server's set `connections_` owns every live connection, which `forget` removes on
 * shutdown and `broadcastStatus` walks for status events.
 */
#include "Platform/tunnel/service/ControlServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <deque>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Platform/core/Log.h"
#include "Platform/tunnel/TimerSource.h"
#include "Platform/tunnel/service/PeerCredentials.h"
#include "Platform/tunnel/service/ServiceProtocol.h"

namespace kelvo::tunnel {

namespace {

using service::ErrorCode;
using service::ServiceError;
using Json = nlohmann::ordered_json;
using stream = asio::local::stream_protocol;

const log::Logger controlServerLog("org.brindlevpn.BrindleVPN.tunnel", "Socket");

// Reads errno when it throws, so a caller that closes a descriptor first must put errno back, as
// `listen` does.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    // The zeroed address keeps a terminating NUL only if the path is shorter than `sun_path`:
    // where `sun_path` holds 108 bytes, a 107-byte path fits and a 108-byte one throws.
    if (text.size() >= sizeof address.sun_path)
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path " + text);
    text.copy(address.sun_path, text.size());
    return address;
}

// Whether something answers on the socket path.
bool somebodyListens(const sockaddr_un& address) {
    // A probe that cannot even be created counts as nobody listening, so `listen` goes on to
    // remove the old file.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    // A successful connect means a live listener; a refused one means the socket file was left
    // behind by a process that is gone.
    bool answered = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return answered;
}

// The reply to a diagnostics request, put together from the lines as they are: each is one JSON
// object's compact text already, and parsing it again would double the cost of a reply. The
// lines a reply holds stop short of the longest line the service sends.
std::string diagnosticsReply(std::int64_t id, const std::vector<std::string>& lines) {
    std::string reply = "{\"v\":" + std::to_string(service::protocolVersion) + ",\"id\":" + std::to_string(id) +
                        ",\"result\":{\"lines\":[";
    std::size_t size = 0;
    bool first = true;
    for (const auto& text : lines) {
        // The running size counts each line plus its comma, and 1024 bytes are kept for the
        // envelope. If `maxReplyBytes` were 10000, lines would stop once their sizes plus one each
        // passed 8976.
        size += text.size() + 1;
        // Stops at the first line that does not fit, so the reply holds the leading lines in order
        // and drops all later ones, even shorter ones.
        if (size > service::maxReplyBytes - 1024) break;
        if (!first) reply += ',';
        reply += text;
        first = false;
    }
    reply += "]}}\n";
    return reply;
}

}  // namespace

struct ControlServer::Listener {
    explicit Listener(asio::io_context& io) : acceptor(io) {}
    stream::acceptor acceptor;
};

// Owned by the server's `connections_` and by the `shared_ptr` each pending read or write handler
// captures. It holds the server only weakly, so neither keeps the other alive.
class ControlServer::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::weak_ptr<ControlServer> server, stream::socket socket, PeerCredentials peer)
        : server_(std::move(server)), socket_(std::move(socket)), peer_(peer) {}

    // Only `admit` calls this; a refused connection never reads, it only sends its refusal and
    // finishes.
    void start() {
        admitted_ = true;
        armDeadline();
        read();
    }

    uid_t uid() const { return peer_.uid; }
    // A closing connection stops counting against the limits at once, before its handlers have run
    // down.
    bool admitted() const { return admitted_ && !closing_; }

    // `pending_` counts every queued byte, including the line being written. Only the push that
    // makes the queue one long starts a write, so one write is in flight at most.
    void send(std::string line) {
        if (closing_) return;
        pending_ += line.size();
        auto server = server_.lock();
        // Without a live server there is no limit to check, and the line is queued anyway.
        if (server && pending_ > server->options_.maxPendingOutput) {
            controlServerLog.error("A client stopped reading; dropping its connection");
            shutdown();
            return;
        }
        output_.push_back(std::move(line));
        if (output_.size() == 1) write();
    }

    // Sends what is queued, then closes.
    void finish() {
        // With a write in flight, the write handler shuts down once the queue is empty.
        finishing_ = true;
        if (output_.empty()) shutdown();
    }

    void shutdown() {
        // Idempotent, since it is reached from read and write errors, the deadline, `finish`, the
        // output limit and `close`.
        if (closing_) return;
        closing_ = true;
        disarmDeadline();
        std::error_code ignored;
        socket_.shutdown(stream::socket::shutdown_both, ignored);
        socket_.close(ignored);
        // Each caller holds its own `shared_ptr` to this connection (a handler capture, a copy of
        // the set or the caller's argument), so erasing the set's reference here does not destroy
        // the object mid-call.
        if (auto server = server_.lock()) server->forget(this);
    }

    bool subscribed() const { return subscribed_; }

    // The reply to the request under way, which was answered off the queue.
    void answer(std::string line) {
        // Cleared before sending, so that the write's completion handler may resume the requests
        // held behind this one.
        awaitingAnswer_ = false;
        send(std::move(line));
    }

private:
    // Reads are started only from `handleBuffered`, so reading pauses while replies are unwritten
    // or an answer is awaited.
    void read() {
        socket_.async_read_some(asio::buffer(chunk_),
                                [self = shared_from_this()](std::error_code error, std::size_t n) {
                                    // End of stream arrives as an error too, so a client hanging
                                    // up ends here.
                                    if (error || self->closing_) {
                                        self->shutdown();
                                        return;
                                    }
                                    self->received(n);
                                });
    }

    void received(std::size_t n) {
        buffer_.append(chunk_.data(), n);
        handleBuffered();
    }

    // Handles the complete request lines read so far, each only once everything before it has
    // been handed to the socket: a client that sends requests and reads no replies holds one
    // reply here at most, and its further requests wait in the socket. Reading goes on once the
    // output is written.
    void handleBuffered() {
        // `start` marks the first byte not yet handled; everything before it is erased below.
        std::size_t start = 0;
        bool waiting = false;
        for (;;) {
            auto end = buffer_.find('\n', start);
            if (end == std::string::npos) break;
            // One request at a time: a later line waits until the earlier reply is handed to the
            // socket.
            if (!output_.empty() || awaitingAnswer_) {
                waiting = true;
                break;
            }
            // The view points into `buffer_`, which neither `handle` nor `send` changes.
            handle(std::string_view(buffer_).substr(start, end - start));
            // A refused, failing or dropped connection stops here, without erasing or reading
            // again.
            if (closing_ || finishing_) return;
            start = end + 1;
        }
        // A request answered off the queue holds back the ones after it, like an unsent reply.
        if (awaitingAnswer_) waiting = true;
        // Sticky: after the first complete line, an idle connection with an empty buffer no longer
        // has a deadline.
        if (start > 0) completedRequest_ = true;
        buffer_.erase(0, start);
        if (waiting) {
            waitingForOutput_ = true;
            // A request the service is still working on is no silence of the client's: its reads
            // may wait their user's turn for longer than a client may stay silent.
            if (awaitingAnswer_ && completedRequest_ && buffer_.empty()) disarmDeadline();
            return;
        }
        // Only the unfinished remainder is left here, so a line longer than `maxLineBytes` is
        // refused before its newline ever arrives.
        if (buffer_.size() > service::maxLineBytes) {
            send(
                service::errorLine(std::nullopt, ServiceError::of(ErrorCode::lineTooLong, "The request is too long.")));
            finish();
            return;
        }
        // The deadline runs from the first byte of an unfinished line, not from its last one, so
        // a line trickled in byte by byte still ends in time.
        if (completedRequest_ && buffer_.empty())
            disarmDeadline();
        else if (!deadline_)
            armDeadline();
        read();
    }

    // Replaces `deadline_` without cancelling it; both callers reach it only when no deadline is
    // held.
    void armDeadline() {
        auto server = server_.lock();
        if (!server) return;
        deadline_ = TimerSource::make(server->options_.queue, server->timers());
        // A weak capture, so a pending deadline does not keep a closed connection alive.
        deadline_->setEventHandler([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || self->closing_) return;
            controlServerLog.notice("Closing a connection from uid " + std::to_string(self->peer_.uid) +
                                    " that sent no complete request in time");
            self->shutdown();
        });
        deadline_->schedule(server->options_.requestTimeout);
        deadline_->resume();
    }

    void disarmDeadline() {
        if (deadline_) deadline_->cancel();
        deadline_.reset();
    }

    void handle(std::string_view line) {
        // Accepts CRLF endings; a blank line gets no reply at all.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return;
        auto server = server_.lock();
        // Once the server is gone, requests are dropped without a reply.
        if (!server) return;
        service::Request request;
        try {
            request = service::parseRequest(line);
        } catch (const service::RequestError& error) {
            send(service::errorLine(error.id(), error.error()));
            return;
        }
        try {
            dispatch(*server, request);
        } catch (const ServiceFailure& failure) {
            send(service::errorLine(request.id, failure.error()));
        } catch (const std::exception& error) {
            controlServerLog.error(std::string("A request failed: ") + error.what());
            send(service::errorLine(request.id, ServiceError{service::errorDomain, 0, "The request failed."}));
        }
    }

    // Each case sends one reply now, except a diagnostics read, which is answered later through
    // `answer`, and sleep, which is answered when the controller calls back.
    void dispatch(ControlServer& server, const service::Request& request) {
        auto& controller = *server.options_.controller;
        using service::Method;
        const auto id = request.id;
        switch (request.method) {
            case Method::version: {
                Json result = Json::object();
                result["protocol"] = service::protocolVersion;
                result["identifier"] = server.options_.identifier;
                result["version"] = server.options_.version;
                result["build"] = server.options_.build;
                send(service::resultLine(id, result));
                return;
            }
            case Method::loadAll: {
                Json list = Json::array();
                // Only the configurations the controller returns for the peer's uid are listed.
                for (const auto& configuration : controller.loadAll(peer_.uid)) list.push_back(configuration.toJson());
                send(service::resultLine(id, Json{{"configurations", list}}));
                return;
            }
            case Method::save: {
                auto saved = controller.save(*request.configuration, peer_.uid);
                send(service::resultLine(id, Json{{"configuration", saved.toJson()}}));
                return;
            }
            case Method::remove:
                controller.remove(request.configurationId, peer_.uid);
                send(service::resultLine(id, Json::object()));
                return;
            case Method::removeAll:
                // For root to clear a store it cannot read or whose ids it does not know.
                if (peer_.uid != 0)
                    throw ServiceFailure(ServiceError::of(ErrorCode::notAuthorized, "Only root may do that."));
                controller.removeAll();
                send(service::resultLine(id, Json::object()));
                return;
            case Method::start:
                controller.start(request.configurationId, request.options, peer_.uid);
                send(service::resultLine(id, Json::object()));
                return;
            case Method::stop:
                controller.stop(request.configurationId, peer_.uid);
                send(service::resultLine(id, Json::object()));
                return;
            case Method::status:
                send(service::resultLine(
                    id, Json{{"status", static_cast<int>(controller.status(request.configurationId, peer_.uid))}}));
                return;
            case Method::lastError: {
                auto error = controller.lastError(request.configurationId, peer_.uid);
                send(service::resultLine(id, Json{{"error", error ? error->toJson() : Json(nullptr)}}));
                return;
            }
            case Method::subscribe:
                // Never cleared: the connection gets status events from `broadcastStatus` until it
                // closes.
                subscribed_ = true;
                send(service::resultLine(id, Json::object()));
                return;
            case Method::diagnostics: {
                // A user's diagnostics are its own: only root reads another user's.
                const uid_t owner = request.uid.value_or(peer_.uid);
                if (owner != peer_.uid && peer_.uid != 0)
                    throw ServiceFailure(ServiceError::of(ErrorCode::notAuthorized, "Only root may do that."));
                // With no diagnostics source configured there is no worker pool, so the answer is
                // an empty list.
                if (!server.diagnosticsReads_) {
                    send(service::resultLine(id, Json{{"lines", Json::array()}}));
                    return;
                }
                // Set before submitting, so `handleBuffered` holds this connection's later
                // requests until `answer` clears it.
                awaitingAnswer_ = true;
                server.readDiagnostics(shared_from_this(), id, owner, request.generation);
                return;
            }
            case Method::sleep:
            case Method::wake:
                // Sleep and wake come from the machine; only root may stand in for it.
                if (peer_.uid != 0)
                    throw ServiceFailure(ServiceError::of(ErrorCode::notAuthorized, "Only root may do that."));
                if (request.method == Method::wake) {
                    controller.wake();
                    send(service::resultLine(id, Json::object()));
                } else {
                    // `awaitingAnswer_` stays false here, so later requests are handled before
                    // sleep is answered. A connection closed by then drops the reply.
                    controller.sleep([weak = weak_from_this(), id] {
                        if (auto self = weak.lock()) self->send(service::resultLine(id, Json::object()));
                    });
                }
                return;
        }
    }

    void write() {
        // Writes the front line while it stays in the deque, which keeps the buffer alive until
        // completion.
        asio::async_write(socket_, asio::buffer(output_.front()),
                          [self = shared_from_this()](std::error_code error, std::size_t) {
                              if (error) {
                                  self->shutdown();
                                  return;
                              }
                              // The byte count drops only once the line is fully written.
                              self->pending_ -= self->output_.front().size();
                              self->output_.pop_front();
                              if (!self->output_.empty())
                                  self->write();
                              else if (self->finishing_)
                                  self->shutdown();
                              else if (!self->awaitingAnswer_ && std::exchange(self->waitingForOutput_, false))
                                  self->handleBuffered();
                          });
    }

    std::weak_ptr<ControlServer> server_;
    stream::socket socket_;
    PeerCredentials peer_;
    // Each read takes up to 16 KiB into `buffer_`.
    std::array<char, 16384> chunk_{};
    std::string buffer_;
    std::deque<std::string> output_;
    std::size_t pending_ = 0;
    std::shared_ptr<TimerSource> deadline_;
    bool subscribed_ = false;
    bool finishing_ = false;
    bool closing_ = false;
    bool admitted_ = false;
    // Whether any complete request line has arrived yet, which decides if an idle empty buffer
    // still needs a deadline.
    bool completedRequest_ = false;
    // Set when handling paused for output or an answer; the write handler resumes it.
    bool waitingForOutput_ = false;
    // True while a diagnostics read for the current request runs off the queue.
    bool awaitingAnswer_ = false;
};

// Binding happens here, so a failure throws before a server exists; accepting waits for `start`.
std::shared_ptr<ControlServer> ControlServer::make(Options options) {
    std::shared_ptr<ControlServer> server(new ControlServer(std::move(options)));
    server->listen();
    return server;
}

ControlServer::ControlServer(Options options)
    : options_(std::move(options)), listener_(std::make_unique<Listener>(options_.queue->context())) {
    // Without a diagnostics source there is no pool, which `dispatch` checks before reading.
    if (options_.diagnosticLines)
        diagnosticsReads_ = std::make_unique<PerUserWork>(options_.queue, options_.diagnosticsWorkers);
}

ControlServer::~ControlServer() = default;

void ControlServer::listen() {
    const auto& path = options_.socketPath;
    auto address = addressOf(path);
    auto directory = path.parent_path();
    // Owner and mode are set only when `mkdir` created the directory; an existing one is left as
    // it is. The `chmod` undoes what the umask took from 0750.
    if (!directory.empty() && ::mkdir(directory.c_str(), 0750) == 0) {
        if (options_.group && ::chown(directory.c_str(), 0, *options_.group) != 0)
            controlServerLog.error("Cannot give the socket directory to the service's group");
        ::chmod(directory.c_str(), 0750);
    }

    struct stat existing {};
    // `lstat` does not follow a symbolic link at the path, and a link is no socket, so it is
    // refused.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            throw std::system_error(EEXIST, std::generic_category(), path.string() + " exists and is no socket");
        // A live listener is refused; a stale socket file is removed so `bind` can take the path.
        if (somebodyListens(address))
            throw std::system_error(EADDRINUSE, std::generic_category(), "another service listens on " + path.string());
        ::unlink(path.c_str());
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    // Nobody may connect before the socket has its final owner and mode.
    mode_t previous = ::umask(0177);
    int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(previous);
    if (bound != 0) {
        // `close` may change errno, and `fail` reports it.
        int saved = errno;
        ::close(fd);
        errno = saved;
        fail("bind " + path.string());
    }
    // On failure the file is removed too, so no half-prepared socket stays at the path. The
    // backlog is 16.
    if ((options_.group && ::chown(path.c_str(), 0, *options_.group) != 0) || ::chmod(path.c_str(), 0660) != 0 ||
        ::listen(fd, 16) != 0) {
        int saved = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = saved;
        fail("prepare " + path.string());
    }
    // The acceptor owns the descriptor from here and closes it.
    listener_->acceptor.assign(stream(), fd);
}

void ControlServer::start() {
    // Accepting begins on the queue, where all the server's state is touched.
    options_.queue->async([self = shared_from_this()] { self->accept(); });
}

void ControlServer::accept() {
    // Each accept handler starts the next accept; a failure instead goes through `acceptFailed`'s
    // pause.
    if (closed_) return;
    listener_->acceptor.async_accept([weak = weak_from_this()](std::error_code error, stream::socket socket) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        if (error) {
            self->acceptFailed(error);
            return;
        }
        // Logs how many failures went unlogged before accepting recovered.
        if (self->unreportedAcceptFailures_ > 0) {
            const auto failures = self->unreportedAcceptFailures_;
            controlServerLog.notice("Accepting connections again after " + std::to_string(failures) + " more " +
                                    (failures == 1 ? "failure" : "failures"));
            self->unreportedAcceptFailures_ = 0;
        }
        auto peer = peerCredentials(socket.native_handle());
        // Without credentials, `admit` gets the empty optional and refuses the connection, which
        // is never started, so it never counts toward any limit.
        self->admit(std::make_shared<Connection>(self, std::move(socket), peer.value_or(PeerCredentials{0, ~0u, ~0u})),
                    peer);
        self->accept();
    });
}

void ControlServer::admit(const std::shared_ptr<Connection>& connection, const std::optional<PeerCredentials>& peer) {
    // Inserted even when refused, so the set owns the connection until its refusal is written and
    // `forget` drops it.
    connections_.insert(connection);
    const auto refuse = [&](ErrorCode code, const char* message, const std::string& report) {
        reportRefusal(
            peer ? peer->uid : ~0u,
            code == ErrorCode::tooManyConnections ? RefusalReason::tooManyConnections : RefusalReason::notAMember,
            report);
        connection->send(service::errorLine(std::nullopt, ServiceError::of(code, message)));
        connection->finish();
    };
    // The counts first: they cost nothing, while the group lookup reads the user and group
    // databases. Only admitted connections are counted, so a uid holding any is a member.
    const uid_t uid = peer ? peer->uid : ~0u;
    if (!peer) {
        refuse(ErrorCode::notAuthorized, "Only root and members of the service's group may use it.",
               "Refused a connection from uid " + std::to_string(uid));
    } else if (uid != 0 && connectionsOf(uid) >= options_.maxConnectionsPerUser) {
        refuse(ErrorCode::tooManyConnections, "Too many connections.",
               "Refused a connection from uid " + std::to_string(uid) + ", which holds too many already");
    } else if (uid != 0 && nonRootConnections() >= options_.maxNonRootConnections) {
        refuse(ErrorCode::tooManyConnections, "The service has too many connections.",
               "Refused a connection from uid " + std::to_string(uid) +
                   ": the service holds as many connections of users as it takes");
    } else if (!peerIsAdmitted(*peer, options_.group)) {
        refuse(ErrorCode::notAuthorized, "Only root and members of the service's group may use it.",
               "Refused a connection from uid " + std::to_string(uid));
    } else {
        connection->start();
    }
}

void ControlServer::reportRefusal(uid_t uid, RefusalReason reason, const std::string& message) {
    const auto now = timers().clock().monotonic();
    // The first refusal, or one an interval or more after the last log, is logged at once.
    if (!lastRefusalReport_ || now - *lastRefusalReport_ >= options_.refusalReportInterval) {
        controlServerLog.notice(message);
        lastRefusalReport_ = now;
        return;
    }
    // The report of the counts is scheduled with the first refusal left unlogged.
    const bool first = unreportedRefusals_.count() == 0;
    unreportedRefusals_.add(uid, reason);
    if (!first) return;
    refusalReport_ = TimerSource::make(options_.queue, timers());
    refusalReport_->setEventHandler([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->closed_ || self->unreportedRefusals_.count() == 0) return;
        controlServerLog.notice(self->unreportedRefusals_.take());
        // Restarting the interval here makes refusals in the next second counted again rather than
        // logged.
        self->lastRefusalReport_ = self->timers().clock().monotonic();
    });
    // `lastRefusalReport_` is set, since this branch is reached only after a refusal was logged.
    refusalReport_->schedule(*lastRefusalReport_ + options_.refusalReportInterval - now);
    refusalReport_->resume();
}

void ControlServer::readDiagnostics(const std::shared_ptr<Connection>& connection, std::int64_t id, uid_t owner,
                                    int generation) {
    // Runs on a worker, off the queue; it captures only values, so it touches no connection or
    // server state.
    auto read = [lines = options_.diagnosticLines, id, owner, generation] {
        try {
            return diagnosticsReply(id, lines(owner, generation));
        } catch (const std::exception& error) {
            controlServerLog.error(std::string("A request failed: ") + error.what());
            return service::errorLine(id, ServiceError{service::errorDomain, 0, "The request failed."});
        }
    };
    // The reader's uid pays for the read: its other requests wait, nobody else's do.
    diagnosticsReads_->submit(connection->uid(), std::move(read),
                              [weak = std::weak_ptr<Connection>(connection)](std::string line) {
                                  // A connection closed meanwhile simply drops the answer.
                                  if (auto asker = weak.lock()) asker->answer(std::move(line));
                              });
}

void ControlServer::acceptFailed(const std::error_code& error) {
    // Out of descriptors, typically: the connection stays queued, and taking it again at once
    // would fail the same way, over and over. Accepting pauses instead; the log says so once a
    // second at most, with the count.
    ++unreportedAcceptFailures_;
    const auto now = timers().clock().monotonic();
    if (!lastAcceptReport_ || now - *lastAcceptReport_ >= std::chrono::seconds(1)) {
        controlServerLog.error("Accepting a connection failed: " + error.message() + " (" +
                               std::to_string(unreportedAcceptFailures_) +
                               (unreportedAcceptFailures_ == 1 ? " failure" : " failures") +
                               " since the last report); pausing before the next attempt");
        unreportedAcceptFailures_ = 0;
        lastAcceptReport_ = now;
    }
    // Cancelled first, so only one pause timer ever restarts accepting.
    if (acceptPause_) acceptPause_->cancel();
    acceptPause_ = TimerSource::make(options_.queue, timers());
    acceptPause_->setEventHandler([weak = weak_from_this()] {
        // `accept` itself checks `closed_`, so a pause outliving `close` does nothing.
        if (auto self = weak.lock()) self->accept();
    });
    acceptPause_->schedule(options_.acceptPause);
    acceptPause_->resume();
}

TimerDriver& ControlServer::timers() const {
    return options_.timers ? *options_.timers : TimerDriver::system();
}

void ControlServer::forget(Connection* connection) {
    // The set is keyed by `shared_ptr`, so a raw pointer is found by a linear walk.
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->get() == connection) {
            connections_.erase(it);
            return;
        }
    }
}

std::size_t ControlServer::connectionsOf(uid_t uid) const {
    std::size_t count = 0;
    for (const auto& connection : connections_)
        if (connection->admitted() && connection->uid() == uid) ++count;
    return count;
}

std::size_t ControlServer::nonRootConnections() const {
    std::size_t count = 0;
    for (const auto& connection : connections_)
        if (connection->admitted() && connection->uid() != 0) ++count;
    return count;
}

void ControlServer::close() {
    if (closed_) return;
    closed_ = true;
    if (acceptPause_) acceptPause_->cancel();
    if (refusalReport_) refusalReport_->cancel();
    std::error_code ignored;
    listener_->acceptor.close(ignored);
    // Works on a copy, because each `shutdown` calls `forget`, which erases from `connections_`.
    auto connections = connections_;
    for (const auto& connection : connections) connection->shutdown();
    connections_.clear();
    ::unlink(options_.socketPath.c_str());
}

void ControlServer::broadcastStatus(const std::string& configurationId, VPNStatus status) {
    // A tunnel's status is its owner's business, and root's.
    const auto owner = options_.controller->ownerOf(configurationId).value_or(0);
    auto line = service::statusEventLine(configurationId, status);
    // A copy again: `send` may drop a slow reader, which erases it from the set.
    auto connections = connections_;
    for (const auto& connection : connections)
        if (connection->subscribed() && (connection->uid() == 0 || connection->uid() == owner)) connection->send(line);
}

}  // namespace kelvo::tunnel

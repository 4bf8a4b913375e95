/*
 * Runs one client connection over UDP from the socket to the tunnel and back, starting a new
 * attempt after a recoverable failure. Each attempt opens a connected socket, sends a hard reset,
 * runs TLS over the reliable control channel wrapped in tls-crypt, exchanges key method 2
 * messages, repeats PUSH_REQUEST until a complete reply arrives, derives data-channel keys by TLS
 * export and hands a tunnel plan to the client's builder. Handlers that belong to an attempt
 * capture attempt_; endAttempt bumps it, so work queued by an earlier attempt returns without
 * effect. phase_ gates which packets and commands are honoured, and finish() ends run().
 */
#include "Packages/OpenVPNClientCore/Session.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <future>

#include "Packages/OpenVPNClientCore/AddressText.h"
#include "Packages/OpenVPNClientCore/KeyMethod2.h"
#include "Packages/OpenVPNClientCore/TunPlan.h"

namespace openvpn {
namespace {

using namespace std::chrono_literals;

// Largest TLS payload per control packet: with tls-crypt and four piggy-backed acks a packet
// stays under 1250 bytes of UDP payload.
constexpr std::size_t kMaxControlPayload = 1150;
// The whole exchange up to the pushed options must finish within this window.
constexpr auto kHandWindow = 60s;
// The first PUSH_REQUEST goes this long after the key exchange of key id 0, then again every
// kPushRequestInterval until a complete reply arrives.
constexpr auto kFirstPushRequest = 2s;
constexpr auto kPushRequestInterval = 3s;
// The wait before a new attempt after transport, TLS, key exchange or keepalive failures.
constexpr auto kRetryDelay = 2s;
// The receive buffer asked for on the transport socket, 1 MiB.
constexpr int kTransportReceiveBuffer = 1 << 20;
// The longest control message we wait for (a full push reply part is far shorter).
constexpr std::size_t kMaxControlMessage = 64 * 1024;
// A replaced key keeps decrypting this long: the server switches a little after us.
constexpr auto kLameDuck = 60s;
// How long beginExit waits for the server to acknowledge EXIT before finishing anyway.
constexpr auto kExitWait = 1s;
// Reported to the server in the peer info.
constexpr const char* kVersion = "1.0.0";
// The capabilities announced in the peer info; onPushReply then refuses a server that did not
// agree to key export.
constexpr unsigned kProtoFlags = ProtoDataV2 | ProtoRequestPush | ProtoTlsKeyExport | ProtoCcExit | ProtoDynTlsCrypt;

// TLS exporter labels: one gives the data-channel keys of each key id, the other the dynamic
// tls-crypt key; 256 bytes are exported for each.
constexpr std::string_view kDataKeysLabel = "EXPORTER-OpenVPN-datakeys";
constexpr std::string_view kDynamicTlsCryptLabel = "EXPORTER-OpenVPN-dynamic-tls-crypt";
// Keepalive: a data payload of exactly these bytes, never written to the tunnel.
constexpr std::uint8_t kPingMagic[16] = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                                         0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};
// The values of the four-byte family header that precedes each packet on the tunnel descriptor,
// read on the way out and written on the way in.
constexpr std::uint32_t kFamilyIPv4 = 2;
constexpr std::uint32_t kFamilyIPv6 = 30;

// Two lowercase hex digits per byte, high nibble first: byte 0x3c gives "3c". Used only in log
// lines.
std::string hexShort(const SessionId& id) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : id) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

// Without a shared loop the session makes its own io_context; io_ refers to whichever is used, so
// this relies on sharedLoop_ and ownLoop_ being declared before io_, and io_ before the socket and
// timers.
Session::Session(ClientAPI::OpenVPNClient& client, const Profile& profile, const SessionSettings& settings,
                 std::shared_ptr<asio::io_context> loop)
    : client_(client),
      profile_(profile),
      settings_(settings),
      sharedLoop_(std::move(loop)),
      ownLoop_(sharedLoop_ ? nullptr : std::make_unique<asio::io_context>(1)),
      io_(sharedLoop_ ? *sharedLoop_ : *ownLoop_),
      socket_(io_),
      tun_(io_),
      timer_(io_),
      retryTimer_(io_),
      connectTimer_(io_),
      keepaliveTimer_(io_),
      exitTimer_(io_) {}

// The tunnel descriptor is released rather than closed, and the buffer that sendData encrypts into
// is wiped.
Session::~Session() {
    stopTunnel();
    OPENSSL_cleanse(dataBuffer_.data(), dataBuffer_.size());
}

// ---------------------------------------------------------------- public controls

void Session::stop() {
    // Posted to the loop, so any thread may call it. A stop while exiting or done is ignored;
    // beginExit chooses between a notified exit and an immediate finish.
    onLoop([this] {
        if (phase_ == Phase::Done || phase_ == Phase::Exiting) return;
        logLine("stop requested");
        beginExit();
    });
}

void Session::pause(const std::string& reason) {
    // Ends the attempt and cancels the retry and connect timers, so no reconnect or time-out fires
    // while paused. reason is captured by value because the lambda runs later on the loop.
    onLoop([this, reason] {
        if (phase_ == Phase::Done || phase_ == Phase::Exiting || phase_ == Phase::Paused) return;
        endAttempt();
        retryTimer_.cancel();
        connectTimer_.cancel();
        connectTimerRunning_ = false;
        phase_ = Phase::Paused;
        logLine("paused: " + reason);
        emit("PAUSE", false, false, reason);
    });
}

void Session::resume() {
    // Only a paused session resumes. The connect timer was cancelled and marked stopped on pause,
    // so startAttempt arms it afresh.
    onLoop([this] {
        if (phase_ != Phase::Paused) return;
        phase_ = Phase::Idle;
        emit("RESUME");
        startAttempt();
    });
}

void Session::reconnect(int seconds) {
    // Negative seconds become 0. A paused session is set back to Idle, because the retry timer
    // starts an attempt only from Idle.
    onLoop([this, seconds] {
        if (phase_ == Phase::Done || phase_ == Phase::Exiting) return;
        if (phase_ == Phase::Paused) phase_ = Phase::Idle;
        scheduleReconnect(std::chrono::seconds(std::max(seconds, 0)), "reconnect requested");
    });
}

// ---------------------------------------------------------------- run and attempts

ClientAPI::Status Session::run() {
    // A context given in the settings is used as it is; otherwise one is built from the profile,
    // and a setup error ends run() at once with a fatal TLS_ERROR.
    try {
        tlsContext_ =
            settings_.tlsContext ? settings_.tlsContext : std::make_shared<TlsContext>(profile_, settings_.tls);
    } catch (const TlsSetupError& e) {
        logLine(std::string("TLS_ERROR: ") + e.what());
        emit("TLS_ERROR", true, true, e.what());
        emit("DISCONNECTED");
        return {true, "TLS_ERROR", e.what()};
    }
    // The loop keeps running while nothing is pending (paused, or between attempts).
    auto work = asio::make_work_guard(io_);
    Stop::Scope stopScope(client_.get_async_stop(), [this] { stop(); });
    // The first attempt is posted, not started here, so that it runs on the loop's thread.
    onLoop([this] {
        if (phase_ == Phase::Idle) startAttempt();
    });
    // With its own loop, run() drives the session on this thread until finish() stops the loop;
    // the teardown then runs here too.
    if (ownLoop_) {
        ownLoop_->run();
        endAttempt();
        emit("DISCONNECTED");
    } else {
        // With a shared loop this thread serves builder calls posted through onConnectThread until
        // finish() marks the work done, then waits for the loop to run the teardown below.
        runConnectThreadWork();
        // The session leaves the shared loop: what it has open there closes on the loop's
        // thread, and whatever of it is still queued there finds it gone.
        std::promise<void> left;
        asio::post(io_, [this, &left] {
            endAttempt();
            life_->alive = false;
            emit("DISCONNECTED");
            left.set_value();
        });
        left.get_future().wait();
    }
    // result_ is set by finish(); without it the status is a plain stop.
    return result_.value_or(ClientAPI::Status{false, "", "stopped"});
}

// Takes work items one at a time and releases the lock while each runs, so onConnectThread can
// queue more meanwhile. It returns only once finished is set and the queue is empty, so work
// queued before finish still runs. An exception from a work item ends the session through failed()
// on the loop.
void Session::runConnectThreadWork() {
    std::unique_lock lock(connectThread_.mutex);
    while (true) {
        connectThread_.wake.wait(lock, [&] { return connectThread_.finished || !connectThread_.work.empty(); });
        if (connectThread_.work.empty()) return;
        auto work = std::move(connectThread_.work.front());
        connectThread_.work.pop_front();
        lock.unlock();
        try {
            work();
        } catch (const std::exception& e) {
            onLoop([this, what = std::string(e.what())] { failed(what); });
        } catch (...) {
            onLoop([this] { failed("unknown exception"); });
        }
        lock.lock();
    }
}

void Session::onConnectThread(std::function<void()> work) {
    {
        std::lock_guard lock(connectThread_.mutex);
        connectThread_.work.push_back(std::move(work));
    }
    connectThread_.wake.notify_one();
}

// Every attempt starts from a clean slate and bumps attempt_ again. The connect timer spans
// attempts until the session connects: it is armed only when not already running, so reconnects do
// not extend it.
void Session::startAttempt() {
    endAttempt();
    ++attempt_;
    if (settings_.connectTimeoutSeconds > 0 && !connectTimerRunning_) {
        connectTimerRunning_ = true;
        connectTimer_.expires_after(std::chrono::seconds(settings_.connectTimeoutSeconds));
        connectTimer_.async_wait(guarded([this](const std::error_code& ec) {
            if (ec || phase_ == Phase::Done || phase_ == Phase::Connected || phase_ == Phase::Exiting) return;
            connectTimerRunning_ = false;
            logLine("connection timeout");
            // When the client asks for it, a connection time-out leaves the session Paused,
            // waiting for resume(), instead of ending it.
            if (client_.pause_on_connection_timeout()) {
                endAttempt();
                retryTimer_.cancel();
                phase_ = Phase::Paused;
                emit("CONNECTION_TIMEOUT", true, false);
                emit("PAUSE", false, false, "connection timeout");
                return;
            }
            fatal("CONNECTION_TIMEOUT",
                  "no connection within " + std::to_string(settings_.connectTimeoutSeconds) + " s");
        }));
    }

    // The remote is the profile's IPv4 address as a number; only IPv4 UDP is opened.
    asio::ip::udp::endpoint remote(asio::ip::address_v4(profile_.remoteAddress), profile_.remotePort);
    std::error_code ec;
    socket_.open(asio::ip::udp::v4(), ec);
    // socket_protect gets the descriptor before connect, and a refusal ends the session instead of
    // retrying.
    if (!ec && !client_.socket_protect(socket_.native_handle(), formatIPv4(profile_.remoteAddress), false)) {
        logLine("socket_protect refused the transport socket");
        socket_.close(ec);
        fatal("SOCKET_PROTECT_ERROR", "socket protection refused");
        return;
    }
    if (!ec) {
        // The default receive buffer (~200 KB, ~140 full-size packets) overflows whenever this
        // thread is scheduled a little late under a fast download, and every drop costs the
        // tunnelled TCP a retransmission. 1 MiB, as the packet bridge uses; forced when the
        // process may, else as far as net.core.rmem_max allows.
        const int size = kTransportReceiveBuffer;
        // SO_RCVBUFFORCE needs privilege; when it fails, SO_RCVBUF asks for the same size within
        // the system limit. Neither result is checked.
        if (setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        // A connected UDP socket sends without an address and receives datagrams only from the
        // server.
        socket_.connect(remote, ec);
    }
    // A failure to open or connect is retried after kRetryDelay, not treated as fatal.
    if (ec) {
        logLine("transport: " + ec.message());
        socket_.close(ec);
        emit("TRANSPORT_ERROR", true, false, "cannot open the UDP socket");
        scheduleReconnect(kRetryDelay, "transport");
        return;
    }

    // A fresh session id for each attempt lets handleControl tell this attempt's packets from an
    // older one's.
    RAND_bytes(sessionId_.data(), static_cast<int>(sessionId_.size()));
    haveRemoteSession_ = false;
    // The control wrapper comes from the profile's tls-crypt key; keys_[0], key id 0, carries the
    // first TLS session.
    tlsCrypt_ = std::make_unique<TlsCrypt>(*parseStaticKey(profile_.tlsCrypt), true);
    auto key = std::make_unique<KeyState>();
    key->tls = std::make_unique<TlsSession>(*tlsContext_);
    key->started = SteadyClock::now();
    keys_.push_back(std::move(key));
    pushCollector_.reset();
    pushDone_ = false;
    pushed_ = {};
    nextPushRequest_.reset();
    attemptStart_ = SteadyClock::now();
    lastReceived_ = lastSent_ = attemptStart_;
    phase_ = Phase::WaitReset;
    logLine("connecting to " + formatIPv4(profile_.remoteAddress) + ":" + std::to_string(profile_.remotePort) +
            " (UDP), session " + hexShort(sessionId_));
    emit("WAIT");
    // The reset is queued as message 0 of key id 0 and goes out in flush(); the receive is armed
    // first.
    keys_[0]->sender.enqueue(ControlHardResetClientV2, {});
    receive();
    flush();
}

void Session::endAttempt() {
    // Closing the socket and cancelling the timers makes their handlers run with an error or a
    // stale attempt number. The retry and connect timers are left running, since they span
    // attempts; Done and Paused survive, and any other phase becomes Idle.
    ++attempt_;  // every pending handler of the attempt becomes stale
    std::error_code ec;
    if (socket_.is_open()) socket_.close(ec);  // cancels the pending receive
    timer_.cancel();
    keepaliveTimer_.cancel();
    exitTimer_.cancel();
    stopTunnel();
    // sendKey_ points into one key's DataCipher, so it is cleared before keys_ is.
    sendKey_ = nullptr;
    keys_.clear();
    tlsCrypt_.reset();
    dynamicTlsCrypt_.reset();
    if (phase_ != Phase::Done && phase_ != Phase::Paused) phase_ = Phase::Idle;
}

// Any earlier reconnect is replaced, since expires_after cancels the pending wait. attempt is read
// after endAttempt, so the timer starts an attempt only if no other attempt began or ended in
// between.
void Session::scheduleReconnect(std::chrono::milliseconds delay, const std::string& why) {
    if (phase_ == Phase::Done) return;
    endAttempt();
    logLine("reconnecting in " + std::to_string(delay.count()) + " ms: " + why);
    emit("RECONNECTING", false, false, why);
    auto attempt = attempt_;
    retryTimer_.expires_after(delay);
    retryTimer_.async_wait(guarded([this, attempt](const std::error_code& ec) {
        if (ec || phase_ != Phase::Idle || attempt != attempt_) return;
        startAttempt();
    }));
}

// Only the first finish counts: its status is the one run() returns.
void Session::finish(ClientAPI::Status status) {
    if (phase_ == Phase::Done) return;
    endAttempt();
    phase_ = Phase::Done;
    result_ = std::move(status);
    retryTimer_.cancel();
    connectTimer_.cancel();
    // An own loop stops at once; a shared loop instead wakes the connect thread so run() can
    // leave.
    if (ownLoop_) {
        ownLoop_->stop();
        return;
    }
    {
        std::lock_guard lock(connectThread_.mutex);
        connectThread_.finished = true;
    }
    connectThread_.wake.notify_one();
}

void Session::failed(const std::string& what) {
    logLine("core exception: " + what);
    finish({true, "EXCEPTION", what});
}

void Session::fatal(const std::string& name, const std::string& info) {
    emit(name, true, true, info);
    finish({true, name, info});
}

// Tells a server that agreed to exit notification (cc-exit) that we leave, so it frees our
// address at once; waits briefly for the acknowledgement.
void Session::beginExit() {
    // Exit notification is used only while connected with cc-exit pushed; otherwise the session
    // finishes at once.
    if (phase_ != Phase::Connected || !pushed_.ccExit || keys_.empty()) {
        finish({false, "", "stopped"});
        return;
    }
    phase_ = Phase::Exiting;
    stopTunnel();
    keepaliveTimer_.cancel();
    // EXIT goes on the key whose data cipher is sending, else on the first key. handleControl
    // finishes once an ack leaves that key with nothing unacknowledged; otherwise the exit timer
    // finishes after kExitWait.
    KeyState* key = keys_.front().get();
    for (auto& candidate : keys_)
        if (candidate->data && candidate->data.get() == sendKey_) key = candidate.get();
    sendControlMessage(*key, "EXIT");
    flush();
    exitTimer_.expires_after(kExitWait);
    exitTimer_.async_wait(guarded([this](const std::error_code& ec) {
        if (ec || phase_ != Phase::Exiting) return;
        finish({false, "", "stopped"});
    }));
}

// ---------------------------------------------------------------- transport

void Session::receive() {
    // Waits for readability, not for a datagram: transportReadable reads a whole batch itself
    // through transportIn_.
    auto attempt = attempt_;
    socket_.async_wait(asio::ip::udp::socket::wait_read,
                       guarded([this, attempt](const std::error_code& ec) { transportReadable(attempt, ec); }));
}

void Session::transportReadable(std::uint64_t attempt, const std::error_code& ec) {
    if (attempt != attempt_ || phase_ == Phase::Done) return;
    if (ec) {
        // operation_aborted means the socket closed or the wait was cancelled; any other error
        // just re-arms the wait.
        if (ec == asio::error::operation_aborted) return;
        receive();
        return;
    }
    // An error here (ICMP port unreachable and the like) means the server is not there
    // (yet): retransmissions and time-outs decide what happens next.
    int n = transportIn_.receive(socket_.native_handle());
    bool control = false;
    // The loop stops once a datagram ends the attempt, for example through a fatal message or a
    // reconnect, and the rest of the batch is not handled.
    for (int i = 0; i < n && attempt == attempt_; ++i) {
        if (transportIn_.truncated(static_cast<std::size_t>(i))) continue;
        control = handleDatagram(transportIn_.at(static_cast<std::size_t>(i))) || control;
    }
    // Decrypted data packets gathered in tunnelOut_ go to the tunnel in one write after the whole
    // receive batch.
    writeTunnelBatch();
    if (attempt != attempt_) return;
    if (control) flush();  // data packets owe no acks: the data path stays lean
    // A new attempt arms its own receive, so this one re-arms only if the attempt is unchanged.
    if (attempt == attempt_) receive();
}

void Session::sendRaw(ByteView datagram) {
    if (!socket_.is_open() || datagram.empty()) return;
    std::error_code ec;
    socket_.send(asio::buffer(datagram.data(), datagram.size()), 0, ec);
    if (!ec) {
        lastSent_ = SteadyClock::now();
        return;
    }
    // One line per second at most: a dead link fails every packet.
    ++sendFailures_;
    // With one failure log per second, 500 failures in that second are reported as one line ending
    // in "(500 failed)", and the counter restarts.
    auto now = SteadyClock::now();
    if (now - lastSendFailureLog_ >= 1s) {
        lastSendFailureLog_ = now;
        logLine("UDP send exception: " + ec.message() + " (" + std::to_string(sendFailures_) + " failed)");
        sendFailures_ = 0;
    }
}

// Returns true only for a control packet that passed tls-crypt, which tells the caller to flush
// acks and replies. Data packets skip the wrapper and go straight to handleData.
bool Session::handleDatagram(ByteView datagram) {
    if (datagram.empty()) return false;
    std::uint8_t opcode = opcodeOf(datagram[0]);
    if (opcode == DataV1 || opcode == DataV2) {
        handleData(datagram);
        return false;
    }
    // The key id in the first byte picks the wrapper; no wrapper exists between attempts, and the
    // packet is then ignored.
    TlsCrypt* wrapper = wrapperFor(keyIdOf(datagram[0]));
    if (!wrapper) return false;
    auto packet = wrapper->unwrap(datagram);
    if (!packet) {
        noteDropped("a control packet that is malformed, replayed or fails tls-crypt authentication");
        return false;
    }
    handleControl(std::move(*packet));
    return true;
}

Session::KeyState* Session::findKey(std::uint8_t keyId) {
    for (auto& key : keys_)
        if (key->keyId == keyId) return key.get();
    return nullptr;
}

void Session::handleControl(ControlPacket packet) {
    if (keys_.empty()) return;
    // After the reset is answered, every packet must carry the server's session id, and packets
    // with acks must also name ours.
    if (phase_ == Phase::WaitReset) {
        // The server's reset acknowledges ours, naming our session: anything else is stale.
        if (packet.opcode != ControlHardResetServerV2 || packet.keyId != 0 || packet.acks.empty() ||
            packet.remoteSessionId != sessionId_) {
            noteDropped("a control packet that does not answer our reset");
            return;
        }
        remoteSessionId_ = packet.sessionId;
        haveRemoteSession_ = true;
        phase_ = Phase::Tls;
        logLine("server answered, session " + hexShort(remoteSessionId_));
        emit("CONNECTING");
    } else if (!haveRemoteSession_ || packet.sessionId != remoteSessionId_ ||
               (!packet.acks.empty() && packet.remoteSessionId != sessionId_)) {
        noteDropped("a control packet of another session");  // an old attempt's, or not our server's
        return;
    }
    // Any control packet of this session, a bare ack too, counts as traffic for ping-restart.
    lastReceived_ = SteadyClock::now();
    KeyState* key = findKey(packet.keyId);
    if (!key) {
        // The server starts a renegotiation with a soft reset under a new key id.
        if (packet.opcode != ControlSoftResetV1 || phase_ != Phase::Connected || packet.messageId != 0u) return;
        logLine("server renegotiates, key id " + std::to_string(packet.keyId));
        auto fresh = std::make_unique<KeyState>();
        fresh->keyId = packet.keyId;
        fresh->tls = std::make_unique<TlsSession>(*tlsContext_);
        fresh->started = SteadyClock::now();
        keys_.push_back(std::move(fresh));
        key = keys_.back().get();
        // Keep at most three keys (the sending one, its predecessor, the new one): drop the
        // oldest that is not the sending key.
        while (keys_.size() > 3) {
            auto oldest = std::find_if(keys_.begin(), keys_.end(), [&](const std::unique_ptr<KeyState>& k) {
                return !k->data || k->data.get() != sendKey_;
            });
            keys_.erase(oldest);
        }
    }
    // Acks are applied before the message itself is handled.
    for (auto id : packet.acks) key->sender.acknowledge(id);
    if (phase_ == Phase::Exiting && key->sender.allAcknowledged()) {
        finish({false, "", "stopped"});
        return;
    }
    if (!packet.messageId) return;  // a bare ack
    auto result = key->receiver.receive({*packet.messageId, packet.opcode, std::move(packet.payload)});
    // A refused message is neither kept nor acknowledged; a duplicate is acknowledged again so the
    // server stops resending it.
    if (result == ReliableReceiver::Result::Refused) return;
    key->acks.add(*packet.messageId);
    auto attempt = attempt_;
    // Delivers every message now in order. deliver can end the attempt or clear keys_, so both are
    // checked before key is used again.
    while (auto message = key->receiver.next()) {
        deliver(*key, std::move(*message));
        if (attempt != attempt_ || !findKey(packet.keyId)) return;  // the message ended the attempt
    }
}

// The server's hard reset starts the first TLS session; a soft reset under a new key id is
// answered with our own soft reset before that key's TLS starts. ControlV1 payloads are fed to TLS
// in message order.
void Session::deliver(KeyState& key, ReliableMessage message) {
    switch (message.opcode) {
        case ControlHardResetServerV2:
            if (key.keyId == 0) {
                key.tls->start();
                driveTls(key);
            }
            break;
        case ControlSoftResetV1:
            if (key.keyId != 0 && !key.keyMethodSent) {
                key.sender.enqueue(ControlSoftResetV1, {});
                key.tls->start();
                driveTls(key);
            }
            break;
        case ControlV1:
            key.tls->feed(message.payload);
            driveTls(key);
            break;
        default: break;
    }
}

// Advances the handshake, sends our key method 2 message once TLS is up, cuts the waiting TLS
// output into ControlV1 messages and passes decrypted application data on. Returns false when a
// failure ended or rescheduled the attempt.
bool Session::driveTls(KeyState& key) {
    Bytes plain;
    auto state = key.tls->advance(plain);
    if (state == TlsSession::State::Established && !key.keyMethodSent) {
        key.keyMethodSent = true;
        logLine("TLS established (key id " + std::to_string(key.keyId) + "): " + key.tls->description());
        // Fresh random material for the key method 2 message, wiped as soon as the message is
        // built; the message itself is wiped once TLS has taken it.
        Bytes random(48 + 32 + 32);
        RAND_bytes(random.data(), static_cast<int>(random.size()));
        auto message = makeClientKeyMethod2(random, makeOptionsString(1500),
                                            makePeerInfo({kVersion, settings_.guiVersion, 1600}, kProtoFlags));
        OPENSSL_cleanse(random.data(), random.size());
        key.tls->write(message);
        OPENSSL_cleanse(message.data(), message.size());
        state = key.tls->advance(plain);
        // Only key id 0 moves the phase; renegotiations happen while already connected.
        if (phase_ == Phase::Tls) {
            phase_ = Phase::GetConfig;
            emit("GET_CONFIG");
        }
    }
    Bytes out = key.tls->takeOutput();
    // 2500 bytes of TLS output become messages of 1150, 1150 and 200 bytes, each with its own
    // message id.
    for (std::size_t at = 0; at < out.size(); at += kMaxControlPayload) {
        auto end = std::min(out.size(), at + kMaxControlPayload);
        key.sender.enqueue(ControlV1, Bytes(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(end)));
    }
    if (state == TlsSession::State::Failed) {
        // A rejected certificate ends the session; other handshake failures reconnect after
        // kRetryDelay. Output is flushed first so the TLS alert reaches the server.
        if (key.tls->certificateRejected()) {
            logLine("CERT_VERIFY_FAIL: " + key.tls->error());
            flush();  // the alert tells the server why
            fatal("CERT_VERIFY_FAIL", key.tls->error());
            return false;
        }
        logLine("TLS_ERROR: handshake failed: " + key.tls->error());
        emit("TLS_ERROR", true, false, key.tls->error());
        flush();
        scheduleReconnect(kRetryDelay, "TLS failure");
        return false;
    }
    // Plaintext collects in appData across records, since a message may span several.
    if (!plain.empty()) {
        key.appData.insert(key.appData.end(), plain.begin(), plain.end());
        OPENSSL_cleanse(plain.data(), plain.size());
        handleAppData(key);
    }
    return true;
}

void Session::handleAppData(KeyState& key) {
    auto attempt = attempt_;
    // The first thing the server sends under each key is its key method 2 message. An empty parse
    // result means more bytes are needed, and past 4096 bytes without a parse the attempt is
    // restarted.
    if (!key.keyMethodReceived) {
        auto server = parseServerKeyMethod2(key.appData);
        if (!server) {
            if (key.appData.size() > 4096) {
                logLine("TLS_ERROR: malformed key exchange message from the server");
                emit("TLS_ERROR", true, false, "key exchange");
                scheduleReconnect(kRetryDelay, "key exchange");
            }
            return;
        }
        key.keyMethodReceived = true;
        OPENSSL_cleanse(key.appData.data(), server->size);
        key.appData.erase(key.appData.begin(), key.appData.begin() + static_cast<long>(server->size));
        // Key id 0 derives its data keys only in onPushReply, once the peer id and cipher are
        // known; later keys derive them at once.
        if (key.keyId == 0) {
            logLine("key exchange done; server options: " + server->options.substr(0, 200));
            if (!pushDone_) nextPushRequest_ = SteadyClock::now() + kFirstPushRequest;
        } else {
            keyNegotiated(key);
            if (attempt != attempt_) return;
        }
    }
    // Control messages: NUL-terminated texts, several per record possible.
    std::size_t start = 0;
    while (true) {
        // "a\0b\0c" handles "a" and "b" and keeps "c" until its NUL arrives.
        auto nul = std::find(key.appData.begin() + static_cast<long>(start), key.appData.end(), 0);
        if (nul == key.appData.end()) break;
        std::string text(key.appData.begin() + static_cast<long>(start), nul);
        start = static_cast<std::size_t>(nul - key.appData.begin()) + 1;
        if (!text.empty()) handleControlMessage(text);
        if (attempt != attempt_) return;
    }
    key.appData.erase(key.appData.begin(), key.appData.begin() + static_cast<long>(start));
    // A control message never comes near this size; text that keeps coming without its NUL is a
    // broken or hostile server, and must not grow without bound.
    if (key.appData.size() > kMaxControlMessage) {
        logLine("TLS_ERROR: control message from the server too long");
        emit("TLS_ERROR", true, false, "control message too long");
        scheduleReconnect(kRetryDelay, "control message too long");
    }
}

// A key is ready: derive its data-channel cipher and send with it from now on; the previous key
// keeps decrypting for a while, since the server switches a little later.
void Session::keyNegotiated(KeyState& key) {
    // 256 bytes of exported material build the key's data cipher with the pushed peer id; a failed
    // export starts a new attempt.
    auto material = key.tls->exportKeyingMaterial(std::string(kDataKeysLabel), 256);
    if (!material) {
        logLine("TLS_ERROR: key export failed");
        emit("TLS_ERROR", true, false, "key export failed");
        scheduleReconnect(kRetryDelay, "key export failed");
        return;
    }
    key.data = std::make_unique<DataCipher>(*material, key.keyId, pushed_.peerId);
    OPENSSL_cleanse(material->data(), material->size());
    auto now = SteadyClock::now();
    // Each other key gets a retire time only once, so a key replaced twice keeps its first
    // deadline; service() removes retired keys that are not sending.
    for (auto& other : keys_)
        if (other.get() != &key && !other->retireAt) other->retireAt = now + kLameDuck;
    sendKey_ = key.data.get();
    logLine("data channel keys ready (key id " + std::to_string(key.keyId) + ")");
}

void Session::handleControlMessage(const std::string& text) {
    auto is = [&](std::string_view word) {
        // is("HALT") matches "HALT" and "HALT,reason" but not "HALTED".
        return text.starts_with(word) && (text.size() == word.size() || text[word.size()] == ',');
    };
    // The argument skips the word and its comma: "AUTH_FAILED," is 12 characters, so rest(12)
    // gives the reason, at most 200 characters.
    auto rest = [&](std::size_t skip) { return text.size() > skip ? text.substr(skip, 200) : std::string(); };
    if (is("PUSH_REPLY")) {
        if (pushDone_ || keys_.empty()) return;  // a second reply (to a repeated request) changes nothing
        try {
            // Parts collect across messages; onPushReply runs on the first key once the last part
            // arrives, and a malformed or oversized reply is fatal.
            if (pushCollector_.add(text)) onPushReply(*keys_.front());
        } catch (const PushError& e) {
            logLine(std::string("pushed options refused: ") + e.what());
            fatal("PUSH_ERROR", e.what());
        }
    } else if (is("AUTH_FAILED")) {
        logLine("authentication failed");
        fatal("AUTH_FAILED", rest(12));
    } else if (is("HALT")) {
        logLine("server halted the session");
        fatal("CLIENT_HALT", rest(5));
    } else if (is("RESTART") || is("EXIT")) {
        // The server restarts or shuts down: try again in a moment.
        logLine("server asked for a reconnect");
        // "RESTART," is 8 characters, so the server's text after the comma becomes the event info.
        emit("CLIENT_RESTART", false, false, rest(8));
        scheduleReconnect(1s, "restart requested by the server");
    } else if (is("ACC")) {
        // "ACC,a,b" gives {"a", "b"}; a message without a second comma is dropped.
        auto comma = text.find(',', 4);
        if (comma != std::string::npos) client_.acc_event({text.substr(4, comma - 4), text.substr(comma + 1)});
    } else {
        // Only the message name, up to the first comma and at most 40 characters, is logged.
        logLine("control message ignored: " + text.substr(0, text.find(',')).substr(0, 40));
    }
}

// A control message goes as NUL-terminated text through TLS; driveTls queues the records on the
// key's reliable sender, and the next flush sends them.
void Session::sendControlMessage(KeyState& key, const std::string& text) {
    Bytes message(text.begin(), text.end());
    message.push_back(0);
    key.tls->write(message);
    driveTls(key);
}

// Acts once per attempt: pushDone_ makes later replies no-ops. Only AES-256-GCM, or no cipher
// option at all, is accepted, and key export must have been agreed.
void Session::onPushReply(KeyState& key) {
    pushDone_ = true;
    nextPushRequest_.reset();
    pushed_ = parsePushedOptions(pushCollector_.options());
    pushCollector_.reset();
    if (!pushed_.cipher.empty() && pushed_.cipher != "AES-256-GCM") {
        fatal("PUSH_ERROR", "cipher " + pushed_.cipher + " is not supported");
        return;
    }
    if (!pushed_.tlsEkm) {
        fatal("PUSH_ERROR", "the server did not agree to key export");
        return;
    }
    if (pushed_.dynTlsCrypt) {
        auto exported = key.tls->exportKeyingMaterial(std::string(kDynamicTlsCryptLabel), 256);
        auto staticKey = parseStaticKey(profile_.tlsCrypt);
        if (!exported || !staticKey) {
            fatal("TLS_ERROR", "dynamic tls-crypt key export failed");
            return;
        }
        StaticKey dynamic{};
        // The dynamic key is the exported bytes XORed with the profile's static key byte by byte;
        // it wraps the control traffic of later key ids.
        for (std::size_t i = 0; i < dynamic.size(); ++i) dynamic[i] = (*exported)[i] ^ (*staticKey)[i];
        dynamicTlsCrypt_ = std::make_unique<TlsCrypt>(dynamic, true);
        OPENSSL_cleanse(dynamic.data(), dynamic.size());
        OPENSSL_cleanse(exported->data(), exported->size());
        OPENSSL_cleanse(staticKey->data(), staticKey->size());
    }
    auto attempt = attempt_;
    keyNegotiated(key);
    // keyNegotiated starts a new attempt when export fails, so the tunnel is set up only if the
    // attempt survived.
    if (attempt != attempt_) return;
    logLine(std::string("pushed options accepted") + (dynamicTlsCrypt_ ? "; dynamic tls-crypt" : ""));

    emit("ASSIGN_IP");
    establishTunnel();
}

// The builder may wait (establish does, for the tunnel's descriptor): on a shared loop the thread
// inside run() makes the calls and the loop goes on meanwhile; packets for the tunnel that arrive
// before its descriptor are dropped, as they would be if the loop waited.
void Session::establishTunnel() {
    // The plan is built on the loop from the profile and the pushed options. With its own loop the
    // builder calls run here and block the loop meanwhile.
    auto attempt = attempt_;
    auto plan = makeTunPlan(profile_, pushed_);
    if (ownLoop_) {
        std::string failed;
        int fd = applyTunPlan(client_, plan, failed);
        tunnelEstablished(attempt, fd, failed);
        return;
    }
    // The plan moves into the work item, and its result comes back through onLoop with the attempt
    // number, so a plan finished after a reconnect is ignored.
    onConnectThread([this, attempt, plan = std::move(plan)] {
        std::string failed;
        int fd = applyTunPlan(client_, plan, failed);
        onLoop([this, attempt, fd, failed] { tunnelEstablished(attempt, fd, failed); });
    });
}

void Session::tunnelEstablished(std::uint64_t attempt, int fd, const std::string& failed) {
    if (attempt != attempt_) return;
    // A negative descriptor is fatal, with the builder's step named in the event.
    if (fd < 0) {
        logLine("tunnel setup failed at " + failed);
        fatal("TUN_SETUP_FAILED", failed);
        return;
    }
    phase_ = Phase::Connected;
    connectTimer_.cancel();
    connectTimerRunning_ = false;
    startTunnel(fd);
    // ping-restart counts from the moment the tunnel is up, not from the last handshake packet.
    lastReceived_ = SteadyClock::now();
    keepalive();
    std::string info = formatIPv4(profile_.remoteAddress) + ":" + std::to_string(profile_.remotePort) + " (UDP)";
    if (pushed_.ipv4Local) info += " " + *pushed_.ipv4Local;
    emit("CONNECTED", false, false, info);
}

// ---------------------------------------------------------------- data channel

void Session::startTunnel(int fd) {
    // Any earlier descriptor is released first. When assign fails, tunFd_ stays -1 and tunnel
    // packets are dropped.
    stopTunnel();
    std::error_code ec;
    tun_.assign(fd, ec);
    if (ec) {
        logLine("tunnel descriptor: " + ec.message());
        return;
    }
    tunFd_ = fd;
    readTunnel();
}

void Session::stopTunnel() {
    if (tunFd_ < 0) return;
    std::error_code ec;
    tun_.cancel(ec);
    (void)tun_.release();  // the descriptor belongs to the builder's owner: never closed here
    tunFd_ = -1;
}

void Session::readTunnel() {
    auto attempt = attempt_;
    tun_.async_wait(asio::posix::stream_descriptor::wait_read,
                    guarded([this, attempt](const std::error_code& ec) { tunnelReadable(attempt, ec); }));
}

void Session::tunnelReadable(std::uint64_t attempt, const std::error_code& ec) {
    if (ec || attempt != attempt_ || tunFd_ < 0) return;
    // Drain a bounded batch, then let the transport have its turn.
    int n = tunnelIn_.receive(tunFd_);
    if (n < 0) {
        // EAGAIN, EWOULDBLOCK and EINTR only re-arm the wait; any other error stops reading.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            logLine(std::string("tunnel read: ") + std::strerror(errno));
            return;  // the owner closed its side; a new establish brings a new descriptor
        }
        readTunnel();
        return;
    }
    std::size_t empty = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        ByteView datagram = tunnelIn_.at(i);
        // A datagram needs more than its four-byte family header to carry a packet; truncated ones
        // are dropped.
        if (datagram.size() <= 4 || tunnelIn_.truncated(i)) {
            if (datagram.empty()) ++empty;
            continue;
        }
        std::uint32_t family = readU32(datagram.data());
        if (family != kFamilyIPv4 && family != kFamilyIPv6) continue;
        // Until data keys exist, tunnel packets are dropped.
        if (!sendKey_) continue;
        ByteView payload = datagram.subspan(4);
        // encrypt is given 64 bytes above the payload size for what it adds; a full batch is sent
        // and the reserve tried again.
        std::uint8_t* out = transportOut_.reserve(payload.size() + 64);
        if (!out) {
            sendTransportBatch();
            out = transportOut_.reserve(payload.size() + 64);
        }
        auto size = sendKey_->encrypt(payload, out, payload.size() + 64);
        // A return of 0 means the data packet ids are used up: the batch so far goes out and a new
        // attempt starts at once.
        if (size == 0) {
            sendTransportBatch();
            scheduleReconnect(0ms, "data channel packet ids used up");
            return;
        }
        transportOut_.commit(size);
    }
    sendTransportBatch();
    // Empty datagrams carry nothing; a whole batch of them is a closed stream.
    if (empty == kBatch) {
        logLine("tunnel descriptor closed");
        return;
    }
    if (attempt == attempt_) readTunnel();
}

// lastSent_ moves when at least one packet of the batch went out, which lets keepalive skip pings
// on a busy tunnel.
void Session::sendTransportBatch() {
    if (transportOut_.empty()) return;
    if (!socket_.is_open()) {
        transportOut_.discard();
        return;
    }
    std::size_t count = transportOut_.size();
    auto result = transportOut_.send(socket_.native_handle(), true);
    if (result.failed < count) lastSent_ = SteadyClock::now();
    if (result.failed == 0) return;
    // One line per second at most: a dead link fails every packet.
    sendFailures_ += static_cast<unsigned>(result.failed);
    auto now = SteadyClock::now();
    if (now - lastSendFailureLog_ >= 1s) {
        lastSendFailureLog_ = now;
        logLine("UDP send exception: " + std::error_code(result.error, std::system_category()).message() + " (" +
                std::to_string(sendFailures_) + " failed)");
        sendFailures_ = 0;
    }
}

void Session::writeTunnelBatch() {
    if (tunnelOut_.empty()) return;
    if (tunFd_ < 0) {
        tunnelOut_.discard();
        return;
    }
    // A full descriptor drops the packets, as a full interface queue would.
    (void)tunnelOut_.send(tunFd_, false);
}

// Sends a single packet outside the batch, as keepalive pings do.
void Session::sendData(ByteView payload) {
    if (!sendKey_) return;
    auto n = sendKey_->encrypt(payload, dataBuffer_.data(), dataBuffer_.size());
    if (n == 0) {
        scheduleReconnect(0ms, "data channel packet ids used up");
        return;
    }
    sendRaw(ByteView(dataBuffer_.data(), n));
}

// Decrypts straight into the tunnel batch, four bytes in from the slot for the family header, so
// the packet is not copied again.
void Session::handleData(ByteView packet) {
    std::uint8_t keyId = keyIdOf(packet[0]);
    KeyState* key = findKey(keyId);
    if (!key || !key->data) {
        noteDropped("a data packet of a key not in use");
        return;
    }
    std::uint8_t* slot = tunnelOut_.reserve(4 + packet.size());
    if (!slot) {
        // A full batch is written out and the reserve tried again.
        writeTunnelBatch();
        slot = tunnelOut_.reserve(4 + packet.size());
    }
    auto size = key->data->decrypt(packet, slot + 4, packet.size());
    if (!size) {
        noteDropped("a data packet that is malformed, replayed or fails authentication");
        return;
    }
    lastReceived_ = SteadyClock::now();
    std::uint8_t* payload = slot + 4;
    // A keepalive ping counts as traffic but is not committed, so its slot is reused by the next
    // packet.
    if (*size == sizeof kPingMagic && std::memcmp(payload, kPingMagic, sizeof kPingMagic) == 0) return;
    if (*size == 0 || tunFd_ < 0) return;
    // The IP version nibble picks the header: a first byte of 0x45 gives IPv4, 0x60 gives IPv6,
    // and any other packet is dropped.
    std::uint32_t family = (payload[0] >> 4) == 6 ? kFamilyIPv6 : (payload[0] >> 4) == 4 ? kFamilyIPv4 : 0;
    if (family == 0) return;
    slot[0] = 0;
    slot[1] = 0;
    slot[2] = 0;
    slot[3] = static_cast<std::uint8_t>(family);
    tunnelOut_.commit(*size + 4);
}

// ---------------------------------------------------------------- sending and timers

void Session::flush() {
    // Sends what is due on every key, then re-arms the one service timer for the nearest deadline.
    if (keys_.empty() || !tlsCrypt_ || !socket_.is_open()) return;
    for (auto& key : keys_) flushKey(*key);
    armTimer();
}

// The first key id's control traffic stays under the static key for the whole session; with
// dynamic tls-crypt, renegotiations use a key derived from the first TLS session.
TlsCrypt* Session::wrapperFor(std::uint8_t keyId) {
    if (keyId != 0 && dynamicTlsCrypt_) return dynamicTlsCrypt_.get();
    return tlsCrypt_.get();
}

// Before the server's session id is known, packets carry no acks and no remote session id. Each
// control packet carries up to four acks, and ids still owed after that go on a bare ack packet of
// up to eight.
void Session::flushKey(KeyState& key) {
    TlsCrypt* wrapper = wrapperFor(key.keyId);
    if (!wrapper) return;
    auto now = SteadyClock::now();
    for (const ReliableMessage* message : key.sender.due(now)) {
        ControlPacket packet;
        packet.opcode = message->opcode;
        packet.keyId = key.keyId;
        packet.sessionId = sessionId_;
        if (haveRemoteSession_) {
            packet.acks = key.acks.take(AckTracker::kMaxPiggyback);
            packet.remoteSessionId = remoteSessionId_;
        }
        packet.messageId = message->id;
        packet.payload = message->payload;
        sendRaw(wrapper->wrap(packet));
    }
    if (haveRemoteSession_ && key.acks.hasPending()) {
        ControlPacket packet;
        packet.opcode = AckV1;
        packet.keyId = key.keyId;
        packet.sessionId = sessionId_;
        packet.acks = key.acks.take(AckTracker::kMaxOnAckPacket);
        packet.remoteSessionId = remoteSessionId_;
        sendRaw(wrapper->wrap(packet));
    }
}

void Session::service() {
    if (keys_.empty() || phase_ == Phase::Done) return;
    auto now = SteadyClock::now();
    // The whole exchange up to the pushed options must finish within kHandWindow of the attempt's
    // start; past it the attempt is restarted.
    if (phase_ != Phase::Connected && phase_ != Phase::Exiting && now - attemptStart_ > kHandWindow) {
        logLine("TLS_ERROR: handshake failed: no answer within the handshake window");
        emit("TLS_ERROR", true, false, "handshake timeout");
        scheduleReconnect(kRetryDelay, "handshake timeout");
        return;
    }
    // A renegotiation that does not finish in the window costs the session.
    for (auto& key : keys_) {
        if (key->keyId != 0 && !key->data && now - key->started > kHandWindow) {
            logLine("TLS_ERROR: handshake failed: renegotiation did not finish");
            emit("TLS_ERROR", true, false, "renegotiation timeout");
            scheduleReconnect(kRetryDelay, "renegotiation timeout");
            return;
        }
    }
    // A key past its retire time is dropped, unless it is the one sending.
    std::erase_if(keys_, [&](const std::unique_ptr<KeyState>& key) {
        return key->retireAt && *key->retireAt <= now && key->data.get() != sendKey_;
    });
    // The request repeats every kPushRequestInterval until onPushReply clears nextPushRequest_.
    if (nextPushRequest_ && now >= *nextPushRequest_ && !keys_.empty()) {
        nextPushRequest_ = now + kPushRequestInterval;
        logLine("sending PUSH_REQUEST");
        auto attempt = attempt_;
        sendControlMessage(*keys_.front(), "PUSH_REQUEST");
        if (attempt != attempt_) return;
    }
    flush();
}

// Gathers every deadline: resends, key retirement, renegotiation and handshake windows, and the
// next push request. The extra 1 ms lets service(), which checks with a strict "greater than", see
// the window as passed.
void Session::armTimer() {
    std::optional<TimePoint> next;
    auto consider = [&](std::optional<TimePoint> t) {
        if (t && (!next || *t < *next)) next = t;
    };
    for (auto& key : keys_) {
        consider(key->sender.nextDeadline());
        consider(key->retireAt);
        if (key->keyId != 0 && !key->data) consider(key->started + kHandWindow + 1ms);
    }
    consider(nextPushRequest_);
    if (phase_ != Phase::Connected && phase_ != Phase::Exiting) consider(attemptStart_ + kHandWindow + 1ms);
    if (!next) return;
    auto attempt = attempt_;
    // A deadline already past fires at once instead of waiting.
    timer_.expires_at(std::max(*next, SteadyClock::now()));
    timer_.async_wait(guarded([this, attempt](const std::error_code& ec) {
        if (ec || attempt != attempt_) return;
        service();
    }));
}

// While connected: a ping when nothing was sent for `ping` seconds, a restart when nothing came
// for `ping-restart` seconds. The timer is armed for the nearer of the two deadlines, not at a
// fixed tick, so an idle tunnel wakes only when the protocol has something to do.
void Session::keepalive() {
    // With ping 10 and ping-restart 60, a last send 3 s ago and a last receipt 20 s ago, the timer
    // wakes in 7 s to ping; if nothing arrives, the restart comes 60 s after the last receipt.
    auto now = SteadyClock::now();
    std::optional<TimePoint> next;
    if (pushed_.pingRestart && *pushed_.pingRestart > 0) {
        auto deadline = lastReceived_ + std::chrono::seconds(*pushed_.pingRestart);
        if (now >= deadline) {
            logLine("no packets from the server for " + std::to_string(*pushed_.pingRestart) + " s (ping-restart)");
            scheduleReconnect(kRetryDelay, "ping-restart");
            return;
        }
        next = deadline;
    }
    if (pushed_.ping && *pushed_.ping > 0) {
        auto deadline = lastSent_ + std::chrono::seconds(*pushed_.ping);
        if (now >= deadline) {
            auto attempt = attempt_;
            sendData(ByteView(kPingMagic, sizeof kPingMagic));
            if (attempt != attempt_) return;
            // sendRaw moves lastSent_ only on success, so a failed ping leaves the deadline in the
            // past.
            deadline = lastSent_ + std::chrono::seconds(*pushed_.ping);
            // A ping that could not go out is tried again in a second.
            if (deadline <= now) deadline = now + 1s;
        }
        if (!next || deadline < *next) next = deadline;
    }
    if (!next) return;
    auto attempt = attempt_;
    keepaliveTimer_.expires_at(*next);
    keepaliveTimer_.async_wait(guarded([this, attempt](const std::error_code& ec) {
        // Keepalive runs only while connected; an exit or reconnect stops it.
        if (ec || attempt != attempt_ || phase_ != Phase::Connected) return;
        keepalive();
    }));
}

// ---------------------------------------------------------------- reporting

void Session::emit(const std::string& name, bool error, bool fatal, const std::string& info) {
    ClientAPI::Event event;
    event.name = name;
    event.error = error;
    event.fatal = fatal;
    event.info = info;
    // Events go to the client synchronously, on the thread running the session.
    client_.event(event);
}

// Every packet from the network is untrusted: what fails a check is dropped. The log notes the
// first drop and then every hundredth, so a flood of junk cannot flood the log.
void Session::noteDropped(const char* what) {
    // The counter is read before it increments: the 1st, 101st, 201st ... drop are logged, showing
    // 1, 101, 201.
    if (droppedPackets_++ % 100 == 0)
        logLine(std::string("dropped ") + what + " (" + std::to_string(droppedPackets_) + " dropped so far)");
}

// Each line goes to the client's log as it is; no prefix is added.
void Session::logLine(const std::string& text) {
    client_.log({text});
}

}  // namespace openvpn

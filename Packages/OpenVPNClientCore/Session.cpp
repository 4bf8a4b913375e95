#include "Packages/OpenVPNClientCore/Session.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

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
constexpr auto kFirstPushRequest = 2s;
constexpr auto kPushRequestInterval = 3s;
constexpr auto kRetryDelay = 2s;
constexpr const char* kVersion = "1.0.0";

constexpr std::string_view kDataKeysLabel = "EXPORTER-OpenVPN-datakeys";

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

Session::Session(ClientAPI::OpenVPNClient& client, const Profile& profile, const SessionSettings& settings)
    : client_(client),
      profile_(profile),
      settings_(settings),
      socket_(io_),
      timer_(io_),
      retryTimer_(io_),
      connectTimer_(io_) {}

Session::~Session() {
    OPENSSL_cleanse(dataKeys_.data(), dataKeys_.size());
}

// ---------------------------------------------------------------- public controls

void Session::stop() {
    asio::post(io_, [this] {
        if (phase_ == Phase::Done) return;
        logLine("stop requested");
        finish({false, "", "stopped"});
    });
}

void Session::pause(const std::string& reason) {
    asio::post(io_, [this, reason] {
        if (phase_ == Phase::Done || phase_ == Phase::Paused) return;
        endAttempt();
        retryTimer_.cancel();
        connectTimer_.cancel();
        connectTimerRunning_ = false;
        phase_ = Phase::Paused;
        emit("PAUSE", false, false, reason);
    });
}

void Session::resume() {
    asio::post(io_, [this] {
        if (phase_ != Phase::Paused) return;
        emit("RESUME");
        startAttempt();
    });
}

void Session::reconnect(int seconds) {
    asio::post(io_, [this, seconds] {
        if (phase_ == Phase::Done) return;
        emit("RECONNECTING");
        endAttempt();
        scheduleReconnect(std::chrono::seconds(std::max(seconds, 0)), "reconnect requested");
    });
}

// ---------------------------------------------------------------- run and attempts

ClientAPI::Status Session::run() {
    try {
        tlsContext_ = std::make_unique<TlsContext>(profile_, settings_.tls);
    } catch (const TlsSetupError& e) {
        logLine(std::string("TLS_ERROR: ") + e.what());
        emit("TLS_ERROR", true, true, e.what());
        emit("DISCONNECTED");
        return {true, "TLS_ERROR", e.what()};
    }
    // The loop keeps running while nothing is pending (paused, or between attempts).
    auto work = asio::make_work_guard(io_);
    Stop::Scope stopScope(client_.get_async_stop(), [this] { stop(); });
    asio::post(io_, [this] {
        if (phase_ == Phase::Idle) startAttempt();
    });
    io_.run();
    endAttempt();
    emit("DISCONNECTED");
    return result_.value_or(ClientAPI::Status{false, "", "stopped"});
}

void Session::startAttempt() {
    endAttempt();
    ++attempt_;
    if (settings_.connectTimeoutSeconds > 0 && !connectTimerRunning_) {
        connectTimerRunning_ = true;
        connectTimer_.expires_after(std::chrono::seconds(settings_.connectTimeoutSeconds));
        connectTimer_.async_wait([this](const std::error_code& ec) {
            if (ec || phase_ == Phase::Done || phase_ == Phase::Connected) return;
            connectTimerRunning_ = false;
            logLine("connection timeout");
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
        });
    }

    asio::ip::udp::endpoint remote(asio::ip::address_v4(profile_.remoteAddress), profile_.remotePort);
    std::error_code ec;
    socket_.open(asio::ip::udp::v4(), ec);
    if (!ec && !client_.socket_protect(socket_.native_handle(), profile_.remoteHost, false)) {
        logLine("socket_protect refused the transport socket");
        socket_.close(ec);
        fatal("SOCKET_PROTECT_ERROR", "socket protection refused");
        return;
    }
    if (!ec) socket_.connect(remote, ec);
    if (ec) {
        logLine("transport: " + ec.message());
        socket_.close(ec);
        emit("TRANSPORT_ERROR", true, false, "cannot open the UDP socket");
        scheduleReconnect(kRetryDelay, "transport");
        return;
    }

    RAND_bytes(sessionId_.data(), static_cast<int>(sessionId_.size()));
    haveRemoteSession_ = false;
    tlsCrypt_ = std::make_unique<TlsCrypt>(*parseStaticKey(profile_.tlsCrypt), true);
    key_ = std::make_unique<KeyState>();
    key_->tls = std::make_unique<TlsSession>(*tlsContext_);
    pushCollector_.reset();
    pushDone_ = false;
    nextPushRequest_.reset();
    attemptStart_ = SteadyClock::now();
    phase_ = Phase::WaitReset;
    logLine("connecting to " + profile_.remoteHost + ":" + std::to_string(profile_.remotePort) + " (UDP), session " +
            hexShort(sessionId_));
    emit("WAIT");
    key_->sender.enqueue(ControlHardResetClientV2, {});
    receive();
    flush();
}

void Session::endAttempt() {
    std::error_code ec;
    if (socket_.is_open()) socket_.close(ec);  // cancels the pending receive
    timer_.cancel();
    key_.reset();
    tlsCrypt_.reset();
    if (phase_ != Phase::Done && phase_ != Phase::Paused) phase_ = Phase::Idle;
}

void Session::scheduleReconnect(std::chrono::milliseconds delay, const std::string& why) {
    if (phase_ == Phase::Done) return;
    endAttempt();
    logLine("reconnecting in " + std::to_string(delay.count()) + " ms: " + why);
    auto attempt = attempt_;
    retryTimer_.expires_after(delay);
    retryTimer_.async_wait([this, attempt](const std::error_code& ec) {
        if (ec || phase_ != Phase::Idle || attempt != attempt_) return;
        startAttempt();
    });
}

void Session::finish(ClientAPI::Status status) {
    if (phase_ == Phase::Done) return;
    endAttempt();
    phase_ = Phase::Done;
    result_ = std::move(status);
    retryTimer_.cancel();
    connectTimer_.cancel();
    io_.stop();
}

void Session::fatal(const std::string& name, const std::string& info) {
    emit(name, true, true, info);
    finish({true, name, info});
}

// ---------------------------------------------------------------- transport

void Session::receive() {
    auto attempt = attempt_;
    socket_.async_receive(asio::buffer(receiveBuffer_), [this, attempt](const std::error_code& ec, std::size_t n) {
        if (attempt != attempt_ || phase_ == Phase::Done || !socket_.is_open()) return;
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            // ICMP port unreachable and the like: the server is not there (yet). The handshake's
            // retransmissions and time-outs decide what happens next.
            logLine("transport: receive: " + ec.message());
            receive();
            return;
        }
        handleDatagram(ByteView(receiveBuffer_.data(), n));
        if (attempt == attempt_ && socket_.is_open() && phase_ != Phase::Done) {
            flush();
            receive();
        }
    });
}

void Session::sendRaw(const Bytes& datagram) {
    if (!socket_.is_open() || datagram.empty()) return;
    std::error_code ec;
    socket_.send(asio::buffer(datagram), 0, ec);
    if (ec) logLine("UDP send exception: " + ec.message());
}

void Session::handleDatagram(ByteView datagram) {
    if (datagram.empty()) return;
    std::uint8_t opcode = opcodeOf(datagram[0]);
    if (opcode == DataV1 || opcode == DataV2) {
        ++droppedPackets_;  // no data channel yet
        return;
    }
    if (!tlsCrypt_) return;
    auto packet = tlsCrypt_->unwrap(datagram);
    if (!packet) {
        if (droppedPackets_++ % 100 == 0) logLine("control packet failed tls-crypt authentication, dropped");
        return;
    }
    handleControl(std::move(*packet));
}

void Session::handleControl(ControlPacket packet) {
    if (!key_) return;
    if (phase_ == Phase::WaitReset) {
        if (packet.opcode != ControlHardResetServerV2 || packet.keyId != 0) return;
        remoteSessionId_ = packet.sessionId;
        haveRemoteSession_ = true;
        phase_ = Phase::Tls;
        logLine("server answered, session " + hexShort(remoteSessionId_));
        emit("CONNECTING");
    } else if (!haveRemoteSession_ || packet.sessionId != remoteSessionId_) {
        return;  // another session's packet (an old attempt, or not our server)
    }
    if (!packet.acks.empty() && packet.remoteSessionId != sessionId_) return;
    if (packet.keyId != key_->keyId) {
        if (packet.opcode == ControlSoftResetV1) logLine("server renegotiation is not supported yet; ignored");
        return;
    }
    for (auto id : packet.acks) key_->sender.acknowledge(id);
    if (!packet.messageId) return;  // a bare ack
    auto result = key_->receiver.receive({*packet.messageId, packet.opcode, std::move(packet.payload)});
    if (result == ReliableReceiver::Result::Refused) return;
    key_->acks.add(*packet.messageId);
    auto& key = *key_;
    while (auto message = key.receiver.next()) {
        deliver(key, std::move(*message));
        if (!key_ || phase_ == Phase::Done) return;  // the message ended the attempt
    }
}

void Session::deliver(KeyState& key, ReliableMessage message) {
    switch (message.opcode) {
        case ControlHardResetServerV2:
            key.tls->start();
            driveTls(key);
            break;
        case ControlV1:
            key.tls->feed(message.payload);
            driveTls(key);
            break;
        default: break;  // a reset out of place: nothing to do with it
    }
}

void Session::driveTls(KeyState& key) {
    Bytes plain;
    auto state = key.tls->advance(plain);
    if (state == TlsSession::State::Established && !key.keyMethodSent) {
        key.keyMethodSent = true;
        logLine("TLS established: " + key.tls->description());
        Bytes random(48 + 32 + 32);
        RAND_bytes(random.data(), static_cast<int>(random.size()));
        auto message = makeClientKeyMethod2(
            random, makeOptionsString(1500),
            makePeerInfo({kVersion, settings_.guiVersion, 1600}, ProtoDataV2 | ProtoRequestPush | ProtoTlsKeyExport));
        OPENSSL_cleanse(random.data(), random.size());
        key.tls->write(message);
        OPENSSL_cleanse(message.data(), message.size());
        state = key.tls->advance(plain);
        phase_ = Phase::GetConfig;
        emit("GET_CONFIG");
    }
    Bytes out = key.tls->takeOutput();
    for (std::size_t at = 0; at < out.size(); at += kMaxControlPayload) {
        auto end = std::min(out.size(), at + kMaxControlPayload);
        key.sender.enqueue(ControlV1, Bytes(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(end)));
    }
    if (state == TlsSession::State::Failed) {
        if (key.tls->certificateRejected()) {
            logLine("CERT_VERIFY_FAIL: " + key.tls->error());
            flush();  // the alert tells the server why
            fatal("CERT_VERIFY_FAIL", key.tls->error());
            return;
        }
        logLine("TLS_ERROR: handshake failed: " + key.tls->error());
        emit("TLS_ERROR", true, false, key.tls->error());
        flush();
        scheduleReconnect(kRetryDelay, "TLS failure");
        return;
    }
    if (!plain.empty()) {
        key.appData.insert(key.appData.end(), plain.begin(), plain.end());
        OPENSSL_cleanse(plain.data(), plain.size());
        handleAppData(key);
    }
}

void Session::handleAppData(KeyState& key) {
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
        logLine("key exchange done; server options: " + server->options.substr(0, 200));
        if (!pushDone_) nextPushRequest_ = SteadyClock::now() + kFirstPushRequest;
    }
    // Control messages: NUL-terminated texts, several per record possible.
    std::size_t start = 0;
    while (true) {
        auto nul = std::find(key.appData.begin() + static_cast<long>(start), key.appData.end(), 0);
        if (nul == key.appData.end()) break;
        std::string text(key.appData.begin() + static_cast<long>(start), nul);
        start = static_cast<std::size_t>(nul - key.appData.begin()) + 1;
        if (!text.empty()) handleControlMessage(text);
        if (!key_ || phase_ == Phase::Done || &key != key_.get()) return;
    }
    key.appData.erase(key.appData.begin(), key.appData.begin() + static_cast<long>(start));
}

void Session::handleControlMessage(const std::string& text) {
    auto is = [&](std::string_view word) {
        return text.starts_with(word) && (text.size() == word.size() || text[word.size()] == ',');
    };
    if (is("PUSH_REPLY")) {
        if (pushDone_) return;  // a second reply (to a repeated request) changes nothing
        try {
            if (pushCollector_.add(text)) onPushReply();
        } catch (const PushError& e) {
            logLine(std::string("pushed options refused: ") + e.what());
            fatal("PUSH_ERROR", e.what());
        }
    } else if (is("AUTH_FAILED")) {
        logLine("authentication failed");
        fatal("AUTH_FAILED", text.size() > 12 ? text.substr(12, 200) : "");
    } else if (is("HALT")) {
        logLine("server halted the session");
        fatal("CLIENT_HALT", text.size() > 5 ? text.substr(5, 200) : "");
    } else if (is("RESTART")) {
        logLine("server asked for a reconnect");
        emit("CLIENT_RESTART", false, false, text.size() > 8 ? text.substr(8, 200) : "");
        emit("RECONNECTING");
        scheduleReconnect(1s, "restart requested by the server");
    } else if (is("ACC")) {
        // ACC,protocol,payload
        auto comma = text.find(',', 4);
        if (comma != std::string::npos) client_.acc_event({text.substr(4, comma - 4), text.substr(comma + 1)});
    } else {
        logLine("control message ignored: " + text.substr(0, text.find(',')).substr(0, 40));
    }
}

void Session::sendControlMessage(const std::string& text) {
    if (!key_) return;
    Bytes message(text.begin(), text.end());
    message.push_back(0);
    key_->tls->write(message);
    driveTls(*key_);
}

void Session::onPushReply() {
    pushDone_ = true;
    nextPushRequest_.reset();
    PushedOptions pushed = parsePushedOptions(pushCollector_.options());
    pushCollector_.reset();
    if (!pushed.cipher.empty() && pushed.cipher != "AES-256-GCM") {
        fatal("PUSH_ERROR", "cipher " + pushed.cipher + " is not supported");
        return;
    }
    if (!pushed.tlsEkm) {
        fatal("PUSH_ERROR", "the server did not agree to key export");
        return;
    }
    auto keys = key_->tls->exportKeyingMaterial(std::string(kDataKeysLabel), 256);
    if (!keys) {
        logLine("TLS_ERROR: key export failed");
        fatal("TLS_ERROR", "key export failed");
        return;
    }
    OPENSSL_cleanse(dataKeys_.data(), dataKeys_.size());
    dataKeys_ = std::move(*keys);
    logLine("pushed options accepted; data channel keys derived");

    emit("ASSIGN_IP");
    auto plan = makeTunPlan(profile_, pushed);
    std::string failed;
    int fd = applyTunPlan(client_, plan, failed);
    if (fd < 0) {
        logLine("tunnel setup failed at " + failed);
        fatal("TUN_SETUP_FAILED", failed);
        return;
    }
    tunFd_ = fd;
    phase_ = Phase::Connected;
    connectTimer_.cancel();
    connectTimerRunning_ = false;
    std::string info = profile_.remoteHost + ":" + std::to_string(profile_.remotePort) + " (UDP)";
    if (pushed.ipv4Local) info += " " + *pushed.ipv4Local;
    emit("CONNECTED", false, false, info);
}

// ---------------------------------------------------------------- sending and timers

void Session::flush() {
    if (!key_ || !tlsCrypt_ || !socket_.is_open()) return;
    auto& key = *key_;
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
        sendRaw(tlsCrypt_->wrap(packet));
    }
    if (haveRemoteSession_ && key.acks.hasPending()) {
        ControlPacket packet;
        packet.opcode = AckV1;
        packet.keyId = key.keyId;
        packet.sessionId = sessionId_;
        packet.acks = key.acks.take(AckTracker::kMaxOnAckPacket);
        packet.remoteSessionId = remoteSessionId_;
        sendRaw(tlsCrypt_->wrap(packet));
    }
    armTimer();
}

void Session::service() {
    if (!key_ || phase_ == Phase::Done) return;
    auto now = SteadyClock::now();
    if (phase_ != Phase::Connected && now - attemptStart_ > kHandWindow) {
        logLine("TLS_ERROR: handshake failed: no answer within the handshake window");
        emit("TLS_ERROR", true, false, "handshake timeout");
        scheduleReconnect(kRetryDelay, "handshake timeout");
        return;
    }
    if (nextPushRequest_ && now >= *nextPushRequest_) {
        nextPushRequest_ = now + kPushRequestInterval;
        logLine("sending PUSH_REQUEST");
        sendControlMessage("PUSH_REQUEST");
        if (!key_) return;
    }
    flush();
}

void Session::armTimer() {
    if (!key_) return;
    std::optional<TimePoint> next = key_->sender.nextDeadline();
    auto consider = [&](std::optional<TimePoint> t) {
        if (t && (!next || *t < *next)) next = t;
    };
    consider(nextPushRequest_);
    if (phase_ != Phase::Connected) consider(attemptStart_ + kHandWindow + 1ms);
    if (!next) return;
    auto attempt = attempt_;
    timer_.expires_at(std::max(*next, SteadyClock::now()));
    timer_.async_wait([this, attempt](const std::error_code& ec) {
        if (ec || attempt != attempt_) return;
        service();
    });
}

// ---------------------------------------------------------------- reporting

void Session::emit(const std::string& name, bool error, bool fatal, const std::string& info) {
    ClientAPI::Event event;
    event.name = name;
    event.error = error;
    event.fatal = fatal;
    event.info = info;
    client_.event(event);
}

void Session::logLine(const std::string& text) {
    client_.log({text});
}

}  // namespace openvpn

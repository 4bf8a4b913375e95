// One running connect: the UDP transport, the control channel (tls-crypt, reliability, TLS, key
// exchange, pushed options) and the reconnect cycle, on an asio event loop that runs on the
// thread calling run(). Every callback of the client object arrives on that thread.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Packages/OpenVPNClientCore/ClientAPI.h"
#include "Packages/OpenVPNClientCore/ControlPacket.h"
#include "Packages/OpenVPNClientCore/Profile.h"
#include "Packages/OpenVPNClientCore/PushReply.h"
#include "Packages/OpenVPNClientCore/Reliable.h"
#include "Packages/OpenVPNClientCore/TlsCrypt.h"
#include "Packages/OpenVPNClientCore/TlsSession.h"

namespace openvpn {

struct SessionSettings {
    std::string guiVersion;
    int connectTimeoutSeconds = 0;  // 0: none
    TlsOptions tls;
};

class Session {
public:
    Session(ClientAPI::OpenVPNClient& client, const Profile& profile, const SessionSettings& settings);
    ~Session();

    ClientAPI::Status run();

    // Thread-safe: each posts to the event loop.
    void stop();
    void pause(const std::string& reason);
    void resume();
    void reconnect(int seconds);

private:
    enum class Phase { Idle, WaitReset, Tls, GetConfig, Connected, Paused, Done };

    struct KeyState {
        std::uint8_t keyId = 0;
        ReliableSender sender;
        ReliableReceiver receiver;
        AckTracker acks;
        std::unique_ptr<TlsSession> tls;
        Bytes appData;  // plaintext from the server not consumed yet
        bool keyMethodSent = false;
        bool keyMethodReceived = false;
    };

    // attempts
    void startAttempt();
    void endAttempt();
    void scheduleReconnect(std::chrono::milliseconds delay, const std::string& why);
    void finish(ClientAPI::Status status);
    void fatal(const std::string& name, const std::string& info);

    // transport
    void receive();
    void handleDatagram(ByteView datagram);
    void sendRaw(const Bytes& datagram);
    void flush();

    // control channel
    void handleControl(ControlPacket packet);
    void deliver(KeyState& key, ReliableMessage message);
    void driveTls(KeyState& key);
    void handleAppData(KeyState& key);
    void handleControlMessage(const std::string& text);
    void sendControlMessage(const std::string& text);
    void onPushReply();

    // timers
    void service();
    void armTimer();

    void emit(const std::string& name, bool error = false, bool fatal = false, const std::string& info = {});
    void logLine(const std::string& text);

    ClientAPI::OpenVPNClient& client_;
    Profile profile_;
    SessionSettings settings_;
    std::unique_ptr<TlsContext> tlsContext_;

    asio::io_context io_;
    asio::ip::udp::socket socket_;
    asio::steady_timer timer_;       // protocol deadlines (retransmission, push request, hand window)
    asio::steady_timer retryTimer_;  // the wait before the next attempt
    asio::steady_timer connectTimer_;
    std::array<std::uint8_t, 65536> receiveBuffer_{};

    Phase phase_ = Phase::Idle;
    std::optional<ClientAPI::Status> result_;
    bool connectTimerRunning_ = false;

    // the current attempt
    std::uint64_t attempt_ = 0;  // counts attempts, so late handlers of an old one do nothing
    SessionId sessionId_{};
    SessionId remoteSessionId_{};
    bool haveRemoteSession_ = false;
    std::unique_ptr<TlsCrypt> tlsCrypt_;
    std::unique_ptr<KeyState> key_;
    TimePoint attemptStart_{};
    std::optional<TimePoint> nextPushRequest_;
    PushReplyCollector pushCollector_;
    bool pushDone_ = false;
    Bytes dataKeys_;  // exported for the data channel
    int tunFd_ = -1;  // never closed here: the builder's owner closes it
    unsigned droppedPackets_ = 0;
};

}  // namespace openvpn

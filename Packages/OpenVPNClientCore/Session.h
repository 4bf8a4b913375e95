// One running connect: the UDP transport, the control channel (tls-crypt, reliability, TLS, key
// exchange, pushed options, renegotiation), the data channel between the tunnel descriptor and
// the server, and the reconnect cycle, on an asio event loop: its own, run by the thread calling
// run(), where every callback of the client object arrives; or a loop another thread runs, given
// at construction, where the session's work and callbacks run, except the tunnel builder's calls,
// which the thread inside run() makes (establish may wait, and the loop never does).
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Packages/OpenVPNClientCore/ClientAPI.h"
#include "Packages/OpenVPNClientCore/ControlPacket.h"
#include "Packages/OpenVPNClientCore/DataCipher.h"
#include "Packages/OpenVPNClientCore/PacketBatch.h"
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
    // The context the evaluation already made from this profile and these options, if any:
    // loading the CA, certificate and key again would only delay the connect.
    std::shared_ptr<const TlsContext> tlsContext;
};

class Session {
public:
    // loop: the event loop to run on (one thread runs it), or null for one of its own.
    Session(ClientAPI::OpenVPNClient& client, const Profile& profile, const SessionSettings& settings,
            std::shared_ptr<asio::io_context> loop = nullptr);
    ~Session();

    ClientAPI::Status run();

    // Thread-safe: each posts to the event loop.
    void stop();
    void pause(const std::string& reason);
    void resume();
    void reconnect(int seconds);

private:
    enum class Phase { Idle, WaitReset, Tls, GetConfig, Connected, Paused, Exiting, Done };

    // One TLS session and its key: the first (key id 0) or a renegotiation.
    struct KeyState {
        std::uint8_t keyId = 0;
        ReliableSender sender;
        ReliableReceiver receiver;
        AckTracker acks;
        std::unique_ptr<TlsSession> tls;
        Bytes appData;  // plaintext from the server not consumed yet
        bool keyMethodSent = false;
        bool keyMethodReceived = false;
        std::unique_ptr<DataCipher> data;  // once the key is negotiated
        TimePoint started{};
        std::optional<TimePoint> retireAt;  // a replaced key stays usable for receiving until then
    };

    // attempts
    void startAttempt();
    void endAttempt();
    void scheduleReconnect(std::chrono::milliseconds delay, const std::string& why);
    void finish(ClientAPI::Status status);
    void runConnectThreadWork();  // on a shared loop: the thread inside run() until the end
    void onConnectThread(std::function<void()> work);
    void fatal(const std::string& name, const std::string& info);
    void beginExit();

    // transport
    void receive();
    void transportReadable(std::uint64_t attempt, const std::error_code& ec);
    bool handleDatagram(ByteView datagram);  // true for a control packet
    void sendRaw(ByteView datagram);
    void flush();
    void flushKey(KeyState& key);
    TlsCrypt* wrapperFor(std::uint8_t keyId);

    // control channel
    KeyState* findKey(std::uint8_t keyId);
    void handleControl(ControlPacket packet);
    void deliver(KeyState& key, ReliableMessage message);
    bool driveTls(KeyState& key);  // false: the attempt ended
    void handleAppData(KeyState& key);
    void keyNegotiated(KeyState& key);
    void handleControlMessage(const std::string& text);
    void sendControlMessage(KeyState& key, const std::string& text);
    void onPushReply(KeyState& key);

    // data channel
    void establishTunnel();
    void tunnelEstablished(std::uint64_t attempt, int fd, const std::string& failed);
    void startTunnel(int fd);
    void stopTunnel();
    void readTunnel();
    void tunnelReadable(std::uint64_t attempt, const std::error_code& ec);
    void sendData(ByteView payload);
    void handleData(ByteView packet);
    void sendTransportBatch();
    void writeTunnelBatch();

    // timers
    void service();
    void armTimer();
    void keepalive();

    // A handler for the loop that does nothing once the session has left it (work other threads
    // posted, and waits cancelled at the end, may still be queued on a shared loop then), and
    // that ends the session with an error when it throws, as an exception out of a loop of our
    // own would.
    template <class Handler>
    auto guarded(Handler handler) {
        return [this, life = life_, handler = std::move(handler)](auto&&... arguments) mutable {
            if (!life->alive) return;
            try {
                handler(std::forward<decltype(arguments)>(arguments)...);
            } catch (const std::exception& e) {
                failed(e.what());
            } catch (...) {
                failed("unknown exception");
            }
        };
    }
    void failed(const std::string& what);
    template <class Work>
    void onLoop(Work work) {
        asio::post(io_, guarded(std::move(work)));
    }

    void emit(const std::string& name, bool error = false, bool fatal = false, const std::string& info = {});
    void logLine(const std::string& text);
    void noteDropped(const char* what);

    ClientAPI::OpenVPNClient& client_;
    Profile profile_;
    SessionSettings settings_;
    std::shared_ptr<const TlsContext> tlsContext_;

    std::shared_ptr<asio::io_context> sharedLoop_;
    std::unique_ptr<asio::io_context> ownLoop_;
    asio::io_context& io_;  // whichever of the two runs the session
    struct Life {
        bool alive = true;  // on the loop
    };
    std::shared_ptr<Life> life_ = std::make_shared<Life>();
    // On a shared loop: work the loop hands to the thread inside run(), and the end of the
    // session, which lets that thread go.
    struct ConnectThreadWork {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> work;
        bool finished = false;
    };
    ConnectThreadWork connectThread_;

    asio::ip::udp::socket socket_;
    asio::posix::stream_descriptor tun_;
    asio::steady_timer timer_;       // control-channel deadlines
    asio::steady_timer retryTimer_;  // the wait before the next attempt
    asio::steady_timer connectTimer_;
    asio::steady_timer keepaliveTimer_;
    asio::steady_timer exitTimer_;

    // Packet buffers, allocated once: no allocation per packet on the data path. A wake of
    // either descriptor takes up to 64 datagrams with one call and sends their results with one.
    static constexpr std::size_t kBatch = 64;
    static constexpr std::size_t kBatchBytes = 1 << 20;  // holds at least one largest packet
    ReceiveBatch transportIn_{kBatch, 65536};            // datagrams from the server
    ReceiveBatch tunnelIn_{kBatch, 4 + 65536};           // address family + IP packet
    SendBatch transportOut_{kBatch, kBatchBytes};        // encrypted packets for the server
    SendBatch tunnelOut_{kBatch, kBatchBytes};           // address family + decrypted packet
    std::array<std::uint8_t, 65536 + 64> dataBuffer_{};  // a keepalive's encrypted packet

    Phase phase_ = Phase::Idle;
    std::optional<ClientAPI::Status> result_;
    bool connectTimerRunning_ = false;
    int tunFd_ = -1;  // never closed here: the builder's owner closes it

    // the current attempt
    std::uint64_t attempt_ = 0;  // counts attempts, so late handlers of an old one do nothing
    SessionId sessionId_{};
    SessionId remoteSessionId_{};
    bool haveRemoteSession_ = false;
    std::unique_ptr<TlsCrypt> tlsCrypt_;           // the static key: the first key id's control traffic
    std::unique_ptr<TlsCrypt> dynamicTlsCrypt_;    // renegotiations, when the server agreed to it
    std::vector<std::unique_ptr<KeyState>> keys_;  // keys_[0] is the first; renegotiations follow
    DataCipher* sendKey_ = nullptr;                // the newest negotiated key
    TimePoint attemptStart_{};
    std::optional<TimePoint> nextPushRequest_;
    PushReplyCollector pushCollector_;
    PushedOptions pushed_;
    bool pushDone_ = false;
    TimePoint lastSent_{};
    TimePoint lastReceived_{};
    TimePoint lastSendFailureLog_{};
    unsigned sendFailures_ = 0;
    unsigned droppedPackets_ = 0;
};

}  // namespace openvpn

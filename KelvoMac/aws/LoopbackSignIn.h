// The loopback HTTP/1.1 listener that receives the OAuth redirect of one AWS sign-in and turns it
// into exactly one result: the authorization code, or an error. It listens on 127.0.0.1 only,
// shows the sign-in browser, and takes the first of: a loopback request with a code or an
// "error", the browser's own catch of the redirect (or the person closing it), the 30-minute
// limit, or cancellation of the waiting task. Later requests are still answered but change
// nothing. One object per sign-in; main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QUuid>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "KelvoMac/aws/AWSBrowserSession.h"
#include "Platform/app/CancellationToken.h"
#include "Platform/app/Completion.h"
#include "Platform/app/SleepScheduler.h"
#include "Platform/app/TaskHandle.h"

class QTcpServer;
class QTcpSocket;

namespace kelvo {

class LoopbackSignIn : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxConnections = 8;
    static constexpr qint64 kReceiveSize = 8192;
    static constexpr qint64 kMaxRequestBytes = 16384;
    static constexpr std::size_t kMaxCodeBytes = 4096;
    static constexpr auto kConnectionDeadline = std::chrono::seconds(10);
    static constexpr auto kSignInLimit = std::chrono::seconds(1800);

    // The browser comes from AWSBrowserSession's installed factory unless one is given.
    explicit LoopbackSignIn(SleepScheduler& scheduler = SleepScheduler::system(),
                            AWSBrowserSession::Factory browserFactory = {});
    ~LoopbackSignIn() override;

    // Starts listening on 127.0.0.1 at a port the system chooses and returns the redirect URI
    // "http://127.0.0.1:<port>/oauth/callback". Throws "Couldn’t start AWS sign-in.".
    std::string listen();

    // Shows the sign-in browser for the authorization URL and waits for the first outcome;
    // returns the code of the one callback whose state equals `state`. Always stops before it
    // returns or throws.
    QCoro::Task<std::string> authenticate(std::string authorizationURL, std::string state, bool createAccount,
                                          std::optional<AWSSignupDetails> signupDetails, CancellationToken token);

    // Ends the listener, its connections, the time-out and the browser; never completes a
    // waiting authenticate. A second call does nothing.
    void stop();

    std::uint16_t port() const { return port_; }
    int connectionCount() const { return static_cast<int>(connections_.size()); }
    bool isListening() const;

    // The parsed query of a callback request (name -> value, "" for an item without "="), or
    // nothing when the request is not a valid callback for this port and state.
    static std::optional<std::map<std::string, std::string>> callbackItems(std::string_view request, std::uint16_t port,
                                                                           std::string_view expectedState);
    // The authorization code of a valid callback request without "error", 1 to 4,096 bytes.
    static std::optional<std::string> callbackCode(std::string_view request, std::uint16_t port,
                                                   std::string_view expectedState);
    // The request text a browser-caught callback URL stands for, or nothing when the URL is not
    // this listener's callback address.
    static std::optional<std::string> callbackRequest(std::string_view url, std::uint16_t port);

private:
    // The first outcome: a code, or the error authenticate throws.
    struct Outcome {
        std::string code;
        std::exception_ptr error;
    };
    struct Connection {
        QTcpSocket* socket = nullptr;
        QByteArray buffer;
        SleepScheduler::TimerId deadline = 0;
    };

    void accept();
    void receive(const QUuid& id);
    void peerEnded(const QUuid& id);
    void answer(const QUuid& id, const std::string& text);
    void drop(const QUuid& id);
    void finish(std::optional<std::string> callbackURL);
    void deliverCode(std::string code);
    void deliverError(std::exception_ptr error);
    static QCoro::Task<> expire(QPointer<LoopbackSignIn> self, SleepScheduler& scheduler, CancellationToken token);

    SleepScheduler& scheduler_;
    AWSBrowserSession::Factory browserFactory_;
    QTcpServer* listener_ = nullptr;
    std::shared_ptr<AWSBrowserSession> browser_;
    std::optional<Completion<Outcome>> result_;
    TaskHandle<> timeout_;
    std::string expectedState_;
    std::uint16_t port_ = 0;
    std::map<QUuid, Connection> connections_;
};

}  // namespace kelvo

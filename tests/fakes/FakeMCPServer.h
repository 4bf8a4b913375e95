// The AWS-hosted MCP server over HTTPS on 127.0.0.1, reached by its real host name through the
// ConnectProxy. JSON-RPC 2.0, one message per POST to "/mcp?oauth=initialize", as the real one
// checks it: a bearer token the sign-in service issued, "Accept" naming both JSON and event
// streams, a JSON body, "initialize" first (it opens a session and answers "Mcp-Session-Id"),
// then that session id and the agreed "MCP-Protocol-Version" on every later message.
// Methods: "initialize", "notifications/initialized" (202, no body), "tools/list" (paged with
// "nextCursor"), and "tools/call" of "aws___run_script", which runs the script in a real python3
// process whose call_boto3 reaches the FakeAWSAccount.
// Replies go out as JSON or as an event stream, which may stay open after the answering event;
// tests can edit any reply object before it is sent.
#pragma once

#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/fakes/RecordedRequest.h"

namespace kelvo {
class Clock;
}

namespace kelvo::fakes {

class ConnectProxy;
class FakeAWSAccount;
class HttpExchange;
class HttpsServer;

class FakeMCPServer : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;

    enum class ReplyStyle {
        PlainJson,            // application/json
        EventStream,          // text/event-stream, closed after the answer
        EventStreamKeptOpen,  // text/event-stream: a notification, the answer, then the stream stays open
    };

    FakeMCPServer(const QSslConfiguration& tls, const Clock& clock, FakeAWSAccount& account,
                  QString host = QStringLiteral("aws-mcp.us-east-1.api.aws"), QObject* parent = nullptr);
    ~FakeMCPServer() override;

    bool listen();
    quint16 port() const;
    void routeThrough(ConnectProxy& proxy) const;

    // The bearer check; by default every bearer is refused.
    void setTokenCheck(std::function<bool(const std::string& bearer)> check) { tokenCheck_ = std::move(check); }
    void setReplyStyle(ReplyStyle style) { style_ = style; }
    // The revisions "initialize" accepts; the answer is the client's when listed, else the first.
    void setSupportedVersions(std::vector<std::string> versions) { versions_ = std::move(versions); }
    // The pages of "tools/list"; each page is a list of tool objects. Default: one page with the
    // script tool.
    void setToolPages(std::vector<Json> pages) { toolPages_ = std::move(pages); }
    static Json scriptTool();
    static Json otherTool(const std::string& name);
    // Changes every reply object of a method (the whole JSON-RPC reply) before it is sent.
    void editReplies(const std::string& method, std::function<void(Json& reply)> edit) {
        edits_[method] = std::move(edit);
    }
    // Sends a new session id with every later reply.
    void rotateSessionId();

    const QList<RecordedRequest>& requests() const { return requests_; }
    // The JSON-RPC messages received, in order.
    const std::vector<Json>& messages() const { return messages_; }
    std::vector<Json> messages(const std::string& method) const;
    // The scripts "aws___run_script" was asked to run.
    const std::vector<std::string>& scripts() const { return scripts_; }
    const std::string& sessionId() const { return sessionId_; }
    // Closes every open connection, kept-open streams included.
    void closeConnections();

private:
    void handle(const std::shared_ptr<HttpExchange>& exchange);
    void answer(const std::shared_ptr<HttpExchange>& exchange, const Json& request, Json result);
    void answerError(const std::shared_ptr<HttpExchange>& exchange, const Json& id, int code,
                     const std::string& message);
    void send(const std::shared_ptr<HttpExchange>& exchange, const std::string& method, Json reply);
    void plain(const std::shared_ptr<HttpExchange>& exchange, int status, const QByteArray& body);
    void runScript(const std::shared_ptr<HttpExchange>& exchange, const Json& request);

    HttpsServer* server_;
    FakeAWSAccount& account_;
    QString host_;
    std::function<bool(const std::string&)> tokenCheck_;
    ReplyStyle style_ = ReplyStyle::PlainJson;
    std::vector<std::string> versions_{"2025-06-18", "2025-03-26", "2024-11-05"};
    std::vector<Json> toolPages_;
    std::map<std::string, std::function<void(Json&)>> edits_;
    std::string sessionId_;
    std::string negotiatedVersion_;
    bool announceNewSession_ = false;
    QList<RecordedRequest> requests_;
    std::vector<Json> messages_;
    std::vector<std::string> scripts_;
    std::vector<std::shared_ptr<HttpExchange>> openStreams_;
};

}  // namespace kelvo::fakes

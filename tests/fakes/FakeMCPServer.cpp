#include "tests/fakes/FakeMCPServer.h"

#include <QUuid>

#include "tests/fakes/AWSScriptRunner.h"
#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/FakeAWSAccount.h"
#include "tests/fakes/HttpsServer.h"

namespace kelvo::fakes {

namespace {

using Json = FakeMCPServer::Json;

constexpr char kScriptTool[] = "aws___run_script";

std::string newSessionId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

}  // namespace

FakeMCPServer::FakeMCPServer(const QSslConfiguration& tls, const Clock& clock, FakeAWSAccount& account, QString host,
                             QObject* parent)
    : QObject(parent), server_(new HttpsServer(tls, clock, this)), account_(account), host_(std::move(host)) {
    server_->setHandler([this](std::shared_ptr<HttpExchange> exchange) { handle(exchange); });
    toolPages_ = {Json::array({otherTool("aws___suggest_aws_commands"), scriptTool()})};
}

FakeMCPServer::~FakeMCPServer() {
    closeConnections();
}

bool FakeMCPServer::listen() {
    return server_->listen();
}

quint16 FakeMCPServer::port() const {
    return server_->port();
}

void FakeMCPServer::routeThrough(ConnectProxy& proxy) const {
    proxy.route(host_, port());
}

void FakeMCPServer::closeConnections() {
    for (const auto& stream : openStreams_) stream->endRaw();
    openStreams_.clear();
    server_->closeConnections();
}

Json FakeMCPServer::scriptTool() {
    return {
        {"name", kScriptTool},
        {"description", "Runs a Python script that calls AWS APIs with call_boto3."},
        {"inputSchema",
         {{"type", "object"}, {"properties", {{"code", {{"type", "string"}}}}}, {"required", Json::array({"code"})}}}};
}

Json FakeMCPServer::otherTool(const std::string& name) {
    return {{"name", name},
            {"description", "Another tool."},
            {"inputSchema", {{"type", "object"}, {"properties", {{"query", {{"type", "string"}}}}}}}};
}

void FakeMCPServer::rotateSessionId() {
    announceNewSession_ = true;
}

std::vector<Json> FakeMCPServer::messages(const std::string& method) const {
    std::vector<Json> out;
    for (const auto& m : messages_) {
        if (m.value("method", "") == method) out.push_back(m);
    }
    return out;
}

void FakeMCPServer::plain(const std::shared_ptr<HttpExchange>& exchange, int status, const QByteArray& body) {
    HeaderList headers{{"Content-Type", "application/json"}};
    if (status == 401)
        headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Bearer realm=\"aws-mcp\"")));
    exchange->respond(status, headers, body);
}

void FakeMCPServer::handle(const std::shared_ptr<HttpExchange>& exchange) {
    const auto& request = exchange->request();
    requests_.append(request);
    if (request.path != "/mcp") return plain(exchange, 404, R"({"message":"Not Found"})");
    if (request.method != "POST") return plain(exchange, 405, R"({"message":"Method Not Allowed"})");

    const auto authorization = request.header("Authorization").value_or(QByteArray());
    const auto bearer = authorization.startsWith("Bearer ") ? authorization.mid(7).toStdString() : std::string();
    if (bearer.empty() || !tokenCheck_ || !tokenCheck_(bearer))
        return plain(exchange, 401, R"({"message":"Unauthorized"})");

    const auto accept = request.header("Accept").value_or(QByteArray());
    if (!accept.contains("application/json") || !accept.contains("text/event-stream"))
        return plain(exchange, 406, R"({"message":"Not Acceptable"})");
    const auto type = request.header("Content-Type").value_or(QByteArray());
    if (!type.startsWith("application/json")) return plain(exchange, 415, R"({"message":"Unsupported Media Type"})");

    Json message;
    try {
        message = Json::parse(request.body.toStdString());
    } catch (const Json::parse_error&) {
        return answerError(exchange, nullptr, -32700, "Parse error");
    }
    if (!message.is_object() || message.value("jsonrpc", Json()) != "2.0" ||
        !message.value("method", Json()).is_string())
        return answerError(exchange, nullptr, -32600, "Invalid Request");
    messages_.push_back(message);
    const auto method = message["method"].get<std::string>();
    const bool notification = !message.contains("id");
    const Json params = message.value("params", Json::object());

    if (method == "initialize") {
        if (notification || !params.is_object())
            return answerError(exchange, message.value("id", Json()), -32600, "Invalid Request");
        const auto offered = params.value("protocolVersion", Json());
        negotiatedVersion_ = versions_.empty() ? std::string() : versions_.front();
        for (const auto& v : versions_) {
            if (offered == v) negotiatedVersion_ = v;
        }
        sessionId_ = newSessionId();
        return answer(exchange, message,
                      {{"protocolVersion", negotiatedVersion_},
                       {"capabilities", {{"tools", {{"listChanged", false}}}}},
                       {"serverInfo", {{"name", "aws-mcp"}, {"version", "1.0.0"}}}});
    }

    // Every later message belongs to the session and speaks the agreed revision.
    const auto session = request.header("Mcp-Session-Id");
    if (sessionId_.empty() || !session) return plain(exchange, 400, R"({"message":"Missing session"})");
    if (session->toStdString() != sessionId_) return plain(exchange, 404, R"({"message":"Unknown session"})");
    if (request.header("MCP-Protocol-Version").value_or(QByteArray()).toStdString() != negotiatedVersion_)
        return plain(exchange, 400, R"({"message":"Unsupported protocol version"})");

    if (notification) {
        exchange->respond(202, {}, {});
        return;
    }
    if (method == "tools/list") {
        std::size_t page = 0;
        if (params.contains("cursor")) {
            const auto cursor = params["cursor"];
            if (!cursor.is_string() || cursor.get<std::string>().rfind("page-", 0) != 0)
                return answerError(exchange, message["id"], -32602, "Invalid cursor");
            page = std::stoul(cursor.get<std::string>().substr(5));
        }
        if (page >= toolPages_.size()) return answerError(exchange, message["id"], -32602, "Invalid cursor");
        Json result{{"tools", toolPages_[page]}};
        if (page + 1 < toolPages_.size()) result["nextCursor"] = "page-" + std::to_string(page + 1);
        return answer(exchange, message, std::move(result));
    }
    if (method == "tools/call") {
        if (!params.is_object() || params.value("name", Json()) != kScriptTool ||
            !params.value("arguments", Json()).is_object() || !params["arguments"].value("code", Json()).is_string())
            return answerError(exchange, message["id"], -32602, "Unknown tool or arguments");
        return runScript(exchange, message);
    }
    answerError(exchange, message["id"], -32601, "Method not found");
}

void FakeMCPServer::runScript(const std::shared_ptr<HttpExchange>& exchange, const Json& request) {
    const auto code = request["params"]["arguments"]["code"].get<std::string>();
    scripts_.push_back(code);
    auto runner = std::make_shared<AWSScriptRunner*>(nullptr);
    // The runner calls back from the event loop; it is deleted once it has answered.
    *runner = new AWSScriptRunner(
        account_, code,
        [this, exchange, request, runner](Json structured) {
            const bool failed = structured.value("status", Json()) != "success";
            Json result{{"content", Json::array({{{"type", "text"}, {"text", structured.dump()}}})},
                        {"structuredContent", std::move(structured)},
                        {"isError", failed}};
            answer(exchange, request, std::move(result));
            if (*runner) (*runner)->deleteLater();
        },
        this);
}

void FakeMCPServer::answer(const std::shared_ptr<HttpExchange>& exchange, const Json& request, Json result) {
    send(exchange, request.value("method", ""),
         {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", std::move(result)}});
}

void FakeMCPServer::answerError(const std::shared_ptr<HttpExchange>& exchange, const Json& id, int code,
                                const std::string& message) {
    Json reply{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
    const auto method = messages_.empty() ? std::string() : messages_.back().value("method", "");
    send(exchange, method, std::move(reply));
}

void FakeMCPServer::send(const std::shared_ptr<HttpExchange>& exchange, const std::string& method, Json reply) {
    if (const auto edit = edits_.find(method); edit != edits_.end()) edit->second(reply);
    HeaderList headers;
    if (announceNewSession_) {
        sessionId_ = newSessionId();
        announceNewSession_ = false;
        headers.append(qMakePair(QByteArray("Mcp-Session-Id"), QByteArray::fromStdString(sessionId_)));
    } else if (method == "initialize") {
        headers.append(qMakePair(QByteArray("Mcp-Session-Id"), QByteArray::fromStdString(sessionId_)));
    }
    const auto body = QByteArray::fromStdString(reply.dump());
    switch (style_) {
        case ReplyStyle::PlainJson:
            headers.prepend(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
            exchange->respond(200, headers, body);
            return;
        case ReplyStyle::EventStream:
            headers.prepend(qMakePair(QByteArray("Content-Type"), QByteArray("text/event-stream; charset=utf-8")));
            exchange->respond(200, headers, "event: message\ndata: " + body + "\n\n");
            return;
        case ReplyStyle::EventStreamKeptOpen: {
            // A progress notification first, then the answer; the stream is not closed.
            QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
            for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
            head += "Connection: close\r\n\r\n";
            const Json progress{{"jsonrpc", "2.0"},
                                {"method", "notifications/message"},
                                {"params", {{"level", "info"}, {"data", "working"}}}};
            exchange->writeRaw(head + "event: message\ndata: " + QByteArray::fromStdString(progress.dump()) +
                               "\n\nevent: message\ndata: " + body + "\n\n");
            openStreams_.push_back(exchange);
            return;
        }
    }
}

}  // namespace kelvo::fakes

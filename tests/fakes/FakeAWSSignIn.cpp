#include "tests/fakes/FakeAWSSignIn.h"

#include <QUuid>
#include <algorithm>

#include "Platform/core/Crypto.h"
#include "Platform/core/URL.h"
#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/HttpsServer.h"

namespace kelvo::fakes {

namespace {

using Json = FakeAWSSignIn::Json;

constexpr char kClientPrefix[] = "arn:aws:signin:us-east-1::external-client/dcr/";

// application/x-www-form-urlencoded, decoded as a standard decoder does ("+" is a space). A
// repeated name makes the whole form invalid, as the service refuses ambiguous parameters.
std::optional<std::map<std::string, std::string>> decodeForm(const QByteArray& text) {
    std::map<std::string, std::string> out;
    if (text.isEmpty()) return out;
    for (auto pair : text.split('&')) {
        pair.replace('+', ' ');
        const auto eq = pair.indexOf('=');
        const auto name = percentDecode(pair.left(eq < 0 ? pair.size() : eq).toStdString());
        const auto value = percentDecode(eq < 0 ? std::string() : pair.mid(eq + 1).toStdString());
        if (!name || !value || out.contains(*name)) return std::nullopt;
        out.emplace(*name, *value);
    }
    return out;
}

bool isLoopbackRedirect(const std::string& uri) {
    const auto url = URL::parse(uri);
    return url && url->scheme() == "http" && (url->host() == "127.0.0.1" || url->host() == "localhost") &&
           url->port() && !url->fragment();
}

std::string randomText(std::size_t bytes) {
    return crypto::base64url(crypto::randomBytes(bytes));
}

QByteArray appendQuery(const std::string& uri, const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out = uri + (uri.find('?') == std::string::npos ? "?" : "&");
    bool first = true;
    for (const auto& [name, value] : items) {
        if (!first) out += "&";
        first = false;
        out += percentEncode(name) + "=" + percentEncode(value);
    }
    return QByteArray::fromStdString(out);
}

}  // namespace

FakeAWSSignIn::FakeAWSSignIn(const QSslConfiguration& tls, const Clock& clock, QObject* parent)
    : FakeAWSSignIn(tls, clock, Options{}, parent) {}

FakeAWSSignIn::FakeAWSSignIn(const QSslConfiguration& tls, const Clock& clock, Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), server_(new HttpsServer(tls, clock, this)) {
    server_->setHandler([this](std::shared_ptr<HttpExchange> exchange) { handle(exchange); });
}

FakeAWSSignIn::~FakeAWSSignIn() = default;

bool FakeAWSSignIn::listen() {
    return server_->listen();
}

quint16 FakeAWSSignIn::port() const {
    return server_->port();
}

void FakeAWSSignIn::routeThrough(ConnectProxy& proxy) const {
    proxy.route(options_.host, port());
}

QList<RecordedRequest> FakeAWSSignIn::requests(const QByteArray& path) const {
    QList<RecordedRequest> out;
    for (const auto& r : requests_) {
        if (r.path == path) out.append(r);
    }
    return out;
}

void FakeAWSSignIn::handle(const std::shared_ptr<HttpExchange>& exchange) {
    requests_.append(exchange->request());
    const auto& request = exchange->request();
    if (const auto refusal = refusals_.find(request.path); refusal != refusals_.end()) {
        const auto [status, body] = refusal->second;
        refusals_.erase(refusal);
        HeaderList headers;
        if (!body.isEmpty()) headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        return exchange->respond(status, headers, body);
    }
    if (request.path == "/v1/register" && request.method == "POST") return registerClient(exchange);
    if (request.path == "/v1/authorize" && request.method == "GET") return authorize(exchange);
    if (request.path == "/v1/token" && request.method == "POST") return token(exchange);
    sendJson(exchange, 404, {{"error", "not_found"}}, {});
}

void FakeAWSSignIn::sendJson(const std::shared_ptr<HttpExchange>& exchange, int status, Json body,
                             const std::string& path) {
    if (const auto edit = edits_.find(path); edit != edits_.end() && status < 300) edit->second(body);
    exchange->respond(status, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                      QByteArray::fromStdString(body.dump()));
}

void FakeAWSSignIn::registerClient(const std::shared_ptr<HttpExchange>& exchange) {
    const auto& request = exchange->request();
    const auto invalid = [&](const std::string& why) {
        sendJson(exchange, 400, {{"error", "invalid_client_metadata"}, {"error_description", why}}, {});
    };
    const auto type = request.header("Content-Type");
    if (!type || !type->startsWith("application/json")) return invalid("JSON body required");
    Json body;
    try {
        body = Json::parse(request.body.toStdString());
    } catch (const Json::parse_error&) {
        return invalid("malformed JSON");
    }
    if (!body.is_object() || !body.value("client_name", Json()).is_string()) return invalid("client_name");
    const auto& uris = body.value("redirect_uris", Json());
    if (!uris.is_array() || uris.empty()) return invalid("redirect_uris");
    Client client;
    for (const auto& uri : uris) {
        if (!uri.is_string() || !isLoopbackRedirect(uri.get<std::string>())) return invalid("redirect_uris");
        client.redirectURIs.push_back(uri.get<std::string>());
    }
    if (body.value("grant_types", Json()) != Json::array({"authorization_code"})) return invalid("grant_types");
    if (body.value("response_types", Json()) != Json::array({"code"})) return invalid("response_types");
    if (body.value("token_endpoint_auth_method", Json()) != "none") return invalid("token_endpoint_auth_method");
    const auto id = kClientPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    clients_[id] = client;
    sendJson(exchange, 201,
             {{"client_id", id},
              {"client_name", body["client_name"]},
              {"redirect_uris", uris},
              {"grant_types", body["grant_types"]},
              {"response_types", body["response_types"]},
              {"token_endpoint_auth_method", "none"}},
             "/v1/register");
}

void FakeAWSSignIn::authorize(const std::shared_ptr<HttpExchange>& exchange) {
    const auto& request = exchange->request();
    const auto page = [&](const QByteArray& text) {
        exchange->respond(400, {{"Content-Type", "text/html"}}, "<html><body>" + text + "</body></html>");
    };
    const auto query = decodeForm(request.query.value_or(QByteArray()));
    if (!query) return page("Invalid request");
    const auto item = [&](const char* name) -> std::optional<std::string> {
        const auto it = query->find(name);
        if (it == query->end()) return std::nullopt;
        return it->second;
    };
    // Without a known client and one of its redirect URIs the service never redirects.
    const auto clientId = item("client_id");
    const auto redirect = item("redirect_uri");
    const auto client = clientId ? clients_.find(*clientId) : clients_.end();
    if (client == clients_.end()) return page("Unknown client");
    if (!redirect || std::find(client->second.redirectURIs.begin(), client->second.redirectURIs.end(), *redirect) ==
                         client->second.redirectURIs.end())
        return page("Unregistered redirect URI");

    const auto state = item("state");
    const auto redirectWith = [&](std::vector<std::pair<std::string, std::string>> items) {
        if (state) items.emplace_back("state", *state);
        exchange->respond(302, {{"Location", appendQuery(*redirect, items)}, {"Cache-Control", "no-store"}}, {});
    };
    const auto challenge = item("code_challenge");
    if (item("response_type") != "code" || !state || state->empty() || item("code_challenge_method") != "S256" ||
        !challenge || !crypto::fromBase64url(*challenge) || challenge->size() != 43 ||
        item("resource") != options_.resource)
        return redirectWith({{"error", "invalid_request"}});
    if (consent_ == Consent::Decline) return redirectWith({{"error", "access_denied"}});

    const auto code = randomText(32);
    codes_[code] = {*clientId, *redirect, *challenge, options_.resource, false};
    redirectWith({{"code", code}});
}

void FakeAWSSignIn::token(const std::shared_ptr<HttpExchange>& exchange) {
    const auto& request = exchange->request();
    const auto refuse = [&](const char* error) { sendJson(exchange, 400, {{"error", error}}, {}); };
    const auto type = request.header("Content-Type");
    if (!type || !type->startsWith("application/x-www-form-urlencoded")) return refuse("invalid_request");
    const auto form = decodeForm(request.body);
    if (!form) return refuse("invalid_request");
    const auto value = [&](const char* name) {
        const auto it = form->find(name);
        return it == form->end() ? std::string() : it->second;
    };
    if (value("grant_type") != "authorization_code") return refuse("unsupported_grant_type");
    auto grant = codes_.find(value("code"));
    if (grant == codes_.end() || grant->second.used) return refuse("invalid_grant");
    grant->second.used = true;  // one use, whatever the outcome
    const auto verifier = value("code_verifier");
    const auto challenge = crypto::base64url(crypto::sha256(verifier));
    if (value("client_id") != grant->second.clientId || value("redirect_uri") != grant->second.redirectURI ||
        value("resource") != grant->second.resource || verifier.size() < 43 || verifier.size() > 128 ||
        challenge != grant->second.challenge)
        return refuse("invalid_grant");
    const auto access = options_.accessTokenPrefix + randomText(48);
    accessTokens_.insert(access);
    sendJson(exchange, 200,
             {{"access_token", access},
              {"token_type", "Bearer"},
              {"expires_in", options_.expiresIn},
              {"refresh_token", options_.refreshTokenPrefix + randomText(48)},
              {"id_token", randomText(64)}},
             "/v1/token");
}

}  // namespace kelvo::fakes

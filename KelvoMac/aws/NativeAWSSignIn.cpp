// The AWS sign-in: dynamic client registration, the authorization page with PKCE S256 in the
// embedded browser, the loopback redirect and the form token exchange.
#include <nlohmann/json.hpp>

#include "KelvoCore/TextRules.h"
#include "KelvoMac/aws/AWSEndpoints.h"
#include "KelvoMac/aws/InstallTransport.h"
#include "KelvoMac/aws/LoopbackSignIn.h"
#include "KelvoMac/aws/NativeAWS.h"
#include "KelvoMac/aws/SetupText.h"
#include "Platform/app/SleepScheduler.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"
#include "Platform/core/URL.h"

namespace kelvo {

namespace {

using Json = NativeAWS::Json;

constexpr const char* kClientPrefix = "arn:aws:signin:us-east-1::external-client/dcr/";
constexpr const char* kUnavailable = "AWS sign-in is unavailable.";
constexpr const char* kUnsupported = "AWS returned an unsupported sign-in.";

bool isToken(const Json& reply, const char* key, const std::string& prefix) {
    const auto it = reply.find(key);
    if (it == reply.end() || !it->is_string()) return false;
    const auto& value = it->get_ref<const std::string&>();
    return std::string_view(value).starts_with(prefix) &&
           text::prefixCharacters(value, NativeAWS::maxTokenCharacters).size() == value.size();
}

std::string authorizationURL(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string url = AWSEndpoints::signInURL("/v1/authorize") + "?";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) url += "&";
        url += percentEncode(items[i].first) + "=" + percentEncode(items[i].second);
    }
    return url;
}

// The whole sign-in on an open listener; the caller stops the listener on every way out.
QCoro::Task<NativeGrant> signInWith(LoopbackSignIn& loopback, bool createAccount,
                                    std::optional<AWSSignupDetails> signupDetails, CancellationToken token,
                                    const InstallTransport& transport, const Clock& clock) {
    const auto redirectURI = loopback.listen();
    const auto resource = AWSEndpoints::mcpEndpoint();

    const Json registration{{"client_name", "Brindle VPN"},
                            {"redirect_uris", Json::array({redirectURI})},
                            {"grant_types", Json::array({"authorization_code"})},
                            {"response_types", Json::array({"code"})},
                            {"token_endpoint_auth_method", "none"}};
    const auto registered = co_await transport.sendSetupRequest(*URL::parse(AWSEndpoints::signInURL("/v1/register")),
                                                                registration, std::nullopt, {}, false, token);
    const auto clientId = registered.object.find("client_id");
    if (clientId == registered.object.end() || !clientId->is_string() ||
        !std::string_view(clientId->get_ref<const std::string&>()).starts_with(kClientPrefix))
        throw KelvoError(kUnavailable);
    const auto clientID = clientId->get<std::string>();

    const auto state = randomToken();
    const auto verifier = randomToken();
    const auto challenge = crypto::base64url(crypto::sha256(verifier));
    const auto url = authorizationURL({{"client_id", clientID},
                                       {"response_type", "code"},
                                       {"redirect_uri", redirectURI},
                                       {"state", state},
                                       {"code_challenge", challenge},
                                       {"code_challenge_method", "S256"},
                                       {"resource", resource}});
    const auto code = co_await loopback.authenticate(url, state, createAccount, std::move(signupDetails), token);

    const Json exchange{{"grant_type", "authorization_code"}, {"client_id", clientID},
                        {"redirect_uri", redirectURI},        {"code", code},
                        {"code_verifier", verifier},          {"resource", resource}};
    const auto tokens = co_await transport.sendSetupRequest(*URL::parse(AWSEndpoints::signInURL("/v1/token")), exchange,
                                                            std::nullopt, {}, true, token);
    const auto& reply = tokens.object;
    if (!isToken(reply, "access_token", AWSEndpoints::accessTokenPrefix())) throw KelvoError(kUnsupported);
    if (!isToken(reply, "refresh_token", AWSEndpoints::refreshTokenPrefix())) throw KelvoError(kUnsupported);
    const auto lifetime = reply.find("expires_in");
    if (lifetime == reply.end() || !lifetime->is_number() || lifetime->get<double>() <= 0 ||
        lifetime->get<double>() > NativeAWS::maxTokenLifetime)
        throw KelvoError(kUnsupported);
    const auto type = reply.find("token_type");
    if (type == reply.end() || !type->is_string()) throw KelvoError(kUnsupported);
    auto lowered = type->get<std::string>();
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered != "bearer") throw KelvoError(kUnsupported);

    co_return NativeGrant{clientID, reply["access_token"].get<std::string>(), reply["refresh_token"].get<std::string>(),
                          clock.now() + lifetime->get<double>()};
}

}  // namespace

QCoro::Task<NativeGrant> NativeAWS::signIn(bool createAccount, std::optional<AWSSignupDetails> signupDetails,
                                           CancellationToken token, SignInEnvironment environment) {
    const auto& transport = environment.transport ? *environment.transport : InstallTransport::shared();
    auto& scheduler = environment.scheduler ? *environment.scheduler : SleepScheduler::system();
    LoopbackSignIn loopback(scheduler, std::move(environment.browserFactory));
    std::exception_ptr failure;
    NativeGrant grant;
    try {
        grant =
            co_await signInWith(loopback, createAccount, std::move(signupDetails), token, transport, scheduler.clock());
    } catch (...) {
        failure = std::current_exception();
    }
    loopback.stop();
    if (failure) std::rethrow_exception(failure);
    co_return grant;
}

}  // namespace kelvo

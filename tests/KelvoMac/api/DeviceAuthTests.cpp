// The keychain helpers and the device credential: accounts, storing and removing, and the
// authorization header of a request, checked against a signature rebuilt from what is sent.
#include <gtest/gtest.h>

#include <regex>

#include "KelvoCore/KelvoSigning.h"
#include "KelvoMac/api/DeviceAuth.h"
#include "KelvoMac/api/KeychainStore.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"
#include "tests/KelvoMac/api/ApiTestSupport.h"

namespace kelvo {
namespace {

using apitest::await;

constexpr const char* apiURL = "https://abc123.execute-api.us-west-2.amazonaws.com";
constexpr const char* installationId = "0123456789abcdef0123456789abcdef";

struct KeychainFixture : ::testing::Test {
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    void SetUp() override { KeychainStore::setBackend(keychain); }
    void TearDown() override { KeychainStore::setBackend(nullptr); }
};

using KeychainStoreTest = KeychainFixture;

TEST_F(KeychainStoreTest, ReadsSavesAndReplaces) {
    EXPECT_EQ(KeychainStore::read("never-written", false), std::nullopt);
    KeychainStore::save(toBytes("one"), "item", false);
    KeychainStore::save(toBytes("two"), "item", true);
    EXPECT_EQ(KeychainStore::read("item", false), toBytes("two"));
    EXPECT_EQ(keychain->itemCount(), 1u);
    EXPECT_EQ(await(KeychainStore::readAsync("item", false, {})), toBytes("two"));
    await(KeychainStore::saveAsync(toBytes("three"), "other", false, {}));
    EXPECT_EQ(KeychainStore::read("other", false), toBytes("three"));

    EXPECT_EQ(KeychainStore::deleteItem(KeychainStore::query("item", false)), keychain::success);
    EXPECT_EQ(KeychainStore::deleteItem(KeychainStore::query("item", false)), keychain::itemNotFound);
    EXPECT_EQ(await(KeychainStore::deleteItemAsync(KeychainStore::query("other", false), {})), keychain::success);
}

TEST_F(KeychainStoreTest, FailuresCarryTheirSentences) {
    keychain->failWith(keychain::interactionNotAllowed);
    const std::string unavailable = "Credentials are unavailable. Unlock your device and try again.";
    for (bool async : {false, true}) {
        try {
            if (async)
                (void)await(KeychainStore::readAsync("item", false, {}));
            else
                (void)KeychainStore::read("item", false);
            ADD_FAILURE();
        } catch (const KelvoError& e) {
            EXPECT_EQ(e.message(), unavailable);
        }
    }
    keychain->failWith(-34018);
    EXPECT_EQ(apitest::failureText(KeychainStore::saveAsync(toBytes("x"), "item", false, {})),
              "Could not save credentials to the Keychain (-34018). Check the app’s signing and Keychain entitlement.");
}

TEST_F(KeychainStoreTest, OnlySharedQueriesCarryTheConfiguredGroup) {
    const auto saved = Bundle::main();
    Bundle::setMain(Bundle("org.brindlevpn.BrindleVPN", "1.0.0", "1", {}));
    EXPECT_EQ(KeychainStore::query("openvpn-credentials", true).accessGroup, std::nullopt);
    Bundle::setMain(Bundle("org.brindlevpn.BrindleVPN", "1.0.0", "1", {{"KelvoKeychainGroup", "group.brindle"}}));
    const auto shared = KeychainStore::query("openvpn-credentials", true);
    EXPECT_EQ(shared.accessGroup, "group.brindle");
    EXPECT_EQ(shared.service, "KelvoVPN");
    EXPECT_EQ(shared.account, "openvpn-credentials");
    EXPECT_TRUE(shared.useDataProtectionKeychain);
    EXPECT_EQ(KeychainStore::query("openvpn-credentials", false).accessGroup, std::nullopt);
    Bundle::setMain(saved);
}

struct DeviceAuthTest : KeychainFixture {
    ManualClock clock{1'700'000'000.9};
    DeviceAuth auth{DeploymentConfiguration(*URL::parse(apiURL), "us-west-2", installationId), clock};
    crypto::P256PrivateKey key = crypto::P256PrivateKey::generate();

    std::string base() const { return auth.credentialAccount(); }
    void storeBearer(std::string_view token) { KeychainStore::save(toBytes(token), base(), false); }

    static std::optional<std::string> header(const HttpRequest& request, std::string_view name) {
        for (const auto& h : request.headers)
            if (h.name == name) return h.value;
        return std::nullopt;
    }

    // Checks the header's shape and its signature over the message rebuilt from the request.
    void expectSigned(const HttpRequest& request, const std::string& path, const std::string& query,
                      const std::string& requestId) {
        const auto authorization = header(request, "Authorization");
        ASSERT_TRUE(authorization);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(
            *authorization, m, std::regex("Kelvo ([0-9a-f]{64})\\.([0-9]+)\\.([0-9a-f]{32})\\.([A-Za-z0-9_-]{86})")))
            << *authorization;
        EXPECT_EQ(m[1].str(), KelvoSigning::hash(key.publicKey().x963()));
        EXPECT_EQ(m[2].str(), "1700000000");
        const auto bodyHash = KelvoSigning::hash(request.body ? ByteView(*request.body) : ByteView());
        EXPECT_EQ(header(request, "X-Kelvo-Body-SHA256"), bodyHash);
        const auto message = KelvoSigning::requestMessage(installationId, request.method, path, query, bodyHash,
                                                          requestId, m[2].str(), m[3].str());
        const auto signature = crypto::fromBase64url(m[4].str());
        ASSERT_TRUE(signature);
        EXPECT_TRUE(key.publicKey().isValidSignature(*signature, asBytes(message)));
    }
};

TEST_F(DeviceAuthTest, AccountsFollowTheAPIURLTextExactly) {
    EXPECT_EQ(base(), "device-" + crypto::sha256Hex(std::string_view(apiURL)));
    DeviceAuth slash(DeploymentConfiguration(*URL::parse(std::string(apiURL) + "/"), "us-west-2", installationId),
                     clock);
    EXPECT_NE(slash.credentialAccount(), base());
    auth.storeSigningKey(key.raw());
    EXPECT_TRUE(auth.hasCredentials());
    EXPECT_FALSE(slash.hasCredentials());
}

TEST_F(DeviceAuthTest, SignsWithThePercentEncodedPathQueryBodyAndKey) {
    auth.storeSigningKey(key.raw());
    HttpRequest request;
    request.method = "POST";
    request.url = std::string(apiURL) + "/session/a%20b/switch?x=1&y=%2F";
    request.body = toBytes(R"({"region":"eu-west-1"})");
    request.headers.push_back({"Idempotency-Key", "Start-1"});
    await(auth.authorizeRequest(request, std::nullopt, {}));
    expectSigned(request, "/session/a%20b/switch", "x=1&y=%2F", "Start-1");
}

TEST_F(DeviceAuthTest, EmptyBodyKeyAndQueryGiveEmptyFields) {
    HttpRequest request;
    request.method = "";  // unset reads as GET
    request.url = std::string(apiURL) + "/session";
    await(auth.authorizeRequest(request, key.raw(), {}));  // an explicit key need not be stored
    request.method = "GET";
    expectSigned(request, "/session", "", "");
    EXPECT_EQ(header(request, "X-Kelvo-Body-SHA256"), crypto::sha256Hex(std::string_view()));

    // Two signatures of one request never share a nonce, and the second replaces the first.
    const auto first = header(request, "Authorization");
    await(auth.authorizeRequest(request, key.raw(), {}));
    EXPECT_NE(header(request, "Authorization"), first);
    EXPECT_EQ(std::count_if(request.headers.begin(), request.headers.end(),
                            [](const HttpHeader& h) { return h.name == "Authorization"; }),
              1);
}

TEST_F(DeviceAuthTest, FallsBackToTheBearerTokenWithoutKeyOrInstallationId) {
    HttpRequest request;
    request.url = std::string(apiURL) + "/session";
    EXPECT_EQ(apitest::failureText(auth.authorizeRequest(request, std::nullopt, {})), "Pair your device to connect.");
    EXPECT_TRUE(request.headers.empty());

    storeBearer("legacy-token");
    await(auth.authorizeRequest(request, std::nullopt, {}));
    EXPECT_EQ(header(request, "Authorization"), "Bearer legacy-token");
    EXPECT_EQ(header(request, "X-Kelvo-Body-SHA256"), std::nullopt);

    // A stored key without an installation id still uses the token.
    DeviceAuth noInstallation(DeploymentConfiguration(*URL::parse(apiURL), "us-west-2"), clock);
    noInstallation.storeSigningKey(key.raw());
    storeBearer("legacy-token");
    HttpRequest second;
    second.url = request.url;
    await(noInstallation.authorizeRequest(second, std::nullopt, {}));
    EXPECT_EQ(header(second, "Authorization"), "Bearer legacy-token");

    noInstallation.removeCredentials();
    noInstallation.storeSigningKey(key.raw());
    EXPECT_EQ(apitest::failureText(noInstallation.authorizeRequest(second, std::nullopt, {})),
              "Pair your device to connect.");

    KeychainStore::save(Bytes{0xff, 0xfe}, base(), false);
    DeviceAuth keyless(DeploymentConfiguration(*URL::parse(apiURL), "us-west-2", installationId), clock);
    HttpRequest third;
    third.url = request.url;
    KeychainStore::deleteItem(KeychainStore::query(base() + "-signing", false));
    EXPECT_EQ(apitest::failureText(keyless.authorizeRequest(third, std::nullopt, {})), "Pair your device to connect.");
}

TEST_F(DeviceAuthTest, KeychainAndKeyFailuresReachTheCallerBeforeAnyHeader) {
    HttpRequest request;
    request.url = std::string(apiURL) + "/session";
    keychain->failWith(keychain::interactionNotAllowed);
    EXPECT_EQ(apitest::failureText(auth.authorizeRequest(request, std::nullopt, {})),
              "Credentials are unavailable. Unlock your device and try again.");
    keychain->failWith(0);
    EXPECT_TRUE(apitest::errorOf<crypto::CryptoError>(auth.authorizeRequest(request, Bytes(31, 1), {})));
    EXPECT_TRUE(request.headers.empty());
}

TEST_F(DeviceAuthTest, HasCredentialsNeverThrows) {
    EXPECT_FALSE(auth.hasCredentials());
    storeBearer("t");
    EXPECT_TRUE(auth.hasCredentials());
    EXPECT_TRUE(await(auth.hasCredentialsAsync({})));
    auth.removeCredentials();
    auth.storeSigningKey(key.raw());
    EXPECT_TRUE(auth.hasCredentials());
    keychain->failWith(keychain::notAvailable);
    EXPECT_FALSE(auth.hasCredentials());
    EXPECT_FALSE(await(auth.hasCredentialsAsync({})));
}

TEST_F(DeviceAuthTest, StoringAKeyReplacesTheBearerTokenAndRemovingClearsAll) {
    storeBearer("t");
    KeychainStore::save(toBytes("pending"), base() + "-pending", false);
    await(auth.storeSigningKeyAsync(key.raw(), {}));
    EXPECT_EQ(KeychainStore::read(base(), false), std::nullopt);
    EXPECT_EQ(KeychainStore::read(base() + "-signing", false), key.raw());

    HttpRequest request;
    request.url = std::string(apiURL) + "/devices";
    request.method = "GET";
    await(auth.authorizeRequest(request, std::nullopt, {}));
    expectSigned(request, "/devices", "", "");

    await(auth.removeCredentialsAsync({}));
    EXPECT_EQ(keychain->itemCount(), 0u);
    EXPECT_NO_THROW(auth.removeCredentials());  // nothing left is fine

    keychain->failWith(keychain::interactionNotAllowed);
    EXPECT_EQ(apitest::failureText(auth.removeCredentialsAsync({})), "Could not remove credentials from the Keychain.");
    try {
        auth.removeCredentials();
        ADD_FAILURE();
    } catch (const KelvoError& e) {
        EXPECT_EQ(e.message(), "Could not remove credentials from the Keychain.");
    }
    EXPECT_EQ(apitest::failureText(auth.storeSigningKeyAsync(key.raw(), {})),
              "Could not save credentials to the Keychain (-25308). Check the app’s signing and Keychain entitlement.");
}

}  // namespace
}  // namespace kelvo

// Verification of an update delivery as a table: each case breaks one thing of a good delivery
// (the manifest's shape, its signature, a payload field, the template, the release URL, the
// expiry) and names the outcome. The release key pair is made here; only its public half goes
// into the target.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "KelvoCore/BackendUpdateTarget.h"
#include "KelvoMac/updater/BackendUpdateDelivery.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

using Json = nlohmann::ordered_json;

class SigningKey {
public:
    SigningKey() {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        const bool ok = context && EVP_PKEY_keygen_init(context) > 0 && EVP_PKEY_keygen(context, &key_) > 0;
        EVP_PKEY_CTX_free(context);
        if (!ok) throw std::runtime_error("no Ed25519 key");
    }
    ~SigningKey() { EVP_PKEY_free(key_); }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    std::string publicKeyBase64url() const {
        Bytes raw(32);
        std::size_t size = raw.size();
        EVP_PKEY_get_raw_public_key(key_, raw.data(), &size);
        return crypto::base64url(raw);
    }
    Bytes sign(const std::string& message) const {
        Bytes signature(64);
        std::size_t size = signature.size();
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        const bool ok = context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_) > 0 &&
                        EVP_DigestSign(context, signature.data(), &size,
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) > 0;
        EVP_MD_CTX_free(context);
        if (!ok) throw std::runtime_error("no signature");
        return signature;
    }

private:
    EVP_PKEY* key_ = nullptr;
};

const SigningKey& releaseKey() {
    static SigningKey key;
    return key;
}
const SigningKey& otherKey() {
    static SigningKey key;
    return key;
}

constexpr double now = 1'800'000'000;
const std::string goodTemplate = R"({"AWSTemplateFormatVersion":"2010-09-09","Description":"Brindle VPN – 1.4.0"})";
const std::string bucketURL = "https://brindlevpn-releases.s3.us-west-2.amazonaws.com/releases/1.4.0/release.zip";

// One delivery as the setup service would send it, before it is put together.
struct Delivery {
    BackendUpdateTarget target;
    Json payload;
    std::optional<std::string> payloadText;  // signed instead of payload's JSON
    const SigningKey* signer = &releaseKey();
    Json response;  // without "manifest", which is made from the payload
    std::string templateBytes = goodTemplate;

    Json fullResponse() const {
        const std::string text = payloadText.value_or(payload.dump());
        Json result = response;
        if (!result.contains("manifest"))
            result["manifest"] = {
                {"signed",
                 {{"payload", crypto::base64(asBytes(text))}, {"signature", crypto::base64(signer->sign(text))}}}};
        return result;
    }
};

Delivery goodDelivery() {
    Delivery d;
    d.target.version = "1.4.0";
    d.target.sha256 = std::string(64, 'a');
    d.target.installerSha256 = crypto::sha256Hex(goodTemplate);
    d.target.publicKey = releaseKey().publicKeyBase64url();
    d.target.upgradeFrom = {"1.2.0", "1.3.0"};
    d.target.requiresServerRebuild = true;
    d.payload = {{"version", "1.4.0"},
                 {"sha256", std::string(64, 'a')},
                 {"installerSha256", d.target.installerSha256},
                 {"schemaVersion", 1},
                 {"protocolVersion", 1},
                 {"dataSchemaVersion", 1},
                 {"architecture", "single-stack-v1"},
                 {"upgradeFrom", {"1.2.0", "1.3.0"}},
                 {"requiresServerRebuild", true}};
    d.response = {{"templateURL", "https://brindlevpn-releases.s3.us-west-2.amazonaws.com/t.json?X-Amz-Expires=1"},
                  {"releaseURL", bucketURL},
                  {"expiresAt", now + 900}};
    return d;
}

std::string outcome(const Delivery& d) {
    try {
        const auto delivery = BackendUpdateDelivery::verify(d.fullResponse(), asBytes(d.templateBytes), d.target, now);
        if (delivery.template_ != d.templateBytes || delivery.releaseURL != d.response["releaseURL"] ||
            delivery.expiresAt != d.response["expiresAt"].get<double>())
            return "wrong delivery";
        return "ok";
    } catch (const KelvoError& e) {
        return e.message();
    } catch (const json::JsonError&) {
        return "JsonError";
    }
}

const std::string verifyFailed = BackendUpdateDelivery::verificationFailed;

struct VerifyCase {
    const char* name;
    std::function<void(Delivery&)> change;
    std::string expected;
};

TEST(BackendUpdateDeliveryTest, VerificationTable) {
    const std::vector<VerifyCase> cases = {
        {"a good delivery", [](Delivery&) {}, "ok"},
        // The manifest's shape and encoding.
        {"no manifest", [](Delivery& d) { d.response["manifest"] = nullptr; }, verifyFailed},
        {"signed is not a map",
         [](Delivery& d) {
             d.response["manifest"] = {{"signed", "x"}};
         },
         verifyFailed},
        {"signed holds a number",
         [](Delivery& d) {
             Json full = d.fullResponse();
             full["manifest"]["signed"]["extra"] = 1;
             d.response["manifest"] = full["manifest"];
         },
         verifyFailed},
        {"payload is not Base64",
         [](Delivery& d) {
             Json full = d.fullResponse();
             full["manifest"]["signed"]["payload"] = "not base64!";
             d.response["manifest"] = full["manifest"];
         },
         verifyFailed},
        {"no signature",
         [](Delivery& d) {
             Json full = d.fullResponse();
             full["manifest"]["signed"].erase("signature");
             d.response["manifest"] = full["manifest"];
         },
         verifyFailed},
        // The key and the signature.
        {"key written with a trailing =", [](Delivery& d) { d.target.publicKey += "="; }, verifyFailed},
        {"key of 31 bytes", [](Delivery& d) { d.target.publicKey = crypto::base64url(Bytes(31, 1)); }, verifyFailed},
        {"signed by another key", [](Delivery& d) { d.signer = &otherKey(); }, verifyFailed},
        {"signature of other bytes",
         [](Delivery& d) {
             Json full = d.fullResponse();
             full["manifest"]["signed"]["signature"] = crypto::base64(releaseKey().sign("other"));
             d.response["manifest"] = full["manifest"];
         },
         verifyFailed},
        // The payload.
        {"payload not JSON", [](Delivery& d) { d.payloadText = "{version"; }, "JsonError"},
        {"payload a list", [](Delivery& d) { d.payloadText = "[]"; }, verifyFailed},
        {"another version", [](Delivery& d) { d.payload["version"] = "1.4.1"; }, verifyFailed},
        {"another package digest", [](Delivery& d) { d.payload["sha256"] = std::string(64, 'b'); }, verifyFailed},
        {"another template digest", [](Delivery& d) { d.payload["installerSha256"] = std::string(64, '0'); },
         verifyFailed},
        {"schemaVersion 2", [](Delivery& d) { d.payload["schemaVersion"] = 2; }, verifyFailed},
        {"schemaVersion as text", [](Delivery& d) { d.payload["schemaVersion"] = "1"; }, verifyFailed},
        {"schemaVersion 1.0", [](Delivery& d) { d.payload["schemaVersion"] = 1.0; }, "ok"},
        {"protocolVersion missing", [](Delivery& d) { d.payload.erase("protocolVersion"); }, verifyFailed},
        {"dataSchemaVersion 0", [](Delivery& d) { d.payload["dataSchemaVersion"] = 0; }, verifyFailed},
        {"another architecture", [](Delivery& d) { d.payload["architecture"] = "multi-stack-v1"; }, verifyFailed},
        {"upgradeFrom in another order",
         [](Delivery& d) {
             d.payload["upgradeFrom"] = {"1.3.0", "1.2.0"};
         },
         verifyFailed},
        {"upgradeFrom shorter", [](Delivery& d) { d.payload["upgradeFrom"] = {"1.2.0"}; }, verifyFailed},
        {"rebuild flag differs", [](Delivery& d) { d.payload["requiresServerRebuild"] = false; }, verifyFailed},
        {"rebuild flag as text", [](Delivery& d) { d.payload["requiresServerRebuild"] = "true"; }, verifyFailed},
        {"no bootstrapFrom, target's empty", [](Delivery& d) { d.target.bootstrapFrom.emplace(); }, "ok"},
        {"bootstrapFrom matching",
         [](Delivery& d) {
             d.payload["bootstrapFrom"] = {{"0.9.0", "legacy"}};
             d.target.bootstrapFrom = std::map<std::string, std::string>{{"0.9.0", "legacy"}};
         },
         "ok"},
        {"bootstrapFrom differing",
         [](Delivery& d) {
             d.payload["bootstrapFrom"] = {{"0.9.0", "legacy"}};
             d.target.bootstrapFrom = std::map<std::string, std::string>{{"0.9.0", "other"}};
         },
         verifyFailed},
        {"bootstrapFrom only in the payload",
         [](Delivery& d) {
             d.payload["bootstrapFrom"] = {{"0.9.0", "legacy"}};
         },
         verifyFailed},
        {"bootstrapFrom not a string map counts as empty",
         [](Delivery& d) {
             d.payload["bootstrapFrom"] = {{"0.9.0", 1}};
         },
         "ok"},
        // The template.
        {"template changed by one byte", [](Delivery& d) { d.templateBytes.back() = ']'; }, verifyFailed},
        {"template not UTF-8 but with its digest",
         [](Delivery& d) {
             d.templateBytes = "{\"a\":\"\xff\xfe\"}";
             d.target.installerSha256 = crypto::sha256Hex(d.templateBytes);
             d.payload["installerSha256"] = d.target.installerSha256;
         },
         verifyFailed},
        // The release URL and the expiry.
        {"release URL with a query", [](Delivery& d) { d.response["releaseURL"] = bucketURL + "?versionId=3"; }, "ok"},
        {"release URL elsewhere",
         [](Delivery& d) { d.response["releaseURL"] = "https://releases.example.com/releases/1.4.0/release.zip"; },
         verifyFailed},
        {"release URL missing", [](Delivery& d) { d.response.erase("releaseURL"); }, verifyFailed},
        {"expiry as text", [](Delivery& d) { d.response["expiresAt"] = "1800000900"; }, verifyFailed},
        {"expiry exactly 300 s away", [](Delivery& d) { d.response["expiresAt"] = now + 300; }, verifyFailed},
        {"expiry 300.001 s away", [](Delivery& d) { d.response["expiresAt"] = now + 300.001; }, "ok"},
        {"expired", [](Delivery& d) { d.response["expiresAt"] = now - 1; }, verifyFailed},
    };
    for (const auto& c : cases) {
        Delivery d = goodDelivery();
        c.change(d);
        EXPECT_EQ(outcome(d), c.expected) << c.name;
    }
}

TEST(BackendUpdateDeliveryTest, ReleaseStorageURLs) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://brindlevpn-releases.s3.us-west-2.amazonaws.com/releases/1.4.0/installer.json", true},
        {"https://b.s3.us-west-2.amazonaws.com/t.json?X-Amz-Signature=ab&X-Amz-Expires=900", true},
        {"HTTPS://b.s3.us-west-2.amazonaws.com/t.json", false},
        {"http://b.s3.us-west-2.amazonaws.com/t.json", false},
        {"https://b.s3.us-west-2.amazonaws.com:443/t.json", false},
        {"https://user@b.s3.us-west-2.amazonaws.com/t.json", false},
        {"https://user:pw@b.s3.us-west-2.amazonaws.com/t.json", false},
        {"https://b.s3.us-west-2.amazonaws.com/t.json#part", false},
        {"https://b.s3.us-east-1.amazonaws.com/t.json", false},
        {"https://s3.us-west-2.amazonaws.com/b/t.json", false},
        {"https://b.s3.us-west-2.amazonaws.com.example.com/t.json", false},
        {"https://evil-s3.us-west-2.amazonaws.com/t.json", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(isReleaseStorageURL(text), expected) << text;
}

}  // namespace
}  // namespace kelvo

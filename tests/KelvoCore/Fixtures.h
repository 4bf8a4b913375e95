// Shared test material: key material in the shape the backend hands out, and a valid invitation.
#pragma once

#include <string>

namespace kelvo::test {

inline const std::string caBody = "-----BEGIN CERTIFICATE-----\nMIIBcaFAKE\n-----END CERTIFICATE-----";
inline const std::string certBody = "-----BEGIN CERTIFICATE-----\nMIIBcertFAKE\n-----END CERTIFICATE-----";
inline const std::string keyBody = "-----BEGIN PRIVATE KEY-----\nMIGHkeyFAKE\n-----END PRIVATE KEY-----";
inline const std::string tlsCryptBody =
    "-----BEGIN OpenVPN Static key V1-----\n0123abcd\n-----END OpenVPN Static key V1-----";

inline std::string block(const std::string& name, const std::string& body) {
    return "<" + name + ">\n" + body + "\n</" + name + ">\n";
}

// Key material as the backend sends it: the four blocks with a directive between them.
inline std::string credentialsText() {
    return block("ca", caBody) + "client\n" + block("cert", certBody) + block("key", keyBody) +
           block("tls-crypt", tlsCryptBody);
}

// The block part every valid profile built from credentialsText() ends with.
inline std::string normalisedBlocks() {
    return block("ca", caBody) + block("cert", certBody) + block("key", keyBody) + block("tls-crypt", tlsCryptBody);
}

inline const std::string apiURL = "https://abc123defg.execute-api.us-west-2.amazonaws.com";
inline const std::string pairingURL = "https://pair456xyz.execute-api.us-west-2.amazonaws.com/";
inline const std::string installationId = "0123456789abcdef0123456789abcdef";
inline const std::string accountId = "123456789012";
inline const std::string windowId = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

}  // namespace kelvo::test

// The test PKI of scripts/test-pki, made once per build tree and shared by the tests.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace openvpn::testing {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The folder holding the PKI (made on first use; the script locks it for parallel tests).
// `options`: more of the script's options, e.g. " --expired-server".
inline std::string testPki(const std::string& keyalg = "rsa", const std::string& options = "") {
    const char* source = std::getenv("KELVO_SOURCE_DIR");
    const char* binary = std::getenv("KELVO_BINARY_DIR");
    if (!source || !binary) throw std::runtime_error("KELVO_SOURCE_DIR/KELVO_BINARY_DIR not set");
    std::string dir = std::string(binary) + "/test-pki-" + keyalg;
    std::string command =
        std::string(source) + "/scripts/test-pki '" + dir + "' --keyalg " + keyalg + options + " >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("scripts/test-pki failed");
    return dir;
}

// The project's fixed client profile for a server address, with the given PEM files.
inline std::string fixedProfile(const std::string& address, const std::string& ca, const std::string& cert,
                                const std::string& key, const std::string& tlsCrypt) {
    std::string text = "client\ndev tun\nproto udp\nremote " + address +
                       " 1194\nnobind\npersist-key\npersist-tun\nremote-cert-tls server\n"
                       "verify-x509-name kelvo-server name\ntls-version-min 1.2\ncipher AES-256-GCM\nauth SHA256\n"
                       "redirect-gateway def1 ipv6\nverb 1\n";
    auto block = [&](const char* name, const std::string& body) {
        text += std::string("<") + name + ">\n" + body + (body.ends_with("\n") ? "" : "\n") + "</" + name + ">\n";
    };
    block("ca", ca);
    block("cert", cert);
    block("key", key);
    block("tls-crypt", tlsCrypt);
    return text;
}

inline std::string fixedProfileFrom(const std::string& pki, const std::string& address,
                                    const std::string& caFile = "ca") {
    return fixedProfile(address, readFile(pki + "/" + caFile + ".crt"), readFile(pki + "/client.crt"),
                        readFile(pki + "/client.key"), readFile(pki + "/tc.key"));
}

}  // namespace openvpn::testing

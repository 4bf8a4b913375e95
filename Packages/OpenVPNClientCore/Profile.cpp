/*
 * Parses a client profile into a Profile, accepting only the directives and values this core
 * supports and throwing ProfileError for anything else. Parsing runs in passes. First the text is
 * cut into directives and inline blocks. Next the facts a caller reports even on refusal are
 * gathered and copied out, and unsupported authentication is refused. Then each directive is
 * checked in file order, and finally the required ones are confirmed. Error messages pass through
 * printable, so raw profile bytes never reach them.
 */
#include "Packages/OpenVPNClientCore/Profile.h"

#include <algorithm>
#include <array>
#include <vector>

#include "Packages/OpenVPNClientCore/AddressText.h"
#include "Packages/OpenVPNClientCore/ClientAPI.h"

namespace openvpn {
namespace {

// Control characters and bytes 0x7f and above become '?', for example a tab or any UTF-8 byte.
std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    return out;
}

using Flags = ClientAPI::OpenVPNClient::RerouteGatewayFlags;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// Splits one directive line into words; double quotes group words, a backslash escapes the next
// character inside them.
std::vector<std::string> splitWords(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSpace(line[i])) ++i;
        if (i >= line.size()) break;
        std::string word;
        // Quotes group only at the start of a word: in ab"c the quote is kept as an ordinary
        // character. Outside quotes a backslash is ordinary too. A backslash at the very end
        // inside quotes leads to the unterminated-quote error.
        if (line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"') {
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                word += line[i++];
            }
            if (i >= line.size()) throw ProfileError("unterminated quote");
            ++i;
        } else {
            while (i < line.size() && !isSpace(line[i])) word += line[i++];
        }
        words.push_back(std::move(word));
    }
    return words;
}

// Also strips '\n', which removes the line breaks around inline block bodies.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (isSpace(text.front()) || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (isSpace(text.back()) || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

// Profile text quoted in a message: at most 60 characters of it.
std::string shortened(std::string_view text) {
    // Example: a 100-character directive becomes its first 60 characters followed by "...".
    return text.size() > 60 ? std::string(text.substr(0, 60)) + "..." : std::string(text);
}

[[noreturn]] void refuse(const std::string& directive, const std::string& why) {
    throw ProfileError(shortened(directive) + ": " + why);
}

// w always holds the directive name, so w.size() - 1 is the argument count; for example "remote a
// b c d" has 4 arguments and fails a maximum of 3.
void needArgs(const std::vector<std::string>& w, std::size_t min, std::size_t max) {
    if (w.size() - 1 < min || w.size() - 1 > max) refuse(w[0], "wrong number of arguments");
}

// The order of this array is the index into blocksSeen.
constexpr std::array kInlineBlocks = {"ca", "cert", "key", "tls-crypt"};

// Directives that change nothing for this core: a client profile states them for other clients'
// sake (no local bind, keep key and device across restarts, log verbosity).
constexpr std::array kHarmless = {"nobind", "persist-key", "persist-tun", "pull", "tls-client", "verb", "mute"};

}  // namespace

ProfileError::ProfileError(const std::string& message) : std::runtime_error(printable(message)) {}

Profile parseProfile(std::string_view text, Profile* facts) {
    Profile p;
    bool client = false, devTun = false, haveRemote = false, haveCert = false;
    // Counts per kInlineBlocks entry, used to refuse a block given twice and to require each block
    // at the end.
    int blocksSeen[kInlineBlocks.size()] = {};

    // Facts first: a profile refused for another reason still reports them.
    struct Directive {
        std::vector<std::string> words;
        std::string body;  // inline blocks only
        bool isBlock = false;
    };
    std::vector<Directive> directives;
    std::size_t pos = 0;
    // A tokenizing error, such as an unterminated quote or an unclosed block, throws before *facts
    // is written, so *facts keeps whatever the caller passed.
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        auto line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '<') {
            // Accepts only an opening tag with at least one name character, such as "<ca>"; "<>"
            // and a stray "</ca>" are refused.
            if (line.size() < 3 || line.back() != '>' || line[1] == '/')
                throw ProfileError("malformed inline block tag " + std::string(line.substr(0, 40)));
            std::string name(line.substr(1, line.size() - 2));
            std::string close = "</" + name + ">";
            // The closing tag is searched for anywhere after the opening line, so any text after
            // it on the same line is parsed as the next line.
            auto closeAt = text.find(close, pos);
            if (closeAt == std::string_view::npos) throw ProfileError("<" + shortened(name) + ">: not closed");
            std::string body(trim(text.substr(pos, closeAt - pos)));
            pos = closeAt + close.size();
            directives.push_back({{name}, body, true});
            continue;
        }
        auto words = splitWords(line);
        if (words.empty()) continue;
        // Accepts command-line style names, so "--client" is treated as "client".
        if (words[0].starts_with("--")) words[0].erase(0, 2);
        directives.push_back({std::move(words), {}, false});
    }
    for (auto& [words, body, isBlock] : directives) {
        if (words[0] == "auth-user-pass") p.authUserPass = true;
        if (words[0] == "management-external-key") p.externalPki = true;
        if (words[0] == "cert") haveCert = true;
        if (words[0] == "key" && body.find("ENCRYPTED") != std::string::npos) p.keyEncrypted = true;
    }
    bool haveKey = false;
    for (auto& [words, body, isBlock] : directives)
        if (words[0] == "key") haveKey = true;
    // cert and key count whether they are given as blocks or as lines; a cert with no key in
    // either form is taken as external PKI.
    if (haveCert && !haveKey) p.externalPki = true;
    // Copied before the refusals below, so a caller can still report these facts for a refused
    // profile.
    if (facts) *facts = p;

    // The refusal order is fixed: user name and password first, then external PKI, then an
    // encrypted key.
    if (p.authUserPass) throw ProfileError("auth-user-pass: user name and password are not supported");
    if (p.externalPki) throw ProfileError("external PKI is not supported");
    if (p.keyEncrypted) throw ProfileError("key: encrypted private keys are not supported");

    // Directives are checked in file order, so a refusal names the first unsupported one.
    for (auto& [w, body, isBlock] : directives) {
        const std::string& d = w[0];
        auto blockIt = std::find(kInlineBlocks.begin(), kInlineBlocks.end(), d);
        if (blockIt != kInlineBlocks.end()) {
            if (!isBlock) refuse(d, "only inline blocks are supported");
            auto index = static_cast<std::size_t>(blockIt - kInlineBlocks.begin());
            if (++blocksSeen[index] > 1) refuse("<" + d + ">", "given twice");
            if (body.empty()) refuse("<" + d + ">", "empty");
            if (d == "ca") p.ca = body;
            if (d == "cert") p.cert = body;
            if (d == "key") p.key = body;
            if (d == "tls-crypt") p.tlsCrypt = body;
            continue;
        }
        if (isBlock) refuse("<" + d + ">", "inline block not supported");
        // Harmless directives are skipped whatever arguments they carry.
        if (std::find(kHarmless.begin(), kHarmless.end(), d) != kHarmless.end()) continue;
        if (d == "client") {
            needArgs(w, 0, 0);
            client = true;
        } else if (d == "dev") {
            needArgs(w, 1, 1);
            // Any name starting with "tun" passes, for example "tun0".
            if (!w[1].starts_with("tun")) refuse(d, "only tun devices are supported");
            devTun = true;
        } else if (d == "dev-type") {
            needArgs(w, 1, 1);
            if (w[1] != "tun") refuse(d, "only tun devices are supported");
        } else if (d == "proto") {
            needArgs(w, 1, 1);
            if (w[1] != "udp" && w[1] != "udp4") refuse(d, "only UDP over IPv4 is supported");
        } else if (d == "remote") {
            needArgs(w, 1, 3);
            // Only one remote line is allowed, whereas other repeated directives such as
            // tls-version-min simply let the later one win.
            if (haveRemote) refuse(d, "only one remote is supported");
            auto address = parseIPv4(w[1]);
            // Host names are refused. Without a port, remotePort keeps the value Profile starts
            // with.
            if (!address) refuse(d, "the server must be an IPv4 address in dotted decimal");
            p.remoteHost = w[1];
            p.remoteAddress = *address;
            if (w.size() > 2) {
                auto port = parseDecimal(w[2], 1, 65535);
                if (!port) refuse(d, "invalid port");
                p.remotePort = static_cast<std::uint16_t>(*port);
            }
            if (w.size() > 3 && w[3] != "udp" && w[3] != "udp4") refuse(d, "only UDP over IPv4 is supported");
            haveRemote = true;
        } else if (d == "remote-cert-tls") {
            needArgs(w, 1, 1);
            if (w[1] != "server") refuse(d, "only 'server' is supported");
            p.remoteCertTlsServer = true;
        } else if (d == "verify-x509-name") {
            needArgs(w, 1, 2);
            // When no type is given, the default "subject" is refused, so a type must always be
            // stated.
            std::string type = w.size() > 2 ? w[2] : "subject";
            if (type == "name")
                p.verifyX509Type = Profile::X509NameType::Name;
            else if (type == "name-prefix")
                p.verifyX509Type = Profile::X509NameType::NamePrefix;
            else
                refuse(d, "only the types 'name' and 'name-prefix' are supported");
            p.verifyX509Name = w[1];
        } else if (d == "tls-version-min") {
            needArgs(w, 1, 2);
            // or-highest is accepted but changes nothing here.
            if (w.size() > 2 && w[2] != "or-highest") refuse(d, "unknown flag");
            if (w[1] == "1.0")
                p.tlsVersionMin = 0x0301;
            else if (w[1] == "1.1")
                p.tlsVersionMin = 0x0302;
            else if (w[1] == "1.2")
                p.tlsVersionMin = 0x0303;
            else if (w[1] == "1.3")
                p.tlsVersionMin = 0x0304;
            else
                refuse(d, "unknown version");
        } else if (d == "cipher" || d == "data-ciphers") {
            // For data-ciphers the list is wrapped in colons so that only whole entries match:
            // "AES-128-GCM:AES-256-GCM" passes, while "AES-256-GCMX" does not. cipher must name
            // AES-256-GCM exactly.
            needArgs(w, 1, 1);
            // The data channel speaks AES-256-GCM only.
            if (w[1] != "AES-256-GCM" &&
                !(d == "data-ciphers" && (":" + w[1] + ":").find(":AES-256-GCM:") != std::string::npos))
                refuse(d, "only AES-256-GCM is supported");
        } else if (d == "auth") {
            // The digest only matters for CBC data ciphers and tls-auth, neither of which is used.
            needArgs(w, 1, 1);
            static constexpr std::array known = {"SHA1", "SHA256", "SHA384", "SHA512", "none"};
            // The digest is only checked against this list; its value is not stored.
            if (std::find(known.begin(), known.end(), w[1]) == known.end()) refuse(d, "unknown digest");
        } else if (d == "redirect-gateway") {
            // IPv4 is redirected unless "!ipv4" is given. Flags are read left to right, and an
            // unknown flag refuses the whole profile.
            p.redirectGateway = true;
            p.redirectIPv4 = true;
            for (std::size_t i = 1; i < w.size(); ++i) {
                if (w[i] == "def1")
                    p.redirectFlags |= Flags::RedirectGatewayDef1;
                else if (w[i] == "ipv6")
                    p.redirectIPv6 = true;
                else if (w[i] == "!ipv4")
                    p.redirectIPv4 = false;
                else if (w[i] == "bypass-dhcp")
                    p.redirectFlags |= Flags::RedirectGatewayBypassDhcp;
                else if (w[i] == "block-local")
                    p.redirectFlags |= Flags::RedirectGatewayBlockLocal;
                else if (w[i] == "local")
                    p.redirectFlags |= Flags::RedirectGatewayLocal;
                else if (w[i] == "autolocal")
                    p.redirectFlags |= Flags::RedirectGatewayAutoLocal;
                else
                    refuse(d, "unknown flag '" + shortened(w[i]) + "'");
            }
        } else {
            refuse(d, "directive not supported");
        }
    }
    if (!client) throw ProfileError("client: missing");
    if (!devTun) throw ProfileError("dev: missing (tun)");
    if (!haveRemote) throw ProfileError("remote: missing");
    // Each of the four inline blocks is required.
    for (std::size_t i = 0; i < kInlineBlocks.size(); ++i)
        if (!blocksSeen[i]) throw ProfileError(std::string("<") + kInlineBlocks[i] + ">: missing");
    return p;
}

}  // namespace openvpn

// An invitation to pair a device with an installation: which installation, which pairing window,
// until when. It arrives as JSON text, as a pairing link, or is fetched from an installation's
// pairing API. Resolving is split into pure steps so the application can run the fetch on its own
// HTTP layer between them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "KelvoCore/DeploymentConfiguration.h"
#include "Platform/core/Bytes.h"
#include "Platform/core/URL.h"

namespace kelvo {

struct PairingInvitation {
    std::string type;  // "kelvo-pairing"
    std::int64_t protocolVersion = 0;
    URL apiURL;
    URL pairingURL;
    std::string installationId;
    std::string accountId;
    std::string region;
    std::string windowId;
    double expiresAt = 0;  // seconds since 1970

    PairingInvitation(std::string type, std::int64_t protocolVersion, URL apiURL, URL pairingURL,
                      std::string installationId, std::string accountId, std::string region, std::string windowId,
                      double expiresAt);

    // The largest invitation text accepted, in UTF-8 bytes.
    static constexpr std::size_t textLimit = 8192;

    // {apiURL, region, installationId, accountId}: what the device keeps once approved.
    DeploymentConfiguration configuration() const;

    // The acceptance rules at `now` (seconds since 1970); throws KelvoError.
    void validate(double now) const;

    // Checks the size, decodes and validates. A decoding failure is the JSON reader's own error.
    static PairingInvitation parse(std::string_view text, double now);

    // What resolving needs fetched: the installation URL the text named, and the URL of its current
    // invitation ("api/window" below it).
    struct Fetch {
        URL installationURL;
        URL windowURL;
    };

    // The steps before the fetch: a raw invitation or a pairing link gives the invitation; an
    // acceptable installation URL gives what to fetch. Throws the refusals of those steps.
    static std::variant<PairingInvitation, Fetch> beginResolve(std::string_view text, double now);

    // The steps after the fetch, with the body of the GET of fetch.windowURL and the same `now`.
    static PairingInvitation finishResolve(const Fetch& fetch, ByteView body, double now);

    // Both steps with a synchronous fetch; an error of `fetch` passes unchanged.
    static PairingInvitation resolve(std::string_view text, double now, const std::function<Bytes(const URL&)>& fetch);

    // Every key required on reading; all nine written.
    static PairingInvitation fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    static PairingInvitation decode(std::string_view text);
    nlohmann::ordered_json toJson() const;
    std::string encode() const;

    friend bool operator==(const PairingInvitation&, const PairingInvitation&) = default;
};

}  // namespace kelvo

// The installation in progress, from the moment a setup link is accepted until this device is
// paired or the user starts over. It is kept as JSON in the keychain item "native-install-v1" and
// rewritten after every step, so an installation carries on after the application ends; its JSON
// form is therefore a stored format: one object, keys named after the fields, absent optionals
// left out, bytes in standard Base64, URLs as their text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "KelvoMac/aws/AWSSignupDetails.h"
#include "KelvoMac/aws/NativeGrant.h"
#include "KelvoMac/pairing/InstallInvitation.h"
#include "Platform/core/Bytes.h"
#include "Platform/core/URL.h"

namespace kelvo {

struct NativeInstallRecord {
    using Strings = std::map<std::string, std::string>;

    explicit NativeInstallRecord(InstallInvitation link) : invitation(std::move(link)) {}

    InstallInvitation invitation;
    std::string deviceSecret;  // sent with the setup code to the setup service
    Bytes privateKey;          // raw P-256 scalar of the device key the first pairing proposes
    std::string id;            // 12 lowercase hexadecimal digits naming this attempt
    std::optional<std::string> installerStackName;
    std::string handoff;  // bearer secret of the worker's hand-off
    std::string status;   // bearer secret of the worker's status and pairing
    std::optional<AWSSignupDetails> awsSignup;
    std::optional<bool> redeemed;  // absent in older records, which count as redeemed
    std::optional<bool> signupSelected;
    std::optional<NativeGrant> grant;
    std::optional<Strings> identity;   // {"Account", "Arn", "UserId"}
    std::optional<Strings> principal;  // {"kind", "name", "id", "arn"}
    std::optional<Bytes> plan;         // the setup package reply as JSON bytes
    bool stackStarted = false;
    std::optional<URL> workerURL;
    bool handedOff = false;
    std::optional<URL> pairingURL;
    std::optional<bool> needsRestart;

    static constexpr const char* stackNamePrefix = "BrindleVPNInstaller-";

    // A new record for a setup link: fresh secrets (device secret, hand-off, status, drawn in
    // that order), a new compact-representable P-256 key and a new id.
    static NativeInstallRecord make(InstallInvitation invitation);

    // Nothing of the setup has reached AWS yet.
    bool isFresh() const;

    // Required: invitation, deviceSecret, privateKey (Base64), id, handoff, status, stackStarted,
    // handedOff. Throws json::JsonError for anything missing or of another type.
    static NativeInstallRecord fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    static NativeInstallRecord decode(std::string_view text);
    nlohmann::ordered_json toJson() const;
    std::string encode() const;

    friend bool operator==(const NativeInstallRecord&, const NativeInstallRecord&) = default;
};

}  // namespace kelvo

// A backend release's installer template, proven to be exactly the release the application asked
// for: the setup service hands out a manifest signed with the release's Ed25519 key and a
// short-lived download in release storage; the manifest must describe the target release and the
// template must hash to the digest the target carries. Nothing is kept between calls.
#pragma once

#include <string>

#include <qcoro/qcorotask.h>
#include <nlohmann/json_fwd.hpp>

#include "Platform/app/CancellationToken.h"
#include "Platform/core/Bytes.h"

namespace kelvo {

class Clock;
class HttpClient;
class InstallTransport;
struct BackendUpdateTarget;

struct BackendUpdateDelivery {
    // The largest installer template accepted, in bytes.
    static constexpr std::size_t maxTemplateBytes = 1'048'576;
    // A delivery must stay usable for more than this long after it was verified.
    static constexpr double minimumLifetime = 300;

    std::string template_;   // the installer template (CloudFormation JSON)
    std::string releaseURL;  // becomes the update's "ReleaseURL" stack parameter
    double expiresAt = 0;    // seconds since 1970, as the setup service states it

    // Asks the setup service for a delivery of the target release, downloads the template and
    // verifies it. Throws KelvoError, the transport's and the download's errors unchanged, the JSON
    // reader's error for a signed payload that is not JSON, CancellationError.
    static QCoro::Task<BackendUpdateDelivery> fetch(BackendUpdateTarget target, CancellationToken token = {});
    // The same with the transport, download client and clock given (tests).
    static QCoro::Task<BackendUpdateDelivery> fetch(BackendUpdateTarget target, const InstallTransport& transport,
                                                    const HttpClient& download, const Clock& clock,
                                                    CancellationToken token = {});

    // Verifies the setup service's reply and the downloaded template against the target at `now`
    // (seconds since 1970). Every failure but a payload that is not JSON throws the one sentence
    // verificationFailed; that one throws the JSON reader's error.
    static BackendUpdateDelivery verify(const nlohmann::ordered_json& response, ByteView templateBytes,
                                        const BackendUpdateTarget& target, double now);

    static constexpr const char* verificationFailed =
        "The update package failed verification or expired. Prepare it again.";
};

// True for an https URL in the release storage of the backend's region (a bucket's
// virtual-hosted S3 host), without user, password, port or fragment. A query is allowed.
bool isReleaseStorageURL(const std::string& text);

// The Bundle key of release storage's host suffix and its default.
inline constexpr const char* releaseStorageHostSuffixKey = "KelvoReleaseStorageHostSuffix";
std::string releaseStorageHostSuffix();

}  // namespace kelvo

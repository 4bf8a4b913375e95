#include "KelvoMac/pairing/Enrollment.h"

#include <QUuid>
#include <chrono>

#include <nlohmann/json.hpp>

#include "KelvoCore/KelvoSigning.h"
#include "KelvoMac/api/DeviceAuth.h"
#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/pairing/DeviceName.h"
#include "Platform/app/HttpClient.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo::Enrollment {
namespace {

constexpr std::chrono::seconds proposalTimeout{20};
constexpr std::chrono::seconds acceptanceTimeout{10};
// An error body longer than this is not read: it cannot be the short message the endpoint sends.
constexpr std::size_t failureBodyLimit = 64 * 1024;

SleepScheduler& schedulerOf(const EnrollmentEnvironment& environment) {
    return environment.scheduler ? *environment.scheduler : SleepScheduler::system();
}

std::optional<PendingEnrollment> decodeRecord(const std::optional<Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    try {
        return PendingEnrollment::decode(toString(*bytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string newProposalID() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
}

bool isRemoved(long status) {
    return status == keychain::success || status == keychain::itemNotFound;
}

QCoro::Task<Bytes> readBody(HttpResponseStream& stream, std::size_t limit, CancellationToken token) {
    Bytes body;
    while (auto piece = co_await stream.read(token)) {
        body.insert(body.end(), piece->begin(), piece->end());
        if (body.size() > limit) co_return Bytes{};
    }
    co_return body;
}

std::string failureMessage(const Bytes& body) {
    try {
        return Failure::fromJson(json::parse(toString(body))).message;
    } catch (const std::exception&) {
        return "Couldn’t pair. Scan again.";
    }
}

}  // namespace

Failure Failure::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    return Failure{json::ObjectReader(value, path).string("message")};
}

std::optional<PendingEnrollment> loadPendingEnrollment(const EnrollmentEnvironment& environment) {
    try {
        return decodeRecord(KeychainStore::read(pendingAccount, false, environment.keychain));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QCoro::Task<std::optional<PendingEnrollment>> loadPendingEnrollmentAsync(EnrollmentEnvironment environment,
                                                                         CancellationToken token) {
    std::optional<Bytes> bytes;
    try {
        bytes = co_await KeychainStore::readAsync(pendingAccount, false, token, environment.keychain);
    } catch (const KelvoError&) {
        co_return std::nullopt;
    }
    co_return decodeRecord(bytes);
}

QCoro::Task<PendingEnrollment> enroll(PairingInvitation invitation, std::optional<Bytes> privateKey,
                                      EnrollmentEnvironment environment, CancellationToken token) {
    auto& scheduler = schedulerOf(environment);
    invitation.validate(scheduler.clock().now());

    auto stored = co_await loadPendingEnrollmentAsync(environment, token);
    std::optional<PendingEnrollment> record;
    if (stored && stored->invitation == invitation && (!privateKey || *privateKey == stored->privateKey)) {
        record = std::move(stored);
    } else {
        record = PendingEnrollment{invitation, newProposalID(),
                                   privateKey ? *privateKey : crypto::P256PrivateKey::generate().raw()};
        co_await KeychainStore::saveAsync(toBytes(record->encode()), pendingAccount, false, token,
                                          environment.keychain);
    }

    if (co_await isEnrollmentAccepted(*record, environment, token)) co_return PendingEnrollment(*record);

    const auto key = crypto::P256PrivateKey::fromRaw(record->privateKey);
    const auto publicKey = KelvoSigning::base64url(key.publicKey().x963());
    const auto message =
        KelvoSigning::proposalMessage(invitation.installationId, invitation.windowId, record->proposalID, publicKey);
    const auto signature = KelvoSigning::base64url(key.sign(asBytes(message)));

    json::ObjectWriter body;
    body.set("name", environment.deviceName.value_or(computerName()))
        .set("windowId", invitation.windowId)
        .set("proposalId", record->proposalID)
        .set("publicKey", publicKey)
        .set("signature", signature);

    HttpRequest request;
    request.method = "POST";
    request.url = invitation.pairingURL.appendingPathComponent("api/proposals").string();
    request.timeout = proposalTimeout;
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = toBytes(json::write(body.json()));

    HttpClient http(scheduler);
    auto reply = co_await http.open(std::move(request), token);
    if (reply->status() >= 200 && reply->status() <= 299) co_return PendingEnrollment(*record);
    const auto failureBody = co_await readBody(*reply, failureBodyLimit, token);
    throw KelvoError(failureMessage(failureBody));
}

QCoro::Task<bool> isEnrollmentAccepted(PendingEnrollment pending, EnrollmentEnvironment environment,
                                       CancellationToken token) {
    auto& scheduler = schedulerOf(environment);
    HttpRequest request;
    request.url = pending.invitation.apiURL.appendingPathComponent("session").string();
    request.timeout = acceptanceTimeout;
    const DeviceAuth auth(pending.invitation.configuration(), scheduler.clock(), environment.keychain);
    co_await auth.authorizeRequest(request, pending.privateKey, token);

    HttpClient http(scheduler);
    auto reply = co_await http.open(std::move(request), token);
    co_return reply->status() == 200;
}

QCoro::Task<> finishEnrollment(PendingEnrollment pending, EnrollmentEnvironment environment, CancellationToken token) {
    const auto configuration = pending.invitation.configuration();
    const DeviceAuth auth(configuration, schedulerOf(environment).clock(), environment.keychain);
    co_await auth.storeSigningKeyAsync(pending.privateKey, token);

    if (!environment.defaults) throw std::logic_error("finishEnrollment needs the user defaults.");
    environment.defaults->setData(deploymentKey, toBytes(configuration.encode()));

    const auto status = co_await KeychainStore::deleteItemAsync(KeychainStore::query(pendingAccount, false), token,
                                                                environment.keychain);
    if (!isRemoved(status)) throw KelvoError("Could not remove credentials from the Keychain.");
}

}  // namespace kelvo::Enrollment

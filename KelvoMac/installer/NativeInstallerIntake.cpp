// Setup-link intake and setup-code redemption, and the requests to the setup service.
#include <nlohmann/json.hpp>

#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/aws/InstallTransport.h"
#include "KelvoMac/installer/NativeInstaller.h"
#include "KelvoMac/installer/NoHeaders.h"
#include "KelvoMac/installer/ReplyMember.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

// Reads the keychain item for this account and decodes it into a record. An absent item gives
// nullopt, and so does any exception from reading or decoding, so a damaged item counts the same
// as no item.
std::optional<NativeInstallRecord> storedCandidate(const char* account,
                                                   const std::shared_ptr<KeychainBackend>& keychain) {
    try {
        const auto bytes = KeychainStore::read(account, false, keychain);
        if (!bytes) return std::nullopt;
        return NativeInstallRecord::decode(toString(*bytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Only an object of text values holding both keys replaces what the record has.
std::optional<AWSSignupDetails> signupOffer(const nlohmann::ordered_json& reply) {
    const auto* offer = replyMember(reply, "awsSignup");
    // The offer must be an object. A single non-text member rejects the whole offer, even a member
    // other than the two read below.
    if (!offer || !offer->is_object()) return std::nullopt;
    for (const auto& value : *offer)
        if (!value.is_string()) return std::nullopt;
    const auto* email = replyMember(*offer, "email");
    const auto* name = replyMember(*offer, "accountName");
    // Both keys are required. {"email":"a","accountName":"b"} gives details, while {"email":"a"}
    // gives nullopt, and the record then keeps whatever signup details it already had.
    if (!email || !name) return std::nullopt;
    return AWSSignupDetails{email->get<std::string>(), name->get<std::string>()};
}

}  // namespace

QCoro::Task<> NativeInstaller::openSetupLink(std::string text) {
    // The origin comes from the bundle and is empty when the key is missing. The link text is
    // parsed against it.
    const auto origin = Bundle::main().string("KelvoSetupOrigin").value_or("");
    auto invitation = InstallInvitation::parse(text, origin);
    // A link with the same origin and code as the current record does nothing. This check comes
    // before the busy check, so reopening the same link never fails and never redeems twice.
    if (record_ && record_->invitation.origin == invitation.origin && record_->invitation.code == invitation.code)
        co_return;
    if (busy_) throw KelvoError("Setup is busy. Wait for the current step to finish, then open your link again.");
    // Only a record that has not moved past the fresh state may be replaced by a new link.
    if (record_ && !record_->isFresh())
        throw KelvoError(
            "Your current setup has already reached AWS authorization or installation. Resume it, or choose Use a "
            "different setup link before opening another link.");
    co_await redeem(std::move(text), std::move(invitation));
}

QCoro::Task<> NativeInstaller::redeem(std::string, InstallInvitation invitation) {
    // alive_ is copied so the catch below can tell whether the installer still exists before
    // touching its members. snapshot is the record to put back if redemption fails.
    const auto alive = alive_;
    const auto snapshot = record_;
    setBusy(true);
    try {
        std::optional<NativeInstallRecord> taken;
        // The parked pending copy is tried before the saved record, and the first one matching
        // origin and code wins. Reusing it keeps the device secret that was already sent for this
        // code.
        for (const char* account : {pendingAccount, recordAccount}) {
            auto candidate = storedCandidate(account, environment_.keychain);
            if (candidate && candidate->invitation.origin == invitation.origin &&
                candidate->invitation.code == invitation.code) {
                taken = std::move(candidate);
                break;
            }
        }
        if (!taken) {
            taken = NativeInstallRecord::make(invitation);
            taken->redeemed = false;
        }
        setRecord(std::move(taken));
        // The record is parked under pendingAccount before the request. If redemption is
        // interrupted, the loop above finds this record again on the next attempt.
        KeychainStore::save(toBytes(record_->encode()), pendingAccount, false, environment_.keychain);

        // postSetup sends the code and device secret of the record just set, not the invitation
        // argument.
        const auto reply = co_await postSetup("native-redeem", std::nullopt, operationToken());
        if (const auto offer = signupOffer(reply)) modifyRecord([&](NativeInstallRecord& r) { r.awsSignup = *offer; });
        // redeemed becomes true only after the service replied. The full record is then saved
        // under recordAccount.
        modifyRecord([](NativeInstallRecord& r) { r.redeemed = true; });

        KeychainStore::save(toBytes(record_->encode()), recordAccount, false, environment_.keychain);
        // The parked copy has done its job; a failure to remove it leaves a harmless duplicate.
        KeychainStore::deleteItem(KeychainStore::query(pendingAccount, false), environment_.keychain);
    } catch (...) {
        // Whatever failed, the previous record and the idle state are restored, but only while the
        // installer is alive. The error is always rethrown.
        if (*alive) {
            setRecord(snapshot);
            setBusy(false);
        }
        throw;
    }
    setError(std::nullopt);
    setTitle("Set up your VPN");
    setProgress(std::nullopt);
    setBusy(false);
}

QCoro::Task<NativeInstaller::Json> NativeInstaller::postSetup(std::string endpoint, std::optional<Json> options,
                                                              CancellationToken token) {
    // With no record there is no code to send, so the request is treated as cancelled.
    if (!record_) throw CancellationError();
    Json body = Json::object();
    body["code"] = record_->invitation.code;
    body["deviceSecret"] = record_->deviceSecret;
    if (options) body["options"] = std::move(*options);
    // For "native-redeem" the body goes to <origin>/api/native-redeem, carrying the code, the
    // device secret and optional "options".
    const auto url = record_->invitation.origin.appendingPathComponent("api/" + endpoint);
    auto reply =
        co_await transport_->sendSetupRequest(url, std::move(body), std::nullopt, noHeaders, false, std::move(token));
    co_return std::move(reply.object);
}

}  // namespace kelvo

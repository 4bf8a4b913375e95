// The pending enrollment's record and the name this device proposes itself under.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "KelvoCore/KelvoSigning.h"
#include "KelvoMac/pairing/DeviceName.h"
#include "KelvoMac/pairing/PendingEnrollment.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

PairingInvitation sampleInvitation() {
    return PairingInvitation("kelvo-pairing", 1, *URL::parse("https://kf7ctl0api.execute-api.us-west-2.amazonaws.com"),
                             *URL::parse("https://kf7pairing.execute-api.us-west-2.amazonaws.com"),
                             std::string(32, 'a'), "123456789012", "us-west-2", "0b6f5f0e-3c1d-4e5f-9a7b-1c2d3e4f5a6b",
                             1'700'000'600);
}

TEST(PendingEnrollmentTest, KeepsItsRecordInItsOwnSpelling) {
    const auto key = crypto::P256PrivateKey::generate();
    const PendingEnrollment record{sampleInvitation(), "0b6f5f0e-3c1d-4e5f-9a7b-1c2d3e4f5a6c", key.raw()};
    const auto json = json::parse(record.encode());
    EXPECT_EQ(json["proposalID"], record.proposalID);
    EXPECT_EQ(json["privateKey"], crypto::base64(key.raw()));  // standard alphabet, padded
    EXPECT_EQ(json["invitation"]["windowId"], record.invitation.windowId);
    EXPECT_EQ(PendingEnrollment::decode(record.encode()), record);

    // The key id is the one the device later signs under.
    EXPECT_EQ(record.pendingPublicKey(), KelvoSigning::hash(key.publicKey().x963()));
    EXPECT_EQ((PendingEnrollment{sampleInvitation(), "x", Bytes(31, 1)}).pendingPublicKey(), "");

    for (const char* name : {"invitation", "proposalID", "privateKey"}) {
        auto missing = json;
        missing.erase(name);
        EXPECT_THROW(PendingEnrollment::fromJson(missing), json::JsonError) << name;
    }
    auto unpadded = json;
    unpadded["privateKey"] = crypto::base64url(key.raw());
    EXPECT_THROW(PendingEnrollment::fromJson(unpadded), json::JsonError);
}

TEST(DeviceNameTest, ReadsThePrettyHostNameAsHostnamectlWritesIt) {
    EXPECT_EQ(prettyHostName("PRETTY_HOSTNAME=Ada's Laptop\n"), "Ada's Laptop");
    EXPECT_EQ(prettyHostName("CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada \\\"Work\\\" Laptop\"\n"), "Ada \"Work\" Laptop");
    EXPECT_EQ(prettyHostName("PRETTY_HOSTNAME='Den'\n"), "Den");
    EXPECT_EQ(prettyHostName("CHASSIS=desktop\n"), "");
    EXPECT_FALSE(computerName().empty());
}

}  // namespace
}  // namespace kelvo

#include "KelvoCore/KelvoSigning.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "Fixtures.h"

namespace kelvo {
namespace {

TEST(KelvoSigning, hashIsLowercaseHexSha256) {
    EXPECT_EQ(KelvoSigning::hash(ByteView{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(KelvoSigning::hash(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(KelvoSigning, base64urlHasNoPaddingAndTheUrlAlphabet) {
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {{}, ""},
        {{0xFB}, "-w"},
        {{0xFB, 0xFF}, "-_8"},
        {{0xFB, 0xFF, 0xBF}, "-_-_"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(KelvoSigning::base64url(bytes), text);
    EXPECT_EQ(KelvoSigning::base64url(Bytes(32, 0xFF)).size(), 43u);
    EXPECT_EQ(KelvoSigning::base64url(Bytes(64, 0xFE)).size(), 86u);
    EXPECT_EQ(KelvoSigning::base64url(Bytes(65, 0x04)).size(), 87u);
}

TEST(KelvoSigning, requestMessageIsNineLinesWithoutATrailingLineFeed) {
    const auto hashOfNothing = KelvoSigning::hash(ByteView{});
    EXPECT_EQ(KelvoSigning::requestMessage(test::installationId, "GET", "/session", "", hashOfNothing, "", "1700000000",
                                           "0f1e2d3c4b5a69788796a5b4c3d2e1f0"),
              "kelvo-control-v1\n" + test::installationId + "\nGET\n/session\n\n" + hashOfNothing +
                  "\n\n1700000000\n0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    // Arguments go in exactly as given.
    EXPECT_EQ(KelvoSigning::requestMessage("I", "post", "/a%2Fb", "x=1&y=%20", "H", "Key", "1", "N"),
              "kelvo-control-v1\nI\npost\n/a%2Fb\nx=1&y=%20\nH\nKey\n1\nN");
    const auto allEmpty = KelvoSigning::requestMessage("", "", "", "", "", "", "", "");
    EXPECT_EQ(allEmpty, "kelvo-control-v1\n\n\n\n\n\n\n\n");
    EXPECT_EQ(std::count(allEmpty.begin(), allEmpty.end(), '\n'), 8);
}

TEST(KelvoSigning, proposalMessageIsFiveLines) {
    EXPECT_EQ(KelvoSigning::proposalMessage("inst", "win", "prop", "pub"), "kelvo-enroll-v1\ninst\nwin\nprop\npub");
    const auto empty = KelvoSigning::proposalMessage("", "", "", "");
    EXPECT_EQ(std::count(empty.begin(), empty.end(), '\n'), 4);
}

TEST(KelvoSigning, verificationCodeIsThreeGroupsOfUppercaseHex) {
    // Expected values computed independently from the layout.
    std::string keyId;
    for (int i = 0; i < 32; ++i) keyId += "ab";
    EXPECT_EQ(KelvoSigning::verificationCode(test::installationId, test::windowId, keyId), "0B36 87FB 7106");
    EXPECT_EQ(KelvoSigning::verificationCode(test::installationId, test::windowId, ""), "7BE4 4DEE D144");
    // The layout never normalises: the case of one letter changes the code.
    EXPECT_NE(KelvoSigning::verificationCode(test::installationId, test::windowId, keyId),
              KelvoSigning::verificationCode(test::installationId, "3f2504E0-4F89-41D3-9A0C-0305E82C3301", keyId));
}

}  // namespace
}  // namespace kelvo

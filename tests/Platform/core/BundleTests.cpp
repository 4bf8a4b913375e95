/*
 * Checks that Bundle reads string entries as optional values and boolean entries from their text,
 * with "false" and a missing key both reading as false, and that setMain replaces the bundle later
 * returned by main().
 */
#include "Platform/core/Bundle.h"

#include <gtest/gtest.h>

using kelvo::Bundle;

TEST(Bundle, readsStringsAndBooleans) {
    Bundle bundle("org.example", "1.2.3", "7",
                  {{"KelvoUsesSystemExtension", "true"}, {"KelvoAppGroup", "brindlevpn"}, {"Off", "false"}});
    EXPECT_EQ(bundle.string("KelvoAppGroup"), "brindlevpn");
    EXPECT_EQ(bundle.string("Missing"), std::nullopt);
    EXPECT_TRUE(bundle.boolean("KelvoUsesSystemExtension"));
    EXPECT_FALSE(bundle.boolean("Off"));
    // A missing key gives false rather than an error, the same answer as an explicit "false".
    EXPECT_FALSE(bundle.boolean("Missing"));
}

TEST(Bundle, mainCanBeReplacedForATest) {
    Bundle::setMain(Bundle("org.example.test", "9.9.9", "1", {}));
    EXPECT_EQ(Bundle::main().identifier(), "org.example.test");
    EXPECT_EQ(Bundle::main().version(), "9.9.9");
}

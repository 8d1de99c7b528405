/*
 * Checks UTF-8 validation at the edges of the encoding, and that an environment built from a map
 * answers from that map alone.
 */
#include "base/environment.h"

#include <gtest/gtest.h>

TEST(Utf8, AcceptsWellFormedRefusesTheRest)
{
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"light", true},
        {"\xD1\x80\xD1\x83", true},         // "ру"
        {"\xF0\x9F\x98\x80", true},         // an emoji
        {"\xFF", false},                    // never valid
        {"\xC0\xAF", false},                // overlong
        {"\xED\xA0\x80", false},            // surrogate
        {"\xD1", false},                    // cut short
        {"\xF4\x90\x80\x80", false},        // past U+10FFFF
    };
    // PrintToString keeps the failure message readable when the bytes are not valid text.
    for (const auto& c : cases)
        EXPECT_EQ(base::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Environment, FromMapKnowsOnlyItsVariables)
{
    const auto env = base::Environment::from({{"HOME", ""}});
    // A variable set to an empty string is still set, unlike an absent one.
    EXPECT_EQ(env.get("HOME"), std::optional<std::string>(""));
    EXPECT_EQ(env.get("PATH"), std::nullopt);
}

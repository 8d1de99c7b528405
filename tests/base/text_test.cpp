#include "base/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, Utf8LossyReplacesEachMaximalInvalidPrefix)
{
    struct Case {
        std::string input, expected;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"\xD0\xB1\xD0\xB0", "\xD0\xB1\xD0\xB0"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE2\x82", r},                 // truncated three-byte sequence: one replacement
        {"\xE2\x82" "a", r + "a"},
        {"\xED\xA0\x80", r + r + r},     // surrogate: every byte invalid
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\xC0\xAF", r + r},             // overlong
    };
    for (const auto& c : cases)
        EXPECT_EQ(base::utf8_lossy(c.input), c.expected) << c.input;
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtTheEnds)
{
    EXPECT_EQ(base::trim_white_space(" \t\r\n13.0 \n"), "13.0");
    EXPECT_EQ(base::trim_white_space("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8"), "x y");
    EXPECT_EQ(base::trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x"); // zero width space is not white space
    EXPECT_EQ(base::trim_white_space(" \xFF "), "\xFF");
    EXPECT_EQ(base::trim_white_space("   "), "");
}

} // namespace

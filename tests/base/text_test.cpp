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

} // namespace

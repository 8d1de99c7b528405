/*
 * Pins base64 decoding, base64 encoding and hex output to exact texts. Decoding is checked against
 * a table of accepted and refused inputs, and then against the encoder, so the two directions have
 * to agree.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace {

// Folds the optional into one string so that a single comparison covers both outcomes. The marker
// keeps a refusal distinct from a successful decode to zero bytes, which gives an empty string.
std::string as_text(const std::optional<std::vector<std::uint8_t>>& bytes)
{
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<refused>");
}

TEST(DecodeBase64, StrictStandardAlphabetWithPadding)
{
    // The unused-bits cases follow from six bits per letter: Q is 010000 and R is 010001. One byte
    // takes all of the first letter and two bits of the second, so the last four bits must be
    // zero; R leaves 0001 there.
    const struct {
        std::string text;
        std::string bytes; // "<refused>" when decoding must fail
    } cases[] = {
        {"", ""},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"+/+/", "\xfb\xff\xbf"},
        {"  QUJD\n", "ABC"},
        {"\t\r\n\v\fQQ==\xc2\x85\xc2\xa0\xe2\x80\x80\xe3\x80\x80", "A"}, // Unicode white space at the ends
        {"\xe2\x80\xa8QQ==\xe2\x80\xa9", "A"},
        {"QQ", "<refused>"},           // padding missing
        {"QUI", "<refused>"},
        {"QQ=", "<refused>"},
        {"QQ===", "<refused>"},
        {"QR==", "<refused>"},         // non-zero unused bits
        {"QUJ=", "<refused>"},
        {"QQ=A", "<refused>"},         // "=" inside
        {"QQ==QQ==", "<refused>"},
        {"Q===", "<refused>"},
        {"====", "<refused>"},
        {"QU JD", "<refused>"},        // white space inside
        {"QU\nJD", "<refused>"},
        {"QUJD\n\nQUJD", "<refused>"},
        {"-_-_", "<refused>"},         // URL-safe alphabet
        {"QUJD\xe2\x80\x8b", "<refused>"}, // zero width space is not white space
        {std::string("QUJD\0", 5), "<refused>"},
        {"\xc2QUJD", "<refused>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(as_text(base::decode_base64(c.text)), c.bytes) << '"' << c.text << '"';
}

TEST(EncodeBase64, RoundTripsEveryLength)
{
    std::vector<std::uint8_t> bytes;
    // The byte is appended after the checks, so lengths 0 to 69 are covered, with all three
    // padding forms.
    for (int n = 0; n < 70; ++n) {
        const std::string text = base::encode_base64(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        const auto back = base::decode_base64(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, bytes);
        // The cast wraps modulo 256: n = 7 gives 270, stored as 14.
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
    EXPECT_EQ(base::encode_base64(std::vector<std::uint8_t>{'A', 'B'}), "QUI=");
}

TEST(Hex, LowerCaseDigitsMostSignificantFirst)
{
    const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(base::to_hex(bytes), "000fa5ff");
    EXPECT_EQ(base::to_hex({}), "");
}

} // namespace

#include "base/encoding.h"

#include <array>

namespace base {

namespace {

constexpr std::string_view k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t k_invalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_decode_table()
{
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table)
        entry = k_invalid;
    for (std::size_t i = 0; i < k_alphabet.size(); ++i)
        table[static_cast<unsigned char>(k_alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}
constexpr auto k_decode = make_decode_table();

bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point of a well-formed UTF-8 sequence of `length` bytes starting at `s`, or nothing.
// Only the lengths white space can have (1 to 3) are of interest here.
std::optional<char32_t> code_point(std::string_view s, std::size_t length)
{
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (length == 1 && b(0) < 0x80)
        return b(0);
    if (length == 2 && (b(0) & 0xe0) == 0xc0 && (b(1) & 0xc0) == 0x80)
        return static_cast<char32_t>(((b(0) & 0x1f) << 6) | (b(1) & 0x3f));
    if (length == 3 && (b(0) & 0xf0) == 0xe0 && (b(1) & 0xc0) == 0x80 && (b(2) & 0xc0) == 0x80)
        return static_cast<char32_t>(((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f));
    return std::nullopt;
}

// Length of the white space character that starts (or ends) the text, 0 when there is none.
std::size_t leading_space(std::string_view text)
{
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        const auto c = code_point(text.substr(0, length), length);
        if (c)
            return is_unicode_space(*c) ? length : 0;
    }
    return 0;
}

std::size_t trailing_space(std::string_view text)
{
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        const auto c = code_point(text.substr(text.size() - length), length);
        if (c)
            return is_unicode_space(*c) ? length : 0;
    }
    return 0;
}

} // namespace

std::string_view trim_unicode_space(std::string_view text)
{
    while (const std::size_t n = leading_space(text))
        text.remove_prefix(n);
    while (const std::size_t n = trailing_space(text))
        text.remove_suffix(n);
    return text;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text)
{
    text = trim_unicode_space(text);
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;

    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    const std::size_t data_length = text.size() - padding;
    for (std::size_t group = 0; group < text.size(); group += 4) {
        std::uint32_t bits = 0;
        std::size_t present = 0;
        for (std::size_t i = group; i < group + 4 && i < data_length; ++i) {
            const std::uint8_t value = k_decode[static_cast<unsigned char>(text[i])];
            if (value == k_invalid)
                return std::nullopt;
            bits |= std::uint32_t{value} << (18 - 6 * (i - group));
            ++present;
        }
        // Two characters carry one byte, three carry two; the rest of their bits must be zero.
        const std::size_t produced = present == 4 ? 3 : present - 1;
        if (present < 2 || (bits & (0xffffffu >> (8 * produced))) != 0)
            return std::nullopt;
        for (std::size_t i = 0; i < produced; ++i)
            bytes.push_back(static_cast<std::uint8_t>(bits >> (16 - 8 * i)));
    }
    return bytes;
}

std::string encode_base64(std::span<const std::uint8_t> bytes)
{
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t bits = 0;
        for (std::size_t j = 0; j < n; ++j)
            bits |= std::uint32_t{bytes[i + j]} << (16 - 8 * j);
        for (std::size_t j = 0; j < 4; ++j)
            text.push_back(j <= n ? k_alphabet[(bits >> (18 - 6 * j)) & 0x3f] : '=');
    }
    return text;
}

std::string to_hex(std::span<const std::uint8_t> bytes)
{
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

} // namespace base

#pragma once
// Byte encodings used for keys, signatures and digests: strict standard Base64 and lower-case hex.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Decodes standard Base64 (alphabet A-Z a-z 0-9 + /) strictly, after removing Unicode white
// space (U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) at both ends only. Accepts exactly: groups of four alphabet characters, the last
// of which may end in "=" or "==", with the unused bits of its last character zero. Refuses a
// missing or surplus "=", a "=" anywhere but the end, white space or any other character inside,
// and non-zero unused bits. The empty text decodes to no bytes.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// Standard Base64 with "=" padding; decode_base64 gives the bytes back.
std::string encode_base64(std::span<const std::uint8_t> bytes);

// The text without Unicode white space (as decode_base64 counts it) at either end.
std::string_view trim_unicode_space(std::string_view text);

// Two lower-case digits per byte, most significant nibble first, no separators.
std::string to_hex(std::span<const std::uint8_t> bytes);

} // namespace base

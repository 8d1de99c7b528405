#pragma once
// Small UTF-8 text helpers.

#include <string>
#include <string_view>

namespace base {

// bytes as UTF-8, every invalid sequence replaced by U+FFFD (one per maximal invalid prefix,
// as the WHATWG and Unicode recommendations say).
std::string utf8_lossy(std::string_view bytes);

// text without Unicode White_Space characters at either end (ASCII space and controls
// U+0009-U+000D, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). text is expected to be valid UTF-8; bytes that do not decode are kept.
std::string_view trim_white_space(std::string_view text);

} // namespace base

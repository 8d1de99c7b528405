#pragma once
// Small UTF-8 text helpers.

#include <string>
#include <string_view>

namespace base {

// bytes as UTF-8, every invalid sequence replaced by U+FFFD (one per maximal invalid prefix,
// as the WHATWG and Unicode recommendations say).
std::string utf8_lossy(std::string_view bytes);

} // namespace base

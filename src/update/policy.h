#pragma once
// Policy values carried in release replies. Each is built from a string by exact,
// case-sensitive comparison of the whole string; any other string gives the fallback value,
// so building one never fails.

#include <cstdint>
#include <optional>
#include <string_view>

namespace policy {

enum class Calls : std::uint8_t { Wait, Other };
enum class Download : std::uint8_t { Ready, Other };
enum class Install : std::uint8_t { Button, Other, Start };

// "wait"; anything else is Other.
Calls to_calls(std::string_view text);
// "ready"; anything else is Other.
Download to_download(std::string_view text);
// "button", "start"; anything else is Other.
Install to_install(std::string_view text);

// The string a value is built from, nothing for the fallback values.
std::optional<std::string_view> name(Calls value);
std::optional<std::string_view> name(Download value);
std::optional<std::string_view> name(Install value);

} // namespace policy

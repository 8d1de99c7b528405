#pragma once
// The release records written as the release server sends them.

#include "update/manifest.h"

#include <string>
#include <string_view>

namespace release_tool {

// Text as a JSON string literal: quotes, backslashes and control characters escaped, every other
// byte as it is (the text is expected to be UTF-8).
std::string json_string(std::string_view text);

// A Release as a JSON object, fields in declaration order, two-space indentation. Absent
// optional fields and the fallback install policy are left out; notes are always written.
std::string release_json(const manifest::Release& release);

// A whole latest-release reply: {"release": ...} with check_after and required when present.
std::string latest_json(const manifest::Latest& latest);

} // namespace release_tool

#pragma once
// What the desktop platform tells start-up about the user and the process.

#include <optional>
#include <string>

namespace platform {

// The first of the user's preferred languages, or nothing.
std::optional<std::string> preferred_language();
// The system's reduce-motion accessibility preference.
bool reduce_motion();
// Absolute path of the running executable, or nothing when the system cannot tell.
std::optional<std::string> executable_path();

} // namespace platform

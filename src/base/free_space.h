#pragma once

#include "base/setup_error.h"

#include <cstdint>
#include <optional>
#include <string>

namespace base {

// Bytes available to the user on the volume holding path (f_bavail × f_frsize, saturating).
// Empty when the path holds a zero byte or statvfs fails.
std::optional<std::uint64_t> free_space(const std::string& path);

// 3 × size + 64 MiB, saturating.
std::uint64_t required_space(std::uint64_t package_size);

// The free-space rule: Space with the missing bytes when the volume is known to be too small;
// nothing when it is large enough or its free space is unknown.
std::optional<SetupError> check_free_space(std::optional<std::uint64_t> available, std::uint64_t package_size);

} // namespace base

#include "base/free_space.h"

#include <limits>
#include <sys/statvfs.h>

namespace base {

namespace {
constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? k_max : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? k_max : out;
}
} // namespace

std::optional<std::uint64_t> free_space(const std::string& path)
{
    if (path.find('\0') != std::string::npos)
        return std::nullopt;
    struct statvfs stats {};
    if (::statvfs(path.c_str(), &stats) != 0)
        return std::nullopt;
    return saturating_mul(stats.f_bavail, stats.f_frsize);
}

std::uint64_t required_space(std::uint64_t package_size)
{
    return saturating_add(saturating_mul(3, package_size), 64ull * 1024 * 1024);
}

std::optional<SetupError> check_free_space(std::optional<std::uint64_t> available, std::uint64_t package_size)
{
    const std::uint64_t required = required_space(package_size);
    if (available && *available < required)
        return SetupError::space(required - *available);
    return std::nullopt;
}

} // namespace base

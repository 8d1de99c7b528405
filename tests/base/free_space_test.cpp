/*
 * Checks the free-space rule as plain arithmetic, with no disk involved, and then the real query
 * against a temporary directory. The rule asks for three times the size plus 64 MiB, and an empty
 * result means there is enough room.
 */
#include "base/free_space.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <limits>

using base::SetupError;

namespace {
constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t k_64mib = 64ull << 20;
} // namespace

TEST(FreeSpaceRule, ExactRequirementPassesOneByteLessIsMissingOne)
{
    const std::uint64_t size = 140'000'000;
    // The requirement here is 420,000,000 + 67,108,864 = 487,108,864 bytes.
    EXPECT_FALSE(base::check_free_space(3 * size + k_64mib, size));
    const auto error = base::check_free_space(3 * size + k_64mib - 1, size);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), SetupError::Kind::Space);
    EXPECT_EQ(error->missing_bytes(), 1u);
}

TEST(FreeSpaceRule, RequirementSaturates)
{
    EXPECT_EQ(base::required_space(k_max / 2), k_max);
    EXPECT_EQ(base::required_space(k_max - 10), k_max);
    // Three times this size is k_max + 3, which would wrap to 2 and let almost any disk pass. Held
    // at k_max, it leaves k_max - 1 one byte short.
    EXPECT_TRUE(base::check_free_space(k_max - 1, k_max / 3 + 1));
    EXPECT_FALSE(base::check_free_space(k_max, k_max / 3 + 1));
}

TEST(FreeSpaceRule, UnknownSpaceMakesNoCheck)
{
    EXPECT_FALSE(base::check_free_space(std::nullopt, k_max));
}

TEST(FreeSpace, ExistingPathIsKnownMissingPathAndZeroByteAreNot)
{
    testing_support::TempDir dir;
    EXPECT_TRUE(base::free_space(dir.str()).has_value());
    EXPECT_FALSE(base::free_space(dir.str() + "/does/not/exist").has_value());
    // The explicit length keeps the zero byte; a C call would stop there and measure /tmp instead.
    EXPECT_FALSE(base::free_space(std::string("/tmp\0x", 6)).has_value());
}

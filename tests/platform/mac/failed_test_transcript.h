#pragma once
// A failed test of the macOS layer leaves the runtime's transcript in the build folder, named
// after the test, and prints where.

#include "platform/mac/objc_double.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace mac_testing {

inline void keep_transcript_of_failed_test()
{
    if (!::testing::Test::HasFailure())
        return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path folder = std::filesystem::path(VANTORIA_BINARY_DIR) / "tests" / "transcripts";
    std::filesystem::create_directories(folder);
    const auto path = folder / (std::string(info->test_suite_name()) + "." + info->name() + ".txt");
    std::ofstream(path) << objc_double::Runtime::get().transcript();
    std::cerr << "transcript of the failed test: " << path.string() << '\n';
}

} // namespace mac_testing

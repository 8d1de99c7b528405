#pragma once
// What the tests of the trust and the proxy settings share: a fresh runtime and fresh stand-ins
// per test, the transcript written out when the test failed, and the end-of-test accounting.

#include "platform/mac/core_foundation_double.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

namespace cf_testing {

class CoreFoundationTest : public ::testing::Test {
protected:
    void SetUp() override { cf_double::install(); }

    void TearDown() override
    {
        if (!HasFailure())
            return;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::filesystem::path folder = std::filesystem::path(VANTORIA_BINARY_DIR) / "tests" / "transcripts";
        std::filesystem::create_directories(folder);
        const auto path = folder / (std::string(info->test_suite_name()) + "." + info->name() + ".txt");
        std::ofstream(path) << objc_double::Runtime::get().transcript();
        std::cerr << "transcript of the failed test: " << path.string() << '\n';
    }

    // Starts another case within the test.
    static void next_case() { cf_double::install(); }

    // Every object the stand-ins handed out has been released, and nothing was used wrongly.
    static ::testing::AssertionResult all_released()
    {
        const auto live = cf_double::live_objects();
        const auto faults = objc_double::Runtime::get().faults();
        if (live.empty() && faults.empty())
            return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure();
        for (const auto& label : live)
            failure << "still alive: " << label << "\n";
        for (const auto& fault : faults)
            failure << "fault: " << fault << "\n";
        return failure;
    }
};

} // namespace cf_testing

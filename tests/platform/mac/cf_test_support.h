#pragma once
// What the tests of the trust and the proxy settings share: a fresh runtime and fresh stand-ins
// per test, the transcript written out when the test failed, and the end-of-test accounting.

#include "platform/mac/core_foundation_double.h"
#include "platform/mac/failed_test_transcript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

namespace cf_testing {

class CoreFoundationTest : public ::testing::Test {
protected:
    void SetUp() override { cf_double::install(); }

    void TearDown() override { mac_testing::keep_transcript_of_failed_test(); }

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

#pragma once
// What the macOS layer's tests share: a fresh runtime per test, the transcript written into the
// test's output when the test failed, and readers of the recorded calls.

#include "platform/mac/appkit_double.h"
#include "platform/mac/failed_test_transcript.h"
#include "setup/config.h"
#include "setup/ui/app/interface_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <cstdlib>
#include <string>
#include <vector>

namespace mac_testing {

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override { appkit::install(); }

    void TearDown() override { mac_testing::keep_transcript_of_failed_test(); }
};

// A model in English with reduce motion, its paths inside folder, no running copy, and the jobs
// the test runs.
inline std::unique_ptr<app::InterfaceModel> scripted_model(const std::filesystem::path& folder,
                                                           app::JobThread::Runner run_job)
{
    setup::Settings settings;
    settings.language = "en";
    settings.reduce_motion = true;
    settings.paths = {(folder / "Applications/Vantoria.app").string(), (folder / "Caches").string(), true};
    app::ModelHooks hooks;
    hooks.is_running = [](const std::string&) { return false; };
    hooks.launch_app = [](const std::string&, bool) {};
    hooks.run_job = std::move(run_job);
    return std::make_unique<app::InterfaceModel>(settings, app::Clock::now(), hooks);
}

// Sets environment variables for one test and puts the previous values back.
class ScopedEnvironment {
public:
    void set(const char* name, const char* value)
    {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

inline bool is_memory_management(const objc_double::Call& call)
{
    return call.selector == "retain" || call.selector == "release" || call.selector == "autorelease";
}

// The transcript's lines for the calls that match, memory management left out.
inline std::vector<std::string> lines(const std::function<bool(const objc_double::Call&)>& match)
{
    std::vector<std::string> out;
    for (const auto& call : objc_double::Runtime::get().calls())
        if (!is_memory_management(call) && match(call))
            out.push_back(call.line());
    return out;
}

inline std::vector<std::string> lines_of(const std::string& receiver)
{
    return lines([&](const objc_double::Call& call) { return call.receiver == receiver; });
}

inline std::vector<std::string> all_lines()
{
    return lines([](const objc_double::Call&) { return true; });
}

// Where each expected line first appears at or after the previous one, or a message naming the
// first one missing.
inline ::testing::AssertionResult in_order(const std::vector<std::string>& expected)
{
    const auto actual = all_lines();
    std::size_t at = 0;
    for (const auto& line : expected) {
        while (at < actual.size() && actual[at] != line)
            ++at;
        if (at == actual.size())
            return ::testing::AssertionFailure() << "not found in order: " << line;
        ++at;
    }
    return ::testing::AssertionSuccess();
}

inline std::size_t count_lines(const std::string& line)
{
    std::size_t n = 0;
    for (const auto& l : all_lines())
        n += l == line;
    return n;
}

} // namespace mac_testing

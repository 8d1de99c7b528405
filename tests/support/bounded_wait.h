#pragma once
// Every wait of a test has a bound: a state is polled until it holds or the bound passes, and a
// missed bound is a failure that says what was awaited instead of a hang (loaded machines make
// bounds generous, never absent).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace testing_support {

// Polls done every step until it holds; false when bound has passed without it.
template <typename Done>
bool poll_until(Done&& done, std::chrono::milliseconds bound,
                std::chrono::milliseconds step = std::chrono::milliseconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(step);
    }
}

// As poll_until; a missed bound throws, naming what was awaited. GoogleTest reports the exception
// as the test's failure, and the test's objects are destroyed on the way.
template <typename Done> void await(Done&& done, std::chrono::milliseconds bound, const std::string& what)
{
    if (!poll_until(done, bound))
        throw std::runtime_error("waited " + std::to_string(bound.count()) + " ms for " + what);
}

// Joins a thread that sets ended as its last act. When it has not ended within bound the test
// fails with what and the process ends at once: the thread still uses the test's objects, so
// neither joining nor returning is safe.
inline void join_within(std::thread& thread, const std::atomic<bool>& ended, std::chrono::milliseconds bound,
                        const std::string& what)
{
    if (!poll_until([&] { return ended.load(); }, bound)) {
        ADD_FAILURE() << "waited " << bound.count() << " ms for " << what;
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
    }
    thread.join();
}

} // namespace testing_support

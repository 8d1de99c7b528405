#pragma once
// The install job's event loop: one thread drives every transfer of the job without blocking,
// with timers. Network work is the HTTP client's multi interface; the job's own tasks are written
// as a step function that the loop calls after every wake-up and that looks at what changed.
//
// Everything here runs on the loop's thread except wakeup(), which any thread may call.

#include "base/result.h"
#include "base/setup_error.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace remote {

using Clock = std::chrono::steady_clock;

class Transfers;

class EventLoop {
public:
    // One per job; it also holds the job's pool of idle connections.
    static base::Result<std::shared_ptr<EventLoop>, base::SetupError> create();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Calls step at once and again after every wake-up (network activity, a finished or timed
    // out request, a time asked for with wake_at, wakeup()), until step returns true.
    void run(const std::function<bool()>& step);
    // Asks for the next call of the step no later than when. Holds for the next wait only.
    void wake_at(Clock::time_point when);
    // Ends the current wait at once. Safe from any thread.
    void wakeup();

    // The transfers in flight, for the client that starts them.
    Transfers& transfers() const { return *m_transfers; }

private:
    explicit EventLoop(std::unique_ptr<Transfers> transfers);

    std::unique_ptr<Transfers> m_transfers;
    std::optional<Clock::time_point> m_wake_at;
    bool m_running = false;
};

} // namespace remote

#pragma once
// The install job's event loop: one thread drives every transfer of the job without blocking,
// with timers. Network work is curl's multi interface; the job's own tasks are written as a
// step function that the loop calls after every wake-up and that looks at what changed.
//
// Everything here runs on the loop's thread except wakeup(), which any thread may call.

#include "base/result.h"
#include "base/setup_error.h"

#include <chrono>
#include <curl/curl.h>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace remote {

using Clock = std::chrono::steady_clock;

class Request;
class Server;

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

private:
    friend class Request;
    friend class Server;
    EventLoop() = default;
    void attach(Request* request);
    void detach(Request* request);
    void collect_finished();
    std::optional<Clock::time_point> enforce_read_limits(Clock::time_point now);

    CURLM* m_multi = nullptr;
    std::vector<Request*> m_requests;
    std::optional<Clock::time_point> m_wake_at;
    bool m_running = false;
};

} // namespace remote

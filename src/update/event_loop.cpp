#include "update/event_loop.h"

#include "update/transfer.h"

#include <algorithm>
#include <cassert>
#include <mutex>

namespace remote {

namespace {

// Longest single wait, so that a forgotten wake-up costs at most this much.
constexpr auto k_longest_wait = std::chrono::milliseconds(1000);

} // namespace

base::Result<std::shared_ptr<EventLoop>, base::SetupError> EventLoop::create()
{
    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global != CURLE_OK)
        return base::fail(base::SetupError::io(curl_easy_strerror(global)));

    auto transfers = Transfers::create();
    if (!transfers)
        return base::fail(base::SetupError::io("the network event loop could not be created"));
    return std::shared_ptr<EventLoop>(new EventLoop(std::move(transfers)));
}

EventLoop::EventLoop(std::unique_ptr<Transfers> transfers) : m_transfers(std::move(transfers)) {}

EventLoop::~EventLoop() = default;

void EventLoop::wake_at(Clock::time_point when)
{
    if (!m_wake_at || when < *m_wake_at)
        m_wake_at = when;
}

void EventLoop::wakeup() { m_transfers->wakeup(); }

void EventLoop::run(const std::function<bool()>& step)
{
    assert(!m_running);
    m_running = true;
    for (;;) {
        m_transfers->perform();
        m_transfers->collect_finished();
        const auto limit = m_transfers->enforce_read_limits(Clock::now());
        m_wake_at.reset();
        if (step())
            break;

        auto until = Clock::now() + k_longest_wait;
        if (limit)
            until = std::min(until, *limit);
        if (m_wake_at)
            until = std::min(until, *m_wake_at);
        m_transfers->wait(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()));
    }
    m_running = false;
}

} // namespace remote

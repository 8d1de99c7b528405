#include "update/event_loop.h"

#include "update/remote.h"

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

    std::shared_ptr<EventLoop> loop(new EventLoop());
    loop->m_multi = curl_multi_init();
    if (!loop->m_multi)
        return base::fail(base::SetupError::io("the network event loop could not be created"));
    return loop;
}

EventLoop::~EventLoop()
{
    assert(m_requests.empty());
    curl_multi_cleanup(m_multi);
}

void EventLoop::wake_at(Clock::time_point when)
{
    if (!m_wake_at || when < *m_wake_at)
        m_wake_at = when;
}

void EventLoop::wakeup() { curl_multi_wakeup(m_multi); }

void EventLoop::attach(Request* request)
{
    m_requests.push_back(request);
    curl_multi_add_handle(m_multi, request->m_easy);
}

void EventLoop::detach(Request* request)
{
    curl_multi_remove_handle(m_multi, request->m_easy);
    std::erase(m_requests, request);
}

void EventLoop::collect_finished()
{
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        Request* request = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &request);
        const CURLcode code = message->data.result;
        if (request)
            request->complete(code);
    }
}

std::optional<Clock::time_point> EventLoop::enforce_read_limits(Clock::time_point now)
{
    std::optional<Clock::time_point> next;
    // fail() detaches the request, so walk by index from the end.
    for (std::size_t i = m_requests.size(); i-- > 0;) {
        Request* request = m_requests[i];
        const auto deadline = request->deadline();
        if (!deadline)
            continue;
        if (*deadline <= now) {
            request->fail("no data from the server for " + std::to_string(request->m_limits.read.count()) + " ms");
            continue;
        }
        if (!next || *deadline < *next)
            next = deadline;
    }
    return next;
}

void EventLoop::run(const std::function<bool()>& step)
{
    assert(!m_running);
    m_running = true;
    for (;;) {
        int running = 0;
        curl_multi_perform(m_multi, &running);
        collect_finished();
        const auto limit = enforce_read_limits(Clock::now());
        m_wake_at.reset();
        if (step())
            break;

        auto until = Clock::now() + k_longest_wait;
        if (limit)
            until = std::min(until, *limit);
        if (m_wake_at)
            until = std::min(until, *m_wake_at);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        // curl_multi_poll also ends early for curl's own timers.
        curl_multi_poll(m_multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)), nullptr);
    }
    m_running = false;
}

} // namespace remote

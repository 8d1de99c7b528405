#pragma once
// A piece of work that runs on a thread of its own while its caller goes on with something else,
// such as flushing files to the medium while they are being checked. Where no thread can be
// started, the work runs in wait() instead: slower, never lost.

#include <functional>
#include <thread>

namespace base {

class SideTask {
public:
    // Starts work, which returns 0 or an errno.
    explicit SideTask(std::function<int()> work);
    // Waits for the work: it never outlives its task.
    ~SideTask();
    SideTask(const SideTask&) = delete;
    SideTask& operator=(const SideTask&) = delete;

    // The work's result, once it has ended (run here when it never started); the same on every call.
    int wait();

private:
    std::function<int()> m_work;
    std::thread m_thread;
    bool m_done = false;
    int m_result = 0;
};

} // namespace base

#include "base/side_task.h"

#include <system_error>

namespace base {

SideTask::SideTask(std::function<int()> work) : m_work(std::move(work))
{
    try {
        m_thread = std::thread([this] { m_result = m_work(); });
    } catch (const std::system_error&) {
        // No thread to spare: wait() does the work.
    }
}

SideTask::~SideTask() { (void)wait(); }

int SideTask::wait()
{
    if (m_done)
        return m_result;
    if (m_thread.joinable())
        m_thread.join();
    else
        m_result = m_work();
    m_done = true;
    return m_result;
}

} // namespace base

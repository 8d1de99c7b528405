/*
 * Runs a job on its own thread and hands the result back through an Outcome that the handle and
 * the thread both own. The caller polls finished() and then calls join() once, since join moves
 * the result out.
 */
#include "setup/ui/app/job_thread.h"

#include <atomic>
#include <system_error>

namespace app {

struct JobThread::Outcome {
    std::optional<base::JobResult> result; // written by the job thread before `finished`
    std::atomic<bool> finished{false};
};

JobThread JobThread::start(Runner runner, online::InstallJob job)
{
    JobThread thread;
    thread.m_outcome = std::make_shared<Outcome>();
    auto body = [outcome = thread.m_outcome, runner = std::move(runner), job = std::move(job)] {
        try {
            outcome->result.emplace(runner(job));
        } catch (...) {
            // A fault inside the job: it ends without a result and the interface reports it.
        }
        // Pairs with the acquire load in finished(): whoever reads true also sees the stored
        // result.
        outcome->finished.store(true, std::memory_order_release);
    };
    try {
        thread.m_thread = std::thread(std::move(body));
    } catch (const std::system_error&) {
        // No thread exists to raise the flag, so it is raised here; otherwise tick would poll for
        // ever.
        thread.m_outcome->finished.store(true, std::memory_order_release);
    }
    return thread;
}

JobThread& JobThread::operator=(JobThread&& other) noexcept
{
    if (this != &other) {
        release();
        m_outcome = std::move(other.m_outcome);
        m_thread = std::move(other.m_thread);
    }
    return *this;
}

JobThread::~JobThread()
{
    release();
}

void JobThread::release()
{
    // Destroying or overwriting a joinable std::thread terminates the program. The detached body
    // keeps its own reference to the Outcome.
    if (m_thread.joinable())
        m_thread.detach();
}

bool JobThread::finished() const
{
    return m_outcome && m_outcome->finished.load(std::memory_order_acquire);
}

std::optional<base::JobResult> JobThread::join()
{
    if (m_thread.joinable())
        m_thread.join();
    if (!m_outcome)
        return std::nullopt;
    return std::move(m_outcome->result);
}

} // namespace app

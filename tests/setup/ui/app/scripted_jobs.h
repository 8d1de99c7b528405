#pragma once
// Install jobs whose end the test decides: each started job records its InstallJob and waits
// until the test hands it a result (or a fault, which makes it end without one).

#include "setup/ui/app/interface_model.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class ScriptedJobs {
public:
    static constexpr std::chrono::seconds k_bound{20};

    ScriptedJobs() = default;
    ScriptedJobs(const ScriptedJobs&) = delete;
    ScriptedJobs& operator=(const ScriptedJobs&) = delete;
    // Lets jobs still waiting end (cancelled), so no thread outlives the test blocked.
    ~ScriptedJobs()
    {
        std::lock_guard lock(m_state->mutex);
        m_state->abandoned = true;
        m_state->changed.notify_all();
    }

    app::JobThread::Runner runner()
    {
        return [state = m_state](const online::InstallJob& job) { return state->run(job); };
    }

    // The job with this index (0 = first started), once it has started. A job that has not
    // started within the bound throws, which fails the test with what was awaited.
    online::InstallJob started(std::size_t index)
    {
        std::unique_lock lock(m_state->mutex);
        if (!m_state->changed.wait_for(lock, k_bound, [&] { return m_state->jobs.size() > index; }))
            throw std::runtime_error("job " + std::to_string(index) + " did not start within "
                                     + std::to_string(k_bound.count()) + " s");
        return m_state->jobs[index];
    }

    std::size_t count()
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->jobs.size();
    }

    // Ends job index with result; nullopt makes it throw, so its thread ends without a result.
    void finish(std::size_t index, std::optional<base::JobResult> result)
    {
        std::lock_guard lock(m_state->mutex);
        m_state->results.emplace(index, std::move(result));
        m_state->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<online::InstallJob> jobs;
        std::map<std::size_t, std::optional<base::JobResult>> results;
        bool abandoned = false;

        base::JobResult run(const online::InstallJob& job)
        {
            std::unique_lock lock(mutex);
            const std::size_t index = jobs.size();
            jobs.push_back(job);
            changed.notify_all();
            changed.wait(lock, [&] { return abandoned || results.count(index) != 0; });
            if (abandoned && results.count(index) == 0)
                return base::fail(base::SetupError::cancelled());
            std::optional<base::JobResult> result = std::move(results.at(index));
            if (!result)
                throw std::runtime_error("fault inside the job");
            return std::move(*result);
        }
    };

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Waits (a real wait, bounded) until the model's job thread has ended, then ticks once. A job
// still running after the bound throws, which fails the test with what was awaited.
inline app::TickResult tick_after_job_ends(app::InterfaceModel& model, app::Instant now)
{
    const auto deadline = std::chrono::steady_clock::now() + ScriptedJobs::k_bound;
    while (model.job && !model.job->thread.finished()) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("the job thread did not end within "
                                     + std::to_string(ScriptedJobs::k_bound.count()) + " s");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return model.tick(now);
}

} // namespace testing_support

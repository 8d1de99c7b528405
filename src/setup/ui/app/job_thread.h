#pragma once
// The install job's thread. The thread stores its result and then raises a finished flag as its
// very last act, so the interface can poll for the end without waiting and the join that
// follows returns at once.

#include "base/progress.h"
#include "setup/online/install.h"

#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace app {

class JobThread {
public:
    using Runner = std::function<base::JobResult(const online::InstallJob&)>;

    // Runs runner(job) on a new thread. A thread that cannot be created counts as one that
    // ended without a result.
    static JobThread start(Runner runner, online::InstallJob job);

    JobThread(JobThread&&) noexcept = default;
    JobThread& operator=(JobThread&&) noexcept;
    // A thread still running is detached: it owns everything it touches.
    ~JobThread();

    // True once the job has returned, or ended without a result (an exception escaped it).
    bool finished() const;
    // Waits for the thread (at once after finished()) and takes its result; nullopt when the
    // job ended without one.
    std::optional<base::JobResult> join();

private:
    struct Outcome;
    JobThread() = default;
    void release();

    std::shared_ptr<Outcome> m_outcome;
    std::thread m_thread;
};

} // namespace app

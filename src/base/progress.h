#pragma once
// The records the install job shares with the interface: published progress, the cancel flag
// and the job's result. Shared through std::shared_ptr; nothing else crosses threads.

#include "base/result.h"
#include "base/setup_error.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace base {

enum class Phase : std::uint8_t {
    Checking = 0,
    Downloading = 1,
    Unpacking = 2,
    Closing = 3,
    Finishing = 4,
};

// done, total and phase are independent relaxed atomics: a reader may see done and total from
// different moments. The version text is replaced whole under its mutex.
class Progress {
public:
    std::uint64_t done() const { return m_done.load(std::memory_order_relaxed); }
    std::uint64_t total() const { return m_total.load(std::memory_order_relaxed); }
    Phase phase() const { return static_cast<Phase>(m_phase.load(std::memory_order_relaxed)); }
    std::string version() const
    {
        std::lock_guard lock(m_version_mutex);
        return m_version;
    }

    void set_done(std::uint64_t value) { m_done.store(value, std::memory_order_relaxed); }
    void set_total(std::uint64_t value) { m_total.store(value, std::memory_order_relaxed); }
    void set_phase(Phase value) { m_phase.store(static_cast<std::uint8_t>(value), std::memory_order_relaxed); }
    void set_version(std::string value)
    {
        std::lock_guard lock(m_version_mutex);
        m_version = std::move(value);
    }

    // done = 0, total = 0 and the phase, as every step of the job that changes phase does.
    void start_phase(Phase value)
    {
        set_done(0);
        set_total(0);
        set_phase(value);
    }

private:
    std::atomic<std::uint64_t> m_done{0};
    std::atomic<std::uint64_t> m_total{0};
    std::atomic<std::uint8_t> m_phase{static_cast<std::uint8_t>(Phase::Checking)};
    mutable std::mutex m_version_mutex;
    std::string m_version;
};

// Written only by the interface thread, read by the job.
class CancelFlag {
public:
    void set() { m_set.store(true, std::memory_order_relaxed); }
    bool is_set() const { return m_set.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_set{false};
};

// The installed release's version text, or the one error that ended the job.
using JobResult = Result<std::string, SetupError>;

} // namespace base

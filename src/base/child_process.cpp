#include "base/child_process.h"

#include "base/encoding.h"
#include "base/environment.h"
#include "base/setup_error.h"
#include "base/text.h"

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace base {

namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// Every child of this process is started under this lock (see make_pipe).
std::mutex g_spawn_lock;

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe, int> make_pipe()
{
    // Both ends close on exec; the spawn's file actions hand the child its own copies. The flag
    // is set after creation, so callers hold g_spawn_lock until the child has been started:
    // no other thread's child can inherit a pipe end in between.
    int fds[2];
    if (::pipe(fds) != 0)
        return fail(errno);
    Pipe pipe{Fd(fds[0]), Fd(fds[1])};
    for (const int fd : fds) {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
            return fail(errno);
    }
    return pipe;
}

std::vector<char*> c_strings(std::vector<std::string>& storage)
{
    std::vector<char*> out;
    out.reserve(storage.size() + 1);
    for (auto& s : storage)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&m_actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&m_attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&m_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};

// Children start with no signal blocked and the default action for the signals a caller may
// block or ignore while it runs them (the headless mode blocks SIGINT and SIGTERM).
void reset_signals(posix_spawnattr_t* attributes, short flags)
{
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(attributes, &defaults);
    posix_spawnattr_setflags(attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

Result<pid_t, int> spawn(const std::string& program, const std::vector<std::string>& arguments,
                         posix_spawn_file_actions_t* actions, posix_spawnattr_t* attributes)
{
    std::vector<std::string> storage{program};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = c_strings(storage);
    pid_t pid = 0;
    // posix_spawn reports a failed exec through its return value.
    const int rc = ::posix_spawn(&pid, program.c_str(), actions, attributes, argv.data(), environ);
    if (rc != 0)
        return fail(rc);
    return pid;
}

// Reads both pipes until both reach end of file.
void drain(int out_fd, int err_fd, std::string& out, std::string& err)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

} // namespace

Result<ProcessOutput, int> run_process(const std::string& program, const std::vector<std::string>& arguments)
{
    std::unique_lock spawning(g_spawn_lock);
    auto out_pipe = make_pipe();
    if (!out_pipe.has_value())
        return fail(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe.has_value())
        return fail(err_pipe.error());

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    // dup2 clears close-on-exec on the target; the pipe's own descriptors close at exec.
    posix_spawn_file_actions_adddup2(actions.get(), out_pipe.value().write.get(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), err_pipe.value().write.get(), 2);
    SpawnAttributes attributes;
    reset_signals(attributes.get(), 0);
    auto pid = spawn(program, arguments, actions.get(), attributes.get());
    spawning.unlock();
    out_pipe.value().write.reset();
    err_pipe.value().write.reset();
    if (!pid.has_value())
        return fail(pid.error());

    ProcessOutput output;
    drain(out_pipe.value().read.get(), err_pipe.value().read.get(), output.out, output.err);

    int wstatus = 0;
    while (::waitpid(pid.value(), &wstatus, 0) < 0) {
        if (errno != EINTR)
            return fail(errno);
    }
    output.exited = WIFEXITED(wstatus);
    output.status = output.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
    return output;
}

Result<void, std::string> run_checked(const std::string& program, const std::vector<std::string>& arguments)
{
    auto run = run_process(program, arguments);
    if (!run.has_value())
        return fail(os_error_text(run.error()));
    if (run.value().succeeded())
        return {};
    return fail("\"" + program + "\": " + std::string(trim_unicode_space(utf8_lossy(run.value().err))));
}

std::optional<std::string> run_first_line(const std::string& program, const std::vector<std::string>& arguments)
{
    auto run = run_process(program, arguments);
    if (!run.has_value() || !run.value().succeeded() || !is_valid_utf8(run.value().out))
        return std::nullopt;
    std::string_view line(run.value().out);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    line = trim_unicode_space(line);
    if (line.empty())
        return std::nullopt;
    return std::string(line);
}

Result<void, int> spawn_detached(const std::string& program, const std::vector<std::string>& arguments)
{
    SpawnAttributes attributes;
    reset_signals(attributes.get(), POSIX_SPAWN_SETSID);
    const std::lock_guard spawning(g_spawn_lock);
    auto pid = spawn(program, arguments, nullptr, attributes.get());
    if (!pid.has_value())
        return fail(pid.error());
    return {};
}

} // namespace base

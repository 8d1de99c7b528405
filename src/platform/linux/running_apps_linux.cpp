// Running applications on Linux: every process whose executable lies inside a bundle
// (Bundle.app/Contents/MacOS/name) counts as a running application of that bundle. Processes
// are held through pidfds, so a signal never reaches a process that reused an ended one's id.

#include "base/child_process.h"
#include "setup/running_apps.h"
#include "update/bundle.h"
#include "update/package.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <sys/syscall.h>
#include <unistd.h>

namespace setup {

namespace {

std::optional<std::string> executable_of(pid_t pid)
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec)
        return std::nullopt;
    std::string path = exe.string();
    // The kernel marks an executable whose file was removed or replaced meanwhile.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted))
        path.resize(path.size() - deleted.size());
    return path;
}

std::optional<pid_t> pid_of(const char* name)
{
    pid_t pid = 0;
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9' || pid > 100'000'000)
            return std::nullopt;
        pid = pid * 10 + (*c - '0');
    }
    return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

std::shared_ptr<void> open_pidfd(pid_t pid)
{
    // Through syscall(): glibc 2.36 declares the wrappers without C linkage for C++.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return nullptr;
    return std::shared_ptr<void>(new int(fd), [](void* p) {
        auto* fd_ptr = static_cast<int*>(p);
        ::close(*fd_ptr);
        delete fd_ptr;
    });
}

void send(const RunningApp& app, int signal)
{
    if (app.handle) {
        const int fd = *static_cast<int*>(app.handle.get());
        if (::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0 || errno != ENOSYS)
            return;
    }
    ::kill(app.pid, signal);
}

// A bare file name: no separator, not "." or "..".
bool is_plain_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

class ProcWorkspace final : public Workspace {
public:
    std::vector<RunningApp> running_applications() override
    {
        std::vector<RunningApp> apps;
        DIR* proc = ::opendir("/proc");
        if (!proc)
            return apps;
        for (const dirent* entry = ::readdir(proc); entry; entry = ::readdir(proc)) {
            const auto pid = pid_of(entry->d_name);
            if (!pid)
                continue;
            const auto exe = executable_of(*pid);
            if (!exe || !bundle::of_executable(*exe))
                continue;
            // Held first, then read again: the handle and the bundle belong to one process.
            auto handle = open_pidfd(*pid);
            const auto held_exe = executable_of(*pid);
            if (!handle || !held_exe)
                continue;
            apps.push_back({*pid, bundle::of_executable(*held_exe), std::move(handle)});
        }
        ::closedir(proc);
        return apps;
    }

    void terminate(const RunningApp& app) override { send(app, SIGTERM); }
    void force_terminate(const RunningApp& app) override { send(app, SIGKILL); }

    void open_new_instance(const std::string& target) override
    {
        const auto name = base::run_first_line(package::Tools::system().plutil,
                                               {"-extract", "CFBundleExecutable", "raw", "-o", "-",
                                                bundle::join(target, "Contents/Info.plist")});
        // The name comes from the downloaded bundle: it may only pick a file in Contents/MacOS.
        if (!name || !is_plain_name(*name))
            return;
        (void)base::spawn_detached(bundle::join(target, "Contents/MacOS/" + *name), {});
    }
};

} // namespace

Workspace& system_workspace()
{
    static ProcWorkspace workspace;
    return workspace;
}

} // namespace setup

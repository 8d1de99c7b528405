#pragma once
// A private X server (Xvfb) for windowed tests, on a display number it picks itself, with a
// light window manager (openbox) on it, so that focus, activation (_NET_ACTIVE_WINDOW) and the
// window's close button (WM_DELETE_WINDOW, sent by `wmctrl -c`) work as on a desktop.

#include "support/run_program.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testing_support {

class Xvfb {
public:
    Xvfb()
    {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp", "-noreset"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 01, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 01, 0);
        const int rc = posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot start Xvfb");
        }
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (number.empty())
            throw std::runtime_error("Xvfb did not report its display");
        m_display = ":" + number;
        try {
            start_window_manager();
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Xvfb() { stop(); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return m_display; }

private:
    void stop()
    {
        for (const pid_t pid : {m_window_manager, m_pid}) {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                int status = 0;
                ::waitpid(pid, &status, 0);
            }
        }
    }

    // Runs a program on this display with its output discarded; returns its pid or -1.
    pid_t spawn_on_display(const std::string& program, const std::vector<std::string>& arguments) const
    {
        std::map<std::string, std::string> variables;
        for (char** e = environ; *e; ++e) {
            const std::string_view variable(*e);
            if (const auto equals = variable.find('='); equals != std::string_view::npos)
                variables.emplace(variable.substr(0, equals), variable.substr(equals + 1));
        }
        variables["DISPLAY"] = m_display;
        return spawn_program(program, arguments, variables, "/dev/null");
    }

    // Starts openbox and waits until it has taken the display (wmctrl -m answers).
    void start_window_manager()
    {
        m_window_manager = spawn_on_display("/usr/bin/openbox", {"--sm-disable"});
        if (m_window_manager <= 0)
            throw std::runtime_error("cannot start openbox");
        for (int attempt = 0; attempt < 200; ++attempt) {
            const pid_t probe = spawn_on_display("/usr/bin/wmctrl", {"-m"});
            int status = 0;
            if (probe > 0 && ::waitpid(probe, &status, 0) == probe && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                return;
            ::usleep(50'000);
        }
        throw std::runtime_error("openbox did not take the display");
    }

    pid_t m_pid = -1;
    pid_t m_window_manager = -1;
    std::string m_display;
};

} // namespace testing_support

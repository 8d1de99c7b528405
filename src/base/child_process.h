#pragma once
// Child processes started directly (no shell, no PATH search) with posix_spawn.

#include "base/result.h"

#include <optional>
#include <string>
#include <vector>

namespace base {

struct ProcessOutput {
    bool exited = false; // false when a signal ended the process
    int status = 0;      // exit status when exited, else the signal number
    std::string out;
    std::string err;

    bool succeeded() const { return exited && status == 0; }
};

// Runs program with arguments, standard input from /dev/null, standard output and standard
// error collected in full (both pipes are drained together, so a chatty child never blocks),
// and waits for it to end. No time limit. The error is the errno of starting the process.
Result<ProcessOutput, int> run_process(const std::string& program, const std::vector<std::string>& arguments);

// Succeeds when the program started and exited with status 0. Otherwise the text is the start
// error's description, or "\"PROGRAM\": " followed by its standard error (invalid UTF-8
// replaced, white space trimmed). Standard output is discarded.
Result<void, std::string> run_checked(const std::string& program, const std::vector<std::string>& arguments);

// The first line of standard output (up to the first line feed, a carriage return before it
// dropped), white space trimmed; nothing unless the program started, exited with status 0 and
// wrote valid UTF-8, or when the line is empty.
std::optional<std::string> run_first_line(const std::string& program, const std::vector<std::string>& arguments);

// Starts program in a session of its own with the standard streams inherited and does not
// wait for it; the process is reaped by the system once this one ends. The error is the errno.
Result<void, int> spawn_detached(const std::string& program, const std::vector<std::string>& arguments);

} // namespace base

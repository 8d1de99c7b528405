#pragma once
// The install job: the one place where the program changes the computer. Runs synchronously on
// its own thread from start to end and reports exactly one JobResult.

#include "base/progress.h"

#include <memory>
#include <string>

namespace online {

struct InstallJob {
    std::string target;          // bundle to create or replace
    std::string cache_directory; // folder for the downloaded package
    bool close_running = false;  // close a running copy before the swap
    std::shared_ptr<base::Progress> progress;
    std::shared_ptr<base::CancelFlag> cancel;
};

base::JobResult install(const InstallJob& job);

} // namespace online

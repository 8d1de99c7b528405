#pragma once
// The stand-ins end with the program that started them, as the tool runs of a killed setup run
// should: otherwise ditto lives on as an orphan and keeps filling a staging folder that the next
// run has already cleaned.

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace standins {

// Asks the kernel for SIGKILL when the starting thread ends. A parent that died before the
// request is seen by the parent id: an orphan is handed to init, and a setup program never is
// init itself.
inline void end_with_parent()
{
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (parent == 1 || ::getppid() != parent)
        ::_exit(1);
}

} // namespace standins

#include "setup/online/install.h"

namespace online {

// FIXME: the pipeline lands with the release lookup, download and unpacking.
base::JobResult install(const InstallJob& job)
{
    job.progress->start_phase(base::Phase::Checking);
    return base::fail(base::SetupError::io("install job not built yet"));
}

} // namespace online

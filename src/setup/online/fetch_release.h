#pragma once
// The release lookup: asks the release server which release to install, accepts or refuses it,
// prepares the download cache and drives the package download while publishing progress.
//
// The signature of fetch_release is relied on by the install job; keep it stable.

#include "base/progress.h"
#include "base/result.h"
#include "base/setup_error.h"
#include "update/manifest.h"
#include "update/remote.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace online {

// The latest-release request's path and query.
std::string latest_path();

struct FetchedRelease {
    manifest::Release release; // accepted: for this computer, signed, with an acceptable id
    std::string package_path;  // cache directory + "/" + id + ".part", holding exactly size bytes
};

// Every check the program makes on a release itself, in one place: the release it goes on to
// download, or the error the job ends with (no release for this computer, a bad signature or id,
// a size out of range, a package address off this server). What depends on this computer (the
// cache folder, free space) comes after it. The release tool judges releases with it too.
base::Result<manifest::Release, base::SetupError> judge_release(const manifest::Latest& latest,
                                                                const manifest::PublicKey& release_key);

// The latest-release reply read and judged as the lookup does: the release to install, or the
// error that ends the lookup (a refusal, an unreadable reply, or judge_release's refusal).
base::Result<manifest::Release, base::SetupError> accept_release(const remote::Reply& reply,
                                                                 const manifest::PublicKey& release_key);

using FreeSpace = std::function<std::optional<std::uint64_t>(const std::string& path)>;

// Told, on the job's thread, of every publication of done by the download's ticker: when it
// happened and the value published (tests measure the ticker's spacing with it).
using DoneObserver = std::function<void(remote::Clock::time_point when, std::uint64_t done)>;

// Runs on the job's thread and its event loop. Publishes the version text, Phase::Downloading,
// total = size and, every 100 ms while downloading, done = the package file's length; notices
// the cancel flag before the request, at every tick while the reply is awaited and at every tick
// of the download.
base::Result<FetchedRelease, base::SetupError>
fetch_release(const remote::Server& server, const manifest::PublicKey& release_key, const std::string& cache_directory,
              const FreeSpace& free_space, base::Progress& progress, const base::CancelFlag& cancel,
              const DoneObserver& observe_done = {});

// Deletes the files named *.part in the cache directory other than the package itself (a name
// whose only "." is its first character has no extension). Folders stay; errors are ignored.
void remove_stale_parts(const std::string& cache_directory, const std::string& package_path);

} // namespace online

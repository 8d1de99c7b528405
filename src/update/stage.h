#pragma once
// How a new bundle replaces an old one beside the target: leftover clean-up, the hidden
// staging folder, and the swap with a backup and rollback. Hidden names carry the process id,
// so concurrent or crashed runs never collide and later runs recognise what earlier ones left.

#include "base/result.h"
#include "base/setup_error.h"

#include <string>
#include <sys/types.h>

namespace stage {

// Removes path recursively without ever following a symbolic link: a link is removed itself,
// a folder is emptied and removed, anything else is unlinked. A missing path is success; any
// other failure is its errno.
base::Result<void, int> remove_dir(const std::string& path);

// B/Contents/Info.plist is a regular file and B/Contents/MacOS a folder (links followed).
bool bundle_complete(const std::string& bundle);

// Removes every entry of parent whose name begins with ".Vantoria.setup-" or ".Vantoria.old-".
// Never fails.
void clean_leftovers(const std::string& parent);

// Removes the staging folders (".Vantoria.setup-PID") in parent of this process and of processes
// that no longer run; a concurrent run keeps its own. A backup folder stays: after a failed
// rollback it holds the only old bundle. Never fails.
void clean_staging_leftovers(const std::string& parent);

// When target is missing but a backup folder (".Vantoria.old-PID.app") lies beside it, a swap
// was cut short between its two renames (the process died, or a rollback failed): the newest
// such backup is renamed back to target, so clean_leftovers does not delete the user's only
// copy. Never fails; does nothing while target exists.
void restore_interrupted_swap(const std::string& target);

// parent/.Vantoria.setup-PID of this process (or of pid). Not created here.
std::string staging_path(const std::string& parent);
std::string staging_path(const std::string& parent, pid_t pid);

// Renames an existing target (links not followed for the rename itself) to
// parent/.Vantoria.old-PID.app, renames new_bundle to target, and removes the backup. When the
// second rename fails the backup is renamed back and the second rename's error is returned.
// Errors are mapped as base::os_error does; a target without a parent gives Io
// "нет папки для Vantoria".
base::Result<void, base::SetupError> swap_into_place(const std::string& new_bundle, const std::string& target);

// The rename call of swap_into_place: 0 on success, else the errno. Tests put a failing one in
// its place to reach the rollback paths; nullptr restores the system's rename. Set it only while
// no swap runs.
using RenameCall = int (*)(const char* from, const char* to);
void set_swap_rename(RenameCall rename);

// The Io detail for a target without a parent folder.
inline constexpr const char* k_no_parent_text = "нет папки для Vantoria";

} // namespace stage

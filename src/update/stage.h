#pragma once
// How a new bundle replaces an old one beside the target: leftover clean-up, the hidden
// staging folder, and the swap with a backup and rollback. Hidden names carry the process id,
// so concurrent or crashed runs never collide and later runs recognise what earlier ones left.

#include "base/result.h"
#include "base/setup_error.h"
#include "base/side_task.h"
#include "update/disk.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

namespace stage {

// Removes path recursively without ever following a symbolic link: a link is removed itself,
// a folder is emptied and removed, anything else is unlinked. A missing path is success; any
// other failure is its errno.
base::Result<void, int> remove_dir(const std::string& path);

// B/Contents/Info.plist is a regular file that is not empty and can be read, and B/Contents/MacOS a
// folder (links followed).
bool bundle_complete(const std::string& bundle);

// What the start of a run may do with the backups beside the target.
enum class Backups : std::uint8_t {
    Remove, // the target is a good bundle (or none is left to keep): backups are leftovers
    Keep,   // a backup may be the best copy of the application left
};

// Removes every entry of parent whose name begins with ".Vantoria.setup-", and with
// Backups::Remove also those beginning with ".Vantoria.old-". Never fails.
void clean_leftovers(const std::string& parent, Backups backups);

// Removes the staging folders (".Vantoria.setup-PID") in parent of this process and of processes
// that no longer run; a concurrent run keeps its own. A backup folder stays: after a failed
// rollback it holds the only old bundle. Never fails.
void clean_staging_leftovers(const std::string& parent);

// Whether a bundle is one to keep: the same check an unpacked bundle passes before it is swapped in.
using BundleCheck = std::function<bool(const std::string& bundle)>;

// Run at the start of a job, before clean_leftovers. A backup folder (".Vantoria.old-*.app") beside
// target means a swap was cut short (the process died or the power went before the backup was
// removed, or a rollback failed). While target passes check the backups are leftovers. Otherwise
// (target missing, or broken by a power cut) the newest backup that passes check is put back:
// a broken target is first renamed to this process's staging name, which the clean-up removes,
// and the parent folder is flushed before anything is removed. Without such a backup nothing
// changes and the backups are kept. Never fails.
Backups restore_interrupted_swap(const std::string& target, const BundleCheck& check);

// parent/.Vantoria.setup-PID of this process (or of pid). Not created here.
std::string staging_path(const std::string& parent);
std::string staging_path(const std::string& parent, pid_t pid);

// Flushes new_bundle (its files' data, then its folders) to the medium, renames an existing target
// (links not followed for the rename itself) to parent/.Vantoria.old-PID.app, renames new_bundle to
// target, flushes the parent folder, and only then removes the backup: success means the new
// bundle survives a power cut. When the second rename fails the backup is renamed back and the
// second rename's error is returned. A failed flush of new_bundle changes nothing; a failed flush
// of the parent leaves the new bundle in place and the backup beside it (the next run removes the
// backup once the target passes its check), and is returned. Errors are mapped as base::os_error
// does; a target without a parent gives Io "нет папки для Vantoria".
base::Result<void, base::SetupError> swap_into_place(const std::string& new_bundle, const std::string& target);

// The flush of swap_into_place started early: disk_calls().flush_tree(bundle) runs on a thread of
// its own from construction, so that it overlaps whatever the caller does before the swap (checking
// the bundle, closing a running copy). Waits for the flush when destroyed.
class StagedFlush {
public:
    explicit StagedFlush(std::string bundle);
    const std::string& bundle() const { return m_bundle; }
    // 0 once the flush has ended well, else its errno.
    int wait() { return m_task.wait(); }

private:
    std::string m_bundle;
    base::SideTask m_task;
};

// swap_into_place of flushed.bundle() with its flush already under way: waits for it instead of
// flushing again.
base::Result<void, base::SetupError> swap_into_place(StagedFlush& flushed, const std::string& target);

// The file-system calls of swap_into_place, restore_interrupted_swap and the install's package
// check. Tests put recording or failing ones in place; nullptr restores disk::system_calls(). Set
// them only while no job runs.
void set_disk_calls(const disk::Calls* calls);
const disk::Calls& disk_calls();

// The Io detail for a target without a parent folder.
inline constexpr const char* k_no_parent_text = "нет папки для Vantoria";

} // namespace stage

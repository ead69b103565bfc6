#pragma once
// One program per library: exclusive advisory locks held until the process
// ends. The kernel drops them however the process ends, so a crash never
// leaves a stale lock behind.
//
// The lock that guards is taken on the data folder itself: nothing can be put
// in its way, where a lock file can be replaced by a folder, a link or a file
// of another owner. The lock file of earlier versions is locked as well, so a
// copy of an earlier version and this one still see each other; a lock file
// that cannot be opened (one an earlier start under another user left behind)
// does not matter while the folder is locked.

#include <filesystem>
#include <string>

namespace qm {

struct InstanceLock {
  enum class State {
    Held,           // this process holds the lock now, for the rest of its life
    HeldByAnother,  // another process holds it
    Blocked,        // the folder cannot be locked and `path` cannot be opened or locked; `error` says why
    Unavailable,    // the file system of `path` has no locks; `error` says so
  };
  State state = State::Unavailable;
  std::filesystem::path path;
  std::string error;
};

// Locks `folder` and `file` (created when missing) without waiting. The
// descriptors are never closed (that would drop the locks) and are not
// inherited by child processes. `file` is the guard only where the folder
// cannot be locked (some network file systems lock only files opened for
// writing).
InstanceLock lock_instance(const std::filesystem::path& folder, const std::filesystem::path& file);

}  // namespace qm

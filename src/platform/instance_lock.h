#pragma once
// One program per library: an exclusive advisory lock on a file in the data
// folder, held until the process ends. The kernel drops it however the
// process ends, so a crash never leaves a stale lock behind.

#include <filesystem>
#include <string>

namespace qm {

struct InstanceLock {
  enum class State {
    Held,           // this process holds the lock now, for the rest of its life
    HeldByAnother,  // another process holds it
    Unavailable,    // the file cannot be opened or locked; `error` says why
  };
  State state = State::Unavailable;
  std::string error;
};

// Creates `file` when missing and takes the lock without waiting. The
// descriptor is never closed (that would drop the lock) and is not inherited
// by child processes.
InstanceLock lock_instance(const std::filesystem::path& file);

}  // namespace qm

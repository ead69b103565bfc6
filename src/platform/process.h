#pragma once
// A child process owned by exactly one holder; dropping the holder kills and
// reaps the child, so no engine outlives the record that started it.

#include <sys/types.h>

#include <optional>
#include <utility>

namespace qm {

class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Non-blocking: the exit status once the child has ended (reaps it), else none.
  std::optional<int> try_wait();
  // Blocks until the child has ended; returns its wait status.
  int wait();
  // Sends a signal; false when the child is gone already.
  bool signal(int sig);
  // SIGKILL and reap, if still there.
  void kill_and_reap();
  bool reaped() const { return status_.has_value(); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace qm

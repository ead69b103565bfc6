#pragma once
// A child process owned by exactly one holder; dropping the holder kills and
// reaps the child, so no engine outlives the record that started it.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  // Whether the child has ended, without reaping it (callable through a shared reference).
  bool has_exited() const;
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

// A resource limit set in the child before it runs the program.
struct ResourceLimit {
  int resource;  // RLIMIT_AS, RLIMIT_CPU, ...
  rlim_t soft;
  rlim_t hard;
};

struct SpawnRequest {
  std::filesystem::path program;  // run as given: no search along PATH
  std::vector<std::string> args;  // without the program name
  std::vector<std::string> env;   // the child's whole environment, "NAME=value"
  int stdin_fd = -1;              // the child's standard input; -1: the parent's
  int stdout_fd = -1;             // the child's standard output; -1: /dev/null
  std::vector<ResourceLimit> limits;
  // Children of one group can be signalled without their holder (see
  // terminate_children); 0 is the default group.
  int group = 0;
};

// Starts a child with default signal dispositions, an empty signal mask, the
// parent's standard input (or `stdin_fd`), standard output (or `stdout_fd`)
// and error on /dev/null, no other descriptor, and the requested limits. Children are started from one thread that lives as long as the
// process and are marked to receive SIGKILL when it ends, so a crash of the
// application never leaves a server behind holding its port. Fails with the
// errno of the failed step (exec included).
// After stop_spawning() it fails with ECANCELED.
std::expected<ChildProcess, int> spawn_process(const SpawnRequest& request);

// Refuses every later spawn: once the application is on its way out, an engine
// start that is still running must not leave a fresh server behind.
void stop_spawning();

// For when a child's holder cannot be reached (it is busy with the child):
// sends SIGTERM to every live child of `group`, runs `after_term` (if any
// was signalled), waits up to `grace` for them to end, then sends SIGKILL to the rest and
// waits for them to end. The children are not reaped; their holders still do
// that. Returns how many were signalled.
int terminate_children(int group, std::chrono::milliseconds grace, const std::function<void()>& after_term = {});

// Sends `sig` to every live child of `group` without waiting; their holders
// still reap them. Returns how many were signalled.
int signal_children(int group, int sig);

}  // namespace qm

/*
 * Starts a program in a process group of its own, polls for its end and kills the whole group
 * afterwards. pid_ is positive only while a child is still to be reaped; wait_exit moves the
 * result into status_ and resets pid_, which leaves the destructor and signal with nothing to do.
 */
#include "support/child_process.h"

#include "support/time_limits.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <thread>

extern char** environ;

namespace qm::test {

TestChild::TestChild(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     const std::filesystem::path& output, std::optional<int> fd3) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    // Inherited entries that `env` overrides are left out, so the child never sees one name twice.
    if (!env.contains(std::string(kv.substr(0, kv.find('='))))) env_strings.emplace_back(kv);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + '=' + v);

  std::vector<std::string> argv_strings = args;
  std::vector<char*> argv, envp;
  // These pointers reach into argv_strings, which must stay unchanged until the spawn.
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open of 1: both descriptors then share one file offset and don't overwrite
  // each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (fd3) posix_spawn_file_actions_adddup2(&fa, *fd3, 3);
  // Its own process group, so that what it starts goes with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // 0 makes the child's pid its group id, which is why -pid_ addresses the group later.
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  if (pid_ > 0) track_process_group(pid_);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
}

TestChild::~TestChild() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    untrack_process_group(pid_);
  }
}

std::optional<int> TestChild::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    // Checked before the deadline, so a time-out of 0 still polls once.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      ::kill(-pid_, SIGKILL);  // whatever it left behind in its group
      untrack_process_group(pid_);
      pid_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TestChild::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

}  // namespace qm::test

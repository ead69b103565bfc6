#include "platform/process.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

namespace qm {

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

std::optional<int> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = st;
  else if (r < 0 && errno == ECHILD) status_ = 0;
  return status_;
}

int ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return 0;
  int st = 0;
  while (true) {
    pid_t r = waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) {
      st = 0;
      break;
    }
  }
  status_ = st;
  return st;
}

bool ChildProcess::signal(int sig) {
  if (pid_ <= 0 || try_wait()) return false;
  return ::kill(pid_, sig) == 0;
}

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  wait();
}

}  // namespace qm

#include "platform/process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace qm {
namespace {

// Every child that has not been reaped yet, with its group. Reaping happens
// under the mutex, so a pid found here is never one the system has reused.
struct Registry {
  std::mutex mutex;  // guards children and refusing; held across each reap
  std::map<pid_t, int> children;
  bool refusing = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // used by children's holders until the process ends
  return *r;
}

// Whether the child has ended, without reaping it; a child that cannot be
// waited for any more counts as ended.
bool has_ended(pid_t pid, bool block) {
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (true) {
    if (waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;
  }
}

// Reaps a child that has ended; returns its wait status.
int reap(pid_t pid) {
  Registry& r = registry();
  std::lock_guard l(r.mutex);
  int st = 0;
  pid_t got;
  do {
    got = waitpid(pid, &st, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) st = 0;
  r.children.erase(pid);
  return st;
}

}  // namespace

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
  if (has_ended(pid_, false)) status_ = reap(pid_);
  return status_;
}

bool ChildProcess::has_exited() const {
  if (status_) return true;
  if (pid_ <= 0) return true;
  return has_ended(pid_, false);
}

int ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return 0;
  has_ended(pid_, true);
  status_ = reap(pid_);
  return *status_;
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

namespace {

// Everything the child needs, prepared before it starts: in it only
// async-signal-safe system calls run. It shares our memory until its exec and
// writes none of it but the spawner thread's errno, which nothing reads after
// a start.
struct Prepared {
  std::string program;
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int max_fd = 1024;
  int stdin_fd = -1;
  int stdout_fd = -1;
  std::vector<ResourceLimit> limits;
};

Prepared prepare(const SpawnRequest& r) {
  Prepared p;
  p.program = r.program.string();
  p.storage.reserve(1 + r.args.size() + r.env.size());
  p.storage.push_back(p.program);
  for (const auto& a : r.args) p.storage.push_back(a);
  for (const auto& e : r.env) p.storage.push_back(e);
  size_t i = 0;
  for (; i < 1 + r.args.size(); ++i) p.argv.push_back(p.storage[i].data());
  p.argv.push_back(nullptr);
  for (; i < p.storage.size(); ++i) p.envp.push_back(p.storage[i].data());
  p.envp.push_back(nullptr);
  p.stdin_fd = r.stdin_fd;
  p.stdout_fd = r.stdout_fd;
  p.limits = r.limits;
  struct rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (1u << 20))
    p.max_fd = static_cast<int>(rl.rlim_cur);
  else
    p.max_fd = 1 << 20;
  return p;
}

void close_from(int first, int last_exclusive) {
  if (first >= last_exclusive) return;
  if (syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last_exclusive - 1), 0u) == 0)
    return;
  for (int fd = first; fd < last_exclusive; ++fd) ::close(fd);
}

[[noreturn]] void child_after_start(const Prepared& p, pid_t parent, int devnull, int report) {
  // Die with the spawner thread, that is with the application. If the parent
  // is already gone, the signal would never come.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  if ((p.stdin_fd >= 0 && dup2(p.stdin_fd, STDIN_FILENO) < 0) ||
      dup2(p.stdout_fd >= 0 ? p.stdout_fd : devnull, STDOUT_FILENO) < 0 || dup2(devnull, STDERR_FILENO) < 0) {
    int e = errno;
    (void)!write(report, &e, sizeof e);
    _exit(127);
  }
  for (const ResourceLimit& l : p.limits) {
    struct rlimit rl = {l.soft, l.hard};
    if (setrlimit(l.resource, &rl) != 0) {
      int e = errno;
      (void)!write(report, &e, sizeof e);
      _exit(127);
    }
  }
  close_from(3, report);
  close_from(report + 1, p.max_fd);
  execve(p.program.c_str(), p.argv.data(), p.envp.data());
  int e = errno;
  (void)!write(report, &e, sizeof e);
  _exit(127);
}

struct ChildStart {
  const Prepared* prepared;
  pid_t parent;
  int devnull;
  int report;
};

int child_entry(void* arg) {
  const auto* c = static_cast<const ChildStart*>(arg);
  child_after_start(*c->prepared, c->parent, c->devnull, c->report);
}

// The stack the child runs on until its exec. It shares the spawner's memory
// (no copy of the page tables, whose copying made a fork of a process with a
// large page cache take tens of milliseconds) while the spawner waits, so it
// needs a stack of its own; one child starts at a time, from the one spawner
// thread, so one stack serves them all.
class ChildStack {
 public:
  static constexpr size_t kSize = 256 * 1024;
  // The stack's top, or null when it cannot be had.
  void* top() {
    if (!base_) {
      void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      // A guard page at the low end: an overflow faults instead of writing into other memory.
      ::mprotect(p, static_cast<size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE);
      base_ = static_cast<char*>(p);
    }
    return base_ + kSize;
  }

 private:
  char* base_ = nullptr;
};

// Starts the child on `stack` sharing this process's memory; this thread
// resumes once the child has run its exec (or ended). Every signal is blocked
// meanwhile, so that no handler of ours runs in the child on our memory; the
// child sets its dispositions back to the defaults before it unblocks them.
pid_t start_child(ChildStack& stack, ChildStart& start) {
  void* top = stack.top();
  if (!top) {
    errno = ENOMEM;
    return -1;
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(child_entry, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  int e = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return pid;
}

std::expected<ChildProcess, int> spawn_now(const SpawnRequest& request) {
  static ChildStack stack;  // only the spawner thread starts children
  Prepared p = prepare(request);
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return std::unexpected(errno);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    int e = errno;
    close(devnull);
    return std::unexpected(e);
  }
  ChildStart start{&p, getpid(), devnull, pipefd[1]};
  pid_t pid;
  {
    // Refusal, start and registration in one step: whoever stops the spawning
    // and then signals a group sees every child started before.
    Registry& reg = registry();
    std::lock_guard l(reg.mutex);
    pid = reg.refusing ? -2 : start_child(stack, start);
    if (pid > 0) reg.children.emplace(pid, request.group);
  }
  if (pid < 0) {
    int e = pid == -2 ? ECANCELED : errno;
    close(devnull);
    close(pipefd[0]);
    close(pipefd[1]);
    return std::unexpected(e);
  }
  close(devnull);
  close(pipefd[1]);
  // The report pipe closes on a successful exec; otherwise the child sends its errno.
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(pipefd[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(pipefd[0]);
  ChildProcess child(pid);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    child.wait();
    return std::unexpected(child_errno);
  }
  return child;
}

// The one long-lived thread that forks every child: the parent-death signal
// follows the thread that forked, and command threads come and go.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: the thread runs until the process ends
    return *s;
  }

  std::expected<ChildProcess, int> spawn(const SpawnRequest& request) {
    std::packaged_task<std::expected<ChildProcess, int>()> task([&request] { return spawn_now(request); });
    auto result = task.get_future();
    {
      std::lock_guard l(mutex_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    pthread_setname_np(pthread_self(), "child-spawner");
    while (true) {
      std::packaged_task<std::expected<ChildProcess, int>()> task;
      {
        std::unique_lock l(mutex_);
        cv_.wait(l, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;  // guards queue_
  std::condition_variable cv_;
  std::deque<std::packaged_task<std::expected<ChildProcess, int>()>> queue_;
};

}  // namespace

std::expected<ChildProcess, int> spawn_process(const SpawnRequest& request) {
  return Spawner::instance().spawn(request);
}

void stop_spawning() {
  Registry& r = registry();
  std::lock_guard l(r.mutex);
  r.refusing = true;
}

int signal_children(int group, int sig) {
  Registry& r = registry();
  std::lock_guard l(r.mutex);
  int signalled = 0;
  for (const auto& [pid, g] : r.children) {
    if (g != group || has_ended(pid, false)) continue;
    if (::kill(pid, sig) == 0) ++signalled;
  }
  return signalled;
}

int terminate_children(int group, std::chrono::milliseconds grace, const std::function<void()>& after_term) {
  Registry& r = registry();
  std::vector<pid_t> pids;
  // Signals the group's children that are still registered (not reaped by
  // their holder) and not yet ended; returns whether any was left.
  auto signal_live = [&](int sig) {
    std::lock_guard l(r.mutex);
    bool any = false;
    for (pid_t pid : pids) {
      if (!r.children.contains(pid) || has_ended(pid, false)) continue;
      any = true;
      if (sig != 0) ::kill(pid, sig);
    }
    return any;
  };
  {
    std::lock_guard l(r.mutex);
    for (const auto& [pid, g] : r.children) {
      if (g == group && !has_ended(pid, false)) pids.push_back(pid);
    }
  }
  if (pids.empty()) return 0;
  signal_live(SIGTERM);
  if (after_term) after_term();
  constexpr auto kPoll = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline && signal_live(0)) std::this_thread::sleep_for(kPoll);
  if (signal_live(SIGKILL)) {
    // A killed child ends at once; the bound only guards against a child stuck in the kernel.
    const auto kill_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < kill_deadline && signal_live(0)) std::this_thread::sleep_for(kPoll);
  }
  return static_cast<int>(pids.size());
}

}  // namespace qm

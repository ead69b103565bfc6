#include "platform/instance_lock.h"

#include "support/error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qm {
namespace {

// 0 when the lock is taken, else the errno of the open or of the lock.
int lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The errors of a file system that keeps no locks at all.
bool no_locks(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS; }

}  // namespace

InstanceLock lock_instance(const std::filesystem::path& folder, const std::filesystem::path& file) {
  bool folder_held = false;
  int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    const int err = lock_exclusive(folder_fd);
    if (err == EWOULDBLOCK) {
      ::close(folder_fd);
      return {InstanceLock::State::HeldByAnother, folder, {}};
    }
    if (err == 0) folder_held = true;
    else ::close(folder_fd);
  }

  auto without_file = [&](InstanceLock::State otherwise, int err) -> InstanceLock {
    if (folder_held) return {InstanceLock::State::Held, {}, {}};
    return {otherwise, file, os_error_text(err)};
  };
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return without_file(InstanceLock::State::Blocked, errno);
  const int err = lock_exclusive(fd);
  if (err == 0) return {InstanceLock::State::Held, {}, {}};
  ::close(fd);
  if (err == EWOULDBLOCK) {
    // A copy of an earlier version, which knows only the file.
    if (folder_held) ::close(folder_fd);
    return {InstanceLock::State::HeldByAnother, file, {}};
  }
  return without_file(no_locks(err) ? InstanceLock::State::Unavailable : InstanceLock::State::Blocked, err);
}

}  // namespace qm

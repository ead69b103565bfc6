#include "platform/instance_lock.h"

#include "error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qm {

InstanceLock lock_instance(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {InstanceLock::State::Unavailable, os_error_text(errno)};
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return {InstanceLock::State::HeldByAnother, {}};
    return {InstanceLock::State::Unavailable, os_error_text(err)};
  }
  return {InstanceLock::State::Held, {}};
}

}  // namespace qm

#include "platform/file_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qm::files {
namespace fs = std::filesystem;
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's own failure (a late write error).
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Removes the temporary file unless the copy was renamed into place.
struct TempFile {
  fs::path path;
  bool keep = false;
  ~TempFile() {
    if (!keep) ::unlink(path.c_str());
  }
};

AppError too_large(int fd, uint64_t seen, uint64_t max) {
  struct stat st{};
  uint64_t size = seen;
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > size) size = static_cast<uint64_t>(st.st_size);
  return AppError::file_too_large(size, max);
}

// Copies at most `limit` bytes from in to out; returns the number copied.
Result<uint64_t> copy_bytes(int in, int out, uint64_t limit) {
  uint64_t total = 0;
  bool use_range = true;
  std::vector<char> buf;
  while (total < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(limit - total, 1 << 20));
    ssize_t n = -1;
    if (use_range) {
      n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                    errno == EPERM)) {
        use_range = false;  // not between these files: plain reads and writes
        continue;
      }
    } else {
      buf.resize(1 << 20);
      n = ::read(in, buf.data(), want);
      if (n > 0) {
        for (ssize_t done = 0; done < n;) {
          ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
          if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(AppError::io(errno));
          }
          done += w;
        }
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppError::io(errno));
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
  }
  return total;
}

}  // namespace

Result<uint64_t> copy_regular_file(const fs::path& source, const fs::path& dest, uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO put in place of the file must not wait for a writer.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.get() < 0) return std::unexpected(AppError::io(errno));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(AppError::io(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(AppError::validation("Path is not a regular file"));
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(AppError::file_too_large(static_cast<uint64_t>(st.st_size), max_bytes));
  }
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);

  TempFile temp{dest.parent_path() / ("." + dest.filename().string() + ".part")};
  Fd out(::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    temp.keep = true;  // not ours to remove
    return std::unexpected(AppError::io(errno));
  }

  uint64_t copied = 0;
  if (::ioctl(out.get(), FICLONE, in.get()) == 0) {
    struct stat cloned{};
    if (::fstat(out.get(), &cloned) != 0) return std::unexpected(AppError::io(errno));
    copied = static_cast<uint64_t>(cloned.st_size);
    if (copied > max_bytes) return std::unexpected(too_large(in.get(), copied, max_bytes));
  } else {
    // One byte past the limit tells a file that grew over it from one that ends there.
    QM_TRY_ASSIGN(copied, copy_bytes(in.get(), out.get(), max_bytes + 1));
    if (copied > max_bytes) return std::unexpected(too_large(in.get(), copied, max_bytes));
  }
  // Library files are the owner's alone, whatever the source's mode: a copy of
  // a 0044 file must stay readable to us, one of a 0777 file must not be
  // writable by others. (The umask may only have narrowed the 0600 above.)
  if (::fchmod(out.get(), 0600) != 0) return std::unexpected(AppError::io(errno));
  if (out.close() != 0) return std::unexpected(AppError::io(errno));
  if (::rename(temp.path.c_str(), dest.c_str()) != 0) return std::unexpected(AppError::io(errno));
  temp.keep = true;
  return copied;
}

}  // namespace qm::files

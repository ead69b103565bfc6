/*
 * Runs the PDF helper as a child with resource limits, gives it the file as standard input and
 * decodes the tagged records it writes to its standard output. extract_text polls the pipe and
 * hands each chunk to a Reader, which keeps unfinished bytes between chunks and gathers text, page
 * count, a reason or the end mark. Reading stops at end of file, at the deadline or at the first
 * malformed record. The exit status is collected after that, and text is returned only when both
 * the records and the status are in order.
 */
#include "platform/pdf_text.h"

#include "platform/pdf_text_protocol.h"
#include "platform/process.h"
#include "support/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace qm::pdf {
namespace fs = std::filesystem;
namespace {

using pdf_protocol::Tag;

// Longest reason text the helper may send; anything longer is not its own.
constexpr uint64_t kMaxReasonBytes = 64 * 1024;

// Sole owner of one descriptor: copying is deleted so that it is closed once, and reset() may be
// called early because it leaves -1 behind for the destructor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string os_text(int err) { return std::strerror(err); }

struct Reader {
  Extracted out;
  std::string pending;  // bytes of a record not yet complete
  std::optional<std::string> reason;
  bool done = false;
  bool page_count_seen = false;
  std::optional<std::string> protocol_error;

  // Consumes what is complete in `pending`.
  void consume(const Limits& limits) {
    size_t pos = 0;
    // The subtraction cannot wrap, since pos moves only past complete records. Bytes that follow a
    // Done or Error record stay in pending.
    while (!protocol_error && !done && !reason && pending.size() - pos >= pdf_protocol::kHeaderSize) {
      const char* head = pending.data() + pos;
      const Tag tag = static_cast<Tag>(head[0]);
      const uint64_t len = pdf_protocol::length_of(head);
      switch (tag) {
        case Tag::Text:
          if (out.text.size() + len > limits.max_text_bytes) {
            protocol_error = fmt::format("The extracted text is larger than {} bytes", limits.max_text_bytes);
            return;
          }
          break;
        case Tag::PageCount:
          // u32_of reads four bytes without checking, so the length has to be exactly 4 here.
          if (len != 4 || page_count_seen) protocol_error = "The PDF reader sent a malformed reply";
          break;
        case Tag::Error:
          if (len > kMaxReasonBytes) protocol_error = "The PDF reader sent a malformed reply";
          break;
        case Tag::Done:
          if (len != 0) protocol_error = "The PDF reader sent a malformed reply";
          break;
        default: protocol_error = "The PDF reader sent a malformed reply";
      }
      if (protocol_error) return;
      // With a declared length of 100 and only 40 payload bytes present, pos stays on the header,
      // and the next call parses the same record again from its start.
      if (pending.size() - pos - pdf_protocol::kHeaderSize < len) break;
      std::string_view payload(pending.data() + pos + pdf_protocol::kHeaderSize, len);
      pos += pdf_protocol::kHeaderSize + len;
      switch (tag) {
        case Tag::Text: out.text.append(payload); break;
        case Tag::PageCount: {
          uint32_t n = pdf_protocol::u32_of(std::string(payload));
          // A count of 3,000,000,000 does not fit int32_t and becomes 2,147,483,647.
          out.page_count = n > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
          page_count_seen = true;
          break;
        }
        case Tag::Error: reason = utf8::sanitize(payload); break;
        case Tag::Done: done = true; break;
      }
    }
    pending.erase(0, pos);
  }
};

std::string ended_text(int status, bool timed_out, const Limits& limits) {
  if (timed_out) {
    return fmt::format("The PDF reader took longer than {} seconds",
                       std::chrono::duration_cast<std::chrono::seconds>(limits.wall_time).count());
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // Only the soft CPU limit is recognised here; a SIGKILL from the hard limit gets the general
    // signal text below.
    if (sig == SIGXCPU) return fmt::format("The PDF reader used more than {} seconds of CPU time", limits.cpu_seconds);
    return fmt::format("The PDF reader failed on this file (signal {}: {})", sig, ::strsignal(sig));
  }
  return fmt::format("The PDF reader ended without a result (exit status {})",
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace

std::expected<Extracted, std::string> extract_text(const fs::path& helper, const fs::path& pdf,
                                                   const Limits& limits) {
  // Non-blocking open: a FIFO put in place of the file must not stall the caller.
  Fd input(::open(pdf.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (input.get() < 0) return std::unexpected(os_text(errno));
  struct stat st{};
  if (::fstat(input.get(), &st) != 0) return std::unexpected(os_text(errno));
  // The type is checked on the open descriptor, so it holds for the very file the helper will
  // read, even if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) return std::unexpected("Not a regular file");
  ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) & ~O_NONBLOCK);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_text(errno));
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  SpawnRequest request{helper, {}, {}};
  request.stdin_fd = input.get();
  request.stdout_fd = write_end.get();
  const auto as = static_cast<rlim_t>(limits.address_space_bytes);
  const auto cpu = static_cast<rlim_t>(limits.cpu_seconds);
  request.limits = {
      {RLIMIT_AS, as, as},
      {RLIMIT_CPU, cpu, cpu + 1},  // the soft limit sends SIGXCPU; the hard one, a second later, SIGKILL
      {RLIMIT_CORE, 0, 0},
  };
  auto spawned = spawn_process(request);
  if (!spawned) return std::unexpected("The PDF reader could not be started: " + os_text(spawned.error()));
  ChildProcess child = std::move(*spawned);  // killed and reaped on every way out
  // While this process keeps a write end open, read() never reports end of file, and the loop
  // would run until the deadline.
  write_end.reset();
  input.reset();

  Reader reader;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + limits.wall_time;
  std::string buf(1 << 16, '\0');
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd p = {read_end.get(), POLLIN, 0};
    // The cap keeps the value within int. A wait of 10 minutes is split into polls of at most 60
    // seconds, and each one that expires returns to the deadline check.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_text(errno));
    }
    if (r == 0) continue;
    ssize_t n = ::read(read_end.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(os_text(errno));
    }
    if (n == 0) break;
    reader.pending.append(buf.data(), static_cast<size_t>(n));
    reader.consume(limits);
    if (reader.protocol_error) return std::unexpected(*reader.protocol_error);
  }
  if (timed_out) {
    child.kill_and_reap();
    return std::unexpected(ended_text(0, true, limits));
  }
  int status = child.wait();
  // A reason sent by the helper outranks its exit status, as it says more than a status number.
  if (reader.reason) return std::unexpected(*reader.reason);
  // A Done record alone is not enough: a crash after it, a missing page count or leftover bytes
  // still make the run a failure.
  if (!reader.done || !reader.page_count_seen || !reader.pending.empty() || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::unexpected(ended_text(status, false, limits));
  }
  // Checked on the joined text, because a multi-byte character may be split between two Text
  // records.
  if (!utf8::is_valid(reader.out.text)) reader.out.text = utf8::sanitize(reader.out.text);
  return std::move(reader.out);
}

// For /a/b/c/d/app it tries /a/b/c/d, /a/b/c, /a/b and /a. The root is its own parent, which ends
// the walk early; a bare file name has an empty parent and finds nothing.
std::optional<fs::path> find_helper(const std::optional<fs::path>& executable) {
  if (!executable) return std::nullopt;
  fs::path dir = executable->parent_path();
  for (int i = 0; i < 4 && !dir.empty(); ++i) {
    fs::path candidate = dir / kHelperName;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    fs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
  return std::nullopt;
}

}  // namespace qm::pdf

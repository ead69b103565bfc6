/*
 * Builds the machine identifier and the operating system description, with each outside access
 * going through a Sources value, so a caller can swap the files and tools. For the identifier,
 * files are tried in order, the first valid machine id is parsed and then hashed into a UUID. For
 * the description, the first readable os-release file gives name and version, and the
 * architecture, or else getconf, gives the bitness. Failures in the helpers come back as error
 * values or empty optionals, which the two readers turn into "unknown", a default or a shorter
 * text.
 */
#include "platform/system_info.h"

#include "platform/process.h"
#include "support/error.h"
#include "support/log.h"
#include "support/utf8.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace qm::sysinfo {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::platform::system_info";

// Ours alone: the machine id is only ever recorded hashed with this key
// material, so the value cannot be matched with what other programs record.
constexpr std::array<uint8_t, 16> kApplicationId = {0x36, 0x3b, 0xbb, 0xe5, 0xc1, 0x13, 0x4b, 0x0c,
                                                    0x96, 0x20, 0xea, 0x59, 0x89, 0x2b, 0xb0, 0x43};

// A soft limit, tested before each read: a result can pass it by just under one 4096-byte buffer.
// It applies to files and to tool output, and longer input is cut without an error.
constexpr size_t kMaxFileBytes = 64 * 1024;

std::expected<std::string, int> read_small_file(const fs::path& file) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer, and O_NOCTTY
  // keeps a terminal device from becoming our controlling terminal.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[4096];
  while (out.size() < kMaxFileBytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "wait status: " + std::to_string(status);
}

std::expected<ToolRun, std::string> run_tool_process(const fs::path& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  SpawnRequest request{program, args, {"PATH=/usr/bin:/bin", "LC_ALL=C"}};
  // The parent's copy of this write end is closed straight after the spawn. If it stayed open, the
  // read loop would never see end of file.
  request.stdout_fd = fds[1];
  auto child = spawn_process(request);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    return std::unexpected(os_error_text(child.error()));
  }
  ToolRun run;
  char buf[4096];
  while (run.out.size() < kMaxFileBytes) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    run.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // The read end is already closed here, so a tool with output beyond the limit gets a write error
  // instead of blocking on a full pipe while we wait for it.
  run.status = child->wait();
  return run;
}

std::expected<std::string, std::string> native_uname_machine() {
  struct utsname u{};
  if (::uname(&u) != 0) return std::unexpected(os_error_text(errno));
  return std::string(u.machine);
}

// The architecture: uname(2), else the uname tool; none when neither works.
std::optional<std::string> machine_architecture(const Sources& src) {
  // Either function may be empty in a Sources that was not made by system(). A failed call and a
  // machine name that is not UTF-8 both fall through to the tool.
  if (src.uname_machine) {
    auto m = src.uname_machine();
    if (!m) {
      QM_ERROR(kTarget, "Failed to invoke native uname: {}", m.error());
    } else if (!utf8::is_valid(*m)) {
      QM_ERROR(kTarget, "Failed to convert uname value to string: {}", "invalid utf-8 sequence");
    } else {
      return *m;
    }
  }
  if (!src.run_tool) return std::nullopt;
  auto run = src.run_tool(src.uname_tool, {"-m"});
  if (!run) {
    QM_ERROR(kTarget, "Failed to invoke 'uname {}': {}", "-m", run.error());
    return std::nullopt;
  }
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first.
  if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) {
    QM_ERROR(kTarget, "'uname {}' failed with status: {}", "-m", status_text(run->status));
    return std::nullopt;
  }
  std::string_view out = run->out;
  while (!out.empty() && is_space(out.back())) out.remove_suffix(1);
  return utf8::sanitize(out);
}

}  // namespace

Sources Sources::system() {
  Sources s;
  s.uname_machine = native_uname_machine;
  s.run_tool = run_tool_process;
  return s;
}

// Accepts exactly 32 hex digits of either case, with white space around them allowed. Two digits
// make one byte: "3b" gives 3 << 4 | 11 = 0x3b.
std::optional<std::array<uint8_t, 16>> parse_machine_id(std::string_view file_text) {
  std::string_view t = trim(file_text);
  if (t.size() != 32) return std::nullopt;  // also "uninitialized" and the empty file
  std::array<uint8_t, 16> id{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_value(t[2 * i]);
    int lo = hex_value(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

// The machine id is the HMAC key and the application id the message. Only the first 16 of the 32
// digest bytes go into the UUID, so the same machine gives the same text each time.
std::string app_specific_id(const std::array<uint8_t, 16>& machine_id) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), machine_id.data(), static_cast<int>(machine_id.size()), kApplicationId.data(),
            kApplicationId.size(), mac, &len) ||
      len < 16) {
    return "unknown";
  }
  // The two masks overwrite six bits and keep the rest: a byte 0xff becomes 0x4f here and 0xbf in
  // the next line.
  mac[6] = static_cast<unsigned char>((mac[6] & 0x0f) | 0x40);  // version 4
  mac[8] = static_cast<unsigned char>((mac[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0x0f];
  }
  return out;
}

std::string read_device_id(const Sources& sources) {
  for (const auto& file : sources.machine_id_files) {
    auto text = read_small_file(file);
    // An unreadable file and one with a malformed id are treated alike: the next path is tried.
    if (!text) continue;
    if (auto id = parse_machine_id(*text)) return app_specific_id(*id);
  }
  return "unknown";
}

// Missing parts stay 0 and numbers are printed back without leading zeros, so "12" becomes
// "12.0.0" and "22.04" becomes "22.4.0".
std::string version_text(std::string_view version_id) {
  std::string_view t = trim(version_id);
  if (t.empty()) return {};
  uint64_t parts[3] = {0, 0, 0};
  size_t count = 0;
  std::string_view rest = t;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (count == 3 || part.empty()) return std::string(t);
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[count]);
    // Catches a part that does not start with a digit, one too large for 64 bits, and one with
    // trailing characters such as "12a".
    if (ec != std::errc() || end != part.data() + part.size()) return std::string(t);
    ++count;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    // The whole name must match, so asking for "VERSION_ID" does not pick up a "VERSION" line.
    if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
    std::string_view raw = line.substr(eq + 1);
    std::string value;
    // The length test keeps a value that is a single quote character from counting as both the
    // opening and the closing quote.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
      const char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      for (size_t i = 0; i < raw.size(); ++i) {
        // Shell-style escapes inside double quotes.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size() &&
            std::string_view("\\\"$`").find(raw[i + 1]) != std::string_view::npos) {
          // Steps over the backslash so that only the escaped character is appended. A backslash
          // before any other character stays in the value.
          ++i;
        }
        value += raw[i];
      }
    } else {
      value = std::string(raw);
    }
    found = std::move(value);  // the last assignment wins, as in a shell
  }
  return found;
}

// Architecture names other than these three, such as "aarch64" or "i686", are settled by getconf.
std::string bitness(const Sources& sources) {
  if (auto arch = machine_architecture(sources)) {
    if (*arch == "i386") return "32-bit";
    if (*arch == "x86_64" || *arch == "arm64") return "64-bit";
  }
  if (sources.run_tool) {
    if (auto run = sources.run_tool(sources.getconf_tool, {"LONG_BIT"})) {
      // The output is compared untrimmed, so the newline belongs to the expected text.
      if (run->out == "32\n") return "32-bit";
      if (run->out == "64\n") return "64-bit";
    }
  }
  return "unknown bitness";
}

std::string read_os_version(const Sources& sources) {
  std::string name = "Linux";
  std::string version;
  for (const auto& file : sources.os_release_files) {
    auto text = read_small_file(file);
    if (!text) {
      QM_WARN(kTarget, "Failed to read {}: {}", file.string(), os_error_text(text.error()));
      continue;
    }
    std::string content = utf8::sanitize(*text);
    // An empty NAME counts as missing and keeps the default "Linux".
    if (auto n = os_release_value(content, "NAME"); n && !n->empty()) name = *n;
    if (auto v = os_release_value(content, "VERSION_ID")) version = version_text(*v);
    // The first readable file decides, even if it lacks one of the keys; files are not merged.
    break;
  }
  std::string out = name;
  if (!version.empty()) out += " " + version;
  out += " [" + bitness(sources) + "]";
  return out;
}

}  // namespace qm::sysinfo

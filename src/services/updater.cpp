/*
 * Finds, downloads, checks and installs a newer release of the application. Updater::create
 * validates the endpoint and the public key, check() reads the JSON manifest and returns an update
 * only when its version is higher, and download() returns the package only after verify() accepts
 * its signature. install() passes the bytes to install_package, which unpacks them into a
 * temporary folder, renames that into `versions` and then switches the `current` link. The steps
 * must run in that order, because the signature is checked in download() and not again in
 * install().
 */
#include "services/updater.h"

#include "platform/http_client.h"
#include "models/download_fetch.h"
#include "support/json.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>

namespace qm::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProduct = "quillmere-desktop";

AppError net(std::string text) { return AppError::network(std::move(text)); }
AppError install_error(std::string text) { return AppError::internal(std::move(text)); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Returns at least one piece and keeps empty ones: "a..b" gives "a", "" and "b", which lets the
// version parser refuse doubled dots. The pieces are views into the caller's text and must not
// outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Refuses leading zeros, so "0" passes and "01" does not. A number beyond 64 bits makes from_chars
// report an error and gives none instead of a wrapped value.
std::optional<uint64_t> numeric(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Accepts both LF and CRLF endings and drops empty lines at the end, so a final newline does not
// upset the exact line counts that the key and signature parsers demand.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// `sig` must point to 64 readable bytes; the callers check the lengths first. Ed25519 takes no
// separate digest in OpenSSL, hence the null digest type and the one-shot call. The result is
// compared with 1 because errors can be negative, which a plain truth test would accept.
bool ed25519_verify(const std::array<uint8_t, 32>& key, const uint8_t* sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, EvpPkeyFree> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) ==
         1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1 || len != 64) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hex_id(const std::array<uint8_t, 8>& id) {
  // minisign prints key ids as the little-endian number in upper-case hex.
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Runs from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 print as
  // 0807060504030201.
  for (size_t i = id.size(); i-- > 0;) {
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 15];
  }
  return out;
}

// A body kept in memory, refused once it would pass `max` bytes.
class MemorySink : public downloads::DownloadSink {
 public:
  MemorySink(uint64_t max, std::string what, std::function<void(uint64_t, std::optional<uint64_t>)> on_chunk = {})
      : max_(max), what_(std::move(what)), on_chunk_(std::move(on_chunk)) {}
  void announced_length(std::optional<uint64_t> n) override { total_ = n; }
  VoidResult open() override {
    // An announced length over the limit ends the transfer before any body is stored.
    if (total_ && *total_ > max_) return std::unexpected(too_large(*total_));
    return {};
  }
  VoidResult write(const char* data, size_t n) override {
    // Checked again on every chunk because the length may be unannounced or wrong. The chunk is
    // refused before it is appended, so the body never grows past max_.
    if (body_.size() + n > max_) return std::unexpected(too_large(body_.size() + n));
    body_.append(data, n);
    if (on_chunk_) on_chunk_(n, total_);
    return {};
  }
  VoidResult finish() override { return {}; }
  std::string take() { return std::move(body_); }

 private:
  AppError too_large(uint64_t n) const {
    return net(fmt::format("{} too large: {} bytes, at most {} allowed", what_, n, max_));
  }
  uint64_t max_;
  std::string what_;
  std::function<void(uint64_t, std::optional<uint64_t>)> on_chunk_;
  std::optional<uint64_t> total_;
  std::string body_;
};

std::string fetch_error_text(const downloads::FetchError& e) {
  switch (e.kind) {
    case downloads::FetchError::Kind::Status:
      return fmt::format("HTTP status {} {}", e.status, http_reason_phrase(e.status));
    case downloads::FetchError::Kind::Sink: return e.sink_error ? e.sink_error->text() : e.message;
    default: return e.message;
  }
}

// The sink sets the size limit and reports progress, while this call adds the certificate file and
// timeouts from the configuration. The cancel flag is never set, so a transfer started here ends
// only by finishing or failing. The body is moved out of the sink, which is therefore good for one
// request.
Result<std::string> get(const Config& config, const std::string& url, MemorySink& sink) {
  downloads::DownloadSettings settings;
  settings.extra_ca_file = config.ca_file;
  settings.connect_timeout = config.connect_timeout;
  settings.stall_timeout = config.stall_timeout;
  static const std::atomic<bool> kNeverCancelled{false};
  auto r = downloads::fetch(url, settings, kNeverCancelled, sink);
  if (!r) return std::unexpected(net(fetch_error_text(r.error())));
  return sink.take();
}

}  // namespace

// ---------------------------------------------------------------------------
// Versions

std::optional<SemVer> parse_semver(std::string_view text) {
  // Build metadata is cut off first because it may itself contain a dash: in "1.0.0+a-b" the dash
  // starts no pre-release. It is checked but not stored, so it has no influence on compare().
  std::string_view core = text;
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    for (auto id : split(core.substr(plus + 1), '.'))
      if (!identifier_chars(id)) return std::nullopt;
    core = core.substr(0, plus);
  }
  std::string_view pre;
  // Only the first dash separates the pre-release, so "1.0.0-beta-2" has the single identifier
  // "beta-2". A dash with nothing after it is refused here, since an empty `pre` later means that
  // there is no pre-release.
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  SemVer v;
  auto major = numeric(parts[0]), minor = numeric(parts[1]), patch = numeric(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      // Numeric identifiers may not have leading zeros: "0" and "01a" pass, "01" fails. compare()
      // relies on this when it ranks numbers by their length.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

// Returns -1, 0 or 1 in semantic-version order, for example 1.0.0-beta < 1.0.0-beta.1 < 1.0.0.
int compare(const SemVer& a, const SemVer& b) {
  auto three = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = three(a.major, b.major)) return c;
  if (int c = three(a.minor, b.minor)) return c;
  if (int c = three(a.patch, b.patch)) return c;
  // A version without pre-release identifiers ranks above one with them.
  if (a.pre.empty() || b.pre.empty()) return three(a.pre.empty(), b.pre.empty());
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Compares numbers as text, so their size is unlimited: without leading zeros the longer one
      // is larger (9 < 10), and at equal length the text order is the numeric order.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the version with more of them ranks higher.
  return three(a.pre.size(), b.pre.size());
}

// The result, such as linux-x86_64, is both the key looked up in the manifest and part of the
// trusted comment that download() expects, so release files must use the same spelling.
std::string platform_key() {
  struct utsname u{};
  if (::uname(&u) != 0) return "linux-unknown";
  return std::string("linux-") + u.machine;
}

// ---------------------------------------------------------------------------
// Signatures

std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Whitespace is not skipped, so a trailing newline makes the whole text invalid. Empty input
  // decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only in the last two places of the final group. "QQ==" gives the values 16,
      // 16, 0, 0, so n is 0x410000; with pad at 2 only the top byte is written, the letter A.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[j] = value(c);
      if (v[j] < 0) return std::nullopt;
    }
    uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// Base64 occurs twice: the setting encodes a whole two-line minisign file, whose second line is
// Base64 again. That line decodes to 42 bytes: 2 for the algorithm, 8 for the key id and 32 for
// the key.
Result<PublicKey> parse_public_key(std::string_view base64_file) {
  auto fail = [](std::string why) { return std::unexpected(AppError::config("update public key: " + why)); };
  if (base64_file.empty()) return fail("not set");
  auto file = base64_decode(base64_file);
  if (!file) return fail("not valid Base64");
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) return fail("not a minisign public-key file");
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return fail("not an Ed25519 minisign key");
  PublicKey k;
  std::copy_n(raw->begin() + 2, 8, k.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, k.key.begin());
  return k;
}

VoidResult verify(const PublicKey& key, std::string_view signature_file, std::string_view data,
                  std::string_view trusted_comment) {
  auto fail = [](std::string why) { return std::unexpected(net("signature " + why)); };
  auto lines = lines_of(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return fail("file malformed");
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The first signature line holds 2 bytes of algorithm, 8 of key id and 64 of signature, 74 in
  // all; the global signature is a bare 64 bytes. These checks make the fixed offsets below valid.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return fail("file malformed");
  std::array<uint8_t, 8> id{};
  std::copy_n(sig->begin() + 2, 8, id.begin());
  // Comparing ids first gives a message naming both keys, where a wrong key would otherwise look
  // like a damaged package.
  if (id != key.key_id)
    return fail(fmt::format("made with key {}, expected key {}", hex_id(id), hex_id(key.key_id)));
  const std::string alg = sig->substr(0, 2);
  std::string hashed;
  std::string_view message;
  // "Ed" signs the data itself, "ED" its 64-byte BLAKE2b-512 digest. `message` is only a view, so
  // `hashed` is declared outside the branch to stay alive until the check.
  if (alg == "Ed") {
    message = data;
  } else if (alg == "ED") {
    auto h = blake2b512(data);
    if (!h) return fail("digest unavailable");
    hashed = std::move(*h);
    message = hashed;
  } else {
    return fail("algorithm not supported");
  }
  const auto* sig_bytes = reinterpret_cast<const uint8_t*>(sig->data() + 10);
  if (!ed25519_verify(key.key, sig_bytes, message)) return fail("does not match the package");
  std::string_view comment = lines[2].substr(std::string_view("trusted comment: ").size());
  // The global signature covers the 64 signature bytes followed by the comment text, which binds
  // this comment to this package signature.
  std::string signed_part = sig->substr(10, 64) + std::string(comment);
  if (!ed25519_verify(key.key, reinterpret_cast<const uint8_t*>(global->data()), signed_part))
    return fail("trusted comment not signed by the key");
  // The comment is compared only once it is known to be signed. It names product, version and
  // platform, so a correctly signed package of another version or platform is still refused.
  if (comment != trusted_comment)
    return fail(fmt::format("trusted comment \"{}\", expected \"{}\"", comment, trusted_comment));
  return {};
}

// ---------------------------------------------------------------------------
// The updater

Result<Updater> Updater::create(Config config) {
  const std::string& e = config.endpoint;
  if (!e.starts_with("https://") || e.size() <= 8 + 12 || !e.ends_with("/latest.json"))
    return std::unexpected(AppError::config(
        fmt::format("update endpoint \"{}\" is not an https address ending in /latest.json", e)));
  QM_TRY_ASSIGN(auto key, parse_public_key(config.pubkey));
  return Updater(std::move(config), key);
}

Result<std::optional<FoundUpdate>> Updater::check() const {
  MemorySink sink(config_.max_manifest_bytes, "manifest");
  QM_TRY_ASSIGN(auto body, get(config_, config_.endpoint, sink));
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::unexpected(net("manifest is not a JSON object"));
  const json& m = *parsed;
  auto version = m.find("version");
  if (version == m.end() || !version->is_string()) return std::unexpected(net("manifest has no version"));
  const std::string v = version->get<std::string>();
  auto offered = parse_semver(v);
  if (!offered) return std::unexpected(net(fmt::format("manifest version \"{}\" is not a semantic version", v)));
  // An equal or older version is a normal "no update" and returns before the remaining fields are
  // read, so their errors surface only for a newer release. CURRENT_VERSION must itself be a valid
  // semantic version, because the parse result is dereferenced unchecked.
  if (compare(*offered, *parse_semver(CURRENT_VERSION)) <= 0) return std::optional<FoundUpdate>{};

  FoundUpdate u;
  u.version = v;
  u.platform = platform_key();
  // Notes may be absent or null; any other type than text is an error.
  if (auto notes = m.find("notes"); notes != m.end() && !notes->is_null()) {
    if (!notes->is_string()) return std::unexpected(net("manifest notes are not text"));
    u.notes = notes->get<std::string>();
  }
  auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object()) return std::unexpected(net("manifest has no platforms"));
  auto entry = platforms->find(u.platform);
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected(net(fmt::format("manifest has no entry for {}", u.platform)));
  auto url = entry->find("url");
  auto sig = entry->find("signature");
  if (url == entry->end() || !url->is_string() || sig == entry->end() || !sig->is_string())
    return std::unexpected(net(fmt::format("manifest entry for {} needs url and signature", u.platform)));
  u.url = url->get<std::string>();
  u.signature = sig->get<std::string>();
  if (!u.url.starts_with("https://")) return std::unexpected(net(fmt::format("package url \"{}\" is not https", u.url)));
  return std::optional<FoundUpdate>(std::move(u));
}

Result<std::string> Updater::download(const FoundUpdate& update,
                                      const std::function<void(uint64_t, std::optional<uint64_t>)>& on_chunk,
                                      const std::function<void()>& on_finished) const {
  MemorySink sink(config_.max_package_bytes, "package", on_chunk);
  QM_TRY_ASSIGN(auto body, get(config_, update.url, sink));
  // Signals the end of the transfer, not acceptance: the signature is checked only afterwards and
  // can still fail.
  if (on_finished) on_finished();
  auto signature = base64_decode(update.signature);
  if (!signature) return std::unexpected(net("signature is not valid Base64"));
  // The expected comment is built from the manifest's version and this platform, for example
  // "quillmere-desktop 1.2.0 linux-x86_64". The spacing must match the signed text exactly.
  QM_TRY(verify(key_, *signature, body, fmt::format("{} {} {}", kProduct, update.version, update.platform)));
  return body;
}

VoidResult Updater::install(const FoundUpdate& update, std::string_view bytes) const {
  // A configured root takes precedence; otherwise the root is derived from the path of the running
  // executable.
  std::optional<fs::path> root = config_.install_root;
  if (!root) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) root = install_root_of(exe);
  }
  if (!root) return std::unexpected(install_error("this installation cannot be updated in place"));
  return install_package(*root, update.version, bytes, config_);
}

// ---------------------------------------------------------------------------
// Installing

std::optional<fs::path> install_root_of(const fs::path& executable) {
  // Recognises only the layout root/versions/X/bin/program with a symbolic link root/current, so
  // /opt/q/versions/1.0.0/bin/app gives /opt/q. Any other location, such as a build folder, gives
  // none and is not updated.
  fs::path bin = executable.parent_path();
  fs::path version = bin.parent_path();
  fs::path versions = version.parent_path();
  if (bin.filename() != "bin" || versions.filename() != "versions" || version.filename().empty()) return std::nullopt;
  std::error_code ec;
  fs::path current = versions.parent_path() / "current";
  if (!fs::is_symlink(current, ec)) return std::nullopt;
  return versions.parent_path();
}

namespace {

// Owns a file descriptor. Declaring the moves removes the copies, so no descriptor is closed
// twice; a moved-from object holds -1.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string error_text(archive* a) {
  const char* why = archive_error_string(a);
  return why ? why : "unreadable";
}

std::string os_text(const std::string& what, int err) { return what + ": " + os_error_text(err); }

// Lexically clean relative components, or none for an unsafe path.
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
  // Drops empty and "." parts, so "./a//b" gives a and b, and refuses ".." anywhere, even in
  // "a/../b". "./" gives an empty list, which the caller takes as the top folder.
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  for (auto part : split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out.emplace_back(part);
  }
  return out;
}

// Opens (creating when asked) each directory of `dirs` below `root` without
// ever following a symbolic link.
Result<Fd> open_dirs(int root, const std::vector<std::string>& dirs, size_t count, const std::string& entry) {
  // Works on a duplicate because `cur` closes its descriptor at each step down, and the caller
  // still needs `root`.
  Fd cur(::dup(root));
  if (cur.fd < 0) return std::unexpected(install_error(os_text("dup", errno)));
  std::string at;
  for (size_t i = 0; i < count; ++i) {
    at += (i ? "/" : "") + dirs[i];
    // An existing name is accepted here, as several entries share folders; the open that follows
    // fails if that name is a file or a link.
    if (::mkdirat(cur.fd, dirs[i].c_str(), 0755) != 0 && errno != EEXIST)
      return std::unexpected(install_error(os_text(fmt::format("archive entry \"{}\"", entry), errno)));
    Fd next(::openat(cur.fd, dirs[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0)
      return std::unexpected(
          install_error(fmt::format("archive entry \"{}\" passes through {}, which is not a folder", entry, at)));
    cur = std::move(next);
  }
  return cur;
}

// Unpacks into `dest`, which should be a fresh folder. Entries are handled in archive order under
// the limits on entry count and unpacked size. On an error the part already written stays behind,
// and install_package removes it.
VoidResult extract(std::string_view bytes, const fs::path& dest, const Config& limits) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return std::unexpected(install_error("archive reader unavailable"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());
    return std::unexpected(install_error(fmt::format("package is not a gzip tar: {}", why ? why : "unreadable")));
  }
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return std::unexpected(install_error(os_text("cannot open " + dest.string(), errno)));

  uint64_t entries = 0, written = 0;
  struct Link {
    std::string name;
    std::vector<std::string> parts;
    std::string target;
  };
  std::vector<Link> links;
  while (true) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      return std::unexpected(install_error(std::string(entries == 0 ? "package is not a gzip tar: " : "package archive broken: ") +
                                           (why ? why : "unreadable")));
    }
    if (++entries > limits.max_entries)
      return std::unexpected(install_error(fmt::format("package has more than {} entries", limits.max_entries)));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    auto parts = safe_components(name);
    if (!parts) return std::unexpected(install_error(fmt::format("archive entry \"{}\": unsafe path", name)));
    if (archive_entry_hardlink(e))
      return std::unexpected(install_error(fmt::format("archive entry \"{}\": hard links are not allowed", name)));
    const auto type = archive_entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return std::unexpected(install_error(fmt::format("archive entry \"{}\": not a file, folder or link", name)));
    if (parts->empty()) {
      if (type == AE_IFDIR) continue;  // the top folder itself
      return std::unexpected(install_error(fmt::format("archive entry \"{}\": unsafe path", name)));
    }
    const mode_t mode = archive_entry_perm(e) & 0777;  // setuid, setgid and sticky bits dropped
    const bool is_dir = type == AE_IFDIR;
    // A folder entry opens its full path, other entries only their parent, so `dir` is either the
    // folder itself or the place for the leaf.
    QM_TRY_ASSIGN(auto dir, open_dirs(root.fd, *parts, parts->size() - (is_dir ? 0 : 1), name));
    if (is_dir) {
      // The owner keeps full access so that later entries can still be created inside: a folder
      // stored as 0555 becomes 0755.
      if (::fchmod(dir.fd, mode | 0700) != 0)
        return std::unexpected(install_error(os_text(fmt::format("archive entry \"{}\"", name), errno)));
      continue;
    }
    const std::string& leaf = parts->back();
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      std::string t = target ? target : "";
      // Resolved lexically from the link's folder, the target must stay inside.
      auto tparts = t.empty() || t.front() == '/' ? std::nullopt : std::optional(std::vector<std::string>{});
      bool inside = tparts.has_value();
      if (inside) {
        // Starts from the folder holding the link. For bin/app pointing to ../lib/app the list
        // goes from bin to empty to lib, app and stays inside; a second ".." would find it empty
        // and fail.
        std::vector<std::string> at(parts->begin(), parts->end() - 1);
        for (auto p : split(t, '/')) {
          if (p.empty() || p == ".") continue;
          if (p == "..") {
            if (at.empty()) {
              inside = false;
              break;
            }
            at.pop_back();
          } else {
            at.emplace_back(p);
          }
        }
      }
      if (!inside)
        return std::unexpected(install_error(fmt::format("archive entry \"{}\": link to \"{}\" leaves the package", name, t)));
      if (::symlinkat(t.c_str(), dir.fd, leaf.c_str()) != 0)
        return std::unexpected(install_error(os_text(fmt::format("archive entry \"{}\"", name), errno)));
      links.push_back({name, *parts, t});
      continue;
    }
    // O_EXCL refuses a name that already exists, so a repeated entry is an error and an earlier
    // link is not written through. The file stays private at 0600 until its contents are complete.
    Fd out(::openat(dir.fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return std::unexpected(install_error(os_text(fmt::format("archive entry \"{}\"", name), errno)));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      int d = archive_read_data_block(a.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK)
        return std::unexpected(install_error(fmt::format("package archive broken: {}", error_text(a.get()))));
      written += size;
      if (written > limits.max_extracted_bytes)
        return std::unexpected(install_error(fmt::format("package unpacks to more than {} bytes", limits.max_extracted_bytes)));
      // Each block carries its own offset, since a sparse file's blocks need not be adjacent.
      if (::lseek(out.fd, offset, SEEK_SET) < 0)
        return std::unexpected(install_error(os_text(fmt::format("archive entry \"{}\"", name), errno)));
      const char* p = static_cast<const char*>(block);
      // write() may take only part of a block or be interrupted by a signal, so the loop continues
      // with what is left.
      while (size > 0) {
        ssize_t n = ::write(out.fd, p, size);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(install_error(os_text(fmt::format("archive entry \"{}\"", name), errno)));
        }
        p += n;
        size -= static_cast<size_t>(n);
      }
    }
    // fchmod sets the exact mode regardless of the umask. The sync puts the contents on disk
    // before install_package makes the version active.
    if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0)
      return std::unexpected(install_error(os_text(fmt::format("archive entry \"{}\"", name), errno)));
  }
  // A link can also leave through another link (a -> ".", b -> "a/.."): every
  // link must resolve inside the folder as the file system resolves it.
  std::error_code ec;
  // The base is resolved as well, because a link in the path above `dest` would otherwise make
  // every resolved target look as if it lay outside.
  const fs::path base = fs::canonical(dest, ec);
  if (ec) return std::unexpected(install_error(os_text("cannot resolve " + dest.string(), ec.value())));
  for (const auto& l : links) {
    fs::path link = base;
    for (const auto& p : l.parts) link /= p;
    fs::path resolved = fs::weakly_canonical(link, ec);
    // A target inside gives a path such as lib/x, one outside starts with "..". A failed
    // resolution counts as outside.
    auto rel = ec ? fs::path("..") : resolved.lexically_relative(base);
    if (ec || rel.empty() || *rel.begin() == "..")
      return std::unexpected(
          install_error(fmt::format("archive entry \"{}\": link to \"{}\" leaves the package", l.name, l.target)));
  }
  return {};
}

}  // namespace

VoidResult install_package(const fs::path& root_in, const std::string& version, std::string_view bytes,
                           const Config& limits) {
  // The version becomes a folder name and part of a link target. Requiring a semantic version
  // excludes names such as ".." and the empty string.
  if (!parse_semver(version) || version.find('/') != std::string::npos)
    return std::unexpected(install_error(fmt::format("version \"{}\" cannot name a folder", version)));
  std::error_code ec;
  const fs::path root = fs::canonical(root_in, ec);
  if (ec) return std::unexpected(install_error(os_text("cannot open installation " + root_in.string(), ec.value())));
  const fs::path versions = root / "versions";
  fs::create_directories(versions, ec);
  if (ec) return std::unexpected(install_error(os_text("cannot create " + versions.string(), ec.value())));
  const fs::path final_dir = versions / version;
  // The status is read without following links, so even a dangling link of that name counts as
  // taken.
  if (fs::symlink_status(final_dir, ec).type() != fs::file_type::not_found)
    return std::unexpected(install_error(fmt::format("version {} is already installed", version)));

  // The temporary folder lies inside `versions` so that the later rename stays on one file system.
  // mkdtemp replaces the X characters in place, which is why the path is held in a writable
  // string.
  std::string tmpl = (versions / ".incoming-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return std::unexpected(install_error(os_text("cannot create a temporary folder", errno)));
  const fs::path tmp = tmpl;
  // Uses its own error code and ignores it, so a failed cleanup does not replace the error being
  // reported.
  auto discard = [&](const fs::path& p) {
    std::error_code e;
    fs::remove_all(p, e);
  };
  if (auto r = extract(bytes, tmp, limits); !r) {
    discard(tmp);
    return r;
  }
  ::chmod(tmp.c_str(), 0755);
  if (::rename(tmp.c_str(), final_dir.c_str()) != 0) {
    // errno is saved first because the cleanup makes system calls that can overwrite it.
    int err = errno;
    discard(tmp);
    return std::unexpected(install_error(os_text("cannot move the new version into place", err)));
  }
  // The switch is one rename of a fresh link over `current`.
  const fs::path next = root / (".current-" + version);
  ::unlink(next.c_str());
  // The target is relative, so the link stays valid when the whole installation folder is moved.
  const std::string target = "versions/" + version;
  // symlink() cannot replace an existing name, so the link is made under a temporary one and
  // renamed. The rename replaces `current` itself in one step, leaving no moment without a valid
  // link; the previous version's folder is kept.
  if (::symlink(target.c_str(), next.c_str()) != 0 || ::rename(next.c_str(), (root / "current").c_str()) != 0) {
    int err = errno;
    ::unlink(next.c_str());
    // Without this removal a second attempt would stop at the "already installed" check.
    discard(final_dir);
    return std::unexpected(install_error(os_text("cannot switch to the new version", err)));
  }
  return {};
}

}  // namespace qm::updater

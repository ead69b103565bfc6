/*
 * Streams one HTTPS response through libcurl callbacks into a sink, and keeps the cancel flags of
 * running downloads. The callbacks run inside curl_easy_perform() and share one Transfer, where
 * they leave the reason for stopping that fetch() then turns into a FetchError. A successful body
 * reaches the sink as announced_length(), open(), any writes, then finish(). The name and URL
 * checks are separate steps that fetch() does not run, so they belong before it. Cancelling only
 * raises an atomic flag, which the callbacks notice on their next call.
 */
#include "models/download_fetch.h"

#include "platform/http_client.h"
#include "support/sha256.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace qm::downloads {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An allow-list, so separators, spaces, NUL and non-ASCII bytes are refused without being named.
// The ranges are spelled out to keep the result independent of the locale.
bool is_safe_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_allowed_download_url(std::string_view url, const std::vector<std::string>& hosts) {
  for (const auto& host : hosts) {
    if (host.empty()) continue;
    // The closing slash makes the prefix cover the whole host: the entry "hub" does not admit
    // "hub2". A port counts as part of the host, so "hub" does not admit "hub:8443" either. An
    // empty list admits nothing.
    std::string prefix = "https://" + host + "/";
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

bool progress_due(int64_t received, size_t chunk_len) {
  // The remainder is how far the count lies past the last multiple, and it is below the chunk
  // length just when this chunk got there. With 16384-byte chunks, 1050000 leaves 1424 and
  // reports; the next count, 1066384, leaves 17808 and does not. An empty chunk never reports.
  return received % PROGRESS_EMIT_INTERVAL_BYTES < static_cast<int64_t>(chunk_len);
}

namespace {

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> sha256_file(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(AppError::io(errno));
  auto hash = Sha256::create();
  if (!hash) return std::unexpected(AppError::internal("SHA-256 is not available"));
  std::vector<char> buf(VERIFY_READ_BUFFER_BYTES, 0);
  while (true) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; reading again loses nothing.
      if (errno == EINTR) continue;
      return std::unexpected(AppError::io(errno));
    }
    if (n == 0) break;
    hash->update(buf.data(), static_cast<size_t>(n));
  }
  auto hex = hash->finish_hex();
  if (!hex) return std::unexpected(AppError::internal("SHA-256 computation failed"));
  return *hex;
}

// ---------------------------------------------------------------------------
// Streaming fetch

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// State shared by fetch() and its callbacks. A callback can only tell libcurl to stop, so the
// reason is kept in abort, with status or sink_error beside it where they apply.
struct Transfer {
  enum class Abort { None, Cancelled, Stalled, Status, Sink };

  CURL* curl = nullptr;
  const DownloadSettings* settings = nullptr;
  const std::atomic<bool>* cancelled = nullptr;
  DownloadSink* sink = nullptr;
  bool head_done = false;  // the head of a 2xx response has arrived
  bool opened = false;
  Abort abort = Abort::None;
  long status = 0;
  std::optional<AppError> sink_error;
  Clock::time_point last_byte = Clock::now();

  long response_code() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

bool is_success(long status) { return status >= 200 && status <= 299; }

std::optional<uint64_t> announced_length(CURL* c) {
  // libcurl gives -1 for an unknown length, which becomes none; 0 stays a real length.
  curl_off_t n = -1;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n) != CURLE_OK || n < 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

// Runs once for each header line, including those of redirects. Headers count as received data, so
// they restart the stall clock. Returning anything but len would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_byte = Clock::now();
  std::string_view line(data, len);
  // The blank line ends a head; heads of followed redirects are not 2xx.
  if ((line == "\r\n" || line == "\n") && is_success(t->response_code())) t->head_done = true;
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_byte = Clock::now();
  // Checked before the sink is opened, so a download cancelled by now does not create or truncate
  // a file.
  if (t->cancelled->load()) {
    t->abort = Transfer::Abort::Cancelled;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->opened) {
    t->status = t->response_code();
    // The status is tested on the first chunk, so the text of an error page never reaches the
    // sink.
    if (!is_success(t->status)) {
      t->abort = Transfer::Abort::Status;
      return CURL_WRITEFUNC_ERROR;
    }
    t->sink->announced_length(announced_length(t->curl));
    if (auto r = t->sink->open(); !r) {
      t->abort = Transfer::Abort::Sink;
      t->sink_error = r.error();
      return CURL_WRITEFUNC_ERROR;
    }
    t->opened = true;
  }
  // An empty chunk has opened the sink, which is all it has to do; 0 equals len here, so libcurl
  // takes it as success.
  if (len == 0) return 0;
  if (auto r = t->sink->write(data, len); !r) {
    t->abort = Transfer::Abort::Sink;
    t->sink_error = r.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// Called while the transfer waits as well as while it moves (about once a
// second when idle): the place to notice a cancel or a stall.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancelled->load()) {
    t->abort = Transfer::Abort::Cancelled;
    return 1;
  }
  // last_byte starts just before the transfer, so waiting to connect counts too. With the defaults
  // the 30 s connect limit is reached before the 60 s stall limit. Since idle calls come about a
  // second apart, a stall is noticed up to about a second late.
  if (Clock::now() - t->last_byte >= t->settings->stall_timeout) {
    t->abort = Transfer::Abort::Stalled;
    return 1;
  }
  return 0;
}

// Adds the extra certificate authorities to those curl already loaded.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const fs::path*>(user);
  // The store still belongs to the SSL context, so it must not be freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

std::string stall_message(std::chrono::milliseconds stall) {
  auto ms = stall.count();
  // 60000 gives "60 seconds", while 1500 stays "1500 ms" rather than being rounded.
  if (ms % 1000 == 0) return fmt::format("No data received for {} seconds", ms / 1000);
  return fmt::format("No data received for {} ms", ms);
}

}  // namespace

// Blocks the calling thread until the transfer ends. The sink's finish() runs only after a
// complete 2xx body; on failure the sink may be left open and partly written.
std::expected<void, FetchError> fetch(const std::string& url, const DownloadSettings& settings,
                                      const std::atomic<bool>& cancelled, DownloadSink& sink) {
  if (cancelled.load()) return std::unexpected(FetchError{FetchError::Kind::Cancelled, 0, std::string(kDownloadCancelled), {}});
  if (!curl_global_ready()) return std::unexpected(FetchError{FetchError::Kind::Request, 0, "libcurl initialisation failed", {}});
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(FetchError{FetchError::Kind::Request, 0, "curl_easy_init failed", {}});
  CURL* c = handle.get();

  Transfer t;
  t.curl = c;
  t.settings = &settings;
  t.cancelled = &cancelled;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for time-outs, which is needed when transfers run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  if (settings.extra_ca_file) {
    // A fresh store per connection, so the extra authorities are added to it.
    curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    // libcurl keeps this pointer, so settings must stay unchanged until the transfer is over.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &*settings.extra_ca_file);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this line a cancel or a stall would go unnoticed
  // while no data arrives.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  t.last_byte = Clock::now();
  CURLcode rc = curl_easy_perform(c);

  auto fail = [](FetchError::Kind kind, std::string message, long status = 0) {
    return std::unexpected(FetchError{kind, status, std::move(message), {}});
  };
  // Looked at before rc, because after a callback has stopped the transfer rc holds only a general
  // write or callback error.
  switch (t.abort) {
    case Transfer::Abort::Cancelled: return fail(FetchError::Kind::Cancelled, std::string(kDownloadCancelled));
    case Transfer::Abort::Status: return fail(FetchError::Kind::Status, {}, t.status);
    case Transfer::Abort::Sink: {
      FetchError e{FetchError::Kind::Sink, 0, t.sink_error->text(), t.sink_error};
      return std::unexpected(std::move(e));
    }
    case Transfer::Abort::Stalled:
      return fail(t.head_done ? FetchError::Kind::Body : FetchError::Kind::Request,
                  stall_message(settings.stall_timeout));
    case Transfer::Abort::None: break;
  }
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every error, hence the fallback to its fixed text.
    std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return fail(t.head_done ? FetchError::Kind::Body : FetchError::Kind::Request, std::move(message));
  }
  if (!t.opened) {
    // An empty body: the write callback may never have run.
    t.status = t.response_code();
    if (!is_success(t.status)) return fail(FetchError::Kind::Status, {}, t.status);
    // on_body() did not get as far as opening the sink, so its status and cancel checks and its
    // opening steps are made up for here.
    if (cancelled.load()) return fail(FetchError::Kind::Cancelled, std::string(kDownloadCancelled));
    sink.announced_length(announced_length(c));
    if (auto r = sink.open(); !r) return std::unexpected(FetchError{FetchError::Kind::Sink, 0, r.error().text(), r.error()});
  }
  if (auto r = sink.finish(); !r) return std::unexpected(FetchError{FetchError::Kind::Sink, 0, r.error().text(), r.error()});
  return {};
}

// ---------------------------------------------------------------------------
// Hashing file sink

struct HashingFileSink::Hash {
  // Empty until open() creates the hash, so write() and finish() need a successful open() first.
  std::optional<Sha256> sha;
};

HashingFileSink::HashingFileSink(fs::path path, std::function<void(int64_t, size_t)> on_chunk)
    : path_(std::move(path)), on_chunk_(std::move(on_chunk)), hash_(std::make_unique<Hash>()) {}

// Defined here because unique_ptr needs the complete Hash type to delete it. It closes the file
// after a failed transfer but leaves the partial file on disk.
HashingFileSink::~HashingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

VoidResult HashingFileSink::open() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return std::unexpected(AppError::io(errno));
  hash_->sha = Sha256::create();
  if (!hash_->sha) return std::unexpected(AppError::internal("SHA-256 is not available"));
  received_ = 0;
  return {};
}

VoidResult HashingFileSink::write(const char* data, size_t n) {
  // Tested before writing, so a chunk that goes too far leaves nothing in the file: with a limit
  // of 100 and 90 received, 10 more bytes pass and 11 are refused.
  if (limit_ && received_ + static_cast<int64_t>(n) > *limit_) {
    return std::unexpected(AppError::validation(
        fmt::format("The download is larger than the expected {} bytes", *limit_)));
  }
  size_t done = 0;
  // write() may take only part of the data, so the loop goes on from where it stopped.
  while (done < n) {
    ssize_t w = ::write(fd_, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppError::io(errno));
    }
    done += static_cast<size_t>(w);
  }
  hash_->sha->update(data, n);
  received_ += static_cast<int64_t>(n);
  if (on_chunk_) on_chunk_(received_, n);
  return {};
}

VoidResult HashingFileSink::finish() {
  // Given up before closing, so the destructor cannot close the same number again, even when
  // close() fails.
  int fd = std::exchange(fd_, -1);
  // close() is where a delayed write error (a full disk on NFS) shows.
  if (::close(fd) != 0) return std::unexpected(AppError::io(errno));
  auto hex = hash_->sha->finish_hex();
  if (!hex) return std::unexpected(AppError::internal("SHA-256 computation failed"));
  digest_ = std::move(*hex);
  return {};
}

// ---------------------------------------------------------------------------
// Running downloads

ActiveDownloads::Ticket::~Ticket() {
  // A moved-from ticket has no owner and must return before locking: begin() destroys such a
  // temporary while it still holds the mutex.
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  auto it = owner_->running_.find(id_);
  if (it != owner_->running_.end() && it->second == flag_) owner_->running_.erase(it);
}

// The entry stays until the ticket is destroyed, so the ticket must live as long as the download,
// and the registry longer than its tickets.
std::optional<ActiveDownloads::Ticket> ActiveDownloads::begin(const std::string& model_id) {
  std::lock_guard lock(mutex_);
  if (running_.contains(model_id)) return std::nullopt;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  running_.emplace(model_id, flag);
  return Ticket(this, model_id, flag);
}

bool ActiveDownloads::cancel(const std::string& model_id) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(model_id);
  if (it == running_.end()) return false;
  // The entry is not removed, so begin() keeps refusing this model until the cancelled download
  // drops its ticket.
  it->second->store(true);
  return true;
}

std::vector<std::string> ActiveDownloads::cancel_all() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (auto& [id, flag] : running_) {
    flag->store(true);
    ids.push_back(id);
  }
  return ids;
}

}  // namespace qm::downloads

#pragma once
// The pieces of a model download that need no database: which URLs may be
// fetched, which names may become paths, the streaming HTTPS fetch with its
// time-outs and cancel flag, the hashing file writer, file verification and
// the registry of running downloads.

#include "support/error.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::downloads {

inline constexpr int64_t PROGRESS_EMIT_INTERVAL_BYTES = 1048576;
inline constexpr size_t VERIFY_READ_BUFFER_BYTES = 1048576;

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{30'000};
inline constexpr std::chrono::milliseconds kDefaultStallTimeout{60'000};

// One path component made only of ASCII letters, digits, '.', '_' and '-',
// and neither "." nor "..": joined to a folder it can only name an entry of
// that folder.
bool is_safe_path_component(std::string_view name);

// A URL is allowed when it begins with "https://", one of `hosts` ("host" or
// "host:port") and "/", compared byte for byte.
bool is_allowed_download_url(std::string_view url, const std::vector<std::string>& hosts);

// Whether a chunk of `chunk_len` bytes that brought the current file to
// `received` bytes reached or crossed a multiple of the progress interval.
bool progress_due(int64_t received, size_t chunk_len);

// SHA-256 of a file, read from its start in reads of VERIFY_READ_BUFFER_BYTES.
// An open or read failure is the Io error of the operating system.
Result<std::string> sha256_file(const std::filesystem::path& path);

struct DownloadSettings {
  std::vector<std::string> allowed_hosts;
  // Trusted in addition to the system's certificate authorities.
  std::optional<std::filesystem::path> extra_ca_file;
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // The transfer ends when no byte arrives for this long.
  std::chrono::milliseconds stall_timeout = kDefaultStallTimeout;
};

// Receives the body of a successful (2xx) response.
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  // The body length the response announces (none when it gives none or an
  // unreadable one); called once, just before open().
  virtual void announced_length(std::optional<uint64_t>) {}
  // Called once, when the first body byte arrives (or at the end of an empty body).
  virtual VoidResult open() = 0;
  virtual VoidResult write(const char* data, size_t n) = 0;
  // Called after the last byte.
  virtual VoidResult finish() = 0;
};

inline constexpr std::string_view kDownloadCancelled = "Download cancelled";

struct FetchError {
  enum class Kind {
    Request,    // nothing or no complete response head arrived
    Status,     // the final response's status is outside 200..299
    Body,       // the body broke off, stalled or could not be read
    Sink,       // the sink failed (sink_error)
    Cancelled,  // the cancel flag was raised
  };
  Kind kind = Kind::Request;
  long status = 0;
  std::string message;
  std::optional<AppError> sink_error;
};

// GET `url` and stream its body into `sink`. Redirects are followed to https
// only; TLS peers are always verified; the system proxy settings apply.
// `cancelled` is checked before every write and while waiting for data.
std::expected<void, FetchError> fetch(const std::string& url, const DownloadSettings& settings,
                                      const std::atomic<bool>& cancelled, DownloadSink& sink);

// Writes a body to a file (created or truncated) while hashing and counting it.
class HashingFileSink : public DownloadSink {
 public:
  // on_chunk(bytes received so far, length of this chunk), after each write.
  HashingFileSink(std::filesystem::path path, std::function<void(int64_t, size_t)> on_chunk);
  ~HashingFileSink() override;
  HashingFileSink(const HashingFileSink&) = delete;
  HashingFileSink& operator=(const HashingFileSink&) = delete;

  VoidResult open() override;
  VoidResult write(const char* data, size_t n) override;
  VoidResult finish() override;

  int64_t received() const { return received_; }
  // A body that grows past `max_bytes` is refused at once (a validation
  // error): the catalog knows each file's size, and a server that sends more
  // is not sending that file.
  void set_limit(int64_t max_bytes) { limit_ = max_bytes; }
  // The digest, after finish().
  const std::string& digest() const { return digest_; }

 private:
  std::filesystem::path path_;
  std::function<void(int64_t, size_t)> on_chunk_;
  int fd_ = -1;
  int64_t received_ = 0;
  std::optional<int64_t> limit_;
  std::string digest_;
  struct Hash;
  std::unique_ptr<Hash> hash_;
};

// The downloads that are running, one per model at most, each with the flag
// that cancel and delete raise.
class ActiveDownloads {
 public:
  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(std::move(o.id_)), flag_(std::move(o.flag_)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    const std::atomic<bool>& cancelled() const { return *flag_; }

   private:
    friend class ActiveDownloads;
    Ticket(ActiveDownloads* owner, std::string id, std::shared_ptr<std::atomic<bool>> flag)
        : owner_(owner), id_(std::move(id)), flag_(std::move(flag)) {}
    ActiveDownloads* owner_;
    std::string id_;
    std::shared_ptr<std::atomic<bool>> flag_;
  };

  // None when a download of this model is already running.
  std::optional<Ticket> begin(const std::string& model_id);
  // Raises the flag of the model's running download; false when none runs.
  bool cancel(const std::string& model_id);
  // Raises the flag of every running download; the models they fetch.
  std::vector<std::string> cancel_all();

 private:
  std::mutex mutex_;  // guards running_; a leaf lock: nothing is taken while it is held
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> running_;
};

}  // namespace qm::downloads

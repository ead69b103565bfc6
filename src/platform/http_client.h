#pragma once
// A small blocking HTTP client over libcurl for the loopback inference server.
// It never goes through a proxy: every address it talks to is 127.0.0.1.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qm {

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpError {
  enum class Kind { Connect, Timeout, Other };
  Kind kind = Kind::Other;
  std::string message;  // libcurl's description
};

class HttpClient {
 public:
  // Global libcurl initialisation happens once; creation fails only if it did.
  static std::expected<HttpClient, std::string> create(std::chrono::milliseconds total_timeout);

  std::chrono::milliseconds timeout() const { return timeout_; }

  // `timeout` overrides the client's total time-out for this one request.
  std::expected<HttpResponse, HttpError> get(const std::string& url,
                                             std::optional<std::chrono::milliseconds> timeout = {}) const;
  std::expected<HttpResponse, HttpError> post_json(const std::string& url, const std::string& body,
                                                   std::optional<std::chrono::milliseconds> timeout = {}) const;

 private:
  explicit HttpClient(std::chrono::milliseconds t) : timeout_(t) {}
  std::expected<HttpResponse, HttpError> perform(const std::string& method, const std::string& url,
                                                 const std::string* body,
                                                 std::optional<std::chrono::milliseconds> timeout) const;
  std::chrono::milliseconds timeout_;
};

// libcurl's process-wide initialisation, done once; false when it failed.
bool curl_global_ready();

// The standard reason phrase of an HTTP status ("Service Unavailable"), or "" when unknown.
const char* http_reason_phrase(long status);
// The status as it is shown in messages: "503 Service Unavailable" ("599 <unknown status code>").
std::string http_status_text(long status);

}  // namespace qm

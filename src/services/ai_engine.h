#pragma once
// One llama-server child process: the files it runs with, its port, the child
// itself, the HTTP client that talks to it and a little bookkeeping.

#include "error.h"
#include "platform/http_client.h"
#include "platform/process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

inline constexpr uint16_t MAIN_ENGINE_PORT = 8080;
inline constexpr std::chrono::seconds kEngineRequestTimeout{600};

class AiEngine {
 public:
  // Builds a record that is not running. Fails only when the HTTP client
  // cannot be built; the caller treats that as fatal.
  static std::expected<AiEngine, std::string> create(std::filesystem::path llama_server_path,
                                                     std::filesystem::path model_path,
                                                     std::optional<std::filesystem::path> mmproj_path,
                                                     uint16_t port);

  AiEngine(AiEngine&&) noexcept = default;
  AiEngine& operator=(AiEngine&&) noexcept = default;

  // Sets the last-activity time to now; callable through a shared reference.
  void record_activity() const;
  std::optional<std::chrono::steady_clock::time_point> last_activity() const;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::filesystem::path llama_server_path;
  std::filesystem::path model_path;
  std::optional<std::filesystem::path> mmproj_path;
  std::optional<std::string> last_error;
  std::optional<ChildProcess> process;
  HttpClient client;
  uint16_t port;
  bool running = false;
  bool has_vision = false;

 private:
  AiEngine(HttpClient c, uint16_t p) : client(std::move(c)), port(p), activity_(std::make_unique<Activity>()) {}
  struct Activity {
    std::mutex mutex;  // guards at; never held across a request
    std::optional<std::chrono::steady_clock::time_point> at;
  };
  std::unique_ptr<Activity> activity_;
};

}  // namespace qm

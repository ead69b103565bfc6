#pragma once
// Starts the real quillmere-bridge tool and talks to it over loopback HTTP, as
// any outside test would: invoke commands, follow /events, close it.

#include "support/child_process.h"
#include "support/json.h"
#include "support/time_limits.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Client;
}

namespace qm::test {

struct HttpReply {
  int status = 0;  // 0: no answer at all
  std::string body;
};

// The events that one GET /events stream has delivered so far.
class EventStream {
 public:
  EventStream(std::string host, int port, std::string token);
  ~EventStream();
  // Waits until the stream is subscribed (`timeout` times the time factor).
  bool wait_subscribed(std::chrono::milliseconds timeout);
  // Waits until at least `n` events have arrived (`timeout` times the time
  // factor); returns the events so far.
  std::vector<json> wait_for(size_t n, std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<httplib::Client> client_;
  std::thread reader_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable cv_;
  std::string buffer_;
  bool subscribed_ = false;
  bool ended_ = false;
  std::vector<json> events_;
};

class BridgeProcess {
 public:
  // Starts the tool with HOME at `home` (its data directory goes there), log
  // output into `home`/bridge.out, and waits for its ready file. The engines
  // get free ports and the embeddings probe two quick attempts; `extra_args`
  // can set other values.
  BridgeProcess(const std::filesystem::path& home, std::vector<std::string> extra_args = {},
                std::map<std::string, std::string> extra_env = {});
  ~BridgeProcess() = default;
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& ready_text() const { return ready_text_; }

  // POST with the bearer token (`token` overrides it; empty string: no header).
  HttpReply post(const std::string& path, const std::string& body, std::optional<std::string> token = std::nullopt);
  HttpReply get(const std::string& path, std::optional<std::string> token = std::nullopt);
  // POST /invoke with {"cmd":..., "args":...}; the reply body as JSON.
  json invoke(const std::string& cmd, const json& args = json::object());
  std::unique_ptr<EventStream> events();

  // Waits for the process to end (`timeout` times the time factor); its exit
  // status (as from waitpid), none on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void signal(int sig);
  std::string output() const;

 private:
  std::filesystem::path home_;
  DiagnosticSource output_source_;
  std::unique_ptr<TestChild> child_;
  int port_ = 0;
  std::string token_;
  std::string ready_text_;
};

}  // namespace qm::test

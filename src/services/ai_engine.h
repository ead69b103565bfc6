#pragma once
// One llama-server child process: the files it runs with, its port, the child
// itself, the HTTP client that talks to it and a little bookkeeping.

#include "platform/http_client.h"
#include "platform/process.h"
#include "services/engine_activity.h"
#include "services/engine_threads.h"
#include "support/error.h"
#include "support/json.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm {

inline constexpr uint16_t MAIN_ENGINE_PORT = 8080;
inline constexpr std::chrono::seconds kEngineRequestTimeout{600};
// The context the server is started with ("-c"): the tokens of one request,
// its prompt and its reply together.
inline constexpr uint32_t ENGINE_CONTEXT_TOKENS = 8192;
// The most tokens the reply of a chat completion takes ("max_tokens").
inline constexpr uint32_t CHAT_REPLY_TOKENS = 1024;

// The waits of a start and a stop. Tests shorten them; the program uses the defaults.
struct EngineTimings {
  std::chrono::milliseconds start_deadline{60'000};
  std::chrono::milliseconds health_poll_interval{500};
  // Each health request of the start's wait loop and of a status check: a
  // hung server must not hold either for the client's long time-out.
  std::chrono::milliseconds start_health_request_timeout{5'000};
  std::chrono::milliseconds stop_grace{2'000};
};

struct AiStatus {
  bool running = false;
  uint16_t port = 0;
  bool model_loaded = false;
  std::optional<std::string> model_name;
  bool has_vision = false;
  std::optional<std::string> error;

  json to_json() const;
};

class AiEngine {
 public:
  // Builds a record that is not running. Fails only when the HTTP client
  // cannot be built; the caller treats that as fatal.
  static std::expected<AiEngine, std::string> create(std::filesystem::path llama_server_path,
                                                     std::filesystem::path model_path,
                                                     std::optional<std::filesystem::path> mmproj_path,
                                                     uint16_t port);

  AiEngine(AiEngine&& o) noexcept;
  // The record being replaced is dropped first: its child is killed and reaped.
  // The activity stays with the record that is assigned to, taking the times
  // of `o`: an embeddings service counting on it goes on counting.
  AiEngine& operator=(AiEngine&& o) noexcept;
  AiEngine(const AiEngine&) = delete;
  AiEngine& operator=(const AiEngine&) = delete;
  // Kills and reaps a child that is still there (no grace period).
  ~AiEngine();

  // Sets the last-activity time to now; callable through a shared reference.
  void record_activity() const;
  std::optional<std::chrono::steady_clock::time_point> last_activity() const;
  // The engine's use, shared with an embeddings service talking to its server.
  const std::shared_ptr<EngineActivity>& activity() const { return activity_; }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Starts the server, with the threads for the load `load_at_start` finds,
  // and waits until it reports healthy. Needs exclusive access.
  VoidResult start();
  // A running engine stopped and started again with the threads for `load`,
  // its last use kept: a restart is not a use. When that start fails the
  // engine is started as it ran before. Needs exclusive access, and no
  // request of ours on the server (see EngineActivity::hold_if_idle).
  VoidResult restart_for(MachineLoad load);
  // SIGTERM, the grace period, then SIGKILL if needed. Needs exclusive access;
  // never fails. `after_term` runs right after the SIGTERM, before the wait
  // (the close signals the other engine there, so both end side by side).
  void stop(const std::function<void()>& after_term = {});
  // Whether "/health" answers as a ready server does. `timeout` overrides the client's.
  bool health_check(std::optional<std::chrono::milliseconds> timeout = {}) const;
  AiStatus status() const;
  // Whether the child of a running engine has ended behind its back (it is
  // not reaped); callable through a shared reference.
  bool child_exited() const;
  // Reaps a child that has ended: the engine is then not running and its error
  // names the exit. Needs exclusive access.
  void reap_exited_child();

  // What a status check needs, taken under the lock so that the health
  // request itself runs without it: a stop never waits behind a status check.
  struct StatusProbe {
    AiStatus status;
    HttpClient client;
    std::string health_url;
    std::chrono::milliseconds timeout;
    std::optional<std::string> model_name;
    AiStatus run() const;
  };
  StatusProbe status_probe() const;
  // One system and one user message; returns the first choice's content.
  Result<std::string> chat_completion(const std::string& system_prompt, const std::string& user_prompt) const;
  // The tokens the server's tokenizer makes of a text as it stands; none when it cannot tell.
  std::optional<uint64_t> count_tokens(const std::string& text) const;
  // The tokens that chat_completion with these messages puts into the
  // server's context: the server's own rendering of them in the model's chat
  // template, tokenized as the server tokenizes a chat prompt (with the
  // tokens it adds at the start); none when it cannot tell.
  std::optional<uint64_t> count_chat_prompt_tokens(const std::string& system_prompt,
                                                   const std::string& user_prompt) const;

  std::filesystem::path llama_server_path;
  std::filesystem::path model_path;
  std::optional<std::filesystem::path> mmproj_path;
  std::optional<std::string> last_error;
  std::optional<ChildProcess> process;
  HttpClient client;
  uint16_t port;
  bool running = false;
  bool has_vision = false;
  // The tokens one request may take, prompt and reply together, as the
  // running server reports its context; ENGINE_CONTEXT_TOKENS when it does not say.
  uint32_t context_tokens = ENGINE_CONTEXT_TOKENS;
  // The threads the server was last started with; none before its first start.
  std::optional<EngineThreads> threads;
  // The machine's load when a start begins. Tests fix it.
  std::function<MachineLoad()> load_at_start = machine_load_now;
  EngineTimings timings;

 private:
  AiEngine(HttpClient c, uint16_t p) : client(std::move(c)), port(p), activity_(std::make_shared<EngineActivity>()) {}
  void clear_activity() const;
  void drop_child();
  VoidResult start_with(const EngineThreads& setting);
  std::optional<uint64_t> tokenized_length(const std::string& text, bool add_special) const;
  uint32_t reported_context_tokens() const;
  std::shared_ptr<EngineActivity> activity_;
};

// The child group of the engine serving `port`: the shutdown signals an
// engine's process through it when the engine record itself is busy.
inline int engine_child_group(uint16_t port) { return 0x10000 + port; }

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned usable_cores();

// The server's argument list (without the program), in the order the server
// is given them, ending with the thread arguments of `threads`.
std::vector<std::string> engine_arguments(const std::filesystem::path& model_path, uint16_t port,
                                          const std::optional<std::filesystem::path>& mmproj_path,
                                          const EngineThreads& threads);

// The child's environment: only PATH, HOME, LANG, LC_*, TMPDIR from `parent`
// ("NAME=value" entries), XDG_CONFIG_HOME pointing at `config_home`, and the
// wait of `threads`. The server reads further variables and a per-user
// configuration file that would change where it listens, which port it takes
// or what it loads.
std::vector<std::string> engine_environment(const std::vector<std::string>& parent,
                                            const std::filesystem::path& config_home, const EngineThreads& threads);

// The empty folder handed to the child as XDG_CONFIG_HOME. Set once at start-up;
// when never set, a private folder under the temporary directory is made on first use.
void set_engine_config_home(std::filesystem::path dir);

// The request body of a chat completion, compact, members in their fixed order.
std::string chat_completion_body(const std::string& system_prompt, const std::string& user_prompt);

}  // namespace qm

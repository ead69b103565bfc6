/*
 * Runs a llama-server child process on a loopback port and talks to it over HTTP. A start checks
 * the files and the port, spawns the child with chosen arguments and a reduced environment, then
 * polls its health until it is ready, has exited or the deadline passes. The fields process,
 * running, threads and last_error carry the state between calls, and the activity object records
 * when the engine was last in use. Chat requests need a completed start; the token counters simply
 * return nothing when the server gives no usable answer. A stop first asks the child to end and
 * kills it after a grace period, while destruction and move assignment drop it at once.
 */
#include "services/ai_engine.h"

#include "services/engine_replies.h"
#include "support/log.h"
#include "support/path_exists.h"
#include "support/utf8.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace qm {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::services::ai_engine";
constexpr const char* kStartTimeoutMessage = "llama-server failed to start within timeout";
// How often a stop checks whether the child has ended after SIGTERM.
constexpr auto kStopPoll = std::chrono::milliseconds(20);

const char* yes_no(bool b) { return b ? "true" : "false"; }

// Whether something accepts connections on 127.0.0.1:port.
bool loopback_port_answers(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

std::string describe_wait_status(int st) {
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "signal " + std::to_string(WTERMSIG(st));
  return "wait status " + std::to_string(st);
}

struct ConfigHome {
  std::mutex mutex;  // guards dir
  fs::path dir;
};
// Allocated once and never destroyed, so an engine start during process exit still finds a live
// mutex.
ConfigHome& config_home_slot() {
  static ConfigHome* c = new ConfigHome();  // read by engine starts until the process ends
  return *c;
}

// The folder is ours and stays empty; a failure to create it leaves the
// variable pointing at a folder that does not exist, which is just as empty.
fs::path engine_config_home() {
  // The first call picks the folder and later calls reuse it. The mkdir puts it back if something
  // has deleted it meanwhile; when it still exists, the call fails harmlessly.
  ConfigHome& c = config_home_slot();
  std::lock_guard l(c.mutex);
  if (c.dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillmere-engine-XXXXXX";
    if (char* made = ::mkdtemp(pattern.data())) c.dir = made;
    else c.dir = pattern;
  } else {
    ::mkdir(c.dir.c_str(), 0700);
  }
  return c.dir;
}

std::vector<std::string> process_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// False when there is no reply or the status is outside 200 to 299; otherwise the body decides.
bool engine_healthy(const HttpClient& client, const std::string& url, std::optional<std::chrono::milliseconds> timeout) {
  auto resp = client.get(url, timeout);
  if (!resp) return false;
  if (resp->status < 200 || resp->status > 299) return false;
  // A 2xx body that is not a health record still counts as ready; only a
  // record whose status is something other than "ok" means not ready.
  auto j = parse_json(resp->body);
  if (!j || !j->is_object()) return true;
  auto it = j->find("status");
  if (it == j->end() || !it->is_string()) return true;
  return it->get<std::string>() == "ok";
}

}  // namespace

json AiStatus::to_json() const {
  json j = json::object();
  j["running"] = running;
  j["port"] = port;
  j["modelLoaded"] = model_loaded;
  j["modelName"] = nullable(model_name);
  j["hasVision"] = has_vision;
  j["error"] = nullable(error);
  return j;
}

// Only builds the HTTP client and stores the paths. Whether the files exist is checked at each
// start, so an engine can be created before its model is in place.
std::expected<AiEngine, std::string> AiEngine::create(fs::path llama_server_path, fs::path model_path,
                                                      std::optional<fs::path> mmproj_path, uint16_t port) {
  QM_TRY_ASSIGN(auto client,
                HttpClient::create(std::chrono::duration_cast<std::chrono::milliseconds>(kEngineRequestTimeout)));
  AiEngine e(std::move(client), port);
  e.llama_server_path = std::move(llama_server_path);
  e.model_path = std::move(model_path);
  e.mmproj_path = std::move(mmproj_path);
  return e;
}

// The process is exchanged for nullopt because a moved-from optional still holds a value. Emptying
// it ensures that the source's destructor does not act on a child that now belongs to this object.
AiEngine::AiEngine(AiEngine&& o) noexcept
    : llama_server_path(std::move(o.llama_server_path)),
      model_path(std::move(o.model_path)),
      mmproj_path(std::move(o.mmproj_path)),
      last_error(std::move(o.last_error)),
      process(std::exchange(o.process, std::nullopt)),
      client(std::move(o.client)),
      port(o.port),
      running(o.running),
      has_vision(o.has_vision),
      context_tokens(o.context_tokens),
      threads(std::move(o.threads)),
      load_at_start(std::move(o.load_at_start)),
      timings(o.timings),
      activity_(std::move(o.activity_)) {}

AiEngine& AiEngine::operator=(AiEngine&& o) noexcept {
  if (this != &o) {
    // Our own child must go before its handle is overwritten, or nothing would be left to end and
    // reap it.
    drop_child();
    llama_server_path = std::move(o.llama_server_path);
    model_path = std::move(o.model_path);
    mmproj_path = std::move(o.mmproj_path);
    last_error = std::move(o.last_error);
    process = std::exchange(o.process, std::nullopt);
    client = std::move(o.client);
    port = o.port;
    running = o.running;
    has_vision = o.has_vision;
    context_tokens = o.context_tokens;
    threads = std::move(o.threads);
    load_at_start = std::move(o.load_at_start);
    timings = o.timings;
    // When both sides have an activity object, ours stays in place and only takes over the times,
    // so whatever refers to it remains valid.
    if (activity_ && o.activity_) activity_->take_times_of(*o.activity_);
    else if (!activity_) activity_ = std::move(o.activity_);
  }
  return *this;
}

AiEngine::~AiEngine() { drop_child(); }

// The quick way out for the destructor and move assignment, without the grace period of stop(). It
// leaves running as it is, since the object is about to be destroyed or overwritten.
void AiEngine::drop_child() {
  if (!process || process->pid() <= 0) return;
  QM_INFO(kTarget, "Cleaning up AI engine process");
  process->kill_and_reap();
  process.reset();
}

void AiEngine::record_activity() const { activity_->record(); }

void AiEngine::clear_activity() const { activity_->clear(); }

std::optional<std::chrono::steady_clock::time_point> AiEngine::last_activity() const {
  return activity_->snapshot().last;
}

// Counts the cores this process may run on, not those installed: pinned to 2 of 8 cores, it
// returns 2. hardware_concurrency may report 0 when it does not know, hence the floor of 1.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Each element reaches the server as one argument with no shell in between, so paths with spaces
// need no quoting. "--mmproj" appears only when a projector is given.
std::vector<std::string> engine_arguments(const fs::path& model_path, uint16_t port,
                                          const std::optional<fs::path>& mmproj_path, const EngineThreads& threads) {
  std::vector<std::string> args = {"-m",   model_path.string(), "--port",  std::to_string(port),
                                   "-c",   std::to_string(ENGINE_CONTEXT_TOKENS), "-ngl", "99",
                                   "--embeddings", "--pooling", "mean",    "--log-disable"};
  if (mmproj_path) {
    args.push_back("--mmproj");
    args.push_back(mmproj_path->string());
  }
  for (std::string& a : threads.arguments()) args.push_back(std::move(a));
  return args;
}

// An allow list: whatever is not named here, such as a LLAMA_ARG_ variable that would change the
// server's settings, is not passed on. The parent's own XDG_CONFIG_HOME is dropped too, so it
// cannot compete with the one added below.
std::vector<std::string> engine_environment(const std::vector<std::string>& parent, const fs::path& config_home,
                                            const EngineThreads& threads) {
  std::vector<std::string> out;
  for (const std::string& entry : parent) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name == "PATH" || name == "HOME" || name == "LANG" || name == "TMPDIR" || name.starts_with("LC_"))
      out.push_back(entry);
  }
  out.push_back("XDG_CONFIG_HOME=" + config_home.string());
  out.push_back(threads.wait);
  return out;
}

// Takes effect at the next start. A given folder is created then if it is missing, though not its
// parents; an empty path makes the next start choose a new temporary folder.
void set_engine_config_home(fs::path dir) {
  ConfigHome& c = config_home_slot();
  std::lock_guard l(c.mutex);
  c.dir = std::move(dir);
}

// Only looks and changes no field, so it suits const callers; reap_exited_child() does the
// clearing up.
bool AiEngine::child_exited() const { return running && process && process->has_exited(); }

// Acts only on an engine that had completed its start; an exit during start-up is handled in
// start_with(). Afterwards the object looks stopped, with the exit kept in last_error.
void AiEngine::reap_exited_child() {
  if (!running || !process) return;
  auto st = process->try_wait();
  if (!st) return;
  std::string message = fmt::format("llama-server exited ({})", describe_wait_status(*st));
  QM_ERROR(kTarget, "{}", message);
  last_error = std::move(message);
  process.reset();
  running = false;
  clear_activity();
}

VoidResult AiEngine::start() {
  // A server that died behind our back is started again, not reported as running.
  reap_exited_child();
  if (running) {
    QM_INFO(kTarget, "AI engine already running");
    // Asking for an engine that already runs counts as use, just as a fresh start does.
    record_activity();
    return {};
  }
  // The thread setting is worked out anew for each start from the cores and the load at that
  // moment.
  return start_with(engine_threads(usable_cores(), load_at_start()));
}

// Replaces the running server by one whose threads suit the given load. If that fails and an
// earlier setting is known, it tries once more with that setting, and the result of the second
// attempt is what the caller gets.
VoidResult AiEngine::restart_for(MachineLoad load) {
  // Both copies must be taken before the restart: stop() clears the activity, and start_with()
  // overwrites threads as soon as the child is spawned.
  const EngineActivity::Snapshot use = activity_->snapshot();
  const std::optional<EngineThreads> before = threads;
  stop();
  VoidResult started = start_with(engine_threads(usable_cores(), load));
  if (!started && before) {
    QM_WARN(kTarget, "AI engine did not start for a {} machine: {}. Starting it as before.", machine_load_name(load),
            started.error().display());
    started = start_with(*before);
  }
  // start_with() has just recorded activity. Putting the old times back keeps a restart from
  // looking like use of the engine.
  if (started) activity_->restore(use);
  return started;
}

// Expects that no child is held, as both callers ensure. On success running is true and last_error
// is empty; on failure last_error holds the same message as the returned error.
VoidResult AiEngine::start_with(const EngineThreads& setting) {
  auto fail = [this](std::string message) -> VoidResult {
    last_error = message;
    return std::unexpected(AppError::ai_engine(std::move(message)));
  };
  if (!path_exists(llama_server_path)) return fail("llama-server binary not found at " + llama_server_path.string());
  if (!path_exists(model_path)) return fail("Model file not found at " + model_path.string());
  // A configured projector whose file is missing is no error: the server starts without vision.
  bool vision = mmproj_path && path_exists(*mmproj_path);
  QM_INFO(kTarget, "Starting llama-server: {} with model {} (vision: {})", llama_server_path.string(),
          model_path.string(), yes_no(vision));

  std::optional<fs::path> projector;
  if (mmproj_path && path_exists(*mmproj_path)) {
    QM_INFO(kTarget, "Loading multimodal projector: {}", mmproj_path->string());
    projector = mmproj_path;
  }
  SpawnRequest request{llama_server_path, engine_arguments(model_path, port, projector, setting),
                       engine_environment(process_environment(), engine_config_home(), setting)};
  request.group = engine_child_group(port);

  // A server that is already there is not ours: its health says nothing about our child.
  if (loopback_port_answers(port)) return fail(fmt::format("Port {} is already in use by another program", port));

  auto child = spawn_process(request);
  if (!child) return fail("Failed to start llama-server: " + os_error_text(child.error()));
  // Stored before the health polling, so that the stop() after a timeout has a child to end.
  process = std::move(*child);
  threads = setting;

  const auto deadline = std::chrono::steady_clock::now() + timings.start_deadline;
  while (std::chrono::steady_clock::now() < deadline) {
    // The order matters: health is asked first and the child checked second, so a good answer
    // counts only if our child was still alive after it arrived.
    bool healthy = health_check(timings.start_health_request_timeout);
    // A child that has ended cannot be the server that answered.
    if (auto st = process->try_wait()) {
      std::string exit = describe_wait_status(*st);
      QM_ERROR(kTarget, "llama-server exited during start-up ({})", exit);
      process.reset();
      running = false;
      clear_activity();
      return fail(fmt::format("llama-server exited during start-up ({}); the model file may be unusable", exit));
    }
    if (healthy) {
      running = true;
      has_vision = vision;
      // Asked only now, because the server has to be answering requests to report it.
      context_tokens = reported_context_tokens();
      last_error.reset();
      record_activity();
      QM_INFO(kTarget, "AI engine started successfully on port {} (vision: {})", port, yes_no(vision));
      return {};
    }
    std::this_thread::sleep_for(timings.health_poll_interval);
  }
  QM_ERROR(kTarget, "llama-server health check timed out after {}s",
           std::chrono::duration_cast<std::chrono::seconds>(timings.start_deadline).count());
  // Ends the child that never became ready, so it does not go on holding memory and the port. The
  // failure message is set afterwards.
  stop();
  return fail(kStartTimeoutMessage);
}

// Sends SIGTERM, waits up to the grace period, then sends SIGKILL. The callback runs once, right
// after SIGTERM, and only if there was a child. Without a child this just resets the state, and
// last_error is kept in either case.
void AiEngine::stop(const std::function<void()>& after_term) {
  // Taken out of the member first, so the engine no longer holds the child while this waits.
  std::optional<ChildProcess> child = std::exchange(process, std::nullopt);
  if (child && child->pid() > 0) {
    QM_INFO(kTarget, "Stopping AI engine");
    child->signal(SIGTERM);
    if (after_term) after_term();
    // A server exits within milliseconds of SIGTERM: wait for that, not the whole grace.
    const auto deadline = std::chrono::steady_clock::now() + timings.stop_grace;
    while (!child->try_wait() && std::chrono::steady_clock::now() < deadline) {
      // Sleeps for the poll interval or the time left, whichever is shorter: with 5 ms left it
      // sleeps 5 ms, not 20. A negative remainder returns at once.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          kStopPoll, deadline - std::chrono::steady_clock::now()));
    }
    // The loop ends either because the child exited or because time ran out; asking again tells
    // which, and also catches an exit during the last sleep.
    if (child->try_wait()) {
      QM_INFO(kTarget, "AI engine stopped gracefully");
    } else {
      child->signal(SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait needs no deadline. It also reaps the
      // child, which would otherwise remain as a zombie.
      child->wait();
      QM_INFO(kTarget, "AI engine force stopped");
    }
  }
  running = false;
  clear_activity();
}

bool AiEngine::health_check(std::optional<std::chrono::milliseconds> timeout) const {
  return engine_healthy(client, base_url() + "/health", timeout);
}

// Gathers what a status needs without sending anything; the health request happens in run(). This
// separates reading the engine's fields from the part that may take time.
AiEngine::StatusProbe AiEngine::status_probe() const {
  StatusProbe p{AiStatus{}, client, base_url() + "/health", timings.start_health_request_timeout, std::nullopt};
  p.status.running = running;
  p.status.port = port;
  p.status.has_vision = has_vision;
  p.status.error = last_error;
  if (model_path.has_filename()) {
    // Only the last extension goes: "model.Q4.gguf" gives "model.Q4". A name that is not UTF-8 is
    // left out, because JSON text cannot carry it.
    std::string stem = model_path.stem().string();
    if (!stem.empty() && utf8::is_valid(stem)) p.model_name = stem;
  }
  return p;
}

AiStatus AiEngine::StatusProbe::run() const {
  AiStatus s = status;
  // No request is sent for an engine that is not running. A running one that fails the check is
  // still reported as running, but with no model loaded and no name.
  if (s.running && engine_healthy(client, health_url, timeout)) {
    s.model_loaded = true;
    s.model_name = model_name;
  }
  return s;
}

AiStatus AiEngine::status() const { return status_probe().run(); }

// Shared by the completion and the prompt token count, so both describe the same conversation. The
// system message comes first.
std::string chat_completion_body(const std::string& system_prompt, const std::string& user_prompt) {
  json body = json::object();
  body["model"] = "local";
  json messages = json::array();
  for (auto [role, content] : {std::pair{"system", &system_prompt}, std::pair{"user", &user_prompt}}) {
    json m = json::object();
    m["role"] = role;
    m["content"] = *content;
    messages.push_back(std::move(m));
  }
  body["messages"] = std::move(messages);
  body["temperature"] = 0.1;
  body["max_tokens"] = CHAT_REPLY_TOKENS;
  return dump_json(body);
}

// Needs a completed start. After that, a transport failure, a status outside 200 to 299, an
// unreadable reply and a reply without a choice each give their own inference error.
Result<std::string> AiEngine::chat_completion(const std::string& system_prompt,
                                              const std::string& user_prompt) const {
  if (!running) return std::unexpected(AppError::model_not_loaded());
  // In use from the request's start to its end, whatever its outcome.
  EngineActivity::Request in_use(*activity_);
  auto resp = client.post_json(base_url() + "/v1/chat/completions", chat_completion_body(system_prompt, user_prompt));
  if (!resp) return std::unexpected(AppError::inference_failed("HTTP request failed: " + resp.error().message));
  if (resp->status < 200 || resp->status > 299) {
    // The body may hold arbitrary bytes, so it is made valid UTF-8 before it enters the message.
    return std::unexpected(AppError::inference_failed(
        fmt::format("API returned {}: {}", http_status_text(resp->status), utf8::sanitize(resp->body))));
  }
  auto reply = engine_replies::read_chat_completion(resp->body);
  if (!reply) return std::unexpected(AppError::inference_failed("Failed to parse response: " + reply.error()));
  if (!reply->has_choice) return std::unexpected(AppError::inference_failed("No completion returned"));
  return std::move(reply->content);
}

// A server with several slots may give each only a share of "-c"; the one
// that answers a request is what counts.
uint32_t AiEngine::reported_context_tokens() const {
  auto resp = client.get(base_url() + "/props", timings.start_health_request_timeout);
  if (!resp || resp->status < 200 || resp->status > 299) return ENGINE_CONTEXT_TOKENS;
  auto size = engine_replies::read_context_size(resp->body);
  // A missing or zero size falls back to the size that was asked for with "-c".
  return size && *size > 0 ? *size : ENGINE_CONTEXT_TOKENS;
}

// An empty result means the count is unknown, not zero, so callers must keep the two apart.
std::optional<uint64_t> AiEngine::tokenized_length(const std::string& text, bool add_special) const {
  EngineActivity::Request in_use(*activity_);
  json body = json{{"content", text}};
  if (add_special) body["add_special"] = true;
  auto resp = client.post_json(base_url() + "/tokenize", dump_json(body));
  if (!resp || resp->status < 200 || resp->status > 299) return std::nullopt;
  auto count = engine_replies::read_token_count(resp->body);
  if (!count) return std::nullopt;
  return *count;
}

// Counts the text alone, without the special tokens that a whole prompt would get.
std::optional<uint64_t> AiEngine::count_tokens(const std::string& text) const { return tokenized_length(text, false); }

// Works in two steps: the server first turns the messages into the single prompt text its chat
// template produces, then that text is tokenized. Either step failing gives an empty result.
std::optional<uint64_t> AiEngine::count_chat_prompt_tokens(const std::string& system_prompt,
                                                           const std::string& user_prompt) const {
  // Spans both requests, so the engine also counts as in use between them.
  EngineActivity::Request in_use(*activity_);
  // The very body of the completion, so that the server reads the messages as it will then.
  auto resp = client.post_json(base_url() + "/apply-template", chat_completion_body(system_prompt, user_prompt));
  if (!resp || resp->status < 200 || resp->status > 299) return std::nullopt;
  auto prompt = engine_replies::read_applied_template(resp->body);
  if (!prompt) return std::nullopt;
  // This text is a whole prompt rather than a fragment, so the server is asked to add its special
  // tokens to the count.
  return tokenized_length(*prompt, true);
}

}  // namespace qm

#include "bridge_shell.h"

#include "app/app.h"
#include "app/config.h"
#include "app/state.h"
#include "platform/capability.h"
#include "platform/context.h"
#include "platform/runtime.h"
#include "services/insights_pipeline.h"
#include "support/json.h"
#include "support/log.h"
#include "support/uuid.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace qm::bridge {
namespace {

constexpr std::string_view kTarget = "quillmere_desktop_lib";

// Each connection is served by a worker of the program's own pool, which
// grows with the connections: an /invoke runs its command's body on it and
// waits for it, so a fixed set of threads would stall behind long commands.
class PoolConnections : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    // The task owns the connection's socket: dropped unrun it would never be
    // closed, so with no worker to be had the listening thread serves it.
    auto copy = fn;
    if (auto spawned = runtime::spawn("bridge-http", std::move(fn)); !spawned) {
      QM_ERROR(kTarget, "No worker for a connection ({}); it is served on the listening thread", spawned.error());
      copy();
    }
  }
  void shutdown() override {}
};

// Runs a test command's work as a task; with no worker to be had, its call is
// rejected with the reason.
void spawn_or_reject(const std::string& name, const std::shared_ptr<Responder>& responder, std::function<void()> fn) {
  if (auto spawned = runtime::spawn(name, std::move(fn)); !spawned) responder->reject(json(spawned.error()));
}

// SIGTERM and SIGINT reach the main loop through a pipe.
int g_signal_pipe[2] = {-1, -1};
void on_signal(int) {
  char c = 1;
  ssize_t n = ::write(g_signal_pipe[1], &c, 1);
  (void)n;
}

// One /events stream: the events emitted since it connected, in order.
struct Subscriber {
  std::deque<std::string> lines;
  bool closed = false;
};

// The answer slot of one /invoke.
struct Pending {
  std::mutex mutex;  // guards everything below
  std::condition_variable cv;
  bool answered = false;
  bool ok = false;
  json value;
};

class BridgeShell : public Shell {
 public:
  BridgeShell(Options o, ShellHooks hooks, AppState* state)
      : options_(std::move(o)), hooks_(std::move(hooks)), state_(state), token_(uuid::random_hex(32)) {}

  std::expected<void, std::string> bind() {
    server_.new_task_queue = [] { return new PoolConnections(); };
    server_.set_keep_alive_timeout(1);
    // Each reply goes out in two sends; without this the second waits for the client's delayed ACK.
    server_.set_tcp_nodelay(true);
    routes();
    if (options_.port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
      if (port_ <= 0) return std::unexpected(std::string("cannot bind a port on 127.0.0.1"));
    } else {
      if (!server_.bind_to_port("127.0.0.1", options_.port))
        return std::unexpected("cannot bind 127.0.0.1:" + std::to_string(options_.port));
      port_ = options_.port;
    }
    return {};
  }

  void emit(const std::string& event, const json& payload) override {
    json j = json::object();
    j["event"] = event;
    j["payload"] = payload;
    std::string line = "data: " + dump_json(j) + "\n\n";
    std::lock_guard l(events_mutex_);
    for (auto& s : subscribers_) s->lines.push_back(line);
    events_cv_.notify_all();
  }

  void post_to_main(std::function<void()> fn) override {
    std::lock_guard l(main_mutex_);
    main_queue_.push_back(std::move(fn));
    main_cv_.notify_one();
  }

  bool show_main_window() override { return true; }

  void exit(int code) override {
    post_to_main([this, code] { close_path(code); });
  }

  bool open_url(const std::string&) override { return false; }
  // No window: the dialog is cancelled at once and the size is the configured one.
  void open_dialog(const OpenDialogOptions&, std::function<void(std::optional<std::vector<std::string>>)> done) override {
    done(std::nullopt);
  }
  std::pair<int, int> inner_size() override { return {window_width_, window_height_}; }
  void set_window_size(int w, int h) {
    window_width_ = w;
    window_height_ = h;
  }

  int run_event_loop() override {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) == 0) {
      struct sigaction sa {};
      sa.sa_handler = on_signal;
      sa.sa_flags = SA_RESTART;
      sigaction(SIGTERM, &sa, nullptr);
      sigaction(SIGINT, &sa, nullptr);
      std::thread([this] {
        char c;
        while (::read(g_signal_pipe[0], &c, 1) < 0 && errno == EINTR) {
        }
        post_to_main([this] { close_path(0); });
      }).detach();
    }

    if (hooks_.setup_hook) hooks_.setup_hook();
    std::thread([this] { server_.listen_after_bind(); }).detach();
    if (!write_ready_file()) {
      QM_ERROR(kTarget, "Cannot write the ready file {}", options_.ready_file.string());
      return 1;
    }

    std::unique_lock l(main_mutex_);
    while (!quit_) {
      main_cv_.wait(l, [&] { return !main_queue_.empty() || quit_; });
      while (!main_queue_.empty()) {
        auto fn = std::move(main_queue_.front());
        main_queue_.pop_front();
        l.unlock();
        fn();
        l.lock();
      }
    }
    // A /close waits for its own reply to be on the wire before the process ends.
    main_cv_.wait(l, [&] { return !close_reply_pending_; });
    return exit_code_;
  }

 private:
  bool authorized(const httplib::Request& req) const {
    return req.get_header_value("Authorization") == "Bearer " + token_;
  }

  static void reply_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(dump_json(body), "application/json");
  }

  void routes() {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (authorized(req)) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 401;
      res.set_content("unauthorized", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    server_.Post("/invoke", [this](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) { invoke(read_body(req, reader), res); });
    server_.Get("/events", [this](const httplib::Request&, httplib::Response& res) { events(res); });
    server_.Post("/close", [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
      (void)read_body(req, reader);
      {
        std::lock_guard l(main_mutex_);
        close_reply_pending_ = true;
      }
      auto done = std::make_shared<Pending>();
      post_to_main([this, done] {
        close_path(0);
        std::lock_guard l(done->mutex);
        done->answered = true;
        done->cv.notify_all();
      });
      std::unique_lock l(done->mutex);
      done->cv.wait(l, [&] { return done->answered; });
      reply_json(res, 200, json{{"ok", true}});
    });
    // Runs once the reply has been written.
    server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      if (req.path != "/close") return;
      std::lock_guard l(main_mutex_);
      close_reply_pending_ = false;
      main_cv_.notify_all();
    });
  }

  // The body of a request that announces one (a length or chunks); a request
  // without either has none. Left to the server, such a request would wait for
  // the connection to close and then be refused.
  static std::string read_body(const httplib::Request& req, const httplib::ContentReader& reader) {
    std::string body;
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return body;
    reader([&](const char* data, size_t n) {
      body.append(data, n);
      return true;
    });
    return body;
  }

  void invoke(const std::string& text, httplib::Response& res) {
    auto body = read_call_json(text);
    if (!body && body.error().starts_with("nested deeper")) {
      // A call, but one the dispatcher must not see: refused as the window refuses it.
      reply_json(res, 200, json{{"ok", false}, {"error", invalid_call_text(body.error())}});
      return;
    }
    const json* cmd = body ? find_member(*body, "cmd") : nullptr;
    if (!cmd || !cmd->is_string()) {
      res.status = 400;
      res.set_content("expected {\"cmd\": NAME, \"args\": {...}}", "text/plain");
      return;
    }
    auto inv = std::make_shared<Invocation>();
    inv->cmd = cmd->get<std::string>();
    const json* args = find_member(*body, "args");
    inv->args = args ? *args : json::object();
    auto pending = std::make_shared<Pending>();
    inv->responder = std::make_unique<Responder>([pending](bool ok, json v) {
      std::lock_guard l(pending->mutex);
      pending->answered = true;
      pending->ok = ok;
      pending->value = std::move(v);
      pending->cv.notify_all();
    });
    if (runs_on_main(inv->cmd)) {
      post_to_main([this, inv] {
        if (handle_test_command(*inv)) return;
        if (handle_plugin_call(*this, *inv)) return;
        dispatch(*inv);
      });
    } else {
      // No window to keep to its thread: the command's body runs right here
      // and its answer goes out from this thread as soon as it is there.
      inv->caller_runs_body = true;
      dispatch(*inv);
    }
    std::unique_lock l(pending->mutex);
    pending->cv.wait(l, [&] { return pending->answered; });
    json out = json::object();
    out["ok"] = pending->ok;
    out[pending->ok ? "value" : "error"] = pending->value;
    reply_json(res, 200, out);
  }

  void dispatch(Invocation& inv) {
    bool handled = hooks_.invoke_handler && hooks_.invoke_handler(inv);
    if (!handled && inv.responder) inv.responder->reject(json(command_not_found_text(inv.cmd)));
  }

  // The shell's own operations and the test commands run on the main thread,
  // as in the window; so does every call once the close has begun (the window
  // serves none while its close handler runs).
  bool runs_on_main(const std::string& cmd) const {
    return closing_ || cmd.starts_with("plugin:") || (options_.test_commands && cmd.starts_with("test_"));
  }

  void events(httplib::Response& res) {
    auto sub = std::make_shared<Subscriber>();
    {
      std::lock_guard l(events_mutex_);
      subscribers_.push_back(sub);
      // The first line tells the client that it is subscribed.
      sub->lines.push_back(": subscribed\n\n");
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub](size_t, httplib::DataSink& sink) {
          std::unique_lock l(events_mutex_);
          events_cv_.wait_for(l, std::chrono::milliseconds(500), [&] { return !sub->lines.empty() || sub->closed; });
          if (sub->closed) {
            l.unlock();
            sink.done();
            return true;
          }
          std::deque<std::string> batch;
          batch.swap(sub->lines);
          l.unlock();
          for (const auto& line : batch)
            if (!sink.write(line.data(), line.size())) return false;
          return sink.is_writable();
        },
        [this, sub](bool) {
          std::lock_guard l(events_mutex_);
          subscribers_.remove(sub);
        });
  }

  // The window-close path: engine shutdown, then the end of the loop.
  void close_path(int code) {
    if (closing_) return;
    closing_ = true;
    if (hooks_.on_window_event) {
      hooks_.on_window_event(WindowEvent::CloseRequested);
      hooks_.on_window_event(WindowEvent::Destroyed);
    }
    {
      std::lock_guard l(events_mutex_);
      for (auto& s : subscribers_) s->closed = true;
      events_cv_.notify_all();
    }
    std::lock_guard l(main_mutex_);
    exit_code_ = code;
    quit_ = true;
    main_cv_.notify_all();
  }

  // With --test-commands: "test_hold_database" takes the database connection
  // (opening a plain database when none is open), emits "test:database-held"
  // and answers only after "test_release_database"; "test_emit" emits
  // "test:event" {"count"} times from a task, with payloads 0, 1, ...;
  // "test_open_database" opens the encrypted database with the default
  // passphrase, as the start-up does; "test_run_insights" {"id"} runs the
  // analysis on the document's stored text as the background task does,
  // emitting each report as "test:insights-progress".
  bool handle_test_command(Invocation& inv) {
    if (!options_.test_commands) return false;
    if (inv.cmd == "test_run_insights" && state_) {
      const json* id = inv.args ? find_member(*inv.args, "id") : nullptr;
      if (!id || !id->is_string()) {
        inv.responder->reject(json("test_run_insights needs {\"id\": TEXT}"));
        return true;
      }
      std::shared_ptr<Responder> responder = std::move(inv.responder);
      spawn_or_reject("test-run-insights", responder, [this, responder, doc = id->get<std::string>()] {
        auto r = run_insights(doc);
        if (!r) return responder->reject(json(r.error().display()));
        responder->resolve(std::move(*r));
      });
      return true;
    }
    if (inv.cmd == "test_emit") {
      const json* count = inv.args ? find_member(*inv.args, "count") : nullptr;
      int n = count && count->is_number_unsigned() ? count->get<int>() : 0;
      std::shared_ptr<Responder> responder = std::move(inv.responder);
      spawn_or_reject("test-emit", responder, [this, n, responder] {
        for (int i = 0; i < n; ++i) emit("test:event", json(i));
        responder->resolve(json(nullptr));
      });
      return true;
    }
    if (inv.cmd == "test_release_database") {
      {
        std::lock_guard l(hold_.mutex);
        hold_.released = true;
        hold_.cv.notify_all();
      }
      inv.responder->resolve(json(nullptr));
      return true;
    }
    if (inv.cmd == "test_open_database" && state_) {
      std::shared_ptr<Responder> responder = std::move(inv.responder);
      spawn_or_reject("test-open-db", responder, [this, responder] {
        auto r = state_->init_database(std::string(DEFAULT_DATABASE_PASSPHRASE));
        if (!r) return responder->reject(json(r.error().display()));
        responder->resolve(json(nullptr));
      });
      return true;
    }
    if (inv.cmd != "test_hold_database" || !state_) return false;
    std::shared_ptr<Responder> responder = std::move(inv.responder);
    spawn_or_reject("test-hold-db", responder, [this, responder] {
      {
        auto w = state_->db->write();
        if (!*w) {
          auto path = state_->paths.base_dir / "bridge-test.db";
          auto conn = db::Connection::open(path.string());
          if (!conn) return responder->reject(json(conn.error().display()));
          *w = std::make_unique<db::Database>(path, std::move(*conn));
        }
      }
      auto db = state_->db->read();
      auto guard = (*db)->lock();
      if (!guard) return responder->reject(json(guard.error().display()));
      {
        std::lock_guard l(hold_.mutex);
        hold_.released = false;
      }
      emit("test:database-held", json(nullptr));
      std::unique_lock l(hold_.mutex);
      hold_.cv.wait(l, [&] { return hold_.released; });
      responder->resolve(json(nullptr));
    });
    return true;
  }

  // Locks in the order of the state: db, embeddings service, connection, then
  // the run takes the engine.
  Result<json> run_insights(const std::string& document_id) {
    auto db = state_->db->read();
    if (!*db) return std::unexpected(AppError::database(0, "Database not initialized"));
    auto embeddings = state_->embeddings_service->read();
    if (!*embeddings) return std::unexpected(AppError::internal("Embeddings service not initialized"));
    auto conn = (*db)->lock();
    if (!conn) return std::unexpected(conn.error());
    auto text = (*conn)->query_row("SELECT extracted_text FROM documents WHERE id = ?", {document_id},
                                   [](db::Statement& st) { return st.opt_text(0); });
    if (!text || !*text) return std::unexpected(AppError::processing("No text found for document " + document_id));
    auto progress = [this, document_id](InsightsProgress p) {
      json j = json::object();
      j["document_id"] = document_id;
      j["step"] = insights_step_name(p.step);
      j["message"] = std::move(p.message);
      j["fraction"] = json_float(p.fraction);
      emit("test:insights-progress", j);
    };
    auto outcome = run_insights_pipeline(**conn, document_id, **text, *state_->ai_engine, **embeddings, progress);
    if (!outcome) return std::unexpected(outcome.error());
    return to_json(outcome->insights);
  }

  bool write_ready_file() {
    json j = json::object();
    j["url"] = "http://127.0.0.1:" + std::to_string(port_);
    j["token"] = token_;
    std::string text = dump_json(j);
    // Written whole under a temporary name, then renamed: a reader never sees half of it.
    std::filesystem::path tmp = options_.ready_file;
    tmp += ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = (std::fclose(f) == 0) && ok;
    return ok && std::rename(tmp.c_str(), options_.ready_file.c_str()) == 0;
  }

  Options options_;
  ShellHooks hooks_;
  AppState* state_;
  std::string token_;
  httplib::Server server_;
  int port_ = 0;

  std::mutex main_mutex_;  // guards main_queue_, quit_, exit_code_, close_reply_pending_
  std::condition_variable main_cv_;
  std::deque<std::function<void()>> main_queue_;
  bool quit_ = false;
  int exit_code_ = 0;
  int window_width_ = 1280;
  int window_height_ = 800;
  bool close_reply_pending_ = false;
  std::atomic<bool> closing_{false};  // set on the main thread

  std::mutex events_mutex_;  // guards subscribers_ and their lines
  std::condition_variable events_cv_;
  std::list<std::shared_ptr<Subscriber>> subscribers_;

  struct {
    std::mutex mutex;  // guards released
    std::condition_variable cv;
    bool released = false;
  } hold_;
};

}  // namespace

void BridgeShellBuilder::manage(AppState* state) {
  state_ = state;
}

std::expected<std::unique_ptr<Shell>, std::string> BridgeShellBuilder::build(const AppContext& context,
                                                                             ShellHooks hooks) {
  auto shell = std::make_unique<BridgeShell>(options_, std::move(hooks), state_);
  shell->set_window_size(context.main_window.width, context.main_window.height);
  if (auto r = shell->bind(); !r) return std::unexpected(r.error());
  return shell;
}

}  // namespace qm::bridge

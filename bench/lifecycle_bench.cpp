// Start-up, close and the command bridge of the real quillmere-bridge process,
// each against its peer in the same run:
//
//   start, no model      spawn to ready file on a fresh home (the program's own
//                        20-try embeddings probe), beside opening a new
//                        encrypted database alone (the key derivation)
//   start, with model    the same with the generated model as the default
//                        model, beside llama-server alone with the engine's
//                        arguments until its /health answers 200
//   close, two engines   POST /close until the process has exited, with a main
//                        and a dedicated embeddings engine running, beside two
//                        llama-servers alone (each after one embedding, as the
//                        program's probe asks one) from SIGTERM until both have exited
//   command              one trivial command (get_tos_status) on a kept-alive
//                        connection, beside a trivial loopback server with the
//                        same HTTP library
//
//   bench_lifecycle [runs] [commands]   (5 and 2000 by default; QM_BENCH_KEEP=1 keeps the logs)

#include "app/config.h"
#include "app/state.h"
#include "db/database.h"
#include "support/log.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A child in its own process group, output to `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Bridge {
  pid_t pid = -1;
  int port = 0;
  std::string token;
  double ready_ms = 0;
};

// Starts the tool on `home` and waits for its ready file.
std::optional<Bridge> start_bridge(const fs::path& home) {
  const fs::path ready = home / "bridge.ready";
  fs::remove(ready);
  Bridge b;
  const auto t0 = Clock::now();
  b.pid = spawn({QM_BRIDGE, "--port", "0", "--ready-file", ready.string(), "--main-engine-port",
                 std::to_string(free_port()), "--embeddings-port", std::to_string(free_port())},
                {{"HOME", home.string()}, {"NO_COLOR", "1"}}, home / "bridge.out");
  int status = 0;
  bool exited = false;
  if (!wait_for([&] { return fs::exists(ready) || (exited = ::waitpid(b.pid, &status, WNOHANG) == b.pid); },
                std::chrono::seconds(120)) ||
      exited) {
    std::fprintf(stderr, "the bridge did not get ready; see %s\n", (home / "bridge.out").c_str());
    return std::nullopt;
  }
  b.ready_ms = ms_between(t0, Clock::now());
  const std::string text = read_file(ready);
  const auto url = text.find("127.0.0.1:");
  const auto tok = text.find("\"token\":\"");
  if (url == std::string::npos || tok == std::string::npos) return std::nullopt;
  b.port = std::atoi(text.c_str() + url + 10);
  b.token = text.substr(tok + 9, text.find('"', tok + 9) - tok - 9);
  return b;
}

// POST /close until the process has been reaped.
double close_bridge(const Bridge& b) {
  httplib::Client c("127.0.0.1", b.port);
  c.set_read_timeout(std::chrono::seconds(30));
  const auto t0 = Clock::now();
  c.Post("/close", {{"Authorization", "Bearer " + b.token}}, "", "application/json");
  int status = 0;
  ::waitpid(b.pid, &status, 0);
  const double ms = ms_between(t0, Clock::now());
  ::kill(-b.pid, SIGKILL);  // anything the tool left behind
  return ms;
}

std::vector<std::string> engine_args(const fs::path& model, uint16_t port) {
  return {QM_LLAMA_SERVER, "-m", model.string(), "--port", std::to_string(port), "-c", "8192", "-ngl", "99",
          "--embeddings", "--pooling", "mean", "--log-disable"};
}

bool healthy(uint16_t port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(std::chrono::milliseconds(200));
  auto r = c.Get("/health");
  return r && r->status == 200;
}

void seed_database(const fs::path& home, const std::string& sql) {
  fs::create_directories(home / "Quillmere" / "data");
  auto db = qm::db::open_database(home / "Quillmere" / "data" / "database.db", qm::DEFAULT_DATABASE_PASSPHRASE);
  if (!db) {
    std::fprintf(stderr, "could not open the database: %s\n", db.error().display().c_str());
    std::exit(1);
  }
  auto conn = (*db)->lock();
  if (!conn || !(*conn)->execute_batch(sql)) {
    std::fprintf(stderr, "could not seed the database\n");
    std::exit(1);
  }
}

void place(const fs::path& target) {
  fs::create_directories(target.parent_path());
  fs::create_symlink(QM_SCRIPTED_MODEL, target);
}

// Two assigned models: the processing model runs the main engine, the
// embeddings model a dedicated one.
void assign_two_models(const fs::path& home) {
  place(home / "Quillmere/models/tiny-proc/model.gguf");
  place(home / "Quillmere/models/nomic-embed-text-v1.5/model.gguf");
  seed_database(home,
                "INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, is_downloaded, "
                "catalog_updated_at) VALUES ('tiny-proc', 'tiny-proc', 'huggingface', 'test/tiny-proc', 'v1.0', 1, "
                "'[\"chat\"]', 1, '2026-01-01T00:00:00Z'), ('nomic-embed-text-v1.5', 'nomic', 'huggingface', "
                "'test/nomic', 'v1.0', 1, '[\"embeddings\"]', 1, '2026-01-01T00:00:00Z');"
                "INSERT INTO model_assignments (task, model_id, updated_at) VALUES "
                "('processing', 'tiny-proc', '2026-01-01T00:00:00Z'), "
                "('embeddings', 'nomic-embed-text-v1.5', '2026-01-01T00:00:00Z');"
                "UPDATE settings SET value = 'false' WHERE key = 'ai_idle_enabled';");
}

struct Row {
  const char* name;
  std::vector<double> ours, peer;
};

void print(const Row& r, const char* unit) {
  const double a = median(r.ours), b = median(r.peer);
  std::printf("%-22s %12.2f %s %12.2f %s %8.2fx %12.2f %s\n", r.name, a, unit, b, unit, b > 0 ? a / b : 0.0, a - b,
              unit);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int commands = argc > 2 ? std::max(10, std::atoi(argv[2])) : 2000;
  // The peers' own opens of the database would log every migration.
  qm::log::install(*qm::log::parse_filter("warn"), false);
  const fs::path root = fs::temp_directory_path() / ("qm-bench-lifecycle-" + std::to_string(::getpid()));
  fs::create_directories(root);
  int failures = 0;
  int n = 0;
  auto fresh_home = [&] {
    fs::path h = root / ("home-" + std::to_string(++n));
    fs::create_directories(h);
    return h;
  };

  Row no_model{"start, no model", {}, {}};
  Row with_model{"start, with model", {}, {}};
  Row close_two{"close, two engines", {}, {}};
  for (int i = 0; i < runs; ++i) {
    // No model: the peer is the first open of the encrypted database alone.
    {
      fs::path home = fresh_home();
      auto b = start_bridge(home);
      if (!b) return 1;
      no_model.ours.push_back(b->ready_ms);
      close_bridge(*b);
      fs::path db = fresh_home() / "alone.db";
      const auto t0 = Clock::now();
      auto opened = qm::db::open_database(db, qm::DEFAULT_DATABASE_PASSPHRASE);
      no_model.peer.push_back(ms_between(t0, Clock::now()));
      if (!opened) ++failures;
    }
    // The generated model as the default model.
    {
      fs::path home = fresh_home();
      place(home / "Quillmere/models" / qm::DEFAULT_MODEL_FILE);
      auto b = start_bridge(home);
      if (!b) return 1;
      with_model.ours.push_back(b->ready_ms);
      if (read_file(home / "bridge.out").find("AI engine started successfully") == std::string::npos) ++failures;
      close_bridge(*b);

      const uint16_t port = free_port();
      const auto t0 = Clock::now();
      pid_t server = spawn(engine_args(QM_SCRIPTED_MODEL, port), {}, home / "server.out");
      if (!wait_for([&] { return healthy(port); }, std::chrono::seconds(120))) ++failures;
      with_model.peer.push_back(ms_between(t0, Clock::now()));
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
    // Close with both engines running.
    {
      fs::path home = fresh_home();
      assign_two_models(home);
      auto b = start_bridge(home);
      if (!b) return 1;
      const std::string log = read_file(home / "bridge.out");
      if (log.find("Dedicated embeddings engine started on port") == std::string::npos ||
          log.find("AI engine started successfully with tiny-proc") == std::string::npos) {
        std::fprintf(stderr, "the two engines did not start; see %s\n", (home / "bridge.out").c_str());
        return 1;
      }
      close_two.ours.push_back(close_bridge(*b));

      const uint16_t p1 = free_port(), p2 = free_port();
      pid_t s1 = spawn(engine_args(QM_SCRIPTED_MODEL, p1), {}, home / "server1.out");
      pid_t s2 = spawn(engine_args(QM_SCRIPTED_MODEL, p2), {}, home / "server2.out");
      if (!wait_for([&] { return healthy(p1) && healthy(p2); }, std::chrono::seconds(120))) ++failures;
      // Each has answered an embedding, as the program's engines have (its probe) when it closes.
      for (uint16_t p : {p1, p2}) {
        httplib::Client c("127.0.0.1", p);
        c.set_read_timeout(std::chrono::seconds(60));
        auto r = c.Post("/v1/embeddings", R"({"input":"probe"})", "application/json");
        if (!r || r->status != 200) ++failures;
      }
      const auto t0 = Clock::now();
      ::kill(s1, SIGTERM);
      ::kill(s2, SIGTERM);
      ::waitpid(s1, nullptr, 0);
      ::waitpid(s2, nullptr, 0);
      close_two.peer.push_back(ms_between(t0, Clock::now()));
    }
  }

  // One trivial command, kept-alive connections on both sides, alternating batches.
  Row command{"command (per call)", {}, {}};
  {
    fs::path home = fresh_home();
    auto b = start_bridge(home);
    if (!b) return 1;
    httplib::Server peer;
    peer.set_tcp_nodelay(true);
    peer.Post("/invoke", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true,"value":{"accepted":false}})", "application/json");
    });
    const int peer_port = peer.bind_to_any_port("127.0.0.1");
    // Bound is listening: connections queue until the loop accepts them.
    std::thread serving([&] { peer.listen_after_bind(); });

    httplib::Client ours("127.0.0.1", b->port), theirs("127.0.0.1", peer_port);
    // Both clients send without Nagle's delay, as a browser does.
    for (httplib::Client* c : {&ours, &theirs}) {
      c->set_keep_alive(true);
      c->set_tcp_nodelay(true);
    }
    const httplib::Headers auth = {{"Authorization", "Bearer " + b->token}};
    const std::string body = R"({"cmd":"get_tos_status","args":{}})";
    auto call = [&](httplib::Client& c) {
      auto r = c.Post("/invoke", auth, body, "application/json");
      if (!r || r->status != 200 || r->body.find("\"ok\":true") == std::string::npos) ++failures;
    };
    call(ours);
    call(theirs);
    const int batch = 100;
    for (int done = 0; done < commands; done += batch) {
      auto t0 = Clock::now();
      for (int k = 0; k < batch; ++k) call(ours);
      command.ours.push_back(ms_between(t0, Clock::now()) / batch);
      t0 = Clock::now();
      for (int k = 0; k < batch; ++k) call(theirs);
      command.peer.push_back(ms_between(t0, Clock::now()) / batch);
    }
    peer.stop();
    serving.join();
    close_bridge(*b);
  }

  std::printf("%-22s %15s %15s %9s %15s\n", "case", "ours", "peer", "ratio", "ours - peer");
  print(no_model, "ms");
  print(with_model, "ms");
  print(close_two, "ms");
  print(command, "ms");
  // QM_BENCH_KEEP=1 keeps the homes and their logs (bridge.out) for a look at where the time went.
  if (std::getenv("QM_BENCH_KEEP")) {
    std::printf("homes kept in %s\n", root.c_str());
  } else {
    fs::remove_all(root);
  }
  if (failures) std::fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}

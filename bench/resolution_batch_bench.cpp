// The resolution of one extraction reply of 1,024 distinct names (half
// people, half organizations, every one new, so each needs its embedding and
// ends as an entity with its vector), on the real encrypted database with the
// real llama-server, in one run:
//
//   before  one embedding request per name (each name's own steps in list order,
//           as the resolution asked for them until now), against the server
//           with one thread per CPU (its default, as the program started it
//           until now)
//   after   resolve_document_entities, the embeddings asked for in batches,
//           against the server as the program starts it (AiEngine: its
//           arguments and environment)
//
// and the two mixed ones, each quiet and beside as many busy threads as the
// process has CPUs (spun by this program). Every run starts from a fresh
// library. A one-by-one run stops after 120 s and is given as the time its
// names would take at the rate it reached ('>' before the figure).
//
//   bench_resolution_batch [runs] [--model tiny|real]   (default 1 run, tiny)
//
// tiny: the test models' shape (one layer, 32 wide, random weights); real: a
// generated model of a small real model's shape (12 layers, 512 wide).

#include "db/database.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "services/ai_engine.h"
#include "services/embeddings_service.h"
#include "services/entity_resolution.h"
#include "support/log.h"

#include "support/engine_helpers.h"
#include "support/utf8.h"

#include "gguf_model.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kDoc = "11111111-1111-4111-8111-111111111111";
constexpr size_t kNames = 1'024;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double load_average() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1.0;
}

std::string word(std::mt19937& rng, size_t len) {
  std::uniform_int_distribution<int> letter(0, 25);
  std::string w(1, static_cast<char>('A' + letter(rng)));
  for (size_t i = 1; i < len; ++i) w.push_back(static_cast<char>('a' + letter(rng)));
  return w;
}

// Threads that only spin, one per core, while they live.
class BusyThreads {
 public:
  explicit BusyThreads(unsigned n) {
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  ~BusyThreads() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

constexpr double kOneByOneLimitSeconds = 120;

struct Run {
  double seconds;
  bool cut = false;  // stopped at the limit: `seconds` is extrapolated
  qm::ResolutionStats stats;
  double load_before;
  double load_after;
};

// One request per name: each name's own steps, in list order, the document's
// entities no similarity candidates.
qm::ResolutionStats one_by_one(qm::db::Connection& conn, const qm::EmbeddingsService& service,
                               const std::vector<std::string>& people, const std::vector<std::string>& orgs,
                               const std::string& context, size_t& done) {
  qm::ResolutionStats stats;
  const auto give_up = Clock::now() + std::chrono::duration<double>(kOneByOneLimitSeconds);
  std::unordered_set<std::string> linked;
  const std::pair<const std::vector<std::string>*, qm::EntityType> lists[] = {
      {&people, qm::EntityType::Person}, {&orgs, qm::EntityType::Organization}};
  for (const auto& [list, type] : lists) {
    for (const auto& name : *list) {
      if (Clock::now() >= give_up) return stats;
      ++done;
      auto r = qm::resolve_entity(conn, service, name, type, context, linked);
      if (!r) die(r.error().display());
      std::string id;
      if (const auto* m = std::get_if<qm::EntityMatch>(&*r)) {
        id = m->entity_id;
        ++stats.matched;
        if (!qm::link_entity(conn, kDoc, id, m->confidence)) die("link failed");
      } else {
        id = std::get<qm::NewEntity>(*r).id;
        ++stats.created;
        if (!qm::link_entity(conn, kDoc, id, 1.0f)) die("link failed");
      }
      linked.insert(id);
    }
  }
  return stats;
}

Run measure(const fs::path& dir, int n, const qm::EmbeddingsService& service, bool batched,
            const std::vector<std::string>& people, const std::vector<std::string>& orgs, const std::string& context) {
  fs::path db_path = dir / fmt::format("lib-{}.db", n);
  auto db = qm::db::open_database(db_path, "bench passphrase");
  if (!db) die(db.error().display());
  auto guard = (*db)->lock();
  if (!guard) die("lock failed");
  qm::db::Connection& conn = **guard;
  if (!conn.execute("INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, "
                    "created_at, updated_at) VALUES (?1, 'd.pdf', 'd.pdf', 'pdf', 1, 1, 'ready', 't', 't')",
                    {std::string(kDoc)}))
    die("document insert failed");
  Run run{};
  run.load_before = load_average();
  auto t = Clock::now();
  if (batched) {
    auto r = qm::resolve_document_entities(conn, service, kDoc, people, orgs, {}, {}, context);
    if (!r) die(r.error().display());
    run.stats = *r;
  } else {
    size_t done = 0;
    run.stats = one_by_one(conn, service, people, orgs, context, done);
    run.seconds = seconds_since(t);
    if (done < kNames) {
      run.cut = true;
      run.seconds = run.seconds * kNames / std::max<size_t>(done, 1);
    }
    run.load_after = load_average();
    return run;
  }
  run.seconds = seconds_since(t);
  run.load_after = load_average();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  bool real = false, after_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--model" && i + 1 < argc) real = std::string(argv[++i]) == "real";
    else if (a == "--after-only") after_only = true;
    else runs = std::max(1, std::atoi(argv[i]));
  }
  qm::log::install(qm::log::Filter{{{"", qm::log::Level::Error}}}, false);

  fs::path dir = fs::temp_directory_path() / ("qm-bench-batch-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  qm::testmodels::ModelSpec recipe;
  recipe.vocab = qm::testmodels::default_vocab_path();
  recipe.name = real ? "qm-bench-real-shape" : "qm-bench-tiny";
  recipe.embedding_length = real ? 512 : 32;
  recipe.block_count = real ? 12 : 1;
  if (auto w = qm::testmodels::write_model(recipe, dir / "model.gguf"); !w) die(w.error());

  auto created = qm::AiEngine::create(QM_LLAMA_SERVER, dir / "model.gguf", std::nullopt, qm::test::free_port());
  if (!created) die(created.error());
  qm::AiEngine engine = std::move(*created);
  if (auto s = engine.start(); !s) die("llama-server did not start: " + s.error().display());
  auto service = qm::EmbeddingsService::create(engine.base_url());
  if (!service) die(service.error());

  // The same server with one thread per CPU and its own spinning waits, its
  // default on a machine whose CPUs are all the process's, as the program
  // started it before.
  std::vector<std::string> parent;
  for (char** e = environ; e && *e; ++e) parent.emplace_back(*e);
  const uint16_t default_port = qm::test::free_port();
  const qm::EngineThreads quiet = qm::engine_threads(qm::usable_cores(), qm::MachineLoad::Quiet);
  std::vector<std::string> args = qm::engine_arguments(dir / "model.gguf", default_port, std::nullopt, quiet);
  args.resize(args.size() - quiet.arguments().size());
  for (const char* a : {"--threads", "--threads-batch"}) {
    args.push_back(a);
    args.push_back(std::to_string(qm::usable_cores()));
  }
  fs::create_directories(dir / "config-home");
  std::vector<std::string> env = qm::engine_environment(parent, dir / "config-home", quiet);
  std::erase(env, quiet.wait);
  auto default_child = qm::spawn_process(qm::SpawnRequest{QM_LLAMA_SERVER, args, env});
  if (!default_child) die("the default-threads server did not start");
  const std::string default_url = "http://127.0.0.1:" + std::to_string(default_port);
  {
    auto client = qm::HttpClient::create(std::chrono::milliseconds(2000));
    if (!client) die(client.error());
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    for (;;) {
      auto r = client->get(default_url + "/health");
      if (r && r->status == 200) break;
      if (Clock::now() >= deadline || default_child->try_wait()) die("the default-threads server is not healthy");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  auto default_service = qm::EmbeddingsService::create(default_url);
  if (!default_service) die(default_service.error());

  // One reply's names: distinct, with first words of their own, so every
  // name runs every step and ends as a new entity with its vector.
  std::mt19937 rng(42);
  std::vector<std::string> people, orgs;
  std::unordered_set<std::string> first_words;
  while (people.size() + orgs.size() < kNames) {
    std::string first = word(rng, 8);
    if (!first_words.insert(first).second) continue;
    if (people.size() < kNames / 2) people.push_back(first + " " + word(rng, 7));
    else orgs.push_back(first + " " + word(rng, 6) + " Ltd");
  }
  std::string context;
  while (context.size() < 12'000)
    context += "Minutes of the quarterly review of the harbour authority with the auditors and the finance team. ";
  context = std::string(qm::utf8::prefix(context, 12'000));

  const unsigned cores = qm::usable_cores();
  std::printf("model %s, %zu names (%zu people, %zu organizations), %u cores, %d run(s), batches of %zu\n",
              real ? "real shape (12 x 512)" : "tiny (1 x 32)", kNames, people.size(), orgs.size(), cores, runs,
              qm::EMBEDDING_BATCH_SIZE);
  std::printf("%-6s %-10s %-16s %11s %10s %8s %8s %10s\n", "load", "requests", "server threads", "seconds",
              "ms/name", "created", "matched", "loadavg");
  int n = 0;
  for (int r = 0; r < runs; ++r) {
    for (bool busy : {false, true}) {
      std::optional<BusyThreads> spin;
      if (busy) spin.emplace(cores);
      struct Mode {
        bool batched;
        bool program_server;
      };
      for (Mode m : {Mode{false, false}, Mode{true, false}, Mode{false, true}, Mode{true, true}}) {
        if (after_only && !(m.batched && m.program_server)) continue;
        Run run = measure(dir, n++, m.program_server ? *service : *default_service, m.batched, people, orgs, context);
        std::printf("%-6s %-10s %-16s %s%10.2f %10.2f %8u %8u %4.1f-%4.1f\n", busy ? "busy" : "quiet",
                    m.batched ? "batched" : "one by one", m.program_server ? "program's" : "one per CPU",
                    run.cut ? ">" : " ", run.seconds, run.seconds * 1e3 / kNames, run.stats.created, run.stats.matched,
                    run.load_before, run.load_after);
        std::fflush(stdout);
      }
    }
  }
  default_child->kill_and_reap();
  engine.stop();
  fs::remove_all(dir);
  return 0;
}

// Resolution time per entity against libraries of 1,000, 10,000 and 100,000
// stored entities (half people, half organizations, 768-value vectors,
// aliases) on the real encrypted database, with embeddings from the real
// llama-server running a generated 768-wide model. The server's own time per
// request is measured apart (the same texts, embedded directly) and
// subtracted. Beside it, in the same run: a bare cosine scan over the same
// vectors held in one plain array.
//
//   bench_entity_resolution [names per size] [sizes...]   (default 20; 1000 10000 100000)
//
// Milliseconds per name. "cold" is the first name after the in-memory copy was
// dropped and the connection's page cache emptied, as after a start (it reads
// the type's vectors, aliases and names from the file); "warm" the median of
// the names after it. "floor" is the cold load's peer: the same three
// statements stepped on the same connection, from an emptied page cache too,
// with every column the load reads copied out and kept (ids, names, blobs,
// alias texts) and nothing done with them. "-embed" subtracts the median time of the
// server's own answers; "cpu" is the calling thread's CPU time, which leaves
// the wait for the server out without any subtraction.

#include "db/database.h"
#include "services/embeddings_service.h"
#include "services/entity_resolution.h"
#include "services/entity_vector_store.h"
#include "support/json.h"
#include "support/log.h"

#include "gguf_model.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// CPU time of the calling thread: the resolution's own work, without the
// time it waits for the server.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The server on a port of its own with two threads: on a shared machine its
// default of one thread per core spins against the other loads, and its time
// per request is what this benchmark subtracts.
pid_t start_server(const fs::path& model, int port) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string p = std::to_string(port);
    std::string m = model.string();
    execl(QM_LLAMA_SERVER, QM_LLAMA_SERVER, "-m", m.c_str(), "--port", p.c_str(), "-c", "8192", "--embeddings",
          "--pooling", "mean", "-t", "2", "-tb", "2", "--log-disable", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

constexpr size_t kDim = 768;

std::string random_word(std::mt19937& rng, size_t len) {
  std::uniform_int_distribution<int> letter(0, 25);
  std::string w;
  w.push_back(static_cast<char>('A' + letter(rng)));
  for (size_t i = 1; i < len; ++i) w.push_back(static_cast<char>('a' + letter(rng)));
  return w;
}

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> d;
  std::vector<float> v(kDim);
  float s = 0;
  for (auto& x : v) {
    x = d(rng);
    s += x * x;
  }
  for (auto& x : v) x /= std::sqrt(s);
  return v;
}

// N entities, half people and half organizations, each with a vector and two aliases.
void seed(qm::db::Connection& conn, size_t n, std::mt19937& rng, std::vector<float>& people_vectors) {
  if (!conn.execute("BEGIN")) die("BEGIN failed");
  auto ent = conn.prepare(
      "INSERT INTO entities (id, name, type, aliases, document_count, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, 1, 't', 't')");
  auto emb = conn.prepare(
      "INSERT INTO entity_embeddings (entity_id, embedding, model_version, embedding_dim, created_at, updated_at) "
      "VALUES (?1, ?2, 'nomic-embed-text-v1.5', 768, 't', 't')");
  if (!ent || !emb) die("prepare failed");
  for (size_t i = 0; i < n; ++i) {
    std::string type = i % 2 ? "organization" : "person";
    std::string name = random_word(rng, 7) + " " + random_word(rng, 9);
    std::string id = "bench-" + std::to_string(i);
    qm::json aliases = qm::json::array({name, random_word(rng, 5) + " " + random_word(rng, 8)});
    auto v = random_unit(rng);
    if (type == "person") people_vectors.insert(people_vectors.end(), v.begin(), v.end());
    ent->reset();
    emb->reset();
    if (!ent->bind_all({id, name, type, qm::dump_json(aliases)}) || !ent->step()) die("insert failed");
    if (!emb->bind_all({id, qm::db::Blob{qm::encode_embedding(v)}}) || !emb->step()) die("insert failed");
  }
  if (!conn.execute("COMMIT")) die("COMMIT failed");
}

// The bare peer: one cosine per stored vector, the best five kept.
double bare_scan_ms(const std::vector<float>& vectors, const std::vector<float>& query) {
  auto t = Clock::now();
  size_t rows = vectors.size() / kDim;
  std::vector<std::pair<float, size_t>> best;
  for (size_t r = 0; r < rows; ++r) {
    float s = qm::cosine_similarity(std::span<const float>(vectors.data() + r * kDim, kDim), query);
    best.emplace_back(s, r);
    if (best.size() > 64) {
      std::partial_sort(best.begin(), best.begin() + 5, best.end(), [](auto& a, auto& b) { return a.first > b.first; });
      best.resize(5);
    }
  }
  std::partial_sort(best.begin(), best.begin() + std::min<size_t>(5, best.size()), best.end(),
                    [](auto& a, auto& b) { return a.first > b.first; });
  volatile float sink = best.empty() ? 0.0f : best[0].first;
  (void)sink;
  return ms_since(t);
}

// CPU milliseconds of each of the three loads (vectors, aliases, names) and
// of each of the floor's statements, for the figures' breakdown.
std::vector<double> g_floor_parts[3];
std::vector<double> g_load_parts[3];

void time_loads(qm::db::Connection& conn, const std::vector<float>& query) {
  qm::drop_entity_cache(conn);
  sqlite3_db_release_memory(conn.raw());
  double c = thread_cpu_ms();
  if (!qm::find_similar_entities(conn, "person", query)) die("vectors");
  g_load_parts[0].push_back(thread_cpu_ms() - c);
  c = thread_cpu_ms();
  if (!qm::entity_cache::find_alias(conn, "person", "Nobody Here")) die("aliases");
  g_load_parts[1].push_back(thread_cpu_ms() - c);
  c = thread_cpu_ms();
  if (!qm::entity_cache::find_by_first_word(conn, "person", "Nobody")) die("names");
  g_load_parts[2].push_back(thread_cpu_ms() - c);
}

// The cold load's floor: its three statements through the C API, columns
// copied out; returns milliseconds and the thread's CPU milliseconds.
std::pair<double, double> bare_read_ms(qm::db::Connection& conn, const std::string& type) {
  sqlite3* db = conn.raw();
  sqlite3_db_release_memory(db);
  const double c = thread_cpu_ms();
  const auto t = Clock::now();
  // The copies are kept until the walk is over, as a load keeps them.
  std::vector<std::string> texts;
  std::vector<std::vector<uint8_t>> blobs;
  size_t kept = 0;
  auto walk = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    sqlite3_bind_text(st, 1, type.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_TEXT: {
            texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                               static_cast<size_t>(sqlite3_column_bytes(st, i)));
            break;
          }
          case SQLITE_BLOB: {
            const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
            blobs.emplace_back(p, p + sqlite3_column_bytes(st, i));
            break;
          }
          default:
            kept += static_cast<size_t>(sqlite3_column_int64(st, i));
        }
      }
    }
    sqlite3_finalize(st);
  };
  double part = thread_cpu_ms();
  auto lap = [&](size_t k) {
    const double now = thread_cpu_ms();
    g_floor_parts[k].push_back(now - part);
    part = now;
  };
  walk("SELECT e.id, e.type, e.name, ee.embedding, ee.embedding_dim FROM entities e "
       "JOIN entity_embeddings ee ON e.id = ee.entity_id WHERE e.type = ?1");
  lap(0);
  walk("SELECT id, name, type, aliases, rowid FROM entities WHERE type = ?1 AND aliases IS NOT NULL");
  lap(1);
  walk("SELECT id, name, rowid FROM entities WHERE type = ?1");
  lap(2);
  const std::pair<double, double> took{ms_since(t), thread_cpu_ms() - c};
  volatile size_t sink = kept + texts.size() + blobs.size();
  (void)sink;
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  size_t names = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  std::vector<size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1000, 10000, 100000};
  qm::log::install(qm::log::Filter{{{"", qm::log::Level::Error}}}, false);

  fs::path dir = fs::temp_directory_path() / ("qm-bench-entities-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  qm::testmodels::ModelSpec recipe;
  recipe.vocab = qm::testmodels::default_vocab_path();
  recipe.scripted = true;
  recipe.embedding_length = kDim;
  recipe.default_reply = "This model serves embeddings for the benchmark.";
  if (auto w = qm::testmodels::write_model(recipe, dir / "wide.gguf"); !w) die(w.error());
  const int port = 18391;
  pid_t server = start_server(dir / "wide.gguf", port);
  auto service = qm::EmbeddingsService::create("http://127.0.0.1:" + std::to_string(port));
  if (!service) die(service.error());
  for (int i = 0; !service->embed("ready?"); ++i) {
    if (i > 600) die("llama-server did not answer");
    usleep(100'000);
  }

  std::printf("%-8s %9s %9s %9s %12s %12s %10s %10s %10s %10s %10s %10s %11s\n", "stored", "embed", "cold", "warm",
              "cold-embed", "warm-embed", "cold cpu", "warm cpu", "bare scan", "first word", "floor", "floor cpu",
              "cold/floor");
  std::mt19937 rng(42);
  for (size_t n : sizes) {
    fs::path db_path = dir / ("lib-" + std::to_string(n) + ".db");
    auto db = qm::db::open_database(db_path, "bench passphrase");
    if (!db) die(db.error().display());
    auto guard = (*db)->lock();
    if (!guard) die("lock failed");
    qm::db::Connection& conn = **guard;
    std::vector<float> people_vectors;
    seed(conn, n, rng, people_vectors);

    // Names with first words of their own, so every step runs in full.
    std::vector<std::string> queries;
    for (size_t i = 0; i <= names; ++i) queries.push_back("Zq" + random_word(rng, 8) + " " + random_word(rng, 6));
    const std::string context = "Board minutes of the quarterly review with the auditors and the finance team.";

    std::vector<double> embed_ms, warm_ms, warm_cpu, bare_ms, like_ms;
    for (const auto& q : queries) {
      auto t = Clock::now();
      auto v = service->embed(qm::entity_embedding_text(qm::EntityType::Person, q, context));
      if (!v) die(v.error().display());
      embed_ms.push_back(ms_since(t));
      bare_ms.push_back(bare_scan_ms(people_vectors, *v));
      // The first-word step's statement alone, for a word that matches no name.
      auto l = Clock::now();
      auto st = conn.prepare("SELECT id, name, type FROM entities WHERE type = ?1 AND name LIKE ?2 ESCAPE '\\' LIMIT 1");
      if (!st || !st->bind_all({std::string("person"), q.substr(0, q.find(' ')) + "%"}) || !st->step()) die("like");
      like_ms.push_back(ms_since(l));
    }
    // The floor and the cold load alternate, each from an emptied page cache;
    // the medians of three of each.
    std::vector<double> floor_ms, floor_cpu, cold_ms, cold_cpus;
    for (int round = 0; round < 3; ++round) {
      auto [f, fc] = bare_read_ms(conn, "person");
      floor_ms.push_back(f);
      floor_cpu.push_back(fc);
      qm::drop_entity_cache(conn);
      sqlite3_db_release_memory(conn.raw());
      const std::string name = "Zr" + random_word(rng, 8) + " " + random_word(rng, 6);
      double c = thread_cpu_ms();
      auto t = Clock::now();
      auto r = qm::resolve_entity(conn, *service, name, qm::EntityType::Person, context);
      cold_ms.push_back(ms_since(t));
      cold_cpus.push_back(thread_cpu_ms() - c);
      if (!r) die(r.error().display());
      time_loads(conn, people_vectors.size() >= kDim ? std::vector<float>(people_vectors.begin(), people_vectors.begin() + kDim)
                                                     : std::vector<float>(kDim, 0.1f));
    }
    qm::drop_entity_cache(conn);
    sqlite3_db_release_memory(conn.raw());
    double cold = 0, cold_cpu = 0;
    for (size_t i = 0; i < queries.size(); ++i) {
      double c = thread_cpu_ms();
      auto t = Clock::now();
      auto r = qm::resolve_entity(conn, *service, queries[i], qm::EntityType::Person, context);
      double ms = ms_since(t);
      double cpu = thread_cpu_ms() - c;
      if (!r) die(r.error().display());
      if (i == 0) {
        cold = ms;
        cold_cpu = cpu;
      } else {
        warm_ms.push_back(ms);
        warm_cpu.push_back(cpu);
      }
    }
    double embed = median(embed_ms);
    double warm = median(warm_ms);
    cold_ms.push_back(cold);
    cold_cpus.push_back(cold_cpu);
    cold = median(cold_ms);
    cold_cpu = median(cold_cpus);
    const double floor = median(floor_ms);
    std::printf("%-8zu %9.2f %9.2f %9.2f %12.2f %12.2f %10.2f %10.2f %10.3f %10.3f %10.2f %10.2f %10.2fx\n", n, embed,
                cold, warm, cold - embed, warm - embed, cold_cpu, median(warm_cpu), median(bare_ms), median(like_ms),
                floor, median(floor_cpu), cold / floor);
    std::printf("         CPU ms by load (ours / floor): vectors %.1f / %.1f, aliases %.1f / %.1f, names %.1f / %.1f\n",
                median(g_load_parts[0]), median(g_floor_parts[0]), median(g_load_parts[1]), median(g_floor_parts[1]),
                median(g_load_parts[2]), median(g_floor_parts[2]));
    for (auto& v : g_load_parts) v.clear();
    for (auto& v : g_floor_parts) v.clear();
    std::fflush(stdout);
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}

// An analysis killed while it builds its document's entity graph, through the
// real quillmere-bridge process and the real llama-server, and the start on
// the same data folder after it: the document has its whole new graph with a
// "ready" analysis, or none of it with an analysis settled as failed.

#include "app/config.h"
#include "db/database.h"
#include "support/bridge_process.h"
#include "support/lifecycle_helpers.h"
#include "support/temp_dir.h"
#include "support/test_database.h"
#include "support/time_limits.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <limits>
#include <thread>

using namespace qm;
using namespace qm::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDoc = "d0c00000-0000-4000-8000-000000000001";
// People: each costs an embedding, so resolving them all takes seconds.
constexpr int64_t kNames = 400;

// Distinct names that match nothing but themselves: a first word is only ever
// a prefix of the names of higher numbers, which come later.
std::string person(int64_t i) { return fmt::format("P{} Harbourmaster", i); }

// The document's text: its first 500 bytes go into every embedding text.
std::string document_text() {
  std::string text = "Minutes of the harbour authority on the berths of the new quay. ";
  while (text.size() < 600) text += "The harbourmasters named below signed the register of the berths. ";
  return text;
}

// Answers the analysis with no names and the extraction with all the people.
fs::path analysis_model(const fs::path& dir) {
  json people = json::array();
  for (int64_t i = 0; i < kNames; ++i) people.push_back(person(i));
  auto recipe = analysis_model_recipe(
      "tiny-harbour",
      R"({"summary":"Harbour register.","documentType":"Minutes","entities":{"people":[],"organizations":[]}})",
      dump_json(json{{"people", people}, {"organizations", json::array()}, {"dates", json::array()},
                     {"amounts", json::array()}}));
  // Wide enough that each batch of embeddings takes the server a while.
  recipe.embedding_length = 512;
  recipe.weights = testmodels::WeightType::Q8_0;
  return write_test_model(recipe, dir / "tiny-harbour.gguf");
}

struct Home {
  TempDir dir;
  TempDir sources;

  void prepare() const {
    place_model(dir.path(), "tiny-proc", analysis_model(sources.path()));
    auto failed = execute_in_database(
        dir.path(), processing_model_sql("tiny-proc") +
                        "INSERT INTO documents (id, filename, file_path, file_type, file_size, status, "
                        "extracted_text, created_at, updated_at) VALUES ('" +
                        std::string(kDoc) + "', 'minutes.pdf', 'minutes.pdf', 'pdf', 1, 'ready', '" +
                        document_text() + "', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');");
    ASSERT_FALSE(failed) << *failed;
  }

  // Read on a connection of the test's own, as another program would.
  struct Graph {
    std::string status;
    int64_t links = -1;
    int64_t entities = -1;
    int64_t unlinked = -1;    // entities linked to no document
    int64_t miscounted = -1;  // entities whose document_count is not their number of links
  };
  Graph graph() const {
    Graph g;
    auto db = db::open_database(dir / "Quillmere" / "data" / "database.db", DEFAULT_DATABASE_PASSPHRASE);
    EXPECT_TRUE(db) << db.error().display();
    if (!db) return g;
    auto conn = (*db)->lock();
    auto count = [&](const std::string& sql, const std::vector<db::Value>& params = {}) {
      auto v = (*conn)->query_row(sql, params, [](db::Statement& st) { return st.i64(0); });
      EXPECT_TRUE(v) << sql;
      return v ? *v : -1;
    };
    auto status = (*conn)->query_row("SELECT status FROM insights WHERE document_id = ?1", {kDoc},
                                     [](db::Statement& st) { return st.text(0); });
    g.status = status ? *status : "no row";
    g.links = count("SELECT COUNT(*) FROM document_entities WHERE document_id = ?1", {kDoc});
    g.entities = count("SELECT COUNT(*) FROM entities");
    g.unlinked = count(
        "SELECT COUNT(*) FROM entities e WHERE NOT EXISTS "
        "(SELECT 1 FROM document_entities de WHERE de.entity_id = e.id)");
    g.miscounted = count(
        "SELECT COUNT(*) FROM entities e WHERE document_count != "
        "(SELECT COUNT(*) FROM document_entities de WHERE de.entity_id = e.id)");
    return g;
  }
};

// The whole graph with a "ready" analysis, or nothing of it with a failed one.
void expect_whole_or_none(const Home::Graph& g) {
  EXPECT_EQ(g.unlinked, 0);
  EXPECT_EQ(g.miscounted, 0);
  if (g.status == "ready") {
    EXPECT_EQ(g.links, kNames) << "a ready analysis with part of its graph";
    EXPECT_EQ(g.entities, kNames);
  } else {
    EXPECT_EQ(g.status, "failed");
    EXPECT_EQ(g.links, 0) << "an interrupted analysis left part of its graph";
    EXPECT_EQ(g.entities, 0);
  }
}

std::unique_ptr<BridgeProcess> start(const Home& h) {
  return std::make_unique<BridgeProcess>(h.dir.path(), std::vector<std::string>{"--test-commands"});
}

bool has_progress(EventStream& events, std::string_view message_start) {
  for (const json& e : events.wait_for(std::numeric_limits<size_t>::max(), 0ms))
    if (e["event"] == "test:insights-progress" && e["payload"]["message"].get<std::string>().starts_with(message_start))
      return true;
  return false;
}

}  // namespace

// Killed at three moments of pass 3, each followed by a start on the same
// data folder; then a run left to finish builds the whole graph.
TEST(InterruptedAnalysis, AKillWhileTheGraphIsBuiltLeavesAllOfItOrNone) {
  Home h;
  h.prepare();
  if (HasFatalFailure()) return;
  const std::string resolution_line = "Entity resolution for document " + std::string(kDoc);
  const std::string repair_line = log_line("WARN", "quillmere_desktop_lib::state",
                                           "1 document analyses were interrupted; marked as failed");

  struct Moment {
    const char* name;
    std::function<bool(EventStream&, const std::string& output)> reached;
  };
  auto created = [](int64_t i) {
    return [line = "Created new entity '" + person(i) + "' (person)"](EventStream&, const std::string& out) {
      return out.find(line) != std::string::npos;
    };
  };
  const std::vector<Moment> moments = {
      {"the report that the graph is being built",
       [](EventStream& events, const std::string&) { return has_progress(events, "Building entity graph ("); }},
      {"the first new entity", created(0)},
      {"half the new entities", created(kNames / 2)},
  };

  auto p = start(h);
  ASSERT_TRUE(p->ready()) << p->output();
  for (const Moment& m : moments) {
    SCOPED_TRACE(std::string("killed after ") + m.name);
    auto events = p->events();
    ASSERT_TRUE(events->wait_subscribed(10s));
    json reply = "not answered yet";
    std::thread run([&] { reply = p->invoke("test_run_insights", {{"id", kDoc}}); });
    const auto reached = wait_until(m.name, 120s, [&] { return m.reached(*events, p->output()); });
    p->signal(SIGKILL);
    const auto ended = p->wait_exit(30s);
    run.join();
    const std::string out = p->output();
    ASSERT_TRUE(reached) << out;
    ASSERT_TRUE(ended) << out;
    // The kill came inside pass 3: before the resolution's summary, and the run never answered.
    EXPECT_EQ(out.find(resolution_line), std::string::npos) << out;
    EXPECT_TRUE(reply.is_null()) << reply.dump();

    p = start(h);
    ASSERT_TRUE(p->ready()) << p->output();
    const Home::Graph g = h.graph();
    expect_whole_or_none(g);
    if (g.status == "failed") {
      EXPECT_NE(p->output().find(repair_line), std::string::npos) << p->output();
    }
  }

  json reply = p->invoke("test_run_insights", {{"id", kDoc}});
  ASSERT_EQ(reply["ok"], true) << reply.dump() << p->output();
  EXPECT_EQ(reply["value"]["entities"]["people"].size(), static_cast<size_t>(kNames));
  const Home::Graph g = h.graph();
  EXPECT_EQ(g.status, "ready");
  expect_whole_or_none(g);
  p->signal(SIGTERM);
  EXPECT_TRUE(p->wait_exit(30s));
}

// A chat turn's own time and context discovery alone, on generated libraries
// in the real encrypted database, against the turn's statements run directly
// on the same connection in the same run (each text read only as far as the
// turn counts it: 50,000 bytes for discovery, 80,000 for ranking; the writes
// committed in the turn's two transactions).
//
//   bench_chat [--typical] [documents...]   (default 100 1000; --typical: that question only)
//
// Each library holds documents of about 50 pages of text, each with an
// analysis and about 25 entities from a shared pool, three of which are on
// most documents. The engine is a loopback stand-in that answers at once, so
// the turn's figure is the program's own work plus one loopback request.
// Questions: a typical one, and one naming a shared entity (discovery then
// counts the keywords of every document linked to that entity).

#include "db/database.h"
#include "services/chat_turn.h"
#include "services/context_discovery.h"
#include "support/log.h"
#include "support/rwlock.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace qm;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 15;
// 50 pages of 2,500 bytes make 125,000 bytes per document, more than either prefix read in
// statements_only (50,000 and 80,000), so those limits do cut the text short.
constexpr size_t kPages = 50;
constexpr size_t kPageBytes = 2'500;
constexpr size_t kPoolSize = 600;
constexpr size_t kEntitiesPerDocument = 25;

const std::vector<std::string> kWords = {
    "agreement", "party", "shall", "delivery", "invoice", "schedule", "service", "quality", "period", "notice",
    "supplier",  "buyer", "goods", "warranty", "liability", "account", "report",  "review", "budget", "project",
    "meeting",   "team",  "market", "customer", "product", "region", "quarter", "growth", "risk",   "plan"};

const char* kTypical = "What are the payment terms and the delivery schedule?";
// The name has to match entity 0 in seed; otherwise the keywords find no widely linked entity and
// this case measures much the same as the typical one.
const char* kNamingEntity = "What did Northwind Traders agree about delivery?";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes a copy, so sorting leaves the caller's list in order. The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void must(const VoidResult& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
}
// Unwraps a result or ends the program. The value is moved out of the by-value parameter, so types
// that cannot be copied work too.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Adds sentences of 6 to 18 words until the target size is reached, so a text can run over by the
// end of its last sentence. The generator is passed by reference: each document continues its
// sequence and gets a different text.
std::string document_text(std::mt19937& rng) {
  std::string text;
  std::uniform_int_distribution<size_t> word(0, kWords.size() - 1), length(6, 18);
  while (text.size() < kPages * kPageBytes) {
    size_t n = length(rng);
    for (size_t i = 0; i < n; ++i) {
      text += kWords[word(rng)];
      text += i + 1 < n ? " " : ". ";
    }
    // Payment terms come up now and then.
    if (word(rng) == 0) text += "Payment terms are net thirty days. ";
  }
  return text;
}

// Fills the library in one transaction. The fixed seed repeats the same library for a given size,
// and the links are written last because they refer to rows of both entities and documents.
void seed(db::Connection& c, size_t documents) {
  std::mt19937 rng(7);
  must(c.execute_batch("BEGIN"), "begin");
  for (size_t e = 0; e < kPoolSize; ++e) {
    std::string name = e == 0   ? "Northwind Traders"
                       : e == 1 ? "Contoso Ltd"
                       : e == 2 ? "Fabrikam Inc"
                                : "Entity " + std::to_string(e);
    must(c.execute("INSERT INTO entities (id, name, type, document_count, created_at, updated_at) "
                   "VALUES (?, ?, 'organization', 1, 'now', 'now')",
                   {"e" + std::to_string(e), name}),
         "entity");
  }
  // pick starts at 3, so the three named entities are linked through the 90 percent draw below and
  // never by chance as filler.
  std::uniform_int_distribution<size_t> pick(3, kPoolSize - 1), percent(0, 99);
  for (size_t d = 0; d < documents; ++d) {
    std::string id = "d" + std::to_string(d);
    must(c.execute("INSERT INTO documents (id, filename, file_path, file_type, file_size, extracted_text, page_count, "
                   "status, created_at, updated_at) VALUES (?, ?, ?, 'application/pdf', 1, ?, 50, 'ready', 'now', "
                   "'now')",
                   {id, id + ".pdf", "/x/" + id + ".pdf", document_text(rng)}),
         "document");
    // The entities column takes the whole analysis as one JSON object, with type, summary, topics,
    // key points and action items.
    must(c.execute("INSERT INTO insights (id, document_id, entities, created_at) VALUES (?, ?, ?, 'now')",
                   {"i" + id, id,
                    std::string(R"({"documentType":"contract","summary":"A supply agreement.","topics":["supply"],)"
                                R"("keyPoints":["Delivery within 30 days","Payment net 30"],"actionItems":["Sign"]})")}),
         "insights");
    std::vector<size_t> linked;
    // Each named entity is drawn separately for each document: in a library of 1,000, about 900
    // documents link to Northwind Traders.
    for (size_t popular = 0; popular < 3; ++popular)
      if (percent(rng) < 90) linked.push_back(popular);
    // Tops the list up to exactly 25 and draws again on a repeat, so no document links to an
    // entity twice. It ends because the 597 other entities are far more than the 25 needed;
    // kPoolSize has to stay well above kEntitiesPerDocument.
    while (linked.size() < kEntitiesPerDocument) {
      size_t e = pick(rng);
      if (std::find(linked.begin(), linked.end(), e) == linked.end()) linked.push_back(e);
    }
    for (size_t e : linked)
      must(c.execute("INSERT INTO document_entities (document_id, entity_id, created_at) VALUES (?, ?, 'now')",
                     {id, "e" + std::to_string(e)}),
           "link");
  }
  must(c.execute_batch("COMMIT"), "commit");
}

// The statements a turn with discovery runs, each stepped through and its
// columns read, with none of the turn's own work on the values.
void statements_only(db::Connection& c, const std::string& doc, const std::vector<std::string>& keywords,
                     const std::string& session) {
  // Steps a statement to its end and returns the text values of its first column, which are the
  // ids that later statements need. Text in the other columns is read and dropped.
  auto run = [&](std::string_view sql, const std::vector<db::Value>& params) {
    auto st = must(c.prepare(sql), "prepare");
    must(st.bind_all(params), "bind");
    std::vector<std::string> ids;
    while (must(st.step(), "step")) {
      for (int i = 0; i < st.column_count(); ++i) {
        if (st.column_type(i) == db::ColumnType::Text) {
          auto t = st.text(i);
          if (i == 0 && t) ids.push_back(*t);
        }
      }
    }
    return ids;
  };
  // A text read only as far as the turn looks: its row, then the first
  // `bytes` of the value through an incremental blob handle.
  auto prefix_of = [&](const std::string& id, size_t bytes) {
    // The blob handle addresses a row by its rowid, while documents are known here by a text id,
    // so this lookup has to come first. An unknown id reads nothing.
    auto st = must(c.prepare("SELECT rowid FROM documents WHERE id = ?1"), "prepare");
    must(st.bind_all({id}), "bind");
    if (!must(st.step(), "step")) return;
    const int64_t rowid = must(st.i64(0), "rowid");
    (void)c.read_prefix("documents", "extracted_text", rowid, bytes);
  };
  auto text_of = [&](const std::string& id) { prefix_of(id, 50'000); };
  // At most four documents come back, the one sharing the most entities first; the ranking reads
  // below rely on that order when they take shared[0].
  auto shared = run(
      "SELECT d.id, d.filename, json_group_array(DISTINCT e.name) as shared_entities FROM documents d "
      "JOIN document_entities de2 ON d.id = de2.document_id JOIN entities e ON de2.entity_id = e.id "
      "WHERE de2.entity_id IN ( SELECT entity_id FROM document_entities WHERE document_id = ?1 ) "
      "AND d.id != ?1 AND d.status = 'ready' GROUP BY d.id ORDER BY COUNT(DISTINCT de2.entity_id) DESC LIMIT ?2",
      {doc, int64_t{4}});
  for (const auto& id : shared) text_of(id);
  std::vector<std::string> entities;
  // The pattern starts with a wildcard, so each keyword scans the entity names. An entity that
  // matches two keywords is listed twice; its document query then runs twice, but seen keeps the
  // texts from being read again.
  for (const auto& k : keywords) {
    for (auto& e : run("SELECT id, name FROM entities WHERE LOWER(name) LIKE LOWER(?1) LIMIT 10", {"%" + k + "%"}))
      entities.push_back(e);
  }
  // Starts from the shared documents because their texts have been read above. The selected
  // document is not in it, so it is read as well if it is linked to a matching entity.
  std::vector<std::string> seen = shared;
  for (const auto& e : entities) {
    // This has no limit, which is what makes the naming question expensive: about 900 linked
    // documents at 50,000 bytes each come to some 45 MB of text in a library of 1,000.
    for (const auto& id : run("SELECT d.id, d.filename FROM documents d JOIN document_entities de ON d.id = "
                              "de.document_id WHERE de.entity_id = ?1 AND d.status = 'ready'",
                              {e})) {
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      text_of(id);
    }
  }
  // Covers the selected document and the best related one. With no related document the selected
  // one is read twice, so the loop still makes two rounds.
  for (const auto& id : {doc, shared.empty() ? doc : shared[0]}) {
    run("SELECT filename FROM documents WHERE id = ?", {id});
    prefix_of(id, 80'000);
    run("SELECT entities FROM insights WHERE document_id = ?", {id});
  }
  // The two writes of each step in one transaction, as the turn commits them.
  must(c.execute("BEGIN"), "begin");
  must(c.execute("INSERT INTO chat_messages (id, session_id, role, content, sources, created_at) "
                 "VALUES (lower(hex(randomblob(16))), ?, 'user', 'q', NULL, 'now')",
                 {session}),
       "insert");
  must(c.execute("UPDATE chat_sessions SET updated_at = ? WHERE id = ?", {std::string("now"), session}), "touch");
  must(c.execute("COMMIT"), "commit");
  // Runs between the two transactions, so the question just written counts among the six messages.
  // The rows written here all have the same created_at, and rowid decides their order.
  run("SELECT id, role, content, sources, created_at FROM chat_messages WHERE session_id = ? "
      "ORDER BY created_at DESC, rowid DESC LIMIT ?",
      {session, int64_t{6}});
  must(c.execute("BEGIN"), "begin");
  must(c.execute("INSERT INTO chat_messages (id, session_id, role, content, sources, created_at) "
                 "VALUES (lower(hex(randomblob(16))), ?, 'assistant', 'a', NULL, 'now')",
                 {session}),
       "insert");
  must(c.execute("UPDATE chat_sessions SET updated_at = ? WHERE id = ?", {std::string("now"), session}), "touch");
  must(c.execute("COMMIT"), "commit");
}

}  // namespace

int main(int argc, char** argv) {
  log::install(log::Filter{}, false);
  std::vector<size_t> sizes;
  bool typical_only = false;
  // Any argument other than --typical is taken as a library size, and the flag may stand anywhere
  // among them. std::stoul throws on text that is not a number.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--typical") typical_only = true;
    else sizes.push_back(static_cast<size_t>(std::stoul(argv[i])));
  }
  if (sizes.empty()) sizes = {100, 1000};

  // The engine: answers every completion at once.
  httplib::Server stand_in;
  stand_in.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Net thirty days."}}]})",
                    "application/json");
  });
  // Binding comes before the thread starts, so the free port the system picked is known here and
  // can be given to the engine. listen_after_bind blocks until stop(), hence the separate thread
  // and the wait for is_running below.
  int port = stand_in.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { stand_in.listen_after_bind(); });
  while (!stand_in.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto made = AiEngine::create("llama-server", "model.gguf", std::nullopt, static_cast<uint16_t>(port));
  if (!made) return 1;
  RwLock<AiEngine> engine(std::move(*made));
  engine.write()->running = true;

  std::printf("%-10s %-10s %14s %14s %16s\n", "documents", "question", "turn_ms", "discovery_ms", "statements_ms");
  for (size_t n : sizes) {
    // The size and the process id keep the folders of different sizes and of parallel runs apart.
    fs::path dir = fs::temp_directory_path() / ("qm-bench-chat-" + std::to_string(n) + "-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto db = must(db::open_database(dir / "library.db", "bench-passphrase"), "open");
    auto conn = must(db->lock(), "lock");
    auto t = Clock::now();
    seed(*conn, n);
    std::fprintf(stderr, "seeded %zu documents in %.1f s\n", n, ms_since(t) / 1000);
    // The session has to exist before the first turn, and it refers to d0, so it follows seed. All
    // runs for both questions share it: its messages pile up, while the history statement stays
    // limited to six.
    must(conn->execute("INSERT INTO chat_sessions (id, document_id, title, created_at, updated_at) "
                       "VALUES ('bench', 'd0', 't', 'now', 'now')"),
         "session");

    for (const char* question : {kTypical, kNamingEntity}) {
      if (typical_only && question != kTypical) continue;
      // Extracted outside the timed parts, so that statements_ms holds database work and not the
      // program's own text handling.
      auto keywords = context_discovery::extract_discovery_keywords(question);
      std::vector<double> turn, discovery, statements;
      // The three measurements alternate within each round, so a slow spell of the machine falls
      // on all of them instead of on one column.
      for (int run = 0; run < kRuns; ++run) {
        // Steps through the library by sevens, so that successive runs use different documents:
        // with 100 documents the 15 runs take d0, d7 and so on up to d98. Both questions use the
        // same ones.
        std::string doc = "d" + std::to_string(static_cast<size_t>(run) * 7 % n);
        auto t0 = Clock::now();
        must(chat::send_message(*conn, engine, doc, question, std::string("bench"), std::nullopt), "turn");
        turn.push_back(ms_since(t0));
        t0 = Clock::now();
        must(context_discovery::discover_context(*conn, doc, question, 2), "discovery");
        discovery.push_back(ms_since(t0));
        t0 = Clock::now();
        statements_only(*conn, doc, keywords, "bench");
        statements.push_back(ms_since(t0));
      }
      // Compares pointers, not text. It works because the loop goes over the same two pointers; a
      // question from elsewhere with equal text could be labelled as the entity case.
      std::printf("%-10zu %-10s %14.2f %14.2f %16.2f\n", n, question == kTypical ? "typical" : "entity", median(turn),
                  median(discovery), median(statements));
    }
    fs::remove_all(dir);
  }
  // stop() makes listen_after_bind return; without it the join would wait for ever.
  stand_in.stop();
  serving.join();
  return 0;
}

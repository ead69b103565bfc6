// Whole analysis runs against the real llama-server with a scripted model
// whose replies are chosen by the exact system and user message (so a reply
// proves the prompt byte for byte), on the real encrypted database. A
// loopback stand-in serves only the replies of a server still loading or
// unable to count tokens.

#include "services/insights_pipeline.h"
#include "app/config.h"
#include "db/database.h"
#include "services/insights_store.h"
#include "support/engine_helpers.h"
#include "support/temp_dir.h"
#include "support/test_database.h"
#include "support/time_limits.h"

#include "gguf_model.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>

namespace fs = std::filesystem;
using qm::DocumentInsights;
using qm::InsightsStep;
using qm::InsightStatus;
using qm::test::ScriptedServer;
using Names = std::vector<std::string>;
using qm::json;

namespace {

constexpr std::string_view kTarget = "quillmere_desktop_lib::services::insights_service";

// The prompt with its placeholder replaced, built here from the parts around it.
std::string prompt_for(std::string_view prompt, std::string_view text) {
  size_t at = prompt.find("{document_text}");
  return std::string(prompt.substr(0, at)) + std::string(text) + std::string(prompt.substr(at + 15));
}

// Common words separated by single spaces: no punctuation, no digits.
std::string filler(size_t bytes) {
  static const char* words[] = {"the", "report", "shows", "that", "our", "team", "will", "grow", "next",
                                "year", "and", "we", "plan", "to", "hire", "more", "staff", "for", "sales"};
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) {
    out += words[i % std::size(words)];
    out += ' ';
  }
  out.resize(bytes);
  return out;
}

std::string cjk(size_t chars) {
  std::string out;
  for (size_t i = 0; i < chars; ++i) out += "\xE6\x96\x87";  // U+6587, 3 bytes
  return out;
}

// The long document: 3-byte characters across the 20,000-byte cut and across
// the first chunk's end, a "." in the second chunk's window, and a last chunk
// of digits too long for the server's context.
struct LongText {
  std::string text;
  size_t summary_end = 19'999;
  std::vector<std::pair<size_t, size_t>> chunks = {{0, 11'998}, {10'998, 22'901}, {21'901, 33'500}};

  LongText() {
    text = filler(11'791) + cjk(80);        // 11,791..12,031: the first end falls inside a character
    text += filler(19'990 - text.size());   // up to 19,990
    text += cjk(10);                        // 19,990..20,020: 20,000 falls inside a character
    text += filler(22'900 - text.size());
    text += ".";                            // 22,900: the second chunk ends after it
    text += filler(23'000 - text.size());
    text += std::string(33'500 - text.size(), '7');
  }
  std::string slice(size_t a, size_t b) const { return text.substr(a, b - a); }
};

const std::string kQuirkText =
    "Minutes of the board meeting of Acme Holdings. Ada Lovelace presented the budget of $2.5M for 2026 "
    "and Charles Babbage asked about the engine.";
const std::string kQuirkReply =
    "Sure, here is the analysis you asked for.\n```json\n"
    R"({"summary":"Board approves budget","keyPoints":["Budget approved",3,null,"Engine queried"],)"
    R"("actionItems":["Send minutes"],"documentType":42,"document_type":"Minutes","businessContext":"Financial Documents",)"
    R"("priority":"HIGH","sentiment":"Positive","topics":["budget",{"x":1},"engine"],)"
    R"("entities":{"people":["Ada Lovelace"," charles babbage "],"organizations":["Acme Holdings"],"dates":["2026"],)"
    R"("amounts":[]},"riskFactors":[],"opportunities":["Growth"],"confidence":0.1,"mood":"calm"})"
    "\n```\nLet me know if you need more.";
const std::string kQuirkNer =
    R"({"people":["Charles Babbage","ADA LOVELACE"],"organizations":["acme holdings","Analytical Engines Ltd"],)"
    R"("dates":["2026","2026 "],"amounts":["$2.5M"]})";

const std::string kFallbackText =
    "A memo without any structure at all, written in a hurry by the office manager for the staff.";
const std::string kFallbackReply =
    "summary\xC2\xA0: no. \"summary\"\xC2\xA0:\xC2\xA0\"Office \\\"move\\\" next week\", "
    "\"documentType\":\"\", \"documentType\": \"Memo\", \"priority\": \"High\", \"sentiment\": \"unsure\"";
const std::string kFallbackNer = "} nothing here {";

const std::string kLongReply =
    R"({"summary":"Growth plan","documentType":"Plan","priority":"low","sentiment":"neutral",)"
    R"("entities":{"people":["Grace Hopper"],"organizations":["Sales Team"],"dates":[],"amounts":[]}})";
const std::string kLongNer1 = R"({"people":["grace hopper","Alan Turing"],"organizations":[],"dates":["Q3"],"amounts":[]})";
const std::string kLongNer2 = R"({"people":["Alan Turing"],"organizations":["Hiring Board"],"dates":["Q3","q3"],"amounts":["$9"]})";

const std::string kText = "The supplier agreement between two companies was signed in the spring.";

// A device manual as its PDF's text reads: running page headers, pages of
// contents with dot leaders (a token a dot), then tables of measured values
// (a token a digit), then the maker's address. Its first 20,000 bytes are
// more tokens than the engine's whole context; its third chunk is too.
struct Manual {
  std::string text;
  Manual() {
    static const char* titles[] = {"Safety instructions", "Unpacking the unit", "Installing the mounting bracket",
                                   "Connecting the power supply", "First start", "Menu overview",
                                   "Calibrating the sensor", "Cleaning and maintenance", "Troubleshooting",
                                   "Technical data"};
    int page = 1;
    auto header = [&] { text += fmt::format("QX-400 Operating Manual - page {}\n", page++); };
    for (int i = 0; text.size() < 24'000; ++i) {
      if (i % 40 == 0) header();
      std::string line = fmt::format("{}.{} {} ", i / 10 + 1, i % 10 + 1, titles[i % 10]);
      while (line.size() < 70) line += ". ";
      text += line + std::to_string(3 + i) + "\n";
    }
    text += "Technical data\nMeasured values at 20 degrees, in millimetres:\n";
    for (int i = 0; text.size() < 36'000; ++i) {
      if (i % 30 == 0) header();
      for (int k = 0; k < 8; ++k) text += fmt::format("{:7.2f}", ((i * 37 + k * 11) % 1000) / 10.0);
      text += "\n";
    }
    text += "Qx Instruments, service department: write to the address on the back cover.\n";
  }
};
// Every request with a page header gets it: pass 1 reads its record, each
// chunk its organization.
const std::string kManualMarker = "QX-400 Operating Manual";
const std::string kManualReply =
    R"({"summary":"Operating manual of the QX-400","documentType":"Manual",)"
    R"("entities":{"organizations":["Qx Instruments"]},"people":[],"organizations":["Qx Service"],"dates":[],"amounts":[]})";

// Readings whose number of digits (a token each) the test sets so that pass
// 1's prompt takes the context's last token beside the reply, or one more.
std::string readings(size_t digits) {
  return "Calibration readings of the QX-7 sensor, one digit a reading:\n" + std::string(digits, '7') +
         "\nEnd of readings ZQ-END";
}
const std::string kReadingsMarker = "ZQ-END";
const std::string kReadingsReply = R"({"summary":"All readings"})";

// A cut's log line, taken apart.
struct Cut {
  std::string part;
  size_t kept, given;
  uint64_t tokens, given_tokens;
};
std::vector<Cut> cuts_in(const std::string& log, const std::string& document_id) {
  const std::regex line("INFO quillmere_desktop_lib::services::insights_service: Text of (pass 1|chunk \\d+) for "
                        "document " + document_id + " cut to (\\d+) of (\\d+) bytes for the model's context: "
                        "(\\d+) prompt tokens instead of (\\d+), with 1024 for the reply in 8192\n");
  std::vector<Cut> out;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    out.push_back({(*it)[1], std::stoul((*it)[2]), std::stoul((*it)[3]), std::stoull((*it)[4]), std::stoull((*it)[5])});
  return out;
}

// An extraction reply naming 5,000 entities: 1,000 dates, then 4,000 amounts.
const std::string kManyText = "A ledger of one thousand dates and four thousand amounts, one after another.";
const std::string kManyReply = R"({"summary":"A long ledger.","documentType":"Ledger"})";
std::string many_names_reply() {
  json dates = json::array(), amounts = json::array();
  for (int i = 0; i < 1'000; ++i) dates.push_back(fmt::format("Day {}", i));
  for (int i = 0; i < 4'000; ++i) amounts.push_back(fmt::format("${}", i));
  return qm::dump_json(json{{"people", json::array()}, {"organizations", json::array()}, {"dates", dates},
                            {"amounts", amounts}});
}

// A document of two chunks whose replies, each under the cap, name 1,202
// entities with pass 1's: 2 people, 700 dates (100 of them named by both
// chunks), 500 amounts.
struct BoundText {
  std::string text = "A ledger of names kept over two years. " + filler(15'000);
  std::string chunk(size_t i) const {
    auto chunks = qm::split_into_chunks(text);
    return text.substr(chunks.at(i).start, chunks.at(i).end - chunks.at(i).start);
  }
};
const std::string kBoundReply =
    R"({"summary":"A ledger.","entities":{"people":["Ada Lovelace","Grace Hopper"],"organizations":[]}})";
std::string bound_reply(size_t chunk) {
  json dates = json::array(), amounts = json::array();
  if (chunk == 0) {
    for (int i = 0; i < 700; ++i) dates.push_back(fmt::format("Day {}", i));
  } else {
    for (int i = 600; i < 700; ++i) dates.push_back(fmt::format("Day {}", i));
    for (int i = 0; i < 500; ++i) amounts.push_back(fmt::format("${}", i));
  }
  return qm::dump_json(json{{"people", json::array()}, {"organizations", json::array()}, {"dates", dates},
                            {"amounts", amounts}});
}

struct Report {
  InsightsStep step;
  std::string message;
  float fraction;
  bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << qm::insights_step_name(r.step) << " \"" << r.message << "\" " << r.fraction;
}

struct Recorder {
  std::mutex mutex;
  std::vector<Report> reports;
  qm::InsightsProgressCallback callback() {
    return [this](qm::InsightsProgress p) {
      std::lock_guard l(mutex);
      reports.push_back({p.step, p.message, p.fraction});
    };
  }
};

// The last report of pass 3 is one of its three endings, whichever the
// resolution and its fallback reached.
bool is_resolution_end(const Report& r) {
  return r.step == InsightsStep::EntityResolution && r.fraction == 1.0f &&
         (r.message == "Entity storage skipped" || r.message.starts_with("Entity graph complete (") ||
          r.message.starts_with("Entities stored ("));
}

bool has_line(const std::string& log, std::string_view level, const std::string& message) {
  return log.find(std::string(level) + " " + std::string(kTarget) + ": " + message + "\n") != std::string::npos;
}

qm::InsightsTimings quick() {
  qm::InsightsTimings t;
  t.pause_after_summary = std::chrono::milliseconds(0);
  t.pause_between_chunks = std::chrono::milliseconds(0);
  t.retry_delay_step = std::chrono::milliseconds(5);
  return t;
}

// The real encrypted database with documents; the test holds the connection.
class Library {
 public:
  Library() {
    auto db = state_->db->read();
    auto g = (*db)->lock();
    if (!g) throw std::runtime_error(g.error().display());
    guard_.emplace(std::move(*g));
  }
  qm::db::Connection& conn() { return **guard_; }
  void add_document(const std::string& id, const std::string& text) {
    auto r = conn().execute(
        "INSERT INTO documents (id, filename, file_path, file_type, file_size, status, extracted_text, created_at, "
        "updated_at) VALUES (?, 'a.pdf', 'a.pdf', 'application/pdf', 1, 'ready', ?, '2026-01-01T00:00:00+00:00', "
        "'2026-01-01T00:00:00+00:00')",
        {id, text});
    ASSERT_TRUE(r) << r.error().display();
  }
  std::optional<qm::StoredInsights> stored(const std::string& id) {
    auto s = qm::get_stored_insights(conn(), id);
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : std::nullopt;
  }
  std::optional<std::string> column(const std::string& sql, const std::string& id) {
    auto r = conn().query_row(sql, {id}, [](qm::db::Statement& st) { return st.opt_text(0); });
    return r ? *r : std::nullopt;
  }
  const qm::AppState& state() const { return *state_; }

 private:
  qm::test::TempDir home_;
  std::unique_ptr<qm::AppState> state_ = qm::test::make_state_with_database(home_.path());
  std::optional<qm::db::ConnectionGuard> guard_;
};

// One real server with the scripted model for the whole suite.
class InsightsRealServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(qm::test::llama_server_binary())) return;
    dir_ = new qm::test::TempDir();
    LongText long_text;
    BoundText bound;
    std::string sys(qm::SUMMARY_SYSTEM_PROMPT), ner(qm::NER_SYSTEM_PROMPT);
    qm::testmodels::ModelSpec recipe;
    recipe.vocab = qm::testmodels::default_vocab_path();
    recipe.scripted = true;
    recipe.embedding_length = 32;
    recipe.default_reply = "UNSCRIPTED PROMPT";
    using qm::testmodels::exact_reply;
    recipe.replies = {
        exact_reply(sys, prompt_for(qm::SUMMARY_PROMPT, kQuirkText), kQuirkReply),
        exact_reply(ner, prompt_for(qm::NER_PROMPT, kQuirkText), kQuirkNer),
        exact_reply(sys, prompt_for(qm::SUMMARY_PROMPT, kManyText), kManyReply),
        exact_reply(ner, prompt_for(qm::NER_PROMPT, kManyText), many_names_reply()),
        exact_reply(sys, prompt_for(qm::SUMMARY_PROMPT, kFallbackText), kFallbackReply),
        exact_reply(ner, prompt_for(qm::NER_PROMPT, kFallbackText), kFallbackNer),
        exact_reply(sys, prompt_for(qm::SUMMARY_PROMPT, long_text.slice(0, long_text.summary_end)), kLongReply),
        exact_reply(ner, prompt_for(qm::NER_PROMPT, long_text.slice(long_text.chunks[0].first, long_text.chunks[0].second)),
                    kLongNer1),
        exact_reply(ner, prompt_for(qm::NER_PROMPT, long_text.slice(long_text.chunks[1].first, long_text.chunks[1].second)),
                    kLongNer2),
        exact_reply(sys, prompt_for(qm::SUMMARY_PROMPT, bound.text), kBoundReply),
        exact_reply(ner, prompt_for(qm::NER_PROMPT, bound.chunk(0)), bound_reply(0)),
        exact_reply(ner, prompt_for(qm::NER_PROMPT, bound.chunk(1)), bound_reply(1)),
        {kManualMarker, kManualReply, std::nullopt, std::nullopt},
        {kReadingsMarker, kReadingsReply, std::nullopt, std::nullopt},
    };
    fs::path model = *dir_ / "analysis.gguf";
    auto w = qm::testmodels::write_model(recipe, model);
    ASSERT_TRUE(w) << w.error();
    engine_ = new qm::RwLock<qm::AiEngine>(
        qm::test::test_engine(qm::test::llama_server_binary(), model, qm::test::free_port()));
    auto guard = engine_->write();
    auto started = guard->start();
    ASSERT_TRUE(started) << guard->last_error.value_or("");
    auto e = qm::EmbeddingsService::create(guard->base_url());
    ASSERT_TRUE(e);
    embeddings_ = new qm::EmbeddingsService(std::move(*e));
  }
  static void TearDownTestSuite() {
    delete embeddings_;
    if (engine_) {
      engine_->write()->timings.stop_grace = std::chrono::seconds(5);
      engine_->write()->stop();
    }
    delete engine_;
    delete dir_;
    embeddings_ = nullptr;
    engine_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    QM_REQUIRE_TOOL(fs::exists(qm::test::llama_server_binary()), qm::test::llama_server_binary().string());
    ASSERT_TRUE(engine_ && engine_->read()->running) << "the real server with the scripted model did not start";
  }

  qm::Result<qm::InsightsOutcome> run(Library& lib, const std::string& id, const std::string& text, Recorder& rec) {
    return qm::run_insights_pipeline(lib.conn(), id, text, *engine_, *embeddings_, rec.callback(), quick());
  }
  // The tokens the server itself counts for a chat completion with these
  // messages: its own answer for the very request, not our count.
  static uint64_t server_count(std::string_view system, const std::string& user) {
    auto client = qm::HttpClient::create(std::chrono::milliseconds(30'000));
    auto resp = client->post_json(engine_->read()->base_url() + "/v1/chat/completions/input_tokens",
                                  qm::chat_completion_body(std::string(system), user));
    if (!resp || resp->status != 200) throw std::runtime_error("the server did not count the prompt");
    return json::parse(resp->body).at("input_tokens").get<uint64_t>();
  }

  static qm::test::TempDir* dir_;
  static qm::RwLock<qm::AiEngine>* engine_;
  static qm::EmbeddingsService* embeddings_;
};
qm::test::TempDir* InsightsRealServer::dir_ = nullptr;
qm::RwLock<qm::AiEngine>* InsightsRealServer::engine_ = nullptr;
qm::EmbeddingsService* InsightsRealServer::embeddings_ = nullptr;

}  // namespace

TEST_F(InsightsRealServer, JsonReplyWithQuirksIsStored) {
  Library lib;
  lib.add_document("doc-a", kQuirkText);
  Recorder rec;
  qm::test::LogCapture log;
  auto out = run(lib, "doc-a", kQuirkText, rec);
  std::string text = log.finish();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_FALSE(out->skipped);

  DocumentInsights want;
  want.summary = "Board approves budget";
  want.key_points = {"Budget approved", "Engine queried"};
  want.action_items = {"Send minutes"};
  want.document_type = "Minutes";
  want.business_context = "Financial Documents";
  want.priority = "high";
  want.topics = {"budget", "engine"};
  // Pass-1 names first (trimmed), then the new ones of pass 2.
  want.entities = {{"Ada Lovelace", "charles babbage"},
                   {"Acme Holdings", "Analytical Engines Ltd"},
                   {"2026"},
                   {"$2.5M"}};
  want.sentiment = "positive";
  want.opportunities = {"Growth"};
  want.confidence = 0.85f;
  EXPECT_EQ(qm::to_json_text(out->insights), qm::to_json_text(want));

  auto s = lib.stored("doc-a");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, InsightStatus::Ready);
  EXPECT_EQ(s->model_version, "qwen2.5-vl-7b-instruct-q4_k_m");
  ASSERT_TRUE(s->generation_time_ms);
  EXPECT_GE(*s->generation_time_ms, 0);
  ASSERT_TRUE(s->insights);
  EXPECT_EQ(qm::to_json_text(*s->insights), qm::to_json_text(want));
  // The columns and the whole record in `entities`.
  EXPECT_EQ(lib.column("SELECT summary FROM insights WHERE document_id = ?", "doc-a"), "Board approves budget");
  EXPECT_EQ(lib.column("SELECT document_type FROM insights WHERE document_id = ?", "doc-a"), "Minutes");
  EXPECT_EQ(lib.column("SELECT topics FROM insights WHERE document_id = ?", "doc-a"), R"(["budget","engine"])");
  EXPECT_EQ(lib.column("SELECT sentiment FROM insights WHERE document_id = ?", "doc-a"), "positive");
  EXPECT_EQ(lib.column("SELECT entities FROM insights WHERE document_id = ?", "doc-a"), qm::to_json_text(want));
  EXPECT_EQ(lib.column("SELECT CAST(confidence AS TEXT) FROM insights WHERE document_id = ?", "doc-a")
                .value_or("")
                .substr(0, 4),
            "0.85");

  ASSERT_EQ(rec.reports.size(), 7u);
  const std::vector<Report> head = {{InsightsStep::Summary, "Generating document summary", 0.0f},
                                    {InsightsStep::Summary, "Summary complete", 1.0f},
                                    {InsightsStep::NerExtraction, "Extracting entities from chunk 1/1", 0.0f},
                                    {InsightsStep::NerExtraction, "Entity extraction complete (1 chunks)", 1.0f},
                                    {InsightsStep::EntityResolution, "Resolving entities", 0.0f},
                                    {InsightsStep::EntityResolution, "Building entity graph (6 entities)", 0.3f}};
  EXPECT_EQ(std::vector<Report>(rec.reports.begin(), rec.reports.begin() + 6), head);
  EXPECT_TRUE(is_resolution_end(rec.reports.back())) << rec.reports.back();

  EXPECT_TRUE(has_line(text, " INFO", "Pass 1: Generating insights for document doc-a (" +
                                          std::to_string(kQuirkText.size()) + " chars for summary)"));
  EXPECT_TRUE(has_line(text, " INFO", "Starting multi-chunk NER extraction: 1 chunks from " +
                                          std::to_string(kQuirkText.size()) + " chars"));
  EXPECT_TRUE(has_line(text, " INFO",
                       "Multi-chunk NER complete: 2 people, 2 orgs, 1 dates, 1 amounts (from 1 chunks)"));
  EXPECT_TRUE(has_line(text, " INFO", "Entity merge complete: Pass1 had 1 orgs, NER had 2 orgs, merged has 2 orgs"));
  EXPECT_TRUE(has_line(text, " INFO",
                       "Pass 3: Resolving 6 entities for document doc-a (people: [\"Ada Lovelace\", \"charles "
                       "babbage\"], orgs: [\"Acme Holdings\", \"Analytical Engines Ltd\"])"));
  EXPECT_EQ(text.find("Split "), std::string::npos) << "one chunk gives no split line";
  EXPECT_NE(text.find(" INFO " + std::string(kTarget) + ": Generated insights for document doc-a in "),
            std::string::npos);

  // A second run updates the row in place.
  auto first = *lib.stored("doc-a");
  Recorder again;
  ASSERT_TRUE(run(lib, "doc-a", kQuirkText, again));
  auto second = *lib.stored("doc-a");
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_EQ(second.status, InsightStatus::Ready);
}

TEST_F(InsightsRealServer, ReplyWithoutBracesTakesTheFallback) {
  Library lib;
  lib.add_document("doc-b", kFallbackText);
  Recorder rec;
  qm::test::LogCapture log;
  auto out = run(lib, "doc-b", kFallbackText, rec);
  std::string text = log.finish();
  ASSERT_TRUE(out) << out.error().display();
  DocumentInsights want;
  want.summary = "Office \\";
  want.document_type = "Memo";
  want.business_context = "Daily Operations";
  want.priority = "High";
  want.sentiment = "neutral";
  want.confidence = 0.5f;
  EXPECT_EQ(qm::to_json_text(out->insights), qm::to_json_text(want));
  auto s = lib.stored("doc-b");
  ASSERT_TRUE(s && s->insights);
  EXPECT_EQ(qm::to_json_text(*s->insights), qm::to_json_text(want));
  EXPECT_TRUE(has_line(text, " WARN",
                       "Failed to parse AI response for document doc-b: Inference failed: No JSON object found in "
                       "response. Using fallback extraction."));
  EXPECT_TRUE(has_line(text, " WARN", "Failed to parse NER response for chunk 0"));
}

// One reply names at most 1,024 entities, taken in list order; the rest are
// dropped with one warning.
TEST_F(InsightsRealServer, ExtractionReplyGivesAtMostTheFirst1024Names) {
  Library lib;
  lib.add_document("doc-m", kManyText);
  Recorder rec;
  qm::test::LogCapture log;
  auto out = run(lib, "doc-m", kManyText, rec);
  std::string text = log.finish();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->insights.entities.dates.size(), 1'000u);
  ASSERT_EQ(out->insights.entities.amounts.size(), 24u);
  EXPECT_EQ(out->insights.entities.amounts.back(), "$23");
  EXPECT_TRUE(has_line(text, " WARN", "NER response for chunk 0 names 5000 entities; 3976 beyond the first 1024 are dropped"))
      << text;
  auto linked = lib.conn().query_row("SELECT COUNT(*) FROM document_entities WHERE document_id = 'doc-m'", {},
                                     [](qm::db::Statement& st) { return st.i64(0); });
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, 1'024);
  EXPECT_EQ(rec.reports.back(), (Report{InsightsStep::EntityResolution, "Entity graph complete (0 matched, 1024 new)", 1.0f}));
}

// A document resolves at most 1,024 names, all its chunks and pass 1
// together, taken in list order; the rest are dropped from the stored record
// too, with one warning.
TEST_F(InsightsRealServer, DocumentGivesAtMostTheFirst1024NamesOfAllItsChunks) {
  BoundText bound;
  ASSERT_EQ(qm::split_into_chunks(bound.text).size(), 2u);
  Library lib;
  lib.add_document("doc-n", bound.text);
  Recorder rec;
  qm::test::LogCapture log;
  auto out = run(lib, "doc-n", bound.text, rec);
  std::string text = log.finish();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(has_line(text, " INFO", "Multi-chunk NER complete: 0 people, 0 orgs, 700 dates, 500 amounts (from 2 chunks)"))
      << text;
  EXPECT_TRUE(has_line(text, " WARN", "Document doc-n names 1202 entities; 178 beyond the first 1024 are dropped"));
  EXPECT_EQ(text.find("NER response for chunk"), std::string::npos) << "each reply is under its own cap";
  const auto& e = out->insights.entities;
  EXPECT_EQ(e.people, (Names{"Ada Lovelace", "Grace Hopper"}));
  EXPECT_EQ(e.dates.size(), 700u);
  ASSERT_EQ(e.amounts.size(), 322u);
  EXPECT_EQ(e.amounts.back(), "$321");
  auto stored = lib.stored("doc-n");
  ASSERT_TRUE(stored && stored->insights);
  EXPECT_EQ(stored->insights->entities, e);
  auto linked = lib.conn().query_row("SELECT COUNT(*) FROM document_entities WHERE document_id = 'doc-n'", {},
                                     [](qm::db::Statement& st) { return st.i64(0); });
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, 1'024);
  auto dropped = lib.conn().query_row("SELECT COUNT(*) FROM entities WHERE name = '$322'", {},
                                      [](qm::db::Statement& st) { return st.i64(0); });
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 0);
  EXPECT_EQ(rec.reports.back(), (Report{InsightsStep::EntityResolution, "Entity graph complete (0 matched, 1024 new)", 1.0f}));
}

TEST_F(InsightsRealServer, LongTextGivesThreeExactChunkPrompts) {
  LongText lt;
  ASSERT_EQ(lt.text.size(), 33'500u);
  Library lib;
  lib.add_document("doc-c", lt.text);
  Recorder rec;
  qm::test::LogCapture log;
  auto out = run(lib, "doc-c", lt.text, rec);
  std::string text = log.finish();
  ASSERT_TRUE(out) << out.error().display();

  // Only exact prompts get these replies: the summary and chunks 1 and 2 were
  // sent byte for byte, for they fit the context; chunk 3, digits past the
  // context, was cut to fit and sent, and its reply (unscripted) read.
  EXPECT_EQ(out->insights.summary, "Growth plan");
  EXPECT_EQ(out->insights.entities.people, (Names{"Grace Hopper", "Alan Turing"}));
  EXPECT_EQ(out->insights.entities.organizations, (Names{"Sales Team", "Hiring Board"}));
  EXPECT_EQ(out->insights.entities.dates, (Names{"Q3", "q3"}));
  EXPECT_EQ(out->insights.entities.amounts, Names{"$9"});
  EXPECT_EQ(lib.stored("doc-c")->status, InsightStatus::Ready);

  EXPECT_TRUE(has_line(text, " INFO", "Pass 1: Generating insights for document doc-c (19999 chars for summary)"));
  EXPECT_TRUE(has_line(text, " INFO", "Split 33500 chars into 3 chunks (chunk_size=12000, overlap=1000)"));
  auto cuts = cuts_in(text, "doc-c");
  ASSERT_EQ(cuts.size(), 1u) << text;
  EXPECT_EQ(cuts[0].part, "chunk 2");
  EXPECT_EQ(cuts[0].given, lt.chunks[2].second - lt.chunks[2].first);
  EXPECT_LE(cuts[0].tokens + qm::CHAT_REPLY_TOKENS, 8192u);
  EXPECT_TRUE(has_line(text, " WARN", "Failed to parse NER response for chunk 2"));
  EXPECT_EQ(text.find("NER extraction skipped"), std::string::npos);
  EXPECT_EQ(text.find("UNSCRIPTED"), std::string::npos);

  ASSERT_EQ(rec.reports.size(), 9u);
  const std::vector<Report> ner = {
      {InsightsStep::NerExtraction, "Extracting entities from chunk 1/3", 0.0f},
      {InsightsStep::NerExtraction, "Extracting entities from chunk 2/3", 1.0f / 3.0f},
      {InsightsStep::NerExtraction, "Extracting entities from chunk 3/3", 2.0f / 3.0f},
      {InsightsStep::NerExtraction, "Entity extraction complete (3 chunks)", 1.0f}};
  EXPECT_EQ(std::vector<Report>(rec.reports.begin() + 2, rec.reports.begin() + 6), ner);
  EXPECT_EQ(rec.reports[7], (Report{InsightsStep::EntityResolution, "Building entity graph (7 entities)", 0.3f}));
  EXPECT_TRUE(is_resolution_end(rec.reports[8])) << rec.reports[8];
}

// Pass 1 and a chunk past the context are cut to the longest start that
// leaves the reply its 1,024 tokens, as the server counts the whole request;
// the chunks that fit go whole.
TEST_F(InsightsRealServer, TextPastTheContextIsCutToFit) {
  Manual manual;
  const auto chunks = qm::split_into_chunks(manual.text);
  ASSERT_EQ(chunks.size(), 4u);
  const std::string summary_text = manual.text.substr(0, qm::SUMMARY_TEXT_LIMIT);
  ASSERT_GT(server_count(qm::SUMMARY_SYSTEM_PROMPT, prompt_for(qm::SUMMARY_PROMPT, summary_text)), 8192u)
      << "the first 20,000 bytes are more than the context";
  Library lib;
  lib.add_document("doc-q", manual.text);
  Recorder rec;
  qm::test::LogCapture log(qm::log::Level::Debug);
  auto out = run(lib, "doc-q", manual.text, rec);
  std::string text = log.finish();
  ASSERT_TRUE(out) << out.error().display();

  // Pass 1's reply was the model's: its request was taken.
  EXPECT_EQ(out->insights.summary, "Operating manual of the QX-400");
  EXPECT_EQ(out->insights.entities.organizations, (Names{"Qx Instruments", "Qx Service"}));
  auto stored = lib.stored("doc-q");
  ASSERT_TRUE(stored && stored->insights);
  EXPECT_EQ(stored->status, InsightStatus::Ready);
  EXPECT_EQ(stored->insights->summary, "Operating manual of the QX-400");

  auto cuts = cuts_in(text, "doc-q");
  ASSERT_EQ(cuts.size(), 2u) << text;
  struct Expected {
    std::string part;
    std::string_view system, prompt;
    std::string given;
  };
  const std::vector<Expected> expected = {
      {"pass 1", qm::SUMMARY_SYSTEM_PROMPT, qm::SUMMARY_PROMPT, summary_text},
      {"chunk 2", qm::NER_SYSTEM_PROMPT, qm::NER_PROMPT,
       manual.text.substr(chunks[2].start, chunks[2].end - chunks[2].start)}};
  const uint64_t limit = 8192 - qm::CHAT_REPLY_TOKENS;
  for (size_t i = 0; i < expected.size(); ++i) {
    const Cut& cut = cuts[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(e.part);
    EXPECT_EQ(cut.part, e.part);
    EXPECT_EQ(cut.given, e.given.size());
    EXPECT_EQ(cut.given_tokens, server_count(e.system, prompt_for(e.prompt, e.given)));
    ASSERT_LT(cut.kept, cut.given);
    // The tokens logged are the server's for the prompt sent; it fits, and
    // little more of the text would.
    EXPECT_EQ(cut.tokens, server_count(e.system, prompt_for(e.prompt, e.given.substr(0, cut.kept))));
    EXPECT_LE(cut.tokens, limit);
    EXPECT_GT(cut.tokens, limit - limit / 50);
  }
  // Every chunk's request was taken and its reply read; none was skipped.
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(has_line(text, "DEBUG", fmt::format("Chunk {} NER: 0 people, 1 orgs, 0 dates, 0 amounts", i))) << i;
  EXPECT_EQ(text.find("NER extraction skipped"), std::string::npos);
}

// The reply's 1,024 tokens and the prompt as the server counts it, template
// and all, fill the context exactly: such a prompt goes whole, one token more
// is cut.
TEST_F(InsightsRealServer, PromptThatJustFitsGoesWhole) {
  const std::string sys(qm::SUMMARY_SYSTEM_PROMPT);
  const uint64_t limit = 8192 - qm::CHAT_REPLY_TOKENS;
  const uint64_t at_6000 = server_count(sys, prompt_for(qm::SUMMARY_PROMPT, readings(6'000)));
  ASSERT_LT(at_6000, limit);
  const size_t fitting = 6'000 + (limit - at_6000);
  ASSERT_EQ(server_count(sys, prompt_for(qm::SUMMARY_PROMPT, readings(fitting))), limit);
  ASSERT_EQ(server_count(sys, prompt_for(qm::SUMMARY_PROMPT, readings(fitting + 1))), limit + 1);

  struct Case {
    const char* name;
    size_t digits;
    bool whole;
  };
  for (const Case& c : {Case{"at the limit", fitting, true}, Case{"one token more", fitting + 1, false}}) {
    SCOPED_TRACE(c.name);
    const std::string doc = readings(c.digits);
    Library lib;
    lib.add_document("doc-r", doc);
    Recorder rec;
    qm::test::LogCapture log;
    auto out = run(lib, "doc-r", doc, rec);
    std::string text = log.finish();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(lib.stored("doc-r")->status, InsightStatus::Ready);
    auto cuts = cuts_in(text, "doc-r");
    if (c.whole) {
      // The text's last bytes reached the model.
      EXPECT_EQ(out->insights.summary, "All readings");
      EXPECT_TRUE(cuts.empty()) << text;
    } else {
      EXPECT_EQ(out->insights.confidence, 0.5f) << "the end is cut off: no scripted reply";
      ASSERT_EQ(cuts.size(), 1u) << text;
      EXPECT_EQ(cuts[0].part, "pass 1");
      EXPECT_EQ(cuts[0].given, doc.size());
      EXPECT_EQ(cuts[0].given_tokens, limit + 1);
      EXPECT_LE(cuts[0].tokens, limit);
    }
  }
}

TEST_F(InsightsRealServer, ShortTextAndStoppedEngineAreSkipped) {
  // A record of an engine that is not running: nothing listens on its port.
  qm::RwLock<qm::AiEngine> stopped(
      qm::test::test_engine(qm::test::llama_server_binary(), "unused.gguf", qm::test::free_port()));
  struct Case {
    const char* name;
    std::string text;
    bool running;
    std::optional<qm::InsightsSkip> skipped;
  };
  const std::string c49(49, 'x'), c50(50, 'x');
  const std::vector<Case> cases = {
      {"49 bytes inside white space", " \n\t" + c49 + "\xE3\x80\x80 ", true, qm::InsightsSkip::TextTooShort},
      {"white space only", "  \n  ", true, qm::InsightsSkip::TextTooShort},
      {"engine not running", kText, false, qm::InsightsSkip::EngineNotRunning},
      {"50 bytes are analysed", "  " + c50 + "\n", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Library lib;
    lib.add_document("doc", c.text);
    Recorder rec;
    qm::test::LogCapture log;
    auto out = qm::run_insights_pipeline(lib.conn(), "doc", c.text, c.running ? *engine_ : stopped, *embeddings_,
                                         rec.callback(), quick());
    std::string text = log.finish();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->skipped, c.skipped);
    auto stored = lib.stored("doc");
    ASSERT_TRUE(stored);
    if (c.skipped) {
      EXPECT_EQ(out->insights, DocumentInsights{});
      EXPECT_EQ(stored->status, InsightStatus::Skipped);
      EXPECT_FALSE(stored->insights);
      EXPECT_TRUE(rec.reports.empty());
      EXPECT_EQ(text.find("Pass 1"), std::string::npos) << "no model call";
    } else {
      // The model's reply to an unscripted prompt is no JSON: the fallback record.
      EXPECT_EQ(stored->status, InsightStatus::Ready);
      EXPECT_EQ(out->insights.confidence, 0.5f);
    }
  }
}

TEST_F(InsightsRealServer, FailedStoreEndsFailed) {
  Library lib;
  lib.add_document("doc", kText);
  // The complete row is refused; the state-only writes are not.
  auto t = lib.conn().execute(
      "CREATE TRIGGER refuse_analysis BEFORE UPDATE OF summary ON insights WHEN NEW.summary IS NOT NULL "
      "BEGIN SELECT RAISE(ABORT, 'analysis refused'); END");
  ASSERT_TRUE(t) << t.error().display();
  Recorder rec;
  auto out = run(lib, "doc", kText, rec);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), qm::ErrorKind::Database);
  EXPECT_NE(out.error().display().find("analysis refused"), std::string::npos) << out.error().display();
  auto stored = lib.stored("doc");
  EXPECT_EQ(stored->status, InsightStatus::Failed);
  EXPECT_FALSE(stored->insights);
  // Pass 3 never began.
  ASSERT_FALSE(rec.reports.empty());
  EXPECT_NE(rec.reports.back().step, InsightsStep::EntityResolution);
}

// The row and the graph are written in one transaction that does not commit:
// nothing of either is left, not even what the names after a failure could
// still have written on their own, and the connection is out of the
// transaction; the run fails. The next run, once the cause is gone, builds
// the whole graph, not one name matched to an entity that never committed.
TEST_F(InsightsRealServer, GraphThatDoesNotCommitLeavesNoneOfIt) {
  struct Case {
    const char* name;
    std::function<void(Library&)> before;  // before the run
    std::function<void()> inside;          // at the report that the graph is being built
    std::function<void(Library&)> after;   // removes the cause
    std::string failure;                   // the run's error, or what it threw
    InsightStatus status;
    bool entities_written;                 // whether pass 3 wrote before the failure
  };
  std::unique_ptr<qm::db::Database> reader;
  const std::vector<Case> cases = {
      // The database rolls the whole transaction back at the entity that does not fit.
      {"the disk fills up",
       [](Library& lib) {
         auto pages = lib.conn().query_row("PRAGMA page_count", {}, [](qm::db::Statement& st) { return st.i64(0); });
         ASSERT_TRUE(pages);
         // Room for the row and some of the 1,024 new entities.
         ASSERT_TRUE(lib.conn().execute_batch(fmt::format("PRAGMA max_page_count = {};", *pages + 12)));
       },
       [] {}, [](Library& lib) { ASSERT_TRUE(lib.conn().execute_batch("PRAGMA max_page_count = 1073741823;")); },
       "Database error: database or disk is full", InsightStatus::Failed, true},
      // Another program reading the file keeps the commit out. It still reads
      // when the run records the failure, so the state stays "generating" for
      // the start-up repair.
      {"another program reads the library",
       [&](Library& lib) {
         ASSERT_TRUE(lib.conn().set_busy_timeout(50));
         auto other = qm::db::open_database(lib.state().paths.database_path, qm::DEFAULT_DATABASE_PASSPHRASE);
         ASSERT_TRUE(other) << other.error().display();
         reader = std::move(*other);
       },
       [&] { ASSERT_TRUE((*reader->lock())->execute_batch("BEGIN; SELECT COUNT(*) FROM documents;")); },
       [&](Library& lib) {
         reader.reset();
         ASSERT_TRUE(lib.conn().set_busy_timeout(qm::db::kBusyTimeoutMs));
       },
       "Database error: database is locked", InsightStatus::Generating, true},
      // The receiver of the reports throws: the row written before is taken
      // back; recording the failure is the caller's.
      {"the progress receiver throws", [](Library&) {}, [] { throw std::runtime_error("receiver gone"); },
       [](Library&) {}, "threw: receiver gone", InsightStatus::Generating, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Library lib;
    lib.add_document("doc-m", kManyText);
    auto count = [&](const std::string& sql) {
      auto v = lib.conn().query_row(sql, {}, [](qm::db::Statement& st) { return st.i64(0); });
      EXPECT_TRUE(v) << sql;
      return v ? *v : -1;
    };
    c.before(lib);
    if (HasFatalFailure()) return;
    Recorder rec;
    auto record = rec.callback();
    qm::test::LogCapture log;
    std::string failure = "no failure";
    try {
      auto out = qm::run_insights_pipeline(lib.conn(), "doc-m", kManyText, *engine_, *embeddings_,
                                           [&](qm::InsightsProgress p) {
                                             record(p);
                                             if (p.message.starts_with("Building entity graph")) c.inside();
                                           },
                                           quick());
      if (!out) failure = out.error().display();
    } catch (const std::exception& e) {
      failure = std::string("threw: ") + e.what();
    }
    std::string text = log.finish();
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(text.find("Created new entity") != std::string::npos, c.entities_written);
    EXPECT_FALSE(lib.conn().in_transaction());
    auto stored = lib.stored("doc-m");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, c.status);
    EXPECT_FALSE(stored->insights);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_entities"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 0);
    // No report of an ending: the failure is the run's.
    EXPECT_EQ(rec.reports.back(), (Report{InsightsStep::EntityResolution, "Building entity graph (1024 entities)", 0.3f}));

    c.after(lib);
    Recorder again;
    auto second = run(lib, "doc-m", kManyText, again);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(again.reports.back(),
              (Report{InsightsStep::EntityResolution, "Entity graph complete (0 matched, 1024 new)", 1.0f}));
    EXPECT_EQ(lib.stored("doc-m")->status, InsightStatus::Ready);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_entities"), 1'024);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE document_count = 1"), 1'024);
  }
}

// ---- The server still loading: a stand-in, since the real one cannot be held there ----

namespace {

std::string completion(const std::string& content) {
  qm::json j = qm::json::object();
  j["choices"] = qm::json::array({qm::json{{"message", qm::json{{"role", "assistant"}, {"content", content}}}}});
  return qm::dump_json(j);
}

const ScriptedServer::Reply kLoading{503, R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})"};

struct StandIn {
  ScriptedServer server;
  qm::RwLock<qm::AiEngine> engine{make(server.port())};
  qm::EmbeddingsService embeddings = *qm::EmbeddingsService::create(server.base_url());

  static qm::AiEngine make(uint16_t port) {
    qm::AiEngine e = qm::test::test_engine(qm::test::engine_stand_in(), "unused.gguf", port);
    e.running = true;
    return e;
  }
  size_t chat_calls() const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/v1/chat/completions";
    return n;
  }
};

}  // namespace

TEST(InsightsLoading, ModelStillLoading) {
  // Five loading replies: five calls, four warnings, state pending.
  {
    Library lib;
    lib.add_document("doc", kText);
    StandIn s;
    s.server.reply("/v1/chat/completions", kLoading);
    qm::test::LogCapture log;
    auto out = qm::run_insights_pipeline(lib.conn(), "doc", kText, s.engine, s.embeddings, {}, quick());
    std::string text = log.finish();
    ASSERT_FALSE(out);
    EXPECT_TRUE(qm::is_model_loading_error(out.error())) << out.error().display();
    EXPECT_EQ(s.chat_calls(), 5u);
    for (int attempt = 1; attempt <= 4; ++attempt)
      EXPECT_TRUE(has_line(text, " WARN",
                           fmt::format("AI model still loading (attempt {}/5), retrying in {}ms", attempt, 5 * attempt)))
          << attempt;
    EXPECT_EQ(text.find("attempt 5/5"), std::string::npos);
    EXPECT_EQ(lib.stored("doc")->status, InsightStatus::Pending);
  }
  // Twice loading, then a reply: the run goes on.
  {
    Library lib;
    lib.add_document("doc", kText);
    StandIn s;
    s.server.reply("/v1/chat/completions", kLoading);
    s.server.reply("/v1/chat/completions", kLoading);
    s.server.reply("/v1/chat/completions", {200, completion(R"({"summary":"Loaded at last"})")});
    auto out = qm::run_insights_pipeline(lib.conn(), "doc", kText, s.engine, s.embeddings, {}, quick());
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->insights.summary, "Loaded at last");
    EXPECT_EQ(s.chat_calls(), 4u);
    EXPECT_EQ(lib.stored("doc")->status, InsightStatus::Ready);
  }
  // A chunk that stays loading is deferred and the run still stores.
  {
    Library lib;
    lib.add_document("doc", kText);
    StandIn s;
    s.server.reply("/v1/chat/completions", {200, completion(R"({"summary":"S"})")});
    s.server.reply("/v1/chat/completions", kLoading);
    qm::test::LogCapture log;
    auto out = qm::run_insights_pipeline(lib.conn(), "doc", kText, s.engine, s.embeddings, {}, quick());
    std::string text = log.finish();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(s.chat_calls(), 6u);
    EXPECT_TRUE(has_line(text, " WARN", "NER extraction deferred for chunk 0: model still loading"));
    EXPECT_EQ(lib.stored("doc")->status, InsightStatus::Ready);
  }
  EXPECT_EQ(qm::InsightsTimings{}.retry_delay_step, std::chrono::milliseconds(500));
  EXPECT_EQ(qm::InsightsTimings{}.pause_after_summary, std::chrono::milliseconds(500));
  EXPECT_EQ(qm::InsightsTimings{}.pause_between_chunks, std::chrono::milliseconds(200));
}

// What counting costs and what an engine that cannot count gets: the text
// as it always went, the summary's first 20,000 bytes; a refusal for the
// context's size then fails the run as any other model error does.
TEST(InsightsCounting, CountedOncePerRequestAndNotAtAllWithoutAnAnswer) {
  const std::string sys(qm::SUMMARY_SYSTEM_PROMPT), ner(qm::NER_SYSTEM_PROMPT);
  auto paths = [](const StandIn& s) {
    std::vector<std::string> out;
    for (const auto& r : s.server.requests()) out.push_back(r.path);
    return out;
  };
  {
    SCOPED_TRACE("no count");
    const std::string digits(25'000, '9');
    Library lib;
    lib.add_document("doc", digits);
    StandIn s;
    s.server.reply("/v1/chat/completions",
                   {400, R"({"error":{"code":400,"message":"request (20411 tokens) exceeds the available context )"
                         R"(size (8192 tokens), try increasing it","type":"exceed_context_size_error"}})"});
    Recorder rec;
    qm::test::LogCapture log;
    auto out = qm::run_insights_pipeline(lib.conn(), "doc", digits, s.engine, s.embeddings, rec.callback(), quick());
    std::string text = log.finish();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), qm::ErrorKind::InferenceFailed);
    EXPECT_NE(out.error().display().find("exceeds the available context size"), std::string::npos)
        << out.error().display();
    EXPECT_EQ(paths(s), (std::vector<std::string>{"/apply-template", "/v1/chat/completions"}));
    EXPECT_EQ(s.server.requests().back().body,
              qm::chat_completion_body(sys, prompt_for(qm::SUMMARY_PROMPT, digits.substr(0, 20'000))));
    EXPECT_EQ(lib.stored("doc")->status, InsightStatus::Failed);
    EXPECT_FALSE(lib.stored("doc")->insights);
    EXPECT_TRUE(has_line(text, "ERROR", "AI inference failed for document doc: " + out.error().display()));
    EXPECT_EQ(text.find("NER extraction"), std::string::npos) << "no entity request";
    EXPECT_EQ(rec.reports, (std::vector<Report>{{InsightsStep::Summary, "Generating document summary", 0.0f}}));
  }
  {
    SCOPED_TRACE("a count that just fits");
    Library lib;
    lib.add_document("doc", kText);
    StandIn s;
    s.server.reply("/apply-template", {200, R"({"prompt":"rendered"})"});
    s.server.reply("/tokenize", {200, qm::dump_json(json{{"tokens", std::vector<int>(8192 - 1024, 7)}})});
    s.server.reply("/v1/chat/completions", {200, completion(R"({"summary":"S"})")});
    s.server.reply("/v1/chat/completions", {200, completion("{}")});
    qm::test::LogCapture log;
    auto out = qm::run_insights_pipeline(lib.conn(), "doc", kText, s.engine, s.embeddings, {}, quick());
    std::string text = log.finish();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->insights.summary, "S");
    auto requests = s.server.requests();
    ASSERT_EQ(paths(s), (std::vector<std::string>{"/apply-template", "/tokenize", "/v1/chat/completions",
                                                  "/apply-template", "/tokenize", "/v1/chat/completions"}));
    const std::string bodies[] = {qm::chat_completion_body(sys, prompt_for(qm::SUMMARY_PROMPT, kText)),
                                  qm::chat_completion_body(ner, prompt_for(qm::NER_PROMPT, kText))};
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(requests[3 * i].body, bodies[i]) << "the template of the very request";
      EXPECT_EQ(requests[3 * i + 1].body, R"({"content":"rendered","add_special":true})");
      EXPECT_EQ(requests[3 * i + 2].body, bodies[i]);
    }
    EXPECT_EQ(text.find(" cut to "), std::string::npos);
  }
}

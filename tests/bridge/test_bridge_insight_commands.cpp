// The insights commands through the real bridge process, with the real
// llama-server running a scripted analysis model as the default model:
// generating an analysis, reading it back, skipping, and every refusal.

#include "app/config.h"
#include "app/state.h"
#include "db/database.h"
#include "support/bridge_process.h"
#include "support/engine_helpers.h"
#include "support/temp_dir.h"

#include "gguf_model.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace qm;
using test::BridgeProcess;
using test::TempDir;

namespace {

const fs::path kFixtures = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "pdf";
const std::string kStamp = "2025-01-02T03:04:05+00:00";

const std::string kAnalysisReply =
    R"({"summary":"A three-page test report.","keyPoints":["First page","Last page"],"actionItems":["Read it"],)"
    R"("entities":{"people":["Ada Lovelace"],"organizations":["Acme Corp"],"dates":["January 15, 2025"],"amounts":["$1,000,000"]},)"
    R"("documentType":"Report","businessContext":"Daily Operations","priority":"medium","sentiment":"neutral",)"
    R"("topics":["testing"],"riskFactors":[],"opportunities":["More tests"]})";
const std::string kNerReply =
    R"({"people":["Charles Babbage","ada lovelace"],"organizations":["ACME CORP"],"dates":[],"amounts":["$1,000,000"]})";
// The stored record: the analysis with its entity lists merged with the
// extraction's, members in field order, the parsed reply's confidence.
const std::string kRecord =
    R"({"summary":"A three-page test report.","keyPoints":["First page","Last page"],"actionItems":["Read it"],)"
    R"("documentType":"Report","businessContext":"Daily Operations","priority":"medium","topics":["testing"],)"
    R"("entities":{"people":["Ada Lovelace","Charles Babbage"],"organizations":["Acme Corp"],)"
    R"("dates":["January 15, 2025"],"amounts":["$1,000,000"]},"sentiment":"neutral","riskFactors":[],)"
    R"("opportunities":["More tests"],"confidence":0.85})";

const std::string kEngineNotRunning = "AI engine is not running. Please wait for it to start.";
const std::string kNoText = "No text available for analysis";

std::string data(const std::string& d) { return R"({"ok":true,"value":{"success":true,"data":)" + d + "}}"; }
std::string refusal(const std::string& message) {
  return data(R"({"success":false,"insights":null,"error":)" + json(message).dump() + "}");
}

// A library whose default model is the scripted analysis model: a.pdf
// imported with its text; "empty" and "short" seeded with an empty text and
// one under the analysis minimum.
class InsightsLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_TOOL(fs::exists(test::llama_server_binary()), test::llama_server_binary().string());
    testmodels::ModelSpec recipe;
    recipe.vocab = testmodels::default_vocab_path();
    recipe.scripted = true;
    recipe.default_reply = "UNSCRIPTED PROMPT";
    recipe.replies = {{"Named Entity Recognition expert", ner_reply()},
                      {"You are a document analysis expert", analysis_reply()}};
    fs::path model = home_ / ("Quillmere/models/" + std::string(DEFAULT_MODEL_FILE));
    fs::create_directories(model.parent_path());
    auto w = testmodels::write_model(recipe, model);
    ASSERT_TRUE(w) << w.error();
    bridge_ = std::make_unique<BridgeProcess>(home_.path(), extra_args());
    ASSERT_TRUE(bridge_->ready()) << bridge_->output();
    ASSERT_EQ(dump_json(bridge_->invoke("test_open_database")), R"({"ok":true,"value":null})");
    json r = bridge_->invoke("import_document", {{"request", {{"source_path", (kFixtures / "multipage.pdf").string()}}}});
    ASSERT_EQ(r["ok"], true) << dump_json(r);
    a_ = r["value"]["id"];
    auto db = open();
    auto conn = db->lock();
    for (const auto& [id, text] : {std::pair{"empty", ""}, std::pair{"short", "  Too short to analyse.  \n"}}) {
      auto done = (*conn)->execute(
          "INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, extracted_text, "
          "created_at, updated_at) VALUES (?, ?, ?, 'pdf', 1, 1, 'ready', ?, ?, ?)",
          {id, std::string(id) + ".pdf", std::string(id) + ".pdf", text, kStamp, kStamp});
      ASSERT_TRUE(done) << done.error().display();
    }
  }

  virtual std::vector<std::string> extra_args() const { return {"--test-commands"}; }
  virtual std::string analysis_reply() const { return kAnalysisReply; }
  virtual std::string ner_reply() const { return kNerReply; }

  // A second connection to the file the bridge has open.
  std::unique_ptr<db::Database> open() {
    auto db = db::open_database(home_ / "Quillmere/data/database.db", DEFAULT_DATABASE_PASSPHRASE);
    EXPECT_TRUE(db) << db.error().display();
    return db ? std::move(*db) : nullptr;
  }
  int64_t count_rows(const std::string& sql, const std::string& id) {
    auto db = open();
    auto conn = db->lock();
    return *(*conn)->query_row(sql, {id}, [](db::Statement& st) { return st.i64(0); });
  }

  std::string call(const std::string& cmd, const std::string& id) { return dump_json(bridge_->invoke(cmd, {{"id", id}})); }

  TempDir home_;
  std::unique_ptr<BridgeProcess> bridge_;
  std::string a_;
};

class InsightsWithoutEmbeddings : public InsightsLibrary {
  // The probe never runs: the engine is up, the embeddings service is not.
  std::vector<std::string> extra_args() const override { return {"--test-commands", "--probe-attempts", "0"}; }
};

// Replies nested far deeper than any call may be: the analysis with its key
// points 100,000 arrays deep and its entities 20,000 objects deep, the
// extraction with its organizations 100,000 arrays deep.
class InsightsDeepReplies : public InsightsLibrary {
  std::string analysis_reply() const override {
    std::string entities;
    for (int i = 0; i < 20'000; ++i) entities += R"({"people":)";
    entities += "[]" + std::string(20'000, '}');
    return R"({"summary":"A deeply nested reply.","keyPoints":)" + std::string(100'000, '[') +
           std::string(100'000, ']') + R"(,"entities":)" + entities + R"(,"documentType":"Report","priority":"high"})";
  }
  std::string ner_reply() const override {
    return R"({"people":["Ada Lovelace"],"organizations":)" + std::string(100'000, '[') + std::string(100'000, ']') +
           "}";
  }
};

}  // namespace

TEST_F(InsightsLibrary, GenerateThenRead) {
  EXPECT_EQ(call("get_document_insights", a_),
            data(R"({"insights":null,"status":"pending","model_version":null,"generation_time_ms":null})"));

  EXPECT_EQ(call("generate_document_insights", a_), data(R"({"success":true,"insights":)" + kRecord + R"(,"error":null})"))
      << bridge_->output();

  const int64_t ms = count_rows("SELECT generation_time_ms FROM insights WHERE document_id = ?", a_);
  EXPECT_GE(ms, 0);
  EXPECT_EQ(call("get_document_insights", a_),
            data(R"({"insights":)" + kRecord +
                 fmt::format(R"(,"status":"ready","model_version":"qwen2.5-vl-7b-instruct-q4_k_m","generation_time_ms":{}}})", ms)));
}

TEST_F(InsightsLibrary, Refusals) {
  EXPECT_EQ(call("generate_document_insights", "no-such-document"), refusal(kNoText));
  EXPECT_EQ(call("generate_document_insights", "empty"), refusal(kNoText));
  // The run itself skips a text under 50 bytes once trimmed: not a success.
  EXPECT_EQ(call("generate_document_insights", "short"), refusal("Text too short for analysis"));
  EXPECT_EQ(call("get_document_insights", "short"),
            data(R"({"insights":null,"status":"skipped","model_version":null,"generation_time_ms":null})"));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM insights WHERE document_id = ?", "empty"), 0);

  EXPECT_EQ(dump_json(bridge_->invoke("stop_ai_engine")["value"]["data"]["status"]["running"]), "false");
  EXPECT_EQ(call("generate_document_insights", a_), refusal(kEngineNotRunning));
  EXPECT_EQ(call("generate_document_insights", "no-such-document"), refusal(kEngineNotRunning));
}

TEST_F(InsightsLibrary, Skip) {
  EXPECT_EQ(call("skip_document_insights", a_), data("true"));
  EXPECT_EQ(call("skip_document_insights", a_), data("true"));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM insights WHERE document_id = ?", a_), 1);
  EXPECT_EQ(call("get_document_insights", a_),
            data(R"({"insights":null,"status":"skipped","model_version":null,"generation_time_ms":null})"));
  // The insights row refers to its document.
  EXPECT_EQ(call("skip_document_insights", "no-such-document"),
            R"({"ok":false,"error":{"code":"DATABASE_ERROR","message":"Database error: FOREIGN KEY constraint failed"}})");
}

TEST_F(InsightsWithoutEmbeddings, GenerateRefuses) {
  EXPECT_EQ(dump_json(bridge_->invoke("get_ai_status")["value"]["data"]["status"]["running"]), "true");
  EXPECT_EQ(call("generate_document_insights", a_),
            refusal("Embeddings service not initialized. Entity resolution unavailable."));
  // Refused before the run: no state was recorded.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM insights WHERE document_id = ?", a_), 0);
}

// Too deep to read is read as not JSON: the analysis comes from the fallback
// extraction, the extraction's chunk gives no entities, and the program stays up.
TEST_F(InsightsDeepReplies, TakeThePathOfRepliesThatAreNotJson) {
  const std::string record =
      R"({"summary":"A deeply nested reply.","keyPoints":[],"actionItems":[],"documentType":"Report",)"
      R"("businessContext":"Daily Operations","priority":"high","topics":[],)"
      R"("entities":{"people":[],"organizations":[],"dates":[],"amounts":[]},"sentiment":"neutral",)"
      R"("riskFactors":[],"opportunities":[],"confidence":0.5})";
  EXPECT_EQ(call("generate_document_insights", a_), data(R"({"success":true,"insights":)" + record + R"(,"error":null})"))
      << bridge_->output();
  EXPECT_EQ(call("get_document_insights", a_).find(R"({"ok":true,"value":{"success":true,"data":{"insights":)" + record +
                                                    R"(,"status":"ready")"),
            0u);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM document_entities WHERE document_id = ?", a_), 0);
  const std::string out = bridge_->output();
  EXPECT_NE(out.find("Failed to parse AI response for document " + a_ +
                     ": Inference failed: Invalid JSON: nested deeper than 128 levels. Using fallback extraction."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Failed to parse NER response for chunk 0"), std::string::npos) << out;
  EXPECT_EQ(dump_json(bridge_->invoke("get_ai_status")["value"]["data"]["status"]["running"]), "true");
}

// The main road through the real quillmere-bridge process and the real
// llama-server: a PDF imported with import_documents_batch is copied, read,
// analysed in the background and its entities stored, with every progress
// event in order; and the refusals that stop an import before anything is written.

#include "app/config.h"
#include "db/database.h"
#include "gguf_model.h"
#include "support/bridge_process.h"
#include "support/engine_helpers.h"
#include "support/lifecycle_helpers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <map>

using namespace qm;
using namespace qm::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "pdf";
constexpr std::string_view kDocs = "quillmere_desktop_lib::commands::documents";

// The model's fixed answer to the analysis prompt. The first test expects this summary again in
// the stored document.
constexpr const char* kAnalysis =
    R"({"summary":"A quarterly report of the Northwind Group.","keyPoints":["Revenue grew"],)"
    R"("actionItems":[],"documentType":"report","businessContext":"Finance","priority":"medium",)"
    R"("topics":["finance"],"entities":{"people":[],"organizations":[],"dates":[],"amounts":[]},)"
    R"("sentiment":"neutral","riskFactors":[],"opportunities":[]})";
// One name of each kind, four in all: the source of the 4 in the entity graph messages and of the
// row count in the first test. The model gives this same answer for each chunk, so the repeats
// must be merged to reach 4.
constexpr const char* kEntities =
    R"({"people":["Ada Byron"],"organizations":["Northwind Group"],"dates":["January 15, 2025"],)"
    R"("amounts":["$1,000,000"]})";

// A model that answers the analysis and the entity prompts by their system prompts.
fs::path analysis_model(const fs::path& dir) {
  return write_test_model(analysis_model_recipe("tiny-analysis", kAnalysis, kEntities), dir / "tiny-analysis.gguf");
}

// The folders of one test: dir is the home the program runs in, and sources holds the files to
// import and the models before they are put in place. The database helpers open a connection of
// their own for one call, and the tests use them before the program starts or after it has closed.
struct Home {
  TempDir dir;
  TempDir sources;
  fs::path base() const { return dir / "Quillmere"; }
  fs::path database() const { return base() / "data" / "database.db"; }

  void prepare_database(const std::string& sql) const {
    // Before the first run the data folder does not exist, and the database file needs it.
    fs::create_directories(database().parent_path());
    auto db = db::open_database(database(), DEFAULT_DATABASE_PASSPHRASE);
    ASSERT_TRUE(db) << db.error().display();
    auto conn = (*db)->lock();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute_batch(sql));
  }
  template <class T, class F>
  T query(const std::string& sql, F read) const {
    // Opens the database anew, so it reads what the closed program left on disk. A failed query is
    // recorded as a test failure and gives an empty T, which lets the caller's comparison go on.
    auto db = db::open_database(database(), DEFAULT_DATABASE_PASSPHRASE);
    EXPECT_TRUE(db);
    auto conn = (*db)->lock();
    auto v = (*conn)->query_row(sql, {}, read);
    EXPECT_TRUE(v) << sql;
    return v ? *v : T{};
  }
  // A processing model with the chat capability: enough to import.
  void assign_processing_model(const fs::path& model) const {
    // The file and the database row must carry the same model name. Both have to be there before
    // the program starts.
    place_model(dir.path(), "tiny-proc", model);
    prepare_database(processing_model_sql("tiny-proc"));
  }
};

// Builds the command's arguments; folder_id is left out altogether when no folder is given, rather
// than sent as null.
json batch(const std::vector<std::string>& paths, std::optional<std::string> folder = std::nullopt) {
  json request = {{"source_paths", paths}};
  if (folder) request["folder_id"] = *folder;
  return {{"request", request}};
}

// Builds the expected event as text, with its keys in the order they are sent. The value is passed
// as text too, so the comparison also covers how the number is written, such as 10.0 and not 10.
std::string progress(const std::string& id, const char* value, const std::string& stage, const std::string& file) {
  return R"({"event":"document:processing-progress","payload":{"document_id":")" + id + R"(","progress":)" + value +
         R"(,"stage":")" + stage + R"(","filename":")" + file + R"("}})";
}
std::string insights(const char* event, const std::string& id, const char* status,
                     std::optional<std::string> error = std::nullopt) {
  std::string s = std::string(R"({"event":"document:)") + event + R"(","payload":{"document_id":")" + id +
                  R"(","status":")" + status + "\"";
  // Dumped as JSON so that quotes and backslashes in the message are escaped as in the real event.
  // Without an error the key is absent.
  if (error) s += R"(,"error":)" + json(*error).dump();
  return s + "}}";
}
std::string completed(const std::string& id) {
  return R"({"event":"document:processing-completed","payload":{"document_id":")" + id + R"("}})";
}

// The five events of the import itself.
std::vector<std::string> import_events(const std::string& id, const std::string& file) {
  std::vector<std::string> e = {R"({"event":"document:processing-started","payload":{"document_id":")" + id +
                                R"(","progress":0.0,"stage":"Starting import","filename":")" + file + R"("}})"};
  // The rest follow the start event, which has its own name and progress 0.0; their values rise
  // from 10.0 to 50.0.
  for (auto [v, s] : {std::pair{"10.0", "Importing file"}, {"30.0", "File imported"}, {"35.0", "Extracting text"},
                      {"50.0", "Text extracted"}})
    e.push_back(progress(id, v, s, file));
  return e;
}

// The events of a document that gets no analysis, after the import's five.
std::vector<std::string> skipped_events(const std::string& id, const std::string& file, const std::string& error) {
  // Five events, so an import without an analysis gives 10 in all. The document still reaches
  // 100.0 and the completed event; just the insights event tells that the analysis is missing.
  return {progress(id, "55.0", "Generating AI insights", file), insights("insights-started", id, "generating"),
          insights("insights-skipped", id, "skipped", error), progress(id, "100.0", "Complete", file),
          completed(id)};
}

std::vector<std::string> dumped(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.dump());
  return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// True when the program accepts the close, ends within 30 seconds and exits with 0. Death by a
// signal fails the WIFEXITED test. The tests call it before they read the database themselves.
bool closed_cleanly(BridgeProcess& p) {
  if (p.post("/close", "").status != 200) return false;
  auto status = p.wait_exit(30s);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace

TEST(BatchImport, APdfInGivesItsAnalysisAndEntitiesWithEveryEventInOrder) {
  Home h;
  // The model must be assigned before the process starts, as the import is refused without one.
  h.assign_processing_model(analysis_model(h.sources.path()));
  const fs::path pdf = h.sources / "report.pdf";
  fs::copy_file(kFixtures / "report_7_pages.pdf", pdf);
  BridgeProcess p(h.dir.path());
  ASSERT_TRUE(p.ready()) << p.output();
  auto events = p.events();
  // An event sent before the subscription stands could be missed, so the import waits for it.
  ASSERT_TRUE(events->wait_subscribed(10s));

  // second.pdf is never created. An empty failed list therefore shows that the second path was
  // dropped before anyone looked at the file.
  json reply = p.invoke("import_documents_batch", batch({pdf.string(), (h.sources / "second.pdf").string()}));
  EXPECT_EQ(reply, json::parse(R"({"ok":true,"value":{"queued":1,"failed":[]}})"));

  // The import gives 5 events and the analysis with its completion 14. The wait is long because
  // the model really runs.
  auto got = events->wait_for(19, 120s);
  ASSERT_GE(got.size(), 19u) << p.output();
  // The id is made by the program, so it is taken from the first event and then used to build the
  // expected ones.
  const std::string id = got[0]["payload"]["document_id"];
  auto expected = import_events(id, "report.pdf");
  for (auto [v, s] : std::initializer_list<std::pair<const char*, std::string>>{
           {"55.0", "Generating AI insights"}})
    expected.push_back(progress(id, v, s, "report.pdf"));
  expected.push_back(insights("insights-started", id, "generating"));
  // The pipeline's own scale starts at 50.0, below the 55.0 reported just before, so progress goes
  // back once. The three chunks share the span from 58 to 78: after one of them it is 58 + 20/3 =
  // 64.67, after two 58 + 40/3 = 71.33. The long digits are those of single-precision values.
  for (auto [v, s] : std::initializer_list<std::pair<const char*, std::string>>{
           {"50.0", "Generating document summary"},
           {"58.0", "Summary complete"},
           {"58.0", "Extracting entities from chunk 1/3"},
           {"64.666664", "Extracting entities from chunk 2/3"},
           {"71.333336", "Extracting entities from chunk 3/3"},
           {"78.0", "Entity extraction complete (3 chunks)"},
           {"78.0", "Resolving entities"},
           {"81.6", "Building entity graph (4 entities)"}})
    expected.push_back(progress(id, v, s, "report.pdf"));
  expected.push_back(progress(id, "90.0", "Entity graph complete (0 matched, 4 new)", "report.pdf"));
  expected.push_back(insights("insights-completed", id, "ready"));
  expected.push_back(progress(id, "100.0", "Complete", "report.pdf"));
  expected.push_back(completed(id));
  got = events->wait_for(expected.size(), 10s);
  // Comparing the full lists finds a missing, repeated or misplaced event, which a count alone
  // would not.
  EXPECT_EQ(dumped(got), expected);

  const std::string out = p.output();
  // The log shows the chunk progress rounded: 0.33 of the entity stage is 64.67 overall, the
  // event's 64.666664.
  EXPECT_TRUE(appear_in_order(
      out, {log_line("WARN", kDocs, "Multi-document import requested (2). Only first document will be processed."),
            log_line("INFO", kDocs, "Batch importing 1 documents to folder: None"),
            log_line("INFO", kDocs, "Batch import complete: 1 queued, 0 failed"),
            log_line("INFO", kDocs, "Generating AI insights for document " + id),
            log_line("INFO", kDocs,
                     "Insights progress: stage=NerExtraction, progress=0.33, overall=64.67, message=Extracting "
                     "entities from chunk 2/3"),
            log_line("INFO", kDocs, "AI insights generated for document " + id)}))
      << out;
  // The dropped file's name must not reach the log; the warning gives just the number of
  // documents.
  EXPECT_EQ(out.find("second.pdf"), std::string::npos);

  json doc = p.invoke("get_document", {{"id", id}});
  EXPECT_EQ(doc["value"]["insights"]["summary"], "A quarterly report of the Northwind Group.") << doc.dump();
  EXPECT_EQ(p.invoke("get_privacy_stats")["value"]["documents_processed"], 1);
  // Closed first, so that the queries below read a database no longer in use by the program.
  ASSERT_TRUE(closed_cleanly(p));
  EXPECT_EQ(h.query<std::string>("SELECT status FROM insights WHERE document_id = '" + id + "'",
                                 [](db::Statement& st) { return st.text(0); }),
            "ready");
  // Four rows although three chunks were read: the same names found again in a later chunk add no
  // further links.
  EXPECT_EQ(h.query<int64_t>("SELECT COUNT(*) FROM document_entities WHERE document_id = '" + id + "'",
                             [](db::Statement& st) { return st.i64(0); }),
            4);
}

// The second import waits for the connection while the first document is
// analysed; each document's events still come exactly once and in order.
TEST(BatchImport, TwoImportsInARowBothComplete) {
  Home h;
  h.assign_processing_model(analysis_model(h.sources.path()));
  BridgeProcess p(h.dir.path());
  ASSERT_TRUE(p.ready()) << p.output();
  auto events = p.events();
  ASSERT_TRUE(events->wait_subscribed(10s));
  // Both files have the same content, so neither the second import nor its analysis may be dropped
  // as a repeat.
  for (const char* name : {"first.pdf", "second.pdf"}) fs::copy_file(kFixtures / "report_7_pages.pdf", h.sources / name);
  EXPECT_EQ(p.invoke("import_documents_batch", batch({(h.sources / "first.pdf").string()}))["value"]["queued"], 1);
  EXPECT_EQ(p.invoke("import_documents_batch", batch({(h.sources / "second.pdf").string()}))["value"]["queued"], 1);
  // Two documents with 19 events each; exactly 38 means that none is lost or doubled.
  auto got = events->wait_for(38, 240s);
  ASSERT_EQ(got.size(), 38u) << p.output();
  // Events of the two documents may be mixed, since one import can run during the other's
  // analysis. Sorting them by document id keeps the order within each document, the order that is
  // checked.
  std::map<std::string, std::vector<std::string>> stages;
  for (const auto& e : got) {
    const json& payload = e["payload"];
    // Events without a stage end in a bare space, which is why the completed event is compared
    // with a trailing space below.
    stages[payload["document_id"]].push_back(e["event"].get<std::string>() + " " +
                                             (payload.contains("stage") ? payload["stage"].get<std::string>() : ""));
  }
  ASSERT_EQ(stages.size(), 2u);
  for (const auto& [id, seen] : stages) {
    ASSERT_EQ(seen.size(), 19u) << id;
    EXPECT_EQ(seen.front(), "document:processing-started Starting import");
    // Index 15 follows 5 import events, the 55.0 report, the start of the insights and 8 pipeline
    // reports. Just the start of the text is compared, because the numbers of matched and new
    // entities can differ once the other document's entities are stored.
    EXPECT_EQ(seen[15].rfind("document:processing-progress Entity graph complete", 0), 0u) << seen[15];
    EXPECT_EQ(seen.back(), "document:processing-completed ");
  }
  ASSERT_TRUE(closed_cleanly(p));
}

// A processing model whose file does not load leaves no embeddings service.
TEST(BatchImport, WithoutAnEmbeddingsServiceTheDocumentIsSkipped) {
  Home h;
  const fs::path broken = h.sources / "broken.gguf";
  // The model is assigned like a working one, so the import is allowed; the failure shows up
  // later, when the file has to be loaded.
  std::ofstream(broken) << "not a model";
  h.assign_processing_model(broken);
  BridgeProcess p(h.dir.path());
  ASSERT_TRUE(p.ready()) << p.output();
  auto events = p.events();
  ASSERT_TRUE(events->wait_subscribed(10s));
  fs::copy_file(kFixtures / "multipage.pdf", h.sources / "report.pdf");
  EXPECT_EQ(p.invoke("import_documents_batch", batch({(h.sources / "report.pdf").string()}))["value"]["queued"], 1);
  // Five events of the import and five of the skipped analysis. The import itself must not suffer
  // from the missing service.
  auto got = events->wait_for(10, 60s);
  ASSERT_EQ(got.size(), 10u) << p.output();
  const std::string id = got[0]["payload"]["document_id"];
  EXPECT_EQ(dumped(got), concat(import_events(id, "report.pdf"),
                                skipped_events(id, "report.pdf", "Internal error: Embeddings service not initialized")));
  // The first warning names the missing service, the second the document that failed because of
  // it; both must be there, in this order.
  EXPECT_TRUE(appear_in_order(p.output(), {log_line("WARN", kDocs, "Embeddings service not available for entity resolution"),
                                           log_line("WARN", kDocs, "AI insights failed for document " + id +
                                                                       ": Internal error: Embeddings service not initialized")}));
  ASSERT_TRUE(closed_cleanly(p));
}

// An exception thrown inside the analysis (by the test builds' fault switch,
// at the pipeline's first report) ends that analysis as a failed one: the
// events of a failed analysis, its state "failed", and a program that stays
// up with its database usable, so the analysis can be made again.
TEST(BatchImport, AnExceptionInsideTheAnalysisFailsItAndTheProgramStaysUp) {
  Home h;
  h.assign_processing_model(analysis_model(h.sources.path()));
  // Written before the process starts, and found through XDG_CONFIG_HOME, which points the program
  // at this folder.
  write_file(h.dir / "config" / "quillmere" / "config.json", R"({"test_throw_in_analysis": true})");
  const fs::path pdf = h.sources / "report.pdf";
  fs::copy_file(kFixtures / "report_7_pages.pdf", pdf);
  BridgeProcess p(h.dir.path(), {}, {{"XDG_CONFIG_HOME", (h.dir / "config").string()}});
  ASSERT_TRUE(p.ready()) << p.output();
  auto events = p.events();
  ASSERT_TRUE(events->wait_subscribed(10s));

  EXPECT_EQ(p.invoke("import_documents_batch", batch({pdf.string()}))["value"]["queued"], 1);
  auto got = events->wait_for(10, 60s);
  ASSERT_EQ(got.size(), 10u) << p.output();
  const std::string id = got[0]["payload"]["document_id"];
  // The part after the last colon is the exception's own text, so the test shows that it reaches
  // the event and is not replaced by a general message.
  const std::string error = "Internal error: Analysis stopped unexpectedly: test fault inside the analysis";
  // The event for this failure is insights-skipped with the status skipped, while the stored state
  // checked below is failed. Clients and database use different words here, and both are fixed by
  // this test.
  EXPECT_EQ(dumped(got), concat(import_events(id, "report.pdf"), skipped_events(id, "report.pdf", error)));
  EXPECT_TRUE(appear_in_order(
      p.output(), {log_line("ERROR", kDocs, "Analysis of document " + id +
                                                " stopped by an exception: test fault inside the analysis"),
                   log_line("WARN", kDocs, "AI insights failed for document " + id + ": " + error)}))
      << p.output();

  json stored = p.invoke("get_document_insights", {{"id", id}});
  EXPECT_EQ(stored["value"]["data"]["status"], "failed") << dump_json(stored);
  // Asks the same process for the same document again. Success shows that the exception left no
  // lock held and no state behind that blocks a new analysis.
  json again = p.invoke("generate_document_insights", {{"id", id}});
  EXPECT_EQ(again["value"]["success"], true) << dump_json(again) << p.output();
  EXPECT_EQ(p.invoke("get_document_insights", {{"id", id}})["value"]["data"]["status"], "ready");
  ASSERT_TRUE(closed_cleanly(p));
}

TEST(BatchImport, RefusalsWriteNothingAndSendNoEvent) {
  Home h;
  // A first run on an empty home: it creates the database but has no model assigned.
  BridgeProcess bare(h.dir.path());
  ASSERT_TRUE(bare.ready()) << bare.output();
  const fs::path pdf = h.sources / "report.pdf";
  // A readable PDF, so the refusal can come from nothing but the missing models.
  fs::copy_file(kFixtures / "multipage.pdf", pdf);
  // Without models nothing is imported.
  EXPECT_EQ(bare.invoke("import_documents_batch", batch({pdf.string()})),
            json::parse(R"({"ok":false,"error":{"code":"PRECONDITION_FAILED","message":"Cannot import documents: )"
                        R"(Processing model not assigned, Embeddings model not assigned (and no processing model )"
                        R"(with chat capability). Please assign models in Settings before importing."}})"));
  EXPECT_EQ(bare.invoke("get_documents")["value"]["total"], 0);
  // The first program has to be gone before the model is written to its database and a second one
  // starts on the same home.
  ASSERT_TRUE(closed_cleanly(bare));

  h.assign_processing_model(test_model("tiny-scripted.gguf"));
  BridgeProcess p(h.dir.path());
  ASSERT_TRUE(p.ready()) << p.output();
  auto events = p.events();
  ASSERT_TRUE(events->wait_subscribed(10s));

  const std::string kOnlyPdf = "Only PDF files are supported. Convert images to PDF before importing.";
  fs::copy_file(kFixtures / "not_a_pdf.pdf", h.sources / "notes.txt");
  // A real PDF under a .txt name, while notes.txt holds no PDF at all. Both get the same refusal,
  // so the name decides and not the content.
  fs::copy_file(kFixtures / "multipage.pdf", h.sources / "report.pdf.txt");
  struct Case {
    std::string path;
    std::optional<std::string> folder;
    std::string error;
  };
  const std::string missing = (h.sources / "missing.pdf").string();
  // The extension is checked before the file's existence: report, .pdf and x/.. do not exist, yet
  // get the extension message. A name that is just .pdf counts as having no extension. missing.pdf
  // passes the first check and fails the second, and the last case has a good file and fails on
  // its folder.
  const std::vector<Case> cases = {
      {(h.sources / "report.pdf.txt").string(), {}, kOnlyPdf},
      {(h.sources / "report").string(), {}, kOnlyPdf},
      {(h.sources / ".pdf").string(), {}, kOnlyPdf},
      {(h.sources / "x" / "..").string(), {}, kOnlyPdf},
      {(h.sources / "notes.txt").string(), {}, kOnlyPdf},
      {missing, {}, "File not found: " + missing},
      {pdf.string(), "no-such-folder", "Not found: Folder no-such-folder not found"},
  };
  for (const auto& c : cases) {
    json reply = p.invoke("import_documents_batch", batch({c.path}, c.folder));
    // The call as a whole succeeds; the refusal stands in the failed list with the path as it was
    // given.
    EXPECT_EQ(reply, json({{"ok", true}, {"value", {{"queued", 0}, {"failed", {{{"path", c.path}, {"error", c.error}}}}}}}))
        << c.path;
    EXPECT_TRUE(appear_in_order(p.output(), {log_line("WARN", kDocs, "Import failed for '" + c.path + "': " + c.error)}));
  }
  // An empty list is no error either: nothing is queued and nothing failed.
  EXPECT_EQ(p.invoke("import_documents_batch", batch({})), json::parse(R"({"ok":true,"value":{"queued":0,"failed":[]}})"));
  EXPECT_EQ(p.invoke("get_documents")["value"]["total"], 0);
  EXPECT_EQ(p.invoke("get_privacy_stats")["value"]["documents_processed"], 0);

  // An upper-case extension is a PDF; its analysis runs to the end.
  fs::copy_file(kFixtures / "multipage.pdf", h.sources / "Report.PDF");
  // Comes after the refusals on the same subscription, which the event check below depends on.
  EXPECT_EQ(p.invoke("import_documents_batch", batch({(h.sources / "Report.PDF").string()}))["value"]["queued"], 1);
  auto got = events->wait_for(5, 60s);
  ASSERT_GE(got.size(), 5u) << p.output();
  // These are the first events since the program started. Had any refusal above sent one, it would
  // stand here instead of the import's start.
  EXPECT_EQ(dumped({got.begin(), got.begin() + 5}), import_events(got[0]["payload"]["document_id"], "Report.PDF"));
  // The number of events depends on how the analysis goes, so the loop waits for one more at a
  // time until the completed event is last. If a wait for 6 ends with 5, the size test fails at n
  // = 7 and the loop stops instead of waiting again.
  for (size_t n = 6; got.back()["event"] != "document:processing-completed" && got.size() >= n - 1; ++n)
    got = events->wait_for(n, 60s);
  EXPECT_EQ(got.back()["event"], "document:processing-completed");
  ASSERT_TRUE(closed_cleanly(p));
}

TEST(BatchImport, DocumentsWithoutAnAnalysisStillFinish) {
  Home h;
  h.assign_processing_model(analysis_model(h.sources.path()));
  BridgeProcess p(h.dir.path());
  ASSERT_TRUE(p.ready()) << p.output();
  auto events = p.events();
  ASSERT_TRUE(events->wait_subscribed(10s));

  // No text layer, then a file whose text cannot be read at all: both are
  // imported, both end with the reason they got no analysis.
  size_t seen = 0;
  std::vector<std::string> ids;
  // The reasons end in a space because the document id, known after the import, is added to them.
  for (auto [fixture, reason] : {std::pair{"image_only.pdf", "No text for insights generation for document "},
                                 std::pair{"truncated.pdf", "No text found for document "}}) {
    fs::copy_file(kFixtures / fixture, h.sources / fixture);
    json reply = p.invoke("import_documents_batch", batch({(h.sources / fixture).string()}));
    EXPECT_EQ(reply["value"], json::parse(R"({"queued":1,"failed":[]})")) << reply.dump();
    auto got = events->wait_for(seen + 10, 60s);
    // Exact equality also catches late events of the document before, which would move the slice
    // taken below.
    ASSERT_EQ(got.size(), seen + 10) << p.output();
    std::vector<json> mine(got.begin() + static_cast<long>(seen), got.end());
    const std::string id = mine[0]["payload"]["document_id"];
    EXPECT_EQ(dumped(mine), concat(import_events(id, fixture),
                                   skipped_events(id, fixture, reason + id)))
        << fixture;
    seen += 10;
    ids.push_back(id);
  }

  // The engine stopped: the pipeline skips, and the event says so.
  EXPECT_EQ(p.invoke("stop_ai_engine")["ok"], true);
  fs::copy_file(kFixtures / "report_7_pages.pdf", h.sources / "later.pdf");
  EXPECT_EQ(p.invoke("import_documents_batch", batch({(h.sources / "later.pdf").string()}))["value"]["queued"], 1);
  auto got = events->wait_for(seen + 10, 60s);
  ASSERT_EQ(got.size(), seen + 10);
  std::vector<json> mine(got.begin() + static_cast<long>(seen), got.end());
  const std::string id = mine[0]["payload"]["document_id"];
  // The import does not need the engine: its five events are unchanged, and the analysis alone is
  // skipped.
  EXPECT_EQ(dumped(mine), concat(import_events(id, "later.pdf"),
                                 skipped_events(id, "later.pdf", "AI engine not running, marking insights as skipped")));
  ids.push_back(id);
  // The ids of the three documents are kept until here, as their rows are read after the program
  // has closed.
  ASSERT_TRUE(closed_cleanly(p));
  // What the events announced is also what is stored.
  for (const auto& doc : ids)
    EXPECT_EQ(h.query<std::string>("SELECT status FROM insights WHERE document_id = '" + doc + "'",
                                   [](db::Statement& st) { return st.text(0); }),
              "skipped");
}

/*
 * Runs the model catalog commands against a freshly migrated database and checks their replies,
 * their errors and the rows they leave behind. A listing first fills the model tables; a test then
 * bends single rows with SQL, calls a command and compares the JSON it answers, often as dumped
 * text so that key order counts too. The fixture keeps one state object per test, and its SQL
 * helpers give the connection back before the next command needs it. The last test sends the same
 * commands by name, with JSON arguments, through the handler that the application uses.
 */
#include "commands/models.h"
#include "commands/registry.h"
#include "models/catalog.h"
#include "models/store.h"
#include "support/headless_shell.h"
#include "support/log.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace qm;
using qm::test::TempDir;

namespace {

// A real encrypted database, opened and migrated by the application's own code.
class ModelCommands : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests and helpers may
  // dereference state_ without checking it.
  void SetUp() override {
    state_ = qm::test::make_state_with_database(dir_ / "home");
    ASSERT_TRUE(state_);
  }

  // Runs SQL with the connection mutex held.
  void exec(const std::string& sql, const std::vector<db::Value>& params = {}) {
    // Both locals live until the helper returns, so the connection is free again before the test
    // calls a command that locks it.
    auto db = state_->db->read();
    auto conn = (*db)->lock();
    ASSERT_TRUE(conn);
    // Plain statements go through the batch call; bound values need execute, where ?1 is
    // params[0], ?2 is params[1] and so on.
    if (params.empty()) {
      auto r = (*conn)->execute_batch(sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().display();
    } else {
      auto r = (*conn)->execute(sql, params);
      ASSERT_TRUE(r) << sql << ": " << r.error().display();
    }
  }
  // A query that fails gives nullopt instead of a test failure, so a mistyped statement shows up
  // as a wrong value at the caller, without the SQL error.
  std::optional<std::string> text(const std::string& sql) {
    auto db = state_->db->read();
    auto conn = (*db)->lock();
    auto r = (*conn)->query_text(sql);
    return r ? *r : std::nullopt;
  }
  // COUNT never yields -1, so a failed query makes the comparison fail instead of making stoll
  // throw.
  int64_t count(const std::string& sql) { return std::stoll(text(sql).value_or("-1")); }

  // ASSERT macros need a void function, so a failure is recorded with EXPECT and a null JSON value
  // is returned; callers that index the reply check its shape first or accept the extra failures.
  json catalog() {
    auto r = commands::get_model_catalog(*state_);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : json();
  }
  // The command's answer and whether it logged a sync.
  std::pair<json, bool> catalog_logged() {
    ::testing::internal::CaptureStdout();
    // The capture covers this one call. catalog() records failures without leaving early, so the
    // capture is closed again before anything else prints.
    json j = catalog();
    std::string out = ::testing::internal::GetCapturedStdout();
    bool synced = out.find("Syncing model catalog (version: 1.3)") != std::string::npos;
    // A sync that logs its start must log its end as well; a start alone means that it stopped
    // halfway.
    if (synced) {
      EXPECT_NE(out.find("Catalog synced to database (version: 1.3)"), std::string::npos) << out;
    }
    return {j, synced};
  }

  // Declared before state_ and therefore destroyed after it: the directory outlives the state
  // whose database lies in it.
  TempDir dir_;
  std::unique_ptr<AppState> state_;
};

// The whole error object is compared as text, so a further key, such as details, fails the check
// just as a wrong code or message does.
void expect_error(const commands::CommandResult& r, const char* code, const std::string& message) {
  ASSERT_FALSE(r);
  EXPECT_EQ(dump_json(r.error().to_json()),
            dump_json(json{{"code", code}, {"message", message}}));
}

}  // namespace

// Three stages on one database: the first listing syncs, a second one does not, and after that
// each single kind of damage to the stored catalog has to bring the sync back.
TEST_F(ModelCommands, CatalogSyncsWhenMissingIncompleteOrOfAnotherVersion) {
  // The sync messages are looked for in the output, so the info level has to be on whatever the
  // environment asks for; the last line of the test returns to the environment's setting.
  log::install(*log::parse_filter("info"), false);
  auto [first, synced] = catalog_logged();
  EXPECT_TRUE(synced);
  ASSERT_TRUE(first.is_array());
  std::vector<std::string> ids;
  for (const auto& m : first) ids.push_back(m["id"]);
  // The order is that of the model names, not of the ids: by id llama3.2-1b would come before
  // llava. Compared byte by byte, the capital second letter of "LLaVA" sorts ahead of any
  // lower-case one.
  EXPECT_EQ(ids, (std::vector<std::string>{"llava-v1.6-mistral-7b", "llama3.2-1b", "llama3.2-3b", "minicpm-v-2.6",
                                           "mistral-7b-instruct", "nomic-embed-text-v1.5", "qwen2.5-vl-3b",
                                           "qwen2.5-vl-7b"}));
  // One sync uses one time: the version row's updated_at must equal catalog_updated_at on each
  // model.
  const std::string synced_at = *text("SELECT updated_at FROM settings WHERE key = 'catalog_version'");
  for (const auto& m : first) {
    SCOPED_TRACE(m["id"].get<std::string>());
    EXPECT_EQ(m["is_downloaded"], false);
    EXPECT_EQ(m["catalog_updated_at"], synced_at);
    std::vector<std::string> names;
    for (const auto& f : m["files"]) {
      names.push_back(f["filename"]);
      EXPECT_TRUE(f["id"].is_number_integer());
      EXPECT_EQ(f["is_downloaded"], false);
      EXPECT_TRUE(f["local_path"].is_null());
    }
    // Files come sorted by name inside each model, which is what lets the exact comparison below
    // address them by index.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_FALSE(names.empty());
  }
  // The first model by name, written exactly.
  json llava = first[0];
  // The sync time and the file row ids are the values not fixed by the catalog, so they are
  // removed before the rest is compared literally, key order included.
  llava.erase("catalog_updated_at");
  llava["files"][0].erase("id");
  llava["files"][1].erase("id");
  EXPECT_EQ(dump_json(llava),
            R"j({"id":"llava-v1.6-mistral-7b","name":"LLaVA v1.6 Mistral 7B","description":"Popular vision-language )j"
            R"j(model combining LLaVA with Mistral 7B. Good for general document understanding and image analysis.",)j"
            R"j("provider":"huggingface","repo_id":"cjpais/llava-1.6-mistral-7b-gguf","version":"v1.6",)j"
            R"j("size_bytes":5200000000,"capabilities":["vision","chat","document_processing"],"min_ram_gb":8,)j"
            R"j("recommended_ram_gb":16,"is_downloaded":false,"download_path":null,"downloaded_at":null,)j"
            R"j("files":[{"model_id":"llava-v1.6-mistral-7b","filename":"llava-v1.6-mistral-7b.Q4_K_M.gguf",)j"
            R"j("remote_url":"https://huggingface.co/cjpais/llava-1.6-mistral-7b-gguf/resolve/main/)j"
            R"j(llava-v1.6-mistral-7b.Q4_K_M.gguf","sha256_hash":"4bd1bc95c4db74f8140ee520e76d1f83e063d3fde9c3723eaa4a)j"
            R"j(4776785a7aa6","size_bytes":4500000000,"is_downloaded":false,"local_path":null,"verified_at":null},)j"
            R"j({"model_id":"llava-v1.6-mistral-7b","filename":"mmproj-model-f16.gguf","remote_url":)j"
            R"j("https://huggingface.co/cjpais/llava-1.6-mistral-7b-gguf/resolve/main/mmproj-model-f16.gguf",)j"
            R"j("sha256_hash":"00205ee8a0d7a381900cd031e43105f86aa0d8c07bf329851e85c71a26632d16",)j"
            R"j("size_bytes":700000000,"is_downloaded":false,"local_path":null,"verified_at":null}]})j");
  // typeof guards the storage class: a number 1.3 would read as "1.3|real". The version is stored
  // bare, without the JSON quotes that one of the cases below adds.
  EXPECT_EQ(text("SELECT value || '|' || typeof(value) FROM settings WHERE key = 'catalog_version'"), "1.3|text");
  // The list is kept in one column as compact JSON text, the form that the commands parse again on
  // reading.
  EXPECT_EQ(text("SELECT capabilities FROM models WHERE id = 'qwen2.5-vl-7b'"),
            R"(["vision","chat","document_processing"])");

  // Nothing changed: no sync, nothing written.
  auto [second, again] = catalog_logged();
  EXPECT_FALSE(again);
  // The dump still holds catalog_updated_at and the file ids, so rows rewritten with a newer time
  // or new ids would differ here even if nothing was logged.
  EXPECT_EQ(dump_json(second), dump_json(first));

  struct Trigger {
    const char* name;
    const char* sql;
  };
  // The cases run one after another on the same database, and each depends on the sync of the case
  // before it having repaired everything. The version cases leave the model rows alone; the last
  // two leave the version at 1.3, so matching versions are not enough to skip a sync.
  for (const Trigger& t : std::vector<Trigger>{
           {"other version", "UPDATE settings SET value = '1.2' WHERE key = 'catalog_version'"},
           {"version JSON-quoted", "UPDATE settings SET value = '\"1.3\"' WHERE key = 'catalog_version'"},
           {"version not text", "UPDATE settings SET value = 13 WHERE key = 'catalog_version'"},
           {"no version row", "DELETE FROM settings WHERE key = 'catalog_version'"},
           {"no file rows", "DELETE FROM model_files"},
           {"no model rows", "DELETE FROM models"},
       }) {
    SCOPED_TRACE(t.name);
    exec(t.sql);
    auto [reply, resynced] = catalog_logged();
    EXPECT_TRUE(resynced);
    // Eight models and twelve files again: a sync over rows that still exist must update them, not
    // add a second set.
    EXPECT_EQ(reply.size(), 8u);
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'catalog_version'"), "1.3");
    EXPECT_EQ(count("SELECT COUNT(*) FROM model_files"), 12);
  }
  log::init_from_env();
}

// Sets up one model for each combination of downloaded or not and listed or not, refreshes once,
// and then checks models, files, progress and assignments for each of them.
TEST_F(ModelCommands, RefreshDropsOnlyWhatIsNeitherDownloadedNorListed) {
  catalog();
  // A downloaded catalog model with its files, progress and assignment.
  exec("UPDATE models SET is_downloaded = 1, download_path = '/m/llama3.2-1b', downloaded_at = 't1' "
       "WHERE id = 'llama3.2-1b'");
  // The outdated address is a marker: the refresh has to replace it while leaving local_path and
  // verified_at on the same row alone.
  exec("UPDATE model_files SET is_downloaded = 1, local_path = '/m/l.gguf', verified_at = 't2', "
       "remote_url = 'https://old/' WHERE model_id = 'llama3.2-1b'");
  exec("INSERT INTO download_progress (model_id, total_bytes, status) VALUES ('llama3.2-1b', 1, 'completed')");
  exec("INSERT INTO model_assignments (task, model_id, updated_at) VALUES ('chat', 'llama3.2-1b', 't')");
  // A catalog model that is not downloaded, with a partly downloaded file and a stale file row.
  exec("UPDATE model_files SET is_downloaded = 1, local_path = '/m/q.gguf' WHERE model_id = 'qwen2.5-vl-3b'");
  // This file name is not in the catalog, and its model is not downloaded, so nothing speaks for
  // keeping the row.
  exec("INSERT INTO model_files (model_id, filename, remote_url, sha256_hash, size_bytes) "
       "VALUES ('qwen2.5-vl-3b', 'old.gguf', 'u', 'h', 1)");
  // Two models the catalog does not list: one downloaded, one not.
  for (const char* id : {"kept-old", "dropped-old"}) {
    // ?1 serves as both id and name; ?2 is the only difference between the two models, 1 for
    // kept-old and 0 for dropped-old.
    exec("INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, is_downloaded, "
         "catalog_updated_at) VALUES (?1, ?1, 'p', 'o/r', 'v', 1, '[\"chat\"]', ?2, 't')",
         {std::string(id), int64_t{std::string(id) == "kept-old" ? 1 : 0}});
    // Both file rows say downloaded, so the flag on the model row alone decides: dropped-old must
    // go in spite of its file.
    exec("INSERT INTO model_files (model_id, filename, remote_url, sha256_hash, size_bytes, is_downloaded) "
         "VALUES (?1, 'f.gguf', 'u', 'h', 1, 1)",
         {std::string(id)});
    exec("INSERT INTO download_progress (model_id, total_bytes) VALUES (?1, 1)", {std::string(id)});
  }
  // Gives the model that will disappear a task, to show what becomes of an assignment whose model
  // is dropped.
  exec("INSERT INTO model_assignments (task, model_id, updated_at) VALUES ('processing', 'dropped-old', 't')");
  exec("INSERT INTO model_assignments (task, model_id, updated_at) VALUES ('embeddings', 'kept-old', 't')");

  auto r = commands::refresh_model_catalog(*state_);
  ASSERT_TRUE(r) << r.error().message;
  std::map<std::string, json> by_id;
  for (const auto& m : *r) by_id[m["id"]] = m;
  // Eight listed models plus kept-old. Size and absence are checked before the lookups below,
  // because operator[] on the map would add an empty entry for a missing id.
  EXPECT_EQ(by_id.size(), 9u);
  EXPECT_EQ(by_id.count("dropped-old"), 0u);

  const json& kept = by_id["kept-old"];
  EXPECT_EQ(kept["is_downloaded"], true);
  ASSERT_EQ(kept["files"].size(), 1u);
  EXPECT_EQ(kept["files"][0]["is_downloaded"], true);

  const json& llama = by_id["llama3.2-1b"];
  EXPECT_EQ(llama["is_downloaded"], true);
  EXPECT_EQ(llama["download_path"], "/m/llama3.2-1b");
  EXPECT_EQ(llama["downloaded_at"], "t1");
  ASSERT_EQ(llama["files"].size(), 1u);
  EXPECT_EQ(llama["files"][0]["local_path"], "/m/l.gguf");
  EXPECT_EQ(llama["files"][0]["verified_at"], "t2");
  // Catalog columns are written again, download columns are not.
  EXPECT_EQ(llama["files"][0]["remote_url"],
            "https://huggingface.co/bartowski/Llama-3.2-1B-Instruct-GGUF/resolve/main/Llama-3.2-1B-Instruct-Q4_K_M.gguf");

  const json& qwen = by_id["qwen2.5-vl-3b"];
  // Three file rows went in and two come out. The flags and paths set on the two listed files are
  // cleared as well, since their model is not downloaded; llama3.2-1b, which is, kept its own.
  ASSERT_EQ(qwen["files"].size(), 2u);
  for (const auto& f : qwen["files"]) {
    EXPECT_NE(f["filename"], "old.gguf");
    EXPECT_EQ(f["is_downloaded"], false);
    EXPECT_TRUE(f["local_path"].is_null());
  }

  // Progress rows share the fate of their model: kept for the two downloaded ones, gone with
  // dropped-old.
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_progress WHERE model_id = 'llama3.2-1b'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_progress WHERE model_id = 'kept-old'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_progress WHERE model_id = 'dropped-old'"), 0);
  EXPECT_EQ(text("SELECT model_id FROM model_assignments WHERE task = 'chat'"), "llama3.2-1b");
  EXPECT_EQ(text("SELECT model_id FROM model_assignments WHERE task = 'embeddings'"), "kept-old");
  // The task row outlives the dropped model with an empty model_id. COALESCE turns that NULL into
  // a word, so it cannot be confused with a missing row.
  EXPECT_EQ(text("SELECT COALESCE(model_id, 'NULL') FROM model_assignments WHERE task = 'processing'"), "NULL");
}

TEST_F(ModelCommands, StatusAndDownloadedModels) {
  // Asked before any sync, while the model tables are empty: the listing is an empty array and not
  // an error, whereas asking for one model by id is an error.
  auto none = commands::get_downloaded_models(*state_);
  ASSERT_TRUE(none);
  EXPECT_EQ(dump_json(*none), "[]");
  expect_error(commands::get_model_status("x", *state_), "DATABASE_ERROR", "Not found: Model not found: x");

  catalog();
  // Any non-zero number has to read as downloaded; 7 must come out as JSON true, not as 7.
  exec("UPDATE models SET is_downloaded = 7 WHERE id = 'qwen2.5-vl-3b'");
  exec("INSERT INTO download_progress (model_id, total_bytes, bytes_downloaded, status, started_at) "
       "VALUES ('qwen2.5-vl-3b', 100, 40, 'downloading', 's')");
  // Adds a failed progress row for each file of the model. The status must still report the row
  // without a file_id, the one that stands for the whole model with 40 of 100 bytes.
  exec("INSERT INTO download_progress (model_id, file_id, total_bytes, status) "
       "SELECT model_id, id, 1, 'failed' FROM model_files WHERE model_id = 'qwen2.5-vl-3b'");
  exec("INSERT INTO model_assignments (task, model_id, updated_at) VALUES ('processing', 'qwen2.5-vl-3b', 't')");
  exec("INSERT INTO model_assignments (task, model_id, updated_at) VALUES ('chat', 'qwen2.5-vl-3b', 't')");

  auto s = commands::get_model_status("qwen2.5-vl-3b", *state_);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ((*s)["model"]["id"], "qwen2.5-vl-3b");
  EXPECT_EQ((*s)["model"]["is_downloaded"], true);
  EXPECT_EQ((*s)["model"]["files"].size(), 2u);
  EXPECT_EQ(dump_json((*s)["download_progress"]),
            R"({"model_id":"qwen2.5-vl-3b","file_id":null,"bytes_downloaded":40,"total_bytes":100,)"
            R"("status":"downloading","error_message":null,"started_at":"s","updated_at":null})");
  EXPECT_EQ((*s)["is_assigned"], true);
  std::vector<std::string> tasks = (*s)["assigned_tasks"];
  // Sorted here because the test does not hold the command to an order of tasks.
  std::sort(tasks.begin(), tasks.end());
  EXPECT_EQ(tasks, (std::vector<std::string>{"chat", "processing"}));

  auto plain = commands::get_model_status("llama3.2-3b", *state_);
  ASSERT_TRUE(plain);
  // Without rows, progress is null but the task list is an empty array, so a reader can loop over
  // it without a null check.
  EXPECT_TRUE((*plain)["download_progress"].is_null());
  EXPECT_EQ((*plain)["is_assigned"], false);
  EXPECT_EQ(dump_json((*plain)["assigned_tasks"]), "[]");

  auto downloaded = commands::get_downloaded_models(*state_);
  ASSERT_TRUE(downloaded);
  ASSERT_EQ(downloaded->size(), 1u);
  EXPECT_EQ((*downloaded)[0]["id"], "qwen2.5-vl-3b");

  // Empty columns must arrive as JSON null, not as empty strings or an error.
  exec("UPDATE models SET description = NULL, download_path = NULL WHERE id = 'qwen2.5-vl-3b'");
  auto nulls = commands::get_model_status("qwen2.5-vl-3b", *state_);
  ASSERT_TRUE(nulls);
  EXPECT_TRUE((*nulls)["model"]["description"].is_null());
  EXPECT_TRUE((*nulls)["model"]["download_path"].is_null());
}

TEST_F(ModelCommands, FailuresAnswerWithTheirCodes) {
  // Fills the tables with a current version first, so the listing below finds nothing to sync and
  // has to read the damaged row instead of repairing it.
  catalog();
  // A capabilities column outside the four names breaks every listing command.
  exec("UPDATE models SET capabilities = '[\"chat\",\"ocr\"]' WHERE id = 'llama3.2-1b'");
  // The unary plus turns each lambda into a plain function pointer; without it the list would hold
  // unrelated types. The status is asked for another model than the damaged one and still fails.
  for (auto* cmd : {+[](const AppState& s) { return commands::get_model_catalog(s); },
                    +[](const AppState& s) { return commands::get_downloaded_models(s); },
                    +[](const AppState& s) { return commands::check_model_readiness(s); },
                    +[](const AppState& s) { return commands::get_model_status("llama3.2-3b", s); }}) {
    auto r = cmd(*state_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::DatabaseError);
    // rfind with start position 0 can only match at the beginning, so this is a prefix test; the
    // rest of the message is left open.
    EXPECT_EQ(r.error().message.rfind("Serialization error: ", 0), 0u) << r.error().message;
    EXPECT_FALSE(r.error().details);
  }
  // A refresh rewrites the column from the catalog.
  ASSERT_TRUE(commands::refresh_model_catalog(*state_));

  // The second argument replaces the bundled catalog text. The expected message is built with the
  // parser itself, so the test does not depend on its wording for broken JSON.
  expect_error(commands::get_model_catalog(*state_, "{"), "CONFIG_ERROR",
               std::string("Failed to parse bundled model catalog: ") + models::parse_catalog("{").error());
  // Valid JSON without the models list: the parser names the missing field.
  auto bad = commands::refresh_model_catalog(*state_, R"({"version":"1","updated_at":"t"})");
  expect_error(bad, "CONFIG_ERROR", "Failed to parse bundled model catalog: missing field `models`");

  {
    // The inner block lets go of the handle before the commands below ask for it.
    auto db = state_->db->read();
    (*db)->poison();
  }
  const std::string poisoned = "Database error: Execute returned results - did you mean to call query?";
  expect_error(commands::get_model_catalog(*state_), "DATABASE_ERROR", poisoned);
  expect_error(commands::refresh_model_catalog(*state_), "DATABASE_ERROR", poisoned);
  // The id is unknown too, but the broken connection is reported, not a missing model.
  expect_error(commands::get_model_status("x", *state_), "DATABASE_ERROR", poisoned);

  // Removes the database from the state altogether, which is a different error from a connection
  // that is there but unusable: INTERNAL_ERROR instead of DATABASE_ERROR.
  state_->db->write()->reset();
  for (auto* cmd : {+[](const AppState& s) { return commands::get_model_catalog(s); },
                    +[](const AppState& s) { return commands::refresh_model_catalog(s); },
                    +[](const AppState& s) { return commands::get_downloaded_models(s); },
                    +[](const AppState& s) { return commands::check_model_readiness(s); },
                    +[](const AppState& s) { return commands::get_model_status("x", s); }}) {
    expect_error(cmd(*state_), "INTERNAL_ERROR", "Database not initialized");
  }
  // Without a database the catalog listing reports that first; the refresh reads its catalog first.
  expect_error(commands::get_model_catalog(*state_, "{"), "INTERNAL_ERROR", "Database not initialized");
  EXPECT_EQ(commands::refresh_model_catalog(*state_, "{").error().code, ErrorCode::ConfigError);
}

TEST_F(ModelCommands, ReadinessReadsTheStoredAssignments) {
  catalog();
  // Asks the command anew at each use, so every check below sees the rows as they are at that
  // moment.
  auto readiness = [&] {
    auto r = commands::check_model_readiness(*state_);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : json();
  };
  // A row naming no model is the same as no row.
  exec("INSERT INTO model_assignments (task, model_id, updated_at) VALUES ('processing', NULL, 't')");
  json j = readiness();
  EXPECT_EQ(j["missing_assignments"][0], "Processing model not assigned");
  // The suggestion for processing is the model that the name-ordered listing puts first.
  EXPECT_EQ(j["recommendations"][0]["suggested_model_id"], "llava-v1.6-mistral-7b");
  EXPECT_TRUE(j["recommendations"][2]["suggested_model_id"].is_null());

  exec("UPDATE models SET is_downloaded = 1 WHERE id = 'qwen2.5-vl-7b'");
  exec("UPDATE model_assignments SET model_id = 'qwen2.5-vl-7b' WHERE task = 'processing'");
  // One downloaded and assigned processing model is enough for can_import and embeddings_ready.
  // Chat stays not ready, yet adds neither a missing assignment nor a recommendation.
  EXPECT_EQ(dump_json(readiness()),
            R"({"can_import":true,"processing_ready":true,"chat_ready":false,"embeddings_ready":true,)"
            R"("missing_assignments":[],"recommendations":[]})");

  // Deleting the assigned model leaves its assignment row unassigned.
  exec("DELETE FROM models WHERE id = 'qwen2.5-vl-7b'");
  EXPECT_EQ(text("SELECT COALESCE(model_id, 'NULL') FROM model_assignments WHERE task = 'processing'"), "NULL");
  // Readiness follows the row at once: with the model gone, processing is not ready any more.
  EXPECT_EQ(readiness()["processing_ready"], false);
}

TEST_F(ModelCommands, AnswerThroughTheCommandTable) {
  test::RecordingShell shell;
  App app{&shell, state_.get()};
  // Sends one command and waits for its answer. pending is a local that must live until wait
  // returns; a missing answer is recorded as a failure and replaced by a default one so that the
  // test can go on.
  auto call = [&](const std::string& cmd, json args) {
    test::PendingAnswer pending;
    Invocation inv = pending.make(cmd, std::move(args));
    EXPECT_TRUE(invoke_handler(app, inv)) << cmd;
    auto a = pending.wait();
    EXPECT_TRUE(a) << cmd;
    return a ? *a : test::Answer{};
  };
  // Also the first listing on this database, so it syncs before it answers.
  auto catalog_answer = call("get_model_catalog", json::object());
  ASSERT_TRUE(catalog_answer.ok) << catalog_answer.value;
  EXPECT_EQ(catalog_answer.value.size(), 8u);
  auto refreshed = call("refresh_model_catalog", json::object());
  EXPECT_TRUE(refreshed.ok);
  EXPECT_EQ(refreshed.value.size(), 8u);

  // A missing argument is refused with a plain string, before the command runs; errors of the
  // command itself, as in the next call, are objects with code and message. The key is modelId, in
  // camel case.
  auto missing = call("get_model_status", json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            "invalid args `modelId` for command `get_model_status`: command get_model_status missing required key "
            "modelId");
  auto unknown = call("get_model_status", json{{"modelId", "x"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(dump_json(unknown.value), R"({"code":"DATABASE_ERROR","message":"Not found: Model not found: x"})");
  auto known = call("get_model_status", json{{"modelId", "llama3.2-1b"}});
  EXPECT_TRUE(known.ok);
  EXPECT_EQ(known.value["model"]["id"], "llama3.2-1b");

  auto downloaded = call("get_downloaded_models", json::object());
  EXPECT_TRUE(downloaded.ok);
  EXPECT_EQ(dump_json(downloaded.value), "[]");
  auto ready = call("check_model_readiness", json::object());
  EXPECT_TRUE(ready.ok);
  EXPECT_EQ(ready.value["recommendations"][1]["suggested_model_id"], "nomic-embed-text-v1.5");
}

// The model catalog and readiness commands through the real quillmere-bridge
// process on a fresh home.

#include "support/bridge_process.h"
#include "support/https_server.h"
#include "support/lifecycle_helpers.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "support/test_database.h"
#include "support/test_pki.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

using namespace qm;
using test::BridgeProcess;
using test::TempDir;
using namespace std::chrono_literals;

namespace {

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Keeps the order of the list, so comparing with a vector also checks how the reply is sorted.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m["id"]);
  return ids;
}

// Matched against a process's captured output. Each BridgeProcess has its own output, so the count
// starts again at zero after a restart.
const std::string kSyncLine = "INFO quillmere_desktop_lib::commands::models: Syncing model catalog (version: 1.3)";

// Changes the closed application's database with the application's own open code.
void edit_database(const std::filesystem::path& home, const std::string& sql) {
  // Call this only while no bridge process is running on the same home. The state is local and is
  // released on return, so the next process finds the database closed.
  auto state = test::make_state_with_database(home);
  auto db = state->db->read();
  auto conn = (*db)->lock();
  ASSERT_TRUE(conn);
  // Run as a batch because callers pass several statements in one string.
  auto r = (*conn)->execute_batch(sql);
  ASSERT_TRUE(r) << r.error().display();
}

}  // namespace

// Two processes run one after the other on the same home. The first meets a fresh database and
// syncs once; between them the stored version and some rows are edited, so the second has a reason
// to sync again and data of the user's that it must not lose.
TEST(BridgeModels, CatalogSyncOnceThenOnVersionChangeAndRefresh) {
  TempDir home;
  {
    BridgeProcess p(home.path());
    ASSERT_TRUE(p.ready()) << p.output();
    json first = p.invoke("get_model_catalog");
    ASSERT_EQ(first["ok"], true) << first;
    EXPECT_EQ(ids_of(first["value"]),
              (std::vector<std::string>{"llava-v1.6-mistral-7b", "llama3.2-1b", "llama3.2-3b", "minicpm-v-2.6",
                                        "mistral-7b-instruct", "nomic-embed-text-v1.5", "qwen2.5-vl-3b",
                                        "qwen2.5-vl-7b"}));
    // The total over the 8 models checks that file lists are filled in, without tying the test to
    // how many files each model has.
    size_t files = 0;
    for (const auto& m : first["value"]) files += m["files"].size();
    EXPECT_EQ(files, 12u);
    // The second call must give the same reply without syncing again; the log counts below cover
    // both calls.
    json second = p.invoke("get_model_catalog");
    EXPECT_EQ(dump_json(second), dump_json(first));
    std::string out = p.output();
    EXPECT_EQ(occurrences(out, kSyncLine), 1u) << out;
    EXPECT_EQ(occurrences(out, "Catalog synced to database (version: 1.3)"), 1u) << out;

    EXPECT_EQ(dump_json(p.invoke("get_model_status", {{"modelId", "x"}})),
              R"({"ok":false,"error":{"code":"DATABASE_ERROR","message":"Not found: Model not found: x"}})");
    EXPECT_EQ(dump_json(p.invoke("get_downloaded_models")), R"({"ok":true,"value":[]})");
    json ready = p.invoke("check_model_readiness");
    EXPECT_EQ(ready["value"]["can_import"], false);
    EXPECT_EQ(ready["value"]["recommendations"][0]["suggested_model_id"], "llava-v1.6-mistral-7b");
    // The process has to be gone before edit_database opens the same file, so the test waits for
    // the exit and not just for the reply to the close request.
    EXPECT_EQ(p.post("/close", "").status, 200);
    ASSERT_TRUE(p.wait_exit(30s));
  }

  // Version 1.2 no longer equals the catalog's 1.3, which forces a sync. llama3.2-1b gets a
  // download, a file path and a task that must survive it. "retired" and "kept" are not in the
  // catalog: the first is assigned but not downloaded, the second is downloaded.
  edit_database(home.path(),
                "UPDATE settings SET value = '1.2' WHERE key = 'catalog_version';"
                "UPDATE models SET is_downloaded = 1, download_path = '/m/l' WHERE id = 'llama3.2-1b';"
                "UPDATE model_files SET is_downloaded = 1, local_path = '/m/l/f' WHERE model_id = 'llama3.2-1b';"
                "INSERT INTO model_assignments (task, model_id, updated_at) VALUES ('chat', 'llama3.2-1b', 't');"
                "INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, is_downloaded,"
                " catalog_updated_at) VALUES ('retired', 'Retired', 'p', 'o/r', 'v', 1, '[\"chat\"]', 0, 't'),"
                " ('kept', 'Kept', 'p', 'o/r', 'v', 1, '[\"embeddings\"]', 1, 't');"
                "INSERT INTO model_assignments (task, model_id, updated_at) VALUES ('processing', 'retired', 't');");

  BridgeProcess p(home.path());
  ASSERT_TRUE(p.ready()) << p.output();
  json listed = p.invoke("get_model_catalog");
  ASSERT_EQ(listed["ok"], true) << listed;
  EXPECT_EQ(occurrences(p.output(), kSyncLine), 1u);
  // The 8 catalog models plus "retired" and "kept".
  EXPECT_EQ(listed["value"].size(), 10u);  // a sync deletes nothing

  // Unlike the sync on a version change, a refresh removes models the catalog does not have, but
  // keeps those marked as downloaded: 10 - 1 = 9, with "retired" gone and "kept" still there.
  json refreshed = p.invoke("refresh_model_catalog");
  ASSERT_EQ(refreshed["ok"], true) << refreshed;
  auto ids = ids_of(refreshed["value"]);
  EXPECT_EQ(ids.size(), 9u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "retired"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "kept"), 1);
  json downloaded = p.invoke("get_downloaded_models");
  EXPECT_EQ(ids_of(downloaded["value"]), (std::vector<std::string>{"kept", "llama3.2-1b"}));
  // Index 1 is llama3.2-1b, after "kept". Its path was written by the edit, so finding it shows
  // that neither the sync nor the refresh reset the file rows.
  EXPECT_EQ(downloaded["value"][1]["files"][0]["local_path"], "/m/l/f");

  json status = p.invoke("get_model_status", {{"modelId", "llama3.2-1b"}});
  EXPECT_EQ(dump_json(status["value"]["assigned_tasks"]), R"(["chat"])");
  // The retired model's assignment is now unassigned; its readiness says so.
  json ready = p.invoke("check_model_readiness");
  // Chat is ready because llama3.2-1b is downloaded and still assigned, while processing lost its
  // model in the refresh.
  EXPECT_EQ(ready["value"]["chat_ready"], true);
  EXPECT_EQ(ready["value"]["missing_assignments"][0], "Processing model not assigned");
}

// Model downloads go online only in the "full" network mode. In the other
// two, and with no stored mode at all (the default, offline), the command
// refuses before it stores, emits or fetches anything; in "full" the same
// call downloads from the hub, here a loopback HTTPS server.
TEST(BridgeModels, DownloadsOnlyInTheFullNetworkMode) {
  TempDir home;
  test::TestPki pki = test::make_test_pki(home / "pki");
  test::TestHttpsServer server(pki);
  // The size and hash stored in the model's row are computed from these same bytes, so the
  // download matches what the row promises.
  const std::string body = test::generated_bytes(100'000, 7);
  server.serve("/m/f.gguf", body);
  // Written before either process starts. It names the loopback server as a download host and its
  // test authority as the certificate to accept; XDG_CONFIG_HOME in env leads both processes to
  // it.
  test::write_file(home / "config/quillmere/config.json",
                   json{{"download_hosts", {server.host()}}, {"download_ca_file", pki.ca_cert.string()}}.dump());
  const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", (home / "config").string()}};
  {
    // Started and closed again before the edit, so that the bridge and edit_database never have
    // the database open at the same time.
    BridgeProcess first(home.path(), {}, env);
    ASSERT_TRUE(first.ready()) << first.output();
    EXPECT_EQ(first.post("/close", "").status, 200);
    ASSERT_TRUE(first.wait_exit(30s));
  }
  // The ASSERTs inside edit_database leave only that function; this wrapper makes them stop the
  // test as well. The last statement removes the stored mode, which sets up the first case of the
  // loop below.
  ASSERT_NO_FATAL_FAILURE(edit_database(
      home.path(),
      fmt::format("INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, "
                  "catalog_updated_at) VALUES ('m', 'm', 'p', 'r', '1', {0}, '[]', 't');"
                  "INSERT INTO model_files (model_id, filename, remote_url, sha256_hash, size_bytes) VALUES "
                  "('m', 'f.gguf', '{1}', '{2}', {0});"
                  "DELETE FROM settings WHERE key = 'network_mode';",
                  body.size(), server.url("/m/f.gguf"), sha256_hex(body))));

  BridgeProcess p(home.path(), {}, env);
  ASSERT_TRUE(p.ready()) << p.output();
  auto events = p.events();
  // Subscribed before the first download call, so an event sent by a refused call could not be
  // missed.
  ASSERT_TRUE(events->wait_subscribed(10s));
  // The whole reply is kept and compared after each refusal, so a change in any reported field
  // shows up, not just in the progress.
  const json before = p.invoke("get_model_status", {{"modelId", "m"}});
  ASSERT_EQ(before["ok"], true) << before;
  ASSERT_TRUE(before["value"]["download_progress"].is_null()) << before;

  // No stored mode first, then each mode as the settings page stores it.
  for (const char* mode : {"", "offline", "security_updates"}) {
    SCOPED_TRACE(*mode ? mode : "no stored mode");
    // The case without a stored mode must come first: once update_settings has run, a mode is
    // stored and the loop has no step that removes it.
    if (*mode) {
      ASSERT_EQ(p.invoke("update_settings", {{"settings", {{"network_mode", mode}}}})["ok"], true);
    }
    // With nothing stored, the message names "offline", the default mode.
    const std::string shown = *mode ? mode : "offline";
    EXPECT_EQ(dump_json(p.invoke("download_model", {{"modelId", "m"}})),
              R"({"ok":false,"error":{"code":"PRECONDITION_FAILED","message":"Model downloads need the \"full\" network )"
              R"(mode; the current mode is \")" + shown + R"(\". Choose \"Full Access\" in Privacy & Network."}})");
    EXPECT_EQ(dump_json(p.invoke("get_model_status", {{"modelId", "m"}})), dump_json(before)) << "no row changed";
    // The server's count is never reset, so it must stay 0 through all three cases and reach
    // exactly 1 after the allowed download.
    EXPECT_EQ(server.request_count(), 0u) << "nothing was fetched";
    EXPECT_FALSE(std::filesystem::exists(test::models_dir_of(home.path()) / "m")) << "nothing was written";
  }

  ASSERT_EQ(p.invoke("update_settings", {{"settings", {{"network_mode", "full"}}}})["ok"], true);
  // The same call with the same arguments as in the loop; only the mode has changed. The reply
  // comes when the download has ended, so the file can be read straight away.
  const json done = p.invoke("download_model", {{"modelId", "m"}});
  ASSERT_EQ(done["ok"], true) << done << p.output();
  EXPECT_EQ(done["value"]["status"], "completed");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(test::read_file(test::models_dir_of(home.path()) / "m" / "f.gguf"), body);
  // Events arrive in emission order: the first model event is this download's,
  // so the refused calls emitted none.
  std::vector<json> model_events;
  // The events travel apart from the reply and may arrive later, hence the polling. The list is
  // cleared on each round because it is collected anew, and an event would otherwise be added
  // twice.
  ASSERT_TRUE(test::wait_until("the download's completion event", 30s, [&] {
    model_events.clear();
    for (const auto& e : events->wait_for(0, 0ms))
      if (e["event"].get<std::string>().starts_with("model:")) model_events.push_back(e);
    return !model_events.empty();
  }));
  EXPECT_EQ(dump_json(model_events.front()),
            R"({"event":"model:download-complete","payload":{"model_id":"m","success":true,"error":null}})");
  EXPECT_EQ(p.post("/close", "").status, 200);
  ASSERT_TRUE(p.wait_exit(30s));
}

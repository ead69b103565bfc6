// The factory reset of the application state: what it deletes and recreates,
// what it keeps, and a folder that cannot be deleted.

#include "app/state.h"
#include "support/engine_helpers.h"
#include "support/lifecycle_helpers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::test;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kState = "quillmere_desktop_lib::state";

// Builds the full expected log line, so a match also proves the level and the log target.
std::string info(std::string_view m) { return log_line("INFO", kState, m); }

// Nothing creates the "no-server" path, so the engine start that ends a reset finds no program to
// run. One probe attempt keeps the embeddings check short. The tests declare the TempDir before
// the state, so the folder outlives it.
std::unique_ptr<AppState> reset_state(const TempDir& home) {
  EngineSettings settings = test_engine_settings();
  settings.embeddings_probe_attempts = 1;
  return make_engine_state(home.path(), home / "no-server", settings);
}

// Returns -1 when no database is open, the lock fails or the query fails. A failure can then not
// pass for the expected 0 rows or version 10.
int64_t count(const AppState& state, const std::string& sql) {
  auto slot = state.db->read();
  if (!*slot) return -1;
  auto conn = (*slot)->lock();
  if (!conn) return -1;
  auto v = (*conn)->query_row(sql, {}, [](db::Statement& st) { return st.i64(0); });
  return v ? *v : -1;
}

// The directory test comes first because is_empty throws on a missing path; a missing folder gives
// false.
bool empty_folder(const fs::path& dir) { return fs::is_directory(dir) && fs::is_empty(dir); }

}  // namespace

TEST(FactoryReset, DeletesTheLibraryAndKeepsTheRest) {
  TempDir home;
  auto state = reset_state(home);
  ASSERT_TRUE(state->init_database(state->config.database_passphrase));
  // With a model and its assignment stored, the zero counts after the reset show that the old rows
  // are gone.
  insert_model_row(*state, "tiny");
  assign_model(*state, "processing", "tiny");
  const AppPaths& p = state->paths;
  write_file(p.documents_dir / "doc.pdf", "%PDF");
  // A nested folder with a file in it requires the deletion to be recursive.
  fs::create_directories(p.documents_dir / "nested");
  write_file(p.documents_dir / "nested" / "x", "x");
  write_file(p.thumbnails_dir / "doc.jpg", "jpg");
  write_file(p.search_index_dir / "index", "i");
  // The next three files lie in folders the reset must leave alone.
  write_file(p.models_dir / "kept.gguf", "model");
  write_file(p.backups_dir / "kept", "backup");
  write_file(p.vector_index_dir / "kept", "vectors");
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::path sibling = p.database_path;
    // The += operator appends to the file name itself, whereas /= would name a child of the
    // database path.
    sibling += suffix;
    write_file(sibling, "stale");
  }
  {
    // The block releases this write guard before the reset, which has to clear the same
    // statistics.
    auto stats = state->stats->write();
    stats->documents_processed = 5;
    stats->bytes_sent = 7;
    stats->last_network_check = std::chrono::system_clock::now();
  }
  *state->idle_settings->write() = IdleSettings{false, 30};
  *state->embeddings_model->write() = EmbeddingsModelInfo{"nomic-embed-text-v1.5", p.models_dir / "x.gguf", 768};
  *state->embeddings_service->write() = std::move(*EmbeddingsService::create("http://127.0.0.1:1"));

  // Capture starts after the setup, so the text holds only what is logged from the reset on.
  LogCapture log;
  ASSERT_TRUE(state->factory_reset(state->config.database_passphrase));
  std::string text = log.finish();
  // The line about no processing model comes after the deletions: the lookup no longer finds the
  // "tiny" assignment made above. The reset still succeeds although the default model's engine
  // cannot start.
  EXPECT_TRUE(appear_in_order(
      text, {log_line("WARN", kState, "Resetting to factory settings - ALL DATA WILL BE DELETED"),
             info("Deleted database file"), info("Deleted all stored documents"), info("Deleted all thumbnails"),
             info("Deleted search index"), info("No processing model assigned - attempting to start with default model"),
             info("Factory reset complete")}));

  // The new database has run its migrations up to version 10; this number has to follow when a
  // migration is added.
  EXPECT_EQ(count(*state, "SELECT MAX(version) FROM schema_migrations"), 10);
  EXPECT_EQ(count(*state, "SELECT COUNT(*) FROM models"), 0);
  EXPECT_EQ(count(*state, "SELECT COUNT(*) FROM model_assignments"), 0);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::path sibling = p.database_path;
    sibling += suffix;
    // The new database is already in place here, so it must not have such files beside it either.
    EXPECT_FALSE(fs::exists(sibling)) << sibling;
  }
  // Each of these folders has to exist again as well as be empty.
  EXPECT_TRUE(empty_folder(p.documents_dir));
  EXPECT_TRUE(empty_folder(p.thumbnails_dir));
  EXPECT_TRUE(empty_folder(p.search_index_dir));
  EXPECT_TRUE(fs::exists(p.models_dir / "kept.gguf"));
  EXPECT_TRUE(fs::exists(p.backups_dir / "kept"));
  EXPECT_TRUE(fs::exists(p.vector_index_dir / "kept"));

  PrivacyStats stats = *state->stats->read();
  EXPECT_EQ(stats.documents_processed, 0u);
  EXPECT_EQ(stats.bytes_sent, 0u);
  EXPECT_FALSE(stats.last_network_check);
  IdleSettings idle = *state->idle_settings->read();
  // The idle settings keep the values set before the reset, unlike the statistics.
  EXPECT_FALSE(idle.enabled);
  EXPECT_EQ(idle.minutes, 30u);
  EXPECT_FALSE(*state->embeddings_model->read());
  EXPECT_FALSE(*state->embeddings_service->read());
}

// A database file and a documents folder that are already gone are skipped:
// the folder is not made again.
TEST(FactoryReset, MissingDatabaseAndFolder) {
  TempDir home;
  auto state = reset_state(home);
  // init_database is not called in this test, so there is no database file to delete either.
  fs::remove_all(state->paths.documents_dir);

  LogCapture log;
  ASSERT_TRUE(state->factory_reset(state->config.database_passphrase));
  std::string text = log.finish();
  EXPECT_EQ(text.find("Deleted database file"), std::string::npos) << text;
  EXPECT_EQ(text.find("Deleted all stored documents"), std::string::npos) << text;
  EXPECT_TRUE(appear_in_order(text, {info("Deleted all thumbnails"), info("Deleted search index"),
                                     info("Factory reset complete")}));
  EXPECT_FALSE(fs::exists(state->paths.documents_dir));
  // A database is created even though none existed before.
  EXPECT_EQ(count(*state, "SELECT MAX(version) FROM schema_migrations"), 10);
}

// A folder that cannot be deleted ends the reset; the database stays closed.
TEST(FactoryReset, UndeletableFolderFails) {
  TempDir home;
  auto state = reset_state(home);
  ASSERT_TRUE(state->init_database(state->config.database_passphrase));
  const fs::path sub = state->paths.thumbnails_dir / "locked";
  fs::create_directories(sub);
  write_file(sub / "thumb.jpg", "jpg");
  *state->stats->write() = PrivacyStats{1, 2, 3, 4, 5, std::nullopt};
  // Declared outside the block so that the result outlives the lock.
  VoidResult r;
  {
    // The lock ends with the block, before the TempDir has to remove the same folder.
    Undeletable lock(sub);
    if (!lock.active()) GTEST_SKIP() << "cannot make a folder undeletable here";
    r = state->factory_reset(state->config.database_passphrase);
  }
  ASSERT_FALSE(r);
  // Only the two ends of the message are compared, since the part between depends on the system.
  EXPECT_TRUE(r.error().display().starts_with("Internal error: Failed to delete thumbnails: ")) << r.error().display();
  EXPECT_TRUE(r.error().display().ends_with(")")) << r.error().display();
  // The database was closed and deleted before the folder failed, and that is not undone: the slot
  // is empty and the file is gone.
  EXPECT_FALSE(*state->db->read());
  EXPECT_FALSE(fs::exists(state->paths.database_path));
  // The steps before ran; the statistics come after the folders.
  EXPECT_TRUE(empty_folder(state->paths.documents_dir));
  // The fourth initializer above is documents_processed, so reading 4 shows that the statistics
  // were not cleared.
  EXPECT_EQ(state->stats->read()->documents_processed, 4u);
}

// After an assigned model was applied the main record runs that model; the
// reset puts the start-up model's record back, so the engine it starts is the
// default one and not the model the old database had assigned.
TEST(FactoryReset, EndsOnTheDefaultModelRecord) {
  TempDir home;
  auto state = reset_state(home);
  ASSERT_TRUE(state->init_database(state->config.database_passphrase));
  {
    // The replacement record differs from the start-up one in its model file but takes over the
    // port, so the path checks below can tell the two apart.
    auto assigned = AiEngine::create(state->paths.llama_server_path, home / "assigned.gguf", std::nullopt,
                                     state->ai_engine->read()->port);
    ASSERT_TRUE(assigned);
    *state->ai_engine->write() = std::move(*assigned);
  }
  uint16_t port = state->ai_engine->read()->port;
  ASSERT_TRUE(state->factory_reset(state->config.database_passphrase));
  // This guard is taken only after the reset, which has to write the record itself.
  auto engine = state->ai_engine->read();
  EXPECT_EQ(engine->model_path, state->paths.model_path);
  EXPECT_EQ(engine->mmproj_path, state->paths.mmproj_path);
  EXPECT_EQ(engine->port, port);
  // The record is restored even though its engine could not start.
  EXPECT_FALSE(engine->running);
}

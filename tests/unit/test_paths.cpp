/*
 * Checks how the program finds its bundled server and default model, lays out its data folders and
 * builds its initial state. The discovery tests are table-driven: each case gets a fresh temporary
 * directory, receives just the files it lists, and compares the returned path with the expected
 * one. The layout tests pass an explicit home and executable to AppPaths::create, so the real home
 * directory is not touched. The resulting paths then feed AppState::create, whose slots are
 * inspected before anything is started.
 */
#include "app/state.h"
#include "support/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace qm;
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

namespace {
// The host name assumes the tests run on x86_64 Linux; on another architecture the "host wins"
// case would expect the wrong file.
const std::string kHost = "llama-server-x86_64-unknown-linux-gnu";
const std::string kOther = "llama-server-aarch64-unknown-linux-gnu";

// exe at root/a/b/c/d/e/bin/app
fs::path deep_exe(const TempDir& t) { return t.path() / "a/b/c/d/e/bin/app"; }
}  // namespace

// Ancestors are counted from the executable's own folder, a/b/c/d/e/bin. One step up is e, three
// steps reach a/b/c, four reach a/b and five reach a. The two ancestor cases therefore pin the
// search limit at exactly four levels.
TEST(SidecarDiscovery, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to the temp root
    // The bare name is the result when no file was found. It stays a relative path, so it must not
    // be joined to the temporary root.
    std::string expected;            // relative, or "llama-server"
  };
  std::vector<Case> cases = {
      {"production path beside the executable", {"a/b/c/d/e/bin/llama-server", "a/b/c/d/e/bin/binaries/" + kHost},
       "a/b/c/d/e/bin/llama-server"},
      {"development path in the executable folder", {"a/b/c/d/e/bin/shell/binaries/" + kHost},
       "a/b/c/d/e/bin/shell/binaries/" + kHost},
      {"alternate dev path three levels up", {"a/b/c/binaries/" + kHost}, "a/b/c/binaries/" + kHost},
      {"four ancestors up is still searched", {"a/b/binaries/" + kHost}, "a/b/binaries/" + kHost},
      {"five ancestors up is not", {"a/binaries/" + kHost}, "llama-server"},
      {"host architecture wins over the other", {"a/b/c/binaries/" + kHost, "a/b/c/binaries/" + kOther},
       "a/b/c/binaries/" + kHost},
      {"other architecture when it is the only one", {"a/b/c/binaries/" + kOther}, "a/b/c/binaries/" + kOther},
      {"nothing anywhere", {}, "llama-server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case keeps a file from one case from satisfying the search of the next.
    TempDir t;
    write_file(deep_exe(t), "exe");
    for (const auto& f : c.files) write_file(t / f, "bin");
    fs::path got = find_llama_server(deep_exe(t));
    fs::path want = c.expected == "llama-server" ? fs::path("llama-server") : t / c.expected;
    EXPECT_EQ(got, want);
  }
  // Without an executable path there is no folder to start from, so the result is again the bare
  // name.
  EXPECT_EQ(find_llama_server(std::nullopt), fs::path("llama-server"));
}

// The model decides which folder wins; a projector alone never selects one. With a shipped
// projector but no shipped model, the search moves on and returns both files from the user folder.
// The projector is absent from the result only if a model was found without one. If no model was
// found, both expected user paths are returned, whether or not the files exist.
TEST(ModelDiscovery, Table) {
  const std::string M = DEFAULT_MODEL_FILE, P = DEFAULT_MMPROJ_FILE;
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string model;
    std::string mmproj;  // "" = none
  };
  // exe at root/app/bin/quillmere; shipped folder root/app/share/quillmere/models; user folder root/home/models
  std::vector<Case> cases = {
      {"shipped pair", {"app/share/quillmere/models/" + M, "app/share/quillmere/models/" + P},
       "app/share/quillmere/models/" + M, "app/share/quillmere/models/" + P},
      {"shipped model without projector", {"app/share/quillmere/models/" + M}, "app/share/quillmere/models/" + M, ""},
      {"models folder beside the executable", {"app/bin/models/" + M, "app/bin/models/" + P}, "app/bin/models/" + M,
       "app/bin/models/" + P},
      {"development models", {"app/shell/resources/models/" + M}, "app/shell/resources/models/" + M, ""},
      {"shipped projector only falls through to the user pair",
       {"app/share/quillmere/models/" + P, "home/models/" + M, "home/models/" + P}, "home/models/" + M,
       "home/models/" + P},
      {"user model without projector", {"home/models/" + M}, "home/models/" + M, ""},
      {"projector alone counts as nothing", {"home/models/" + P}, "home/models/" + M, "home/models/" + P},
      {"nothing found names the expected places", {}, "home/models/" + M, "home/models/" + P},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::path exe = t / "app/bin/quillmere";
    write_file(exe, "exe");
    // The user folder exists even in cases that put nothing in it, so those cases test missing
    // files and not a missing folder.
    fs::create_directories(t / "home/models");
    for (const auto& f : c.files) write_file(t / f, "gguf");
    auto [model, mmproj] = find_default_model(t / "home/models", exe);
    EXPECT_EQ(model, t / c.model);
    if (c.mmproj.empty()) EXPECT_FALSE(mmproj.has_value());
    else EXPECT_EQ(mmproj, t / c.mmproj);
  }
}

TEST(AppPaths, CreatesTheLayout) {
  TempDir t;
  // The executable path does not exist; creating the layout succeeds regardless.
  PathsEnvironment env{t / "home", t / "nowhere/bin/app"};
  auto p = AppPaths::create(env);
  ASSERT_TRUE(p.has_value()) << p.error().display();
  EXPECT_EQ(p->base_dir, t / "home/Quillmere");
  EXPECT_EQ(p->database_path, t / "home/Quillmere/data/database.db");
  for (const char* d : {"data/documents", "data/search_index", "data/vector_index", "cache", "cache/thumbnails",
                        "logs", "backups", "models"}) {
    EXPECT_TRUE(fs::is_directory(p->base_dir / d)) << d;
  }
  // Creating the layout makes folders only. The database file appears later, when the database is
  // initialized.
  EXPECT_FALSE(fs::exists(p->database_path));
  struct stat st{};
  ASSERT_EQ(::stat(p->base_dir.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: full access for the
  // owner and none for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second start finds everything present.
  EXPECT_TRUE(AppPaths::create(env).has_value());
}

TEST(AppPaths, Failures) {
  auto none = AppPaths::create(PathsEnvironment{std::nullopt, std::nullopt});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "Configuration error: Cannot determine home directory");

  TempDir t;
  // A plain file where the backups folder belongs makes creation fail with EEXIST, which is error
  // 17 on Linux.
  write_file(t / "home/Quillmere/backups", "a plain file in the way");
  auto blocked = AppPaths::create(PathsEnvironment{t / "home", std::nullopt});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), ErrorKind::Io);
  EXPECT_EQ(blocked.error().display(), "IO error: File exists (os error 17)");
  // The folders before it in the creation order stay.
  EXPECT_TRUE(fs::is_directory(t / "home/Quillmere/logs"));
  EXPECT_TRUE(fs::is_directory(t / "home/Quillmere/cache/thumbnails"));
  // models comes after backups in the creation order, so it is not reached once backups fails.
  // Reordering the folders would break these three checks.
  EXPECT_FALSE(fs::exists(t / "home/Quillmere/models"));
}

TEST(AppState, FreshState) {
  TempDir t;
  auto p = AppPaths::create(PathsEnvironment{t / "home", std::nullopt});
  ASSERT_TRUE(p.has_value());
  auto s = AppState::create(*p);
  ASSERT_TRUE(s.has_value());
  // The first dereference opens the expected, the second the pointer it holds.
  auto& st = **s;
  // The database and embeddings slots exist from the start but are empty until something is
  // initialized.
  EXPECT_FALSE(*st.db->read());
  EXPECT_FALSE(st.embeddings_engine->read()->has_value());
  EXPECT_FALSE(st.embeddings_service->read()->has_value());
  EXPECT_FALSE(st.embeddings_model->read()->has_value());
  EXPECT_EQ(*st.embeddings_port->read(), 8080);
  EXPECT_TRUE(st.idle_settings->read()->enabled);
  EXPECT_EQ(st.idle_settings->read()->minutes, 10u);
  EXPECT_EQ(st.stats->read()->documents_processed, 0u);
  auto engine = st.ai_engine->read();
  EXPECT_EQ(engine->port, 8080);
  EXPECT_FALSE(engine->running);
  EXPECT_FALSE(engine->has_vision);
  EXPECT_FALSE(engine->last_error.has_value());
  EXPECT_FALSE(engine->last_activity().has_value());
  EXPECT_EQ(engine->client.timeout(), std::chrono::seconds(600));
  // Activity is recorded through a read guard, so a user of the engine needs no write lock to note
  // it.
  engine->record_activity();
  EXPECT_TRUE(engine->last_activity().has_value());
}

TEST(PathsEnvironment, EmptyHomeFallsBackToTheUserDatabase) {
  const char* old = std::getenv("HOME");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("HOME", "", 1);
  // HOME is restored right after this call and before the assertions, since a failing ASSERT
  // leaves the test at once and later tests in the process would see an empty HOME.
  auto env = PathsEnvironment::from_process();
  if (old) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
  ASSERT_TRUE(env.home.has_value());
  EXPECT_FALSE(env.home->empty());
  ASSERT_TRUE(env.executable.has_value());
}

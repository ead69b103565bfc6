#pragma once
// Application states whose engines run the real llama-server (or the
// stand-in) on free ports with short waits, model folders filled with the
// generated models, and direct writes of model rows and assignments.

#include "app/state.h"
#include "gguf_model.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

// Free ports for both engines, short waits, a short embeddings probe.
EngineSettings test_engine_settings();

// The user models folder under `home` (created).
std::filesystem::path models_dir_of(const std::filesystem::path& home);

// Links `source` into the user models folder as the default model file.
void place_default_model(const std::filesystem::path& home, const std::filesystem::path& source);

// Links `source` as models/<id>/<file_name>.
void place_model(const std::filesystem::path& home, const std::string& id, const std::filesystem::path& source,
                 const std::string& file_name = "model.gguf");

// The state of `home` (paths built now, so the default model placed before is
// found) whose engines run `server`. No database is opened.
std::unique_ptr<AppState> make_engine_state(const std::filesystem::path& home, const std::filesystem::path& server,
                                            const EngineSettings& settings);

// A scripted model named `name` that answers the analysis prompt with
// `analysis` and the entity extraction prompt with `entities`.
testmodels::ModelSpec analysis_model_recipe(std::string name, std::string analysis, std::string entities);
// Writes `recipe` to `out` and gives `out`; a failure fails the test.
std::filesystem::path write_test_model(const testmodels::ModelSpec& recipe, const std::filesystem::path& out);
// The statements that record `id` as a downloaded chat model, assign it to
// processing and turn the idle stop off.
std::string processing_model_sql(const std::string& id);

// Writes a models row (downloaded or not) for `id`, under the connection mutex.
void insert_model_row(const AppState& state, const std::string& id, bool downloaded = true);
// Writes the assignment row of `task` directly (model none: NULL).
void assign_model(const AppState& state, const std::string& task, const std::optional<std::string>& id);

// The processes whose command line names `needle`, and `program` as well when
// given; a process may end as it is read, so any of them may be gone by the time
// the caller looks.
std::vector<pid_t> processes_naming(const std::string& needle, std::string_view program = {});

// The llama-server processes whose command line names `needle`.
std::vector<pid_t> engines_naming(const std::string& needle);
// The llama-server processes started with "--port <port>".
std::vector<pid_t> engines_on(uint16_t port);

// Whether the process has ended (it may still wait to be reaped); a pid that is
// not our child counts as ended when it no longer exists.
bool process_ended(pid_t pid);

// Makes the entries of a folder impossible to delete while it lives: the
// immutable attribute for root (whom permissions do not stop), read-only
// permissions otherwise. `active()` is false when the file system refuses.
class Undeletable {
 public:
  explicit Undeletable(std::filesystem::path dir);
  ~Undeletable();
  Undeletable(const Undeletable&) = delete;
  Undeletable& operator=(const Undeletable&) = delete;
  bool active() const { return active_; }

 private:
  std::filesystem::path dir_;
  bool active_ = false;
  bool immutable_ = false;
};

// Makes a file impossible for this process to open for writing while it
// lives: the immutable attribute for root (as a lock file another user owns
// is to a user), no permissions otherwise. `active()` is false when the file
// system refuses.
class Unopenable {
 public:
  explicit Unopenable(std::filesystem::path file);
  ~Unopenable();
  Unopenable(const Unopenable&) = delete;
  Unopenable& operator=(const Unopenable&) = delete;
  bool active() const { return active_; }

 private:
  std::filesystem::path file_;
  bool active_ = false;
  bool immutable_ = false;
};

// One captured log line without its time stamp: " INFO target: message\n".
std::string log_line(std::string_view level, std::string_view target, std::string_view message);

// Succeeds when every needle occurs in `text`, each after the one before.
testing::AssertionResult appear_in_order(const std::string& text, const std::vector<std::string>& needles);

}  // namespace qm::test

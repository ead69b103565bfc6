#pragma once
// A library in a temporary home with its encrypted database opened by the
// program's own open code. Commands go through the real dispatcher and their
// wrappers (argument readers, tasks) exactly as a call from the page; the same
// connection, between calls, seeds rows and reads them back.

#include "app/state.h"
#include "db/database.h"
#include "support/headless_shell.h"
#include "support/temp_dir.h"

#include <memory>
#include <optional>
#include <string>

namespace qm::test {

class Library {
 public:
  // A fresh data folder; without a database the state has none, as after a
  // failed open at start-up.
  explicit Library(bool with_database = true);

  const AppPaths& paths() const { return paths_; }
  const TempDir& home() const { return home_; }
  // The state behind the commands (to replace its engine) and the events they emitted.
  AppState& state() { return *state_; }
  const RecordingShell& shell() const { return shell_; }

  // Calls a command as the page does: the answer value, or the rejection.
  Answer call(const std::string& cmd, const json& args = json::object());
  // Starts the same call and returns at once; its answer comes through the result.
  PendingAnswer start(const std::string& cmd, const json& args = json::object());

  // Runs one statement on the test's own connection (seeding, crafting rows).
  void exec(const std::string& sql, const std::vector<db::Value>& params = {});
  // The first column of the first row as text; none for NULL or no row.
  std::optional<std::string> text(const std::string& sql, const std::vector<db::Value>& params = {});
  int64_t count(const std::string& sql, const std::vector<db::Value>& params = {});

  // Marks the connection mutex poisoned, as after a holder that failed.
  void poison();

  // Inserts a documents row; `created_at` orders the listing.
  void add_document(const std::string& id, const std::string& created_at,
                    const std::optional<std::string>& folder_id = std::nullopt, const std::string& status = "pending",
                    const std::optional<std::string>& file_path = std::nullopt);

 private:
  template <class F>
  auto with_conn(F&& fn);
  TempDir home_;
  std::unique_ptr<AppState> state_;
  RecordingShell shell_;
  const AppPaths& paths_;
};

// The value of a successful answer; a failed one fails the test.
json ok(const Answer& a);
// An ApiError object as the page receives it.
json err(const std::string& code, const std::string& message);

}  // namespace qm::test

#pragma once
// A library in a temporary home: paths, the application state and an open
// encrypted database, plus helpers to seed rows and read them back.

#include "state.h"
#include "support/temp_dir.h"

#include <memory>
#include <optional>
#include <string>

namespace qm::test {

class Library {
 public:
  // Creates the data folders and, unless `open_db` is false, the database.
  explicit Library(bool open_db = true);

  AppState& state() { return *state_; }
  const AppPaths& paths() const { return state_->paths; }
  const TempDir& home() const { return home_; }

  // Runs one statement on the connection (for seeding and crafting rows).
  void exec(const std::string& sql, const std::vector<db::Value>& params = {});
  // The first column of the first row as text; none for NULL or no row.
  std::optional<std::string> text(const std::string& sql, const std::vector<db::Value>& params = {});
  int64_t count(const std::string& sql, const std::vector<db::Value>& params = {});

  // Inserts a documents row; `created_at` orders the listing.
  void add_document(const std::string& id, const std::string& created_at,
                    const std::optional<std::string>& folder_id = std::nullopt, const std::string& status = "pending",
                    const std::optional<std::string>& file_path = std::nullopt);

 private:
  TempDir home_;
  std::unique_ptr<AppState> state_;
};

}  // namespace qm::test

#pragma once
// Application states over a temporary home, with or without an open database.

#include "app/state.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qm::test {

// The state of a fresh data folder under `home`, its engines on free ports with
// short waits; no database is opened.
std::unique_ptr<AppState> make_state(const std::filesystem::path& home);

// The same with the database opened (and migrated) with the default passphrase.
std::unique_ptr<AppState> make_state_with_database(const std::filesystem::path& home);

// Runs `sql` on the database of `home` (opened as the program opens it, while
// the program is stopped); the error's text when it failed.
std::optional<std::string> execute_in_database(const std::filesystem::path& home, const std::string& sql);

}  // namespace qm::test

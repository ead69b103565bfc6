#pragma once
// Application states over a temporary home, with or without an open database.

#include "state.h"

#include <filesystem>
#include <memory>

namespace qm::test {

// The state of a fresh data folder under `home`, its engines on free ports with
// short waits; no database is opened.
std::unique_ptr<AppState> make_state(const std::filesystem::path& home);

// The same with the database opened (and migrated) with the default passphrase.
std::unique_ptr<AppState> make_state_with_database(const std::filesystem::path& home);

}  // namespace qm::test

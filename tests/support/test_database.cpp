/*
 * Builds application states in layers: a plain one, one with its database open, and a one-off run
 * of SQL on top of that. Failures while building a state throw; execute_in_database returns lock
 * and SQL errors as text instead.
 */
#include "support/test_database.h"

#include "app/config.h"
#include "support/lifecycle_helpers.h"

#include <stdexcept>

namespace qm::test {

std::unique_ptr<AppState> make_state(const std::filesystem::path& home) {
  auto paths = AppPaths::create(PathsEnvironment{home, std::nullopt});
  if (!paths) throw std::runtime_error("paths: " + paths.error().display());
  // Never the real engine ports: suites run side by side.
  auto state = AppState::create(std::move(*paths), test_engine_settings());
  if (!state) throw std::runtime_error("state: " + state.error());
  return std::move(*state);
}

std::unique_ptr<AppState> make_state_with_database(const std::filesystem::path& home) {
  auto state = make_state(home);
  if (auto r = state->init_database(std::string(DEFAULT_DATABASE_PASSPHRASE)); !r) {
    throw std::runtime_error("database: " + r.error().display());
  }
  return state;
}

std::optional<std::string> execute_in_database(const std::filesystem::path& home, const std::string& sql) {
  // The state lives only for this call, and the lock and slot declared after it are released
  // first. A failed open has already thrown here, so the slot is not tested for being empty.
  auto state = make_state_with_database(home);
  auto slot = state->db->read();
  auto conn = (*slot)->lock();
  if (!conn) return conn.error().display();
  // The batch call lets sql hold several statements, such as those of processing_model_sql.
  auto r = (*conn)->execute_batch(sql);
  if (!r) return r.error().display();
  return std::nullopt;
}

}  // namespace qm::test

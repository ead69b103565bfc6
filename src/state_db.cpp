/*
 * Opens the encrypted or plain database first and takes the shared slot only after success, so a
 * failed open leaves it unchanged.
 */
#include "state.h"

namespace qm {

VoidResult AppState::init_database(const std::string& passphrase) const {
  auto opened = db::open_database(paths.database_path, passphrase);
  if (!opened) return std::unexpected(opened.error());
  auto slot = db->write();
  *slot = std::move(*opened);
  return {};
}

}  // namespace qm

// The factory reset command: wipes the library and reports how it went; it
// never answers with an error object.

#include "commands/settings.h"

#include "app/state.h"
#include "support/log.h"

namespace qm::commands {
namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::commands::settings";
}

CommandResult reset_to_factory(const AppState& state) {
  QM_WARN(kTarget, "Factory reset requested");
  json reply = json::object();
  if (auto r = state.factory_reset(state.config.database_passphrase); !r) {
    QM_ERROR(kTarget, "Factory reset failed: {}", r.error().display());
    reply["success"] = false;
    reply["message"] = "Reset failed: " + r.error().display();
  } else {
    reply["success"] = true;
    reply["message"] = "Factory reset complete. Please restart the application.";
  }
  return reply;
}

}  // namespace qm::commands

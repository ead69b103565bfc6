// Command bodies still to be written. Each answers INTERNAL_ERROR "Not
// implemented yet"; its wrapper already reads the real arguments. A change that
// writes a body removes its line here.

#include "commands/documents.h"
#include "commands/folders.h"
#include "commands/models.h"
#include "commands/settings.h"
#include "commands/tos.h"

namespace qm::commands {

// Settings and updates.
CommandResult get_settings(const AppState&) { return not_implemented(); }
CommandResult update_settings(PartialSettings, const AppState&) { return not_implemented(); }
CommandResult check_for_updates(const App&, const AppState&) { return not_implemented(); }
CommandResult download_update(const App&, const AppState&) { return not_implemented(); }
CommandResult install_update(const AppState&) { return not_implemented(); }

// Terms of service.
CommandResult get_tos_status(const AppState&) { return not_implemented(); }
CommandResult get_tos_content() { return not_implemented(); }
CommandResult accept_tos(AcceptTosRequest, const AppState&) { return not_implemented(); }

}  // namespace qm::commands

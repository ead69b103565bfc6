// Command bodies still to be written. Each answers INTERNAL_ERROR "Not
// implemented yet"; its wrapper already reads the real arguments. A change that
// writes a body removes its line here.

#include "commands/chat.h"
#include "commands/documents.h"
#include "commands/folders.h"
#include "commands/models.h"
#include "commands/settings.h"
#include "commands/tos.h"

namespace qm::commands {

// Documents and import.
CommandResult import_documents_batch(ImportDocumentsBatchRequest, const App&, const AppState&) { return not_implemented(); }

// Chat.
CommandResult chat_document(std::string, std::string, std::string, std::vector<std::string>, const App&,
                            const AppState&) { return not_implemented(); }
CommandResult get_chat_sessions(std::optional<std::string>, const AppState&) { return not_implemented(); }
CommandResult get_chat_messages(std::string, std::optional<uint32_t>, std::optional<uint32_t>, const AppState&) { return not_implemented(); }
CommandResult delete_chat_session(std::string, const AppState&) { return not_implemented(); }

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

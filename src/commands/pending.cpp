// Command bodies still to be written. Each answers INTERNAL_ERROR "Not
// implemented yet"; its wrapper already reads the real arguments. A change that
// writes a body removes its line here.

#include "commands/documents.h"
#include "commands/entities.h"
#include "commands/folders.h"
#include "commands/insights.h"
#include "commands/models.h"

namespace qm::commands {

// Insights.
CommandResult get_document_insights(std::string, const AppState&) { return not_implemented(); }
CommandResult generate_document_insights(std::string, const AppState&) { return not_implemented(); }
CommandResult skip_document_insights(std::string, const AppState&) { return not_implemented(); }

// Entities.
CommandResult get_document_entities(std::string, const AppState&) { return not_implemented(); }
CommandResult get_related_documents(std::string, std::optional<uint64_t>, const AppState&) { return not_implemented(); }
CommandResult get_entity_network(std::string, std::optional<uint64_t>, const AppState&) { return not_implemented(); }
CommandResult get_entity_stats(const AppState&) { return not_implemented(); }

}  // namespace qm::commands

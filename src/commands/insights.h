/*
 * Lets a caller read, generate or skip the insights of one document by id; generating can decline
 * inside an ok envelope.
 */
#pragma once
// Insights commands (replies are ApiResponse envelopes).

#include "dispatch/command.h"

#include <string>

namespace qm {
class CommandTable;
}

namespace qm::commands {

CommandResult get_document_insights(std::string id, const AppState& state);
CommandResult generate_document_insights(std::string id, const AppState& state);
CommandResult skip_document_insights(std::string id, const AppState& state);

void register_insights(CommandTable& t);

}  // namespace qm::commands

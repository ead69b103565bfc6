#pragma once
// Entity commands (replies are ApiResponse envelopes): a document's entities,
// library-wide entity statistics, the documents that share entities with a
// document, and the network of the three.

#include "dispatch/command.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm {
class CommandTable;
}

namespace qm::commands {

CommandResult get_document_entities(std::string document_id, const AppState& state);
CommandResult get_related_documents(std::string document_id, std::optional<uint64_t> limit, const AppState& state);
CommandResult get_entity_network(std::string document_id, std::optional<uint64_t> limit, const AppState& state);
CommandResult get_entity_stats(const AppState& state);

void register_entities(CommandTable& t);

}  // namespace qm::commands

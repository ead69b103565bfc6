#pragma once
// Chat commands: one chat turn over one or several documents, and the stored
// sessions and messages.

#include "commands/command.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {
class CommandTable;
}

namespace qm::commands {

CommandResult chat_document(std::string document_id, std::string message, std::string session_id,
                            std::vector<std::string> document_ids, const App& app, const AppState& state);
CommandResult get_chat_sessions(std::optional<std::string> document_id, const AppState& state);
CommandResult get_chat_messages(std::string session_id, std::optional<uint32_t> offset, std::optional<uint32_t> limit,
                                const AppState& state);
CommandResult delete_chat_session(std::string session_id, const AppState& state);

void register_chat(CommandTable& t);

}  // namespace qm::commands

#pragma once
// Chat commands: one chat turn over one or several documents, and the stored
// sessions and messages.

#include "dispatch/command.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {
class CommandTable;
}

namespace qm::commands {

// The payload of the three chat events; absent members are left out.
struct ChatStreamEvent {
  std::string session_id;
  std::optional<std::string> chunk;
  std::optional<std::string> message_id;
};
json to_json(const ChatStreamEvent& e);
void emit_chat_event(const App& app, const std::string& event, const ChatStreamEvent& payload);

// The answer in pieces of at most 160 bytes, each cut back to its window's last
// white space (or to a character boundary when it has none) and trimmed.
std::vector<std::string> split_into_chunks(std::string_view text);

CommandResult chat_document(std::string document_id, std::string message, std::string session_id,
                            std::vector<std::string> document_ids, const App& app, const AppState& state);
CommandResult get_chat_sessions(std::optional<std::string> document_id, const AppState& state);
CommandResult get_chat_messages(std::string session_id, std::optional<uint32_t> offset, std::optional<uint32_t> limit,
                                const AppState& state);
CommandResult delete_chat_session(std::string session_id, const AppState& state);

void register_chat(CommandTable& t);

}  // namespace qm::commands

#include "commands/chat.h"

#include "commands/wrapper.h"

namespace qm::commands {

void register_chat(CommandTable& t) {
  add_command(t, "chat_document",
              keys(arg::Text{"documentId"}, arg::Text{"message"}, arg::Text{"sessionId"}, arg::TextList{"documentIds"}),
              [](std::string document_id, std::string message, std::string session_id,
                 std::vector<std::string> document_ids, const App& app) {
                return chat_document(std::move(document_id), std::move(message), std::move(session_id),
                                     std::move(document_ids), app, *app.state);
              });
  add_command(t, "get_chat_sessions", keys(arg::OptText{"documentId"}),
              [](std::optional<std::string> document_id, const App& app) {
                return get_chat_sessions(std::move(document_id), *app.state);
              });
  add_command(t, "get_chat_messages", keys(arg::Text{"sessionId"}, arg::OptU32{"offset"}, arg::OptU32{"limit"}),
              [](std::string session_id, std::optional<uint32_t> offset, std::optional<uint32_t> limit,
                 const App& app) { return get_chat_messages(std::move(session_id), offset, limit, *app.state); });
  add_command(t, "delete_chat_session", keys(arg::Text{"sessionId"}),
              [](std::string session_id, const App& app) {
                return delete_chat_session(std::move(session_id), *app.state);
              });
}

}  // namespace qm::commands

#pragma once
// The stored chat sessions and messages: their records and reply forms, the
// sources column, and the statements that read and write them.

#include "db/sqlite.h"
#include "support/error.h"
#include "support/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::chat {

// ---- Records -------------------------------------------------------------

struct ChatSource {
  std::string document_id;
  std::string excerpt;
  std::optional<int32_t> page;  // never set by the chat turn
};

struct ChatSession {
  std::string id;
  std::optional<std::string> document_id;
  std::string title;  // "Chat" when the column is NULL
  uint32_t message_count = 0;
  std::string created_at;
  std::string updated_at;
};

struct StoredChatMessage {
  std::string id;
  std::string role;
  std::string content;
  std::optional<std::vector<ChatSource>> sources;
  std::string created_at;
};

struct PaginatedResponse {
  std::vector<StoredChatMessage> items;
  uint32_t total = 0;
  uint32_t offset = 0;
  uint32_t limit = 0;
  bool has_more = false;
};

// Reply forms: a source's page is null when absent; a message without
// sources has no "sources" member.
json to_json(const ChatSource& s);
json to_json(const ChatSession& s);
json to_json(const StoredChatMessage& m);
json to_json(const PaginatedResponse& p);

// The stored form of a sources column: objects with "document_id" and
// "excerpt", "page" left out when absent.
std::string sources_column(const std::vector<ChatSource>& sources);
// Reads a sources column: an array of objects (other members ignored) or of
// [document_id, excerpt, page] arrays. NULL, malformed JSON, a missing
// document_id or excerpt, or a member given twice: none.
std::optional<std::vector<ChatSource>> parse_sources(const std::optional<std::string>& column);

// ---- Store ---------------------------------------------------------------

enum class Role { User, Assistant };

Result<ChatSession> get_session(db::Connection& conn, const std::string& id);
// The new session's id; created_at and updated_at are one timestamp.
Result<std::string> create_session(db::Connection& conn, const std::string& document_id, const std::string& title);
// The stored message (id and created_at fresh).
Result<StoredChatMessage> add_message(db::Connection& conn, const std::string& session_id, Role role,
                                      const std::string& content, const std::optional<std::string>& sources_json);
VoidResult touch_session(db::Connection& conn, const std::string& session_id);
// The newest `limit` messages, oldest first; unreadable rows are left out.
Result<std::vector<StoredChatMessage>> load_recent_messages(db::Connection& conn, const std::string& session_id,
                                                            uint32_t limit);
// One page in time order and the session's message count (0 when the count fails).
Result<std::pair<std::vector<StoredChatMessage>, uint32_t>> list_messages(db::Connection& conn,
                                                                          const std::string& session_id,
                                                                          uint32_t limit, uint32_t offset);
// Most recently updated first; only the document's sessions when one is given.
Result<std::vector<ChatSession>> list_sessions(db::Connection& conn, const std::optional<std::string>& document_id);
// Whether a session was deleted (its messages go with it).
Result<bool> delete_session(db::Connection& conn, const std::string& id);

}  // namespace qm::chat

#pragma once
// Chat with documents: the stored sessions and messages, the keyword and
// excerpt ranking that grounds an answer without any index, and the chat turn
// itself (documents, prompts, the engine's answer, both messages stored).

#include "db/sqlite.h"
#include "error.h"
#include "services/ai_engine.h"
#include "support/json.h"
#include "support/rwlock.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qm::chat_service {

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

struct ChatReply {
  std::string session_id;
  StoredChatMessage message;
};

// Reply forms: a source's page is null when absent; a message without
// sources has no "sources" member.
json to_json(const ChatSource& s);
json to_json(const ChatSession& s);
json to_json(const StoredChatMessage& m);
json to_json(const PaginatedResponse& p);
json to_json(const ChatReply& r);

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

// ---- Keywords and excerpts -----------------------------------------------

inline constexpr std::array<std::string_view, 32> CHAT_STOP_WORDS = {
    "the",   "and",   "for",  "with",  "that",  "this",   "from",  "what",  "when", "where", "which",
    "about", "into",  "your", "their", "have",  "has",    "were",  "was",   "are",  "but",   "not",
    "can",   "could", "should", "would", "who", "why",    "how",   "does",  "did",  "document"};

using StopSet = std::unordered_set<std::string_view>;

// Lower-cased runs of letters and digits longer than 2 bytes that are not in
// `stop`, in text order, repeats included.
std::vector<std::string> tokenize_keywords(std::string_view text, const StopSet& stop);
std::vector<std::string> extract_keywords(std::string_view question);
// Non-overlapping occurrences of every keyword in the lower-cased first
// `max_bytes` of `text`, summed (a keyword listed twice counts twice).
uint64_t keyword_score(std::string_view text, const std::vector<std::string>& keywords);
uint64_t count_occurrences(std::string_view text, const std::vector<std::string>& keywords, size_t max_bytes);
// The same count over a text the caller gives up, lower-cased where it lies.
uint64_t count_occurrences(std::string&& text, const std::vector<std::string>& keywords, size_t max_bytes);
// The first `max_bytes` bytes of a document's text and the byte after them
// (where a cut looks for its character boundary), with the whole text's size,
// given the row's rowid and typeof(extracted_text): a NULL text is empty, any
// storage class but TEXT an error. The rest of a longer text is never read.
Result<db::Connection::ValuePrefix> read_text_prefix(db::Connection& conn, int64_t rowid, std::string_view type,
                                                     size_t max_bytes);
// The best sentences of the text's first 80,000 bytes for the question, best
// first, each at most 320 bytes (then cut at white space and ended with "...").
std::vector<std::string> find_relevant_excerpts(std::string_view text, std::string_view question,
                                                size_t max_count);

// ---- The chat turn -------------------------------------------------------

inline constexpr std::string_view CHAT_SYSTEM_PROMPT =
    "You are a helpful document assistant. Answer questions directly using the document context provided below. "
    "IMPORTANT: The context includes Key Points and Action Items extracted from the document - USE THEM in your "
    "answers. When asked about what to do, steps, or action items, list the specific action items from the context. "
    "Do not say information is not available if it appears in the context.";
inline constexpr std::string_view MULTI_DOCUMENT_INSTRUCTION =
    " You are answering across multiple documents. Cite which document supports each key claim.";
static_assert(CHAT_SYSTEM_PROMPT.size() == 394 && MULTI_DOCUMENT_INSTRUCTION.size() == 90);
// The answers to a question the engine refuses for its context's size, even
// with no earlier message in the prompt: the question alone does not fit, or
// the documents' part does not fit with it. The question is then not kept in
// the session.
inline constexpr std::string_view QUESTION_TOO_LONG =
    "This question is too long for the model's context. Please shorten it and ask again.";
inline constexpr std::string_view DOCUMENTS_TOO_LONG =
    "The documents' text and analysis do not fit in the model's context together with this question. "
    "Please ask about fewer documents or shorten the question.";

// One question about `document_id` (and the chosen or discovered further
// documents), answered by the main engine, both messages stored. The
// documents' texts and analyses are cut to fixed shares of the prompt; a
// prompt the engine still refuses for its context's size is asked again
// without the longest earlier messages, and failing that, the question is
// removed again and answered with QUESTION_TOO_LONG or DOCUMENTS_TOO_LONG.
// The caller holds the connection; the engine's write lock is taken here,
// after it.
Result<ChatReply> send_message(db::Connection& conn, RwLock<AiEngine>& engine, const std::string& document_id,
                               const std::string& message, const std::optional<std::string>& session_id,
                               const std::optional<std::vector<std::string>>& document_ids);

}  // namespace qm::chat_service

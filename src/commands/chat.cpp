/*
 * Runs chat turns over documents and serves the stored sessions and messages. A turn is computed
 * in full before the page hears of it: the finished answer is cut into pieces, which go out as
 * chunk events between a started and a completed event, and the same reply is then returned as the
 * command's result. The session and message commands do their store call inside one
 * with_connection callback and pass a store error through command_failure. register_chat binds
 * these functions to their command names and argument keys.
 */
#include "commands/chat.h"

#include "dispatch/wrapper.h"
#include "services/chat_store.h"
#include "services/chat_turn.h"
#include "support/debug.h"
#include "support/log.h"
#include "support/utf8.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace qm::commands {

namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::commands::chat";
constexpr size_t kChunkBytes = 160;
constexpr uint32_t kDefaultMessageLimit = 50;
constexpr uint32_t kMaxMessageLimit = 200;
}  // namespace

// A started or completed event is built with no chunk, so its object has no "chunk" key at all
// rather than a null one.
json to_json(const ChatStreamEvent& e) {
  json j = json::object();
  j["session_id"] = e.session_id;
  if (e.chunk) j["chunk"] = *e.chunk;
  if (e.message_id) j["message_id"] = *e.message_id;
  return j;
}

void emit_chat_event(const App& app, const std::string& event, const ChatStreamEvent& payload) {
  app.emit(event, to_json(payload));
}

// Walks the text in windows of kChunkBytes and moves p past what was consumed, including the white
// space at a cut. Joining the chunks therefore does not give back the exact text. Empty text gives
// no chunks.
std::vector<std::string> split_into_chunks(std::string_view text) {
  std::vector<std::string> chunks;
  size_t p = 0;
  while (p < text.size()) {
    // The last window is taken whole, with no search for white space: a text of exactly 160 bytes
    // comes out as one piece.
    bool last_window = p + kChunkBytes >= text.size();
    size_t end = std::min(p + kChunkBytes, text.size());
    // A window never ends inside a character, so no chunk carries a broken one.
    if (!last_window) {
      // If a three-byte character starts at byte 159, end drops from 160 to 159. The test against
      // p keeps the window from becoming empty, which would stop the loop from advancing.
      size_t boundary = utf8::floor_char_boundary(text, end);
      if (boundary > p) end = boundary;
    }
    size_t next = end;
    std::string_view piece = text.substr(p, end - p);
    if (!last_window) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
      auto stop = static_cast<int32_t>(end);
      std::optional<std::pair<size_t, size_t>> space;  // position, length
      for (auto i = static_cast<int32_t>(p); i < stop;) {
        int32_t at = i;
        UChar32 c;
        U8_NEXT(bytes, i, stop, c);
        // U8_NEXT moves i past the character and gives a negative c for ill-formed bytes, which
        // are skipped here. Later hits overwrite earlier ones, so the last white space in the
        // window wins.
        if (c >= 0 && u_isUWhiteSpace(c)) space = {static_cast<size_t>(at), static_cast<size_t>(i - at)};
      }
      // With the last space at byte 150 of the first window, the piece is bytes 0 to 149 and the
      // next window starts at 151. The stored length matters because some white space takes more
      // than one byte, such as U+3000 with three.
      if (space) {
        piece = text.substr(p, space->first - p);
        next = space->first + space->second;
      }
    }
    std::string trimmed(utf8::trim(utf8::sanitize(piece)));
    // A window can hold nothing but white space, or have its only space at the very start; it then
    // adds no chunk, but p still moves on.
    if (!trimmed.empty()) chunks.push_back(std::move(trimmed));
    p = next;
  }
  return chunks;
}

CommandResult chat_document(std::string document_id, std::string message, std::string session_id_arg,
                            std::vector<std::string> document_ids_arg, const App& app, const AppState& state) {
  // The page sends "" and [] for a new chat over one document.
  std::optional<std::string> session_id;
  if (!session_id_arg.empty()) session_id = std::move(session_id_arg);
  std::optional<std::vector<std::string>> document_ids;
  if (!document_ids_arg.empty()) document_ids = std::move(document_ids_arg);
  // The question is the library's content: never in the default log.
  QM_DEBUG(kTarget, "Chat request for document {}: {}", document_id, message);

  return with_database(state, ErrorCode::InternalError, [&](db::Database& db) -> CommandResult {
    Shared<AiEngine> engine = state.ai_engine;
    // The connection is held for the whole turn and released when this inner lambda returns, so
    // the events below go out without it. A failed turn sends no events from here.
    Result<chat::ChatReply> reply = [&]() -> Result<chat::ChatReply> {
      QM_TRY_ASSIGN(auto conn, db.lock());
      return chat::send_message(*conn, *engine, document_id, message, session_id, document_ids);
    }();
    if (!reply) return command_failure(reply.error());

    const std::string& sid = reply->session_id;
    const std::string& mid = reply->message.id;
    emit_chat_event(app, "chat:response_started", {sid, std::nullopt, mid});
    for (auto& chunk : split_into_chunks(reply->message.content))
      emit_chat_event(app, "chat:response_chunk", {sid, std::move(chunk), mid});
    emit_chat_event(app, "chat:response_completed", {sid, std::nullopt, mid});
    return chat::to_json(*reply);
  });
}

CommandResult get_chat_sessions(std::optional<std::string> document_id, const AppState& state) {
  QM_DEBUG(kTarget, "Getting chat sessions for document {}", debug::opt(document_id));
  return with_connection(state, ErrorCode::InternalError, [&](db::Connection& conn) -> CommandResult {
    auto sessions = chat::list_sessions(conn, document_id);
    if (!sessions) return command_failure(sessions.error());
    // Starting from an array makes an empty result "[]" instead of null.
    json list = json::array();
    for (const auto& s : *sessions) list.push_back(chat::to_json(s));
    return list;
  });
}

CommandResult get_chat_messages(std::string session_id, std::optional<uint32_t> offset_arg,
                                std::optional<uint32_t> limit_arg, const AppState& state) {
  QM_DEBUG(kTarget, "Getting messages for session {}", session_id);
  uint32_t offset = offset_arg.value_or(0);
  // A missing limit gives 50, 500 is cut to 200, and 0 is passed on as 0.
  uint32_t limit = limit_arg ? std::min(*limit_arg, kMaxMessageLimit) : kDefaultMessageLimit;
  return with_connection(state, ErrorCode::InternalError, [&](db::Connection& conn) -> CommandResult {
    auto page = chat::list_messages(conn, session_id, limit, offset);
    if (!page) return command_failure(page.error());
    chat::PaginatedResponse r;
    r.total = page->second;
    r.offset = offset;
    r.limit = limit;
    // Computed before the items are moved out of the page, since it needs their count. Offset 50
    // with 50 items of 120 gives 100 < 120, so more remain; offset 100 with 20 items gives 120 <
    // 120, so none do.
    r.has_more = offset + static_cast<uint32_t>(page->first.size()) < r.total;
    r.items = std::move(page->first);
    return chat::to_json(r);
  });
}

CommandResult delete_chat_session(std::string session_id, const AppState& state) {
  QM_INFO(kTarget, "Deleting chat session {}", session_id);
  return with_connection(state, ErrorCode::InternalError, [&](db::Connection& conn) -> CommandResult {
    auto deleted = chat::delete_session(conn, session_id);
    if (!deleted) return command_failure(deleted.error());
    return json(*deleted);
  });
}

// The keys stand in the order of the handler's parameters. Several of them share the type
// std::string, so a swapped pair would still compile and hand over the wrong values.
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

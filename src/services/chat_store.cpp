/*
 * Keeps chat sessions and their messages in SQLite and turns the same records into reply JSON.
 * Sources go into their column through sources_column and come back through parse_sources, which
 * read_message applies to each message row. No state is held between calls: the connection passed
 * in is all the functions share. Storing a message leaves its session's updated_at alone, so a
 * caller that wants the session to move up in list_sessions calls touch_session as well.
 */
#include "services/chat_store.h"

#include "db/narrow.h"
#include "support/time.h"
#include "support/uuid.h"

#include <algorithm>
#include <limits>

namespace qm::chat {

namespace {
std::string_view role_text(Role r) { return r == Role::User ? "user" : "assistant"; }

// Reads columns by position, so every SELECT handed to it must list id, role, content, sources,
// created_at in this order.
Result<StoredChatMessage> read_message(db::Statement& st) {
  StoredChatMessage m;
  QM_TRY_ASSIGN(m.id, st.text(0));
  QM_TRY_ASSIGN(m.role, st.text(1));
  QM_TRY_ASSIGN(m.content, st.text(2));
  QM_TRY_ASSIGN(auto sources, st.opt_text(3));
  QM_TRY_ASSIGN(m.created_at, st.text(4));
  // A sources column that does not parse costs the message only its sources; the message itself is
  // still returned.
  m.sources = parse_sources(sources);
  return m;
}

Result<uint32_t> count_messages(db::Connection& conn, const std::string& session_id) {
  return conn.query_row("SELECT COUNT(*) FROM chat_messages WHERE session_id = ?", {session_id},
                        [](db::Statement& st) { return db::read_int<uint32_t>(st, 0); });
}

// A source read from a stored element; none when it is not a valid source.
std::optional<ChatSource> read_source(const json& v) {
  // A page is null or a 32-bit integer; false for anything else.
  auto read_page = [](const json& p, std::optional<int32_t>& out) {
    out.reset();
    if (p.is_null()) return true;
    if (!p.is_number_integer()) return false;
    // The unsigned case is tested first because a number above the int64_t range would wrap if
    // read as signed. 2147483647 is kept, while 2147483648 is refused and with it the whole
    // source.
    if (p.is_number_unsigned()) {
      auto u = p.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
      out = static_cast<int32_t>(u);
      return true;
    }
    auto i = p.get<int64_t>();
    if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(i);
    return true;
  };
  ChatSource s;
  if (v.is_array()) {
    // The array form needs all three places: ["d1", "text", null] is a source without a page,
    // ["d1", "text"] is refused.
    if (v.size() != 3 || !v[0].is_string() || !v[1].is_string()) return std::nullopt;
    std::optional<int32_t> page;
    if (!read_page(v[2], page)) return std::nullopt;
    return ChatSource{v[0].get<std::string>(), v[1].get<std::string>(), page};
  }
  if (!v.is_object()) return std::nullopt;
  // The flags tell a missing member from one that is present but empty, so an empty excerpt is
  // accepted, and they let a repeated member be refused instead of the last one winning.
  bool have_id = false, have_excerpt = false, have_page = false;
  for (const auto& [key, value] : v.get_ref<const json::object_t&>()) {
    if (key == "document_id") {
      if (have_id || !value.is_string()) return std::nullopt;
      s.document_id = value.get<std::string>();
      have_id = true;
    } else if (key == "excerpt") {
      if (have_excerpt || !value.is_string()) return std::nullopt;
      s.excerpt = value.get<std::string>();
      have_excerpt = true;
    } else if (key == "page") {
      if (have_page) return std::nullopt;
      if (!read_page(value, s.page)) return std::nullopt;
      have_page = true;
    }
  }
  // Only the id and the excerpt are required; an object without a page leaves s.page empty.
  if (!have_id || !have_excerpt) return std::nullopt;
  return s;
}
}  // namespace

// ---- Records -------------------------------------------------------------

json to_json(const ChatSource& s) {
  json j = json::object();
  j["document_id"] = s.document_id;
  j["excerpt"] = s.excerpt;
  j["page"] = nullable(s.page);
  return j;
}

json to_json(const ChatSession& s) {
  json j = json::object();
  j["id"] = s.id;
  j["document_id"] = nullable(s.document_id);
  j["title"] = s.title;
  j["message_count"] = s.message_count;
  j["created_at"] = s.created_at;
  j["updated_at"] = s.updated_at;
  return j;
}

json to_json(const StoredChatMessage& m) {
  json j = json::object();
  j["id"] = m.id;
  j["role"] = m.role;
  j["content"] = m.content;
  // Present but empty sources are written as an empty array; only absent ones drop the member.
  if (m.sources) {
    json list = json::array();
    for (const auto& s : *m.sources) list.push_back(to_json(s));
    j["sources"] = std::move(list);
  }
  j["created_at"] = m.created_at;
  return j;
}

json to_json(const PaginatedResponse& p) {
  json j = json::object();
  json items = json::array();
  for (const auto& m : p.items) items.push_back(to_json(m));
  j["items"] = std::move(items);
  j["total"] = p.total;
  j["offset"] = p.offset;
  j["limit"] = p.limit;
  j["has_more"] = p.has_more;
  return j;
}

std::string sources_column(const std::vector<ChatSource>& sources) {
  json list = json::array();
  for (const auto& s : sources) {
    json o = json::object();
    o["document_id"] = s.document_id;
    o["excerpt"] = s.excerpt;
    // Unlike the reply form, the stored form omits an absent page. read_source takes a missing
    // page and a null one alike, so both read back the same.
    if (s.page) o["page"] = *s.page;
    list.push_back(std::move(o));
  }
  return dump_json(list);
}

// All or nothing: one bad element discards the whole list, so two good sources and one with a
// numeric excerpt give none. An empty array is valid and gives an empty list, which is not the
// same as none.
std::optional<std::vector<ChatSource>> parse_sources(const std::optional<std::string>& column) {
  if (!column) return std::nullopt;
  auto parsed = parse_call_json(*column);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<ChatSource> out;
  for (const auto& e : *parsed) {
    auto s = read_source(e);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

// ---- Store ---------------------------------------------------------------

Result<ChatSession> get_session(db::Connection& conn, const std::string& id) {
  auto s = conn.query_row("SELECT document_id, title, created_at, updated_at FROM chat_sessions WHERE id = ?", {id},
                          [&](db::Statement& st) -> Result<ChatSession> {
                            ChatSession row;
                            row.id = id;
                            QM_TRY_ASSIGN(auto doc, st.opt_text(0));
                            QM_TRY_ASSIGN(auto title, st.opt_text(1));
                            QM_TRY_ASSIGN(auto created, st.text(2));
                            QM_TRY_ASSIGN(auto updated, st.text(3));
                            row.document_id = std::move(doc);
                            row.title = title.value_or("Chat");
                            row.created_at = std::move(created);
                            row.updated_at = std::move(updated);
                            return row;
                          });
  if (!s) return s;
  // The count is a second query, run only once the session row was found. Its failure shows as 0
  // and does not fail the lookup.
  s->message_count = count_messages(conn, id).value_or(0);
  return s;
}

Result<std::string> create_session(db::Connection& conn, const std::string& document_id, const std::string& title) {
  std::string id = uuid::new_v4();
  std::string now = time::now_rfc3339();
  QM_TRY(conn.execute(
      "INSERT INTO chat_sessions (id, document_id, title, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      {id, document_id, title, now, now}));
  return id;
}

Result<StoredChatMessage> add_message(db::Connection& conn, const std::string& session_id, Role role,
                                      const std::string& content, const std::optional<std::string>& sources_json) {
  StoredChatMessage m;
  m.id = uuid::new_v4();
  // The role is also written out as a literal in each INSERT below, so a change to role_text must
  // be made there too, or the returned message and its row will differ.
  m.role = std::string(role_text(role));
  m.content = content;
  m.created_at = time::now_rfc3339();
  Result<int64_t> r = role == Role::User
                          ? conn.execute(
                                "INSERT INTO chat_messages (id, session_id, role, content, sources, created_at) "
                                "VALUES (?, ?, 'user', ?, NULL, ?)",
                                {m.id, session_id, content, m.created_at})
                          : conn.execute(
                                "INSERT INTO chat_messages (id, session_id, role, content, sources, created_at) "
                                "VALUES (?, ?, 'assistant', ?, ?, ?)",
                                {m.id, session_id, content,
                                 sources_json ? db::Value(*sources_json) : db::Value(nullptr), m.created_at});
  QM_TRY(r);
  // Goes through the same parser as a later read of the column, so an assistant message shows the
  // same sources now as when it is loaded again.
  m.sources = parse_sources(sources_json);
  return m;
}

// An id that matches no session updates nothing and still counts as success.
VoidResult touch_session(db::Connection& conn, const std::string& session_id) {
  QM_TRY(conn.execute("UPDATE chat_sessions SET updated_at = ? WHERE id = ?", {time::now_rfc3339(), session_id}));
  return {};
}

// Sorting newest first lets LIMIT keep the latest messages; the reversal at the end restores time
// order. With messages 1 to 5 and a limit of 2, the query yields 5, 4 and the result is 4, 5.
Result<std::vector<StoredChatMessage>> load_recent_messages(db::Connection& conn, const std::string& session_id,
                                                            uint32_t limit) {
  // Messages written within one clock tick keep the order they were stored in.
  QM_TRY_ASSIGN(auto st, conn.prepare(
      "SELECT id, role, content, sources, created_at FROM chat_messages WHERE session_id = ? "
      "ORDER BY created_at DESC, rowid DESC LIMIT ?"));
  QM_TRY(st.bind_all({session_id, static_cast<int64_t>(limit)}));
  std::vector<StoredChatMessage> out;
  while (true) {
    auto has = st.step();
    if (!has || !*has) break;
    // A skipped row has already used up one place of the LIMIT, so fewer than `limit` messages can
    // come back even when older ones exist.
    if (auto m = read_message(st)) out.push_back(std::move(*m));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::pair<std::vector<StoredChatMessage>, uint32_t>> list_messages(db::Connection& conn,
                                                                          const std::string& session_id,
                                                                          uint32_t limit, uint32_t offset) {
  uint32_t total = count_messages(conn, session_id).value_or(0);
  QM_TRY_ASSIGN(auto st, conn.prepare(
      "SELECT id, role, content, sources, created_at FROM chat_messages WHERE session_id = ? "
      "ORDER BY created_at ASC, rowid ASC LIMIT ? OFFSET ?"));
  // Widening to 64 bits keeps large values positive; SQLite would take a negative LIMIT as no
  // limit at all.
  QM_TRY(st.bind_all({session_id, static_cast<int64_t>(limit), static_cast<int64_t>(offset)}));
  std::vector<StoredChatMessage> items;
  auto walked = st.each_row([&](db::Statement& row) -> VoidResult {
    // Stricter than load_recent_messages: one unreadable row fails the whole page.
    QM_TRY_ASSIGN(auto m, read_message(row));
    items.push_back(std::move(m));
    return {};
  });
  QM_TRY(walked);
  return std::pair{std::move(items), total};
}

Result<std::vector<ChatSession>> list_sessions(db::Connection& conn, const std::optional<std::string>& document_id) {
  // The LEFT JOIN keeps sessions without messages, and COUNT(m.id) skips the NULL such a session
  // is joined to, giving 0 where COUNT(*) would give 1.
  std::string sql =
      "SELECT s.id, s.document_id, s.title, s.created_at, s.updated_at, COUNT(m.id) AS message_count "
      "FROM chat_sessions s LEFT JOIN chat_messages m ON m.session_id = s.id";
  // Must be appended before GROUP BY. Only fixed text joins the statement; the id itself is bound
  // below, under the same condition, so placeholder and value stay in step.
  if (document_id) sql += " WHERE s.document_id = ?";
  sql += " GROUP BY s.id ORDER BY s.updated_at DESC";
  QM_TRY_ASSIGN(auto st, conn.prepare(sql));
  if (document_id) {
    QM_TRY(st.bind_all({*document_id}));
  }
  std::vector<ChatSession> out;
  auto walked = st.each_row([&](db::Statement& row) -> VoidResult {
    ChatSession s;
    QM_TRY_ASSIGN(auto id, row.text(0));
    QM_TRY_ASSIGN(auto doc, row.opt_text(1));
    QM_TRY_ASSIGN(auto title, row.opt_text(2));
    QM_TRY_ASSIGN(auto created, row.text(3));
    QM_TRY_ASSIGN(auto updated, row.text(4));
    QM_TRY_ASSIGN(auto count, db::read_int<uint32_t>(row, 5));
    s.id = std::move(id);
    s.document_id = std::move(doc);
    s.title = title.value_or("Chat");
    s.message_count = count;
    s.created_at = std::move(created);
    s.updated_at = std::move(updated);
    out.push_back(std::move(s));
    return {};
  });
  QM_TRY(walked);
  return out;
}

// An unknown id is not an error: no row is affected and the result is false. The statement names
// only chat_sessions, so removing the messages is left to the database.
Result<bool> delete_session(db::Connection& conn, const std::string& id) {
  QM_TRY_ASSIGN(auto r, conn.execute("DELETE FROM chat_sessions WHERE id = ?", {id}));
  return r > 0;
}

}  // namespace qm::chat

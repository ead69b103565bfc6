// Stored chat sessions and messages through the three reading and deleting
// commands, on the real encrypted database with seeded rows.

#include "support/engine_helpers.h"
#include "support/library.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace qm;
using test::err;
using test::Library;
using test::ok;

namespace {
const json kNoDatabase = err("INTERNAL_ERROR", "Database not initialized");

// The creation time is fixed and only updated_at varies, so a test can set the order of sessions
// by that one argument. A missing title is stored as NULL, not as an empty string.
void add_session(Library& lib, const std::string& id, const std::string& doc, const std::optional<std::string>& title,
                 const std::string& updated_at) {
  lib.exec("INSERT INTO chat_sessions (id, document_id, title, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
           {id, doc, title ? db::Value(*title) : db::Value(nullptr), "2026-01-01T00:00:00+00:00", updated_at});
}

// The sources text goes into the column exactly as given, which lets a test seed malformed JSON.
void add_message(Library& lib, const std::string& id, const std::string& session, const std::string& role,
                 const std::string& content, const std::optional<std::string>& sources, const std::string& at) {
  lib.exec("INSERT INTO chat_messages (id, session_id, role, content, sources, created_at) VALUES (?, ?, ?, ?, ?, ?)",
           {id, session, role, content, sources ? db::Value(*sources) : db::Value(nullptr), at});
}

// Gives the time i seconds after 10:00:00, so at(75) is 10:01:15. The zero padding keeps text
// order equal to time order, which holds for i from 0 to 3599.
std::string at(int i) { return fmt::format("2026-02-01T10:{:02}:{:02}+00:00", i / 60, i % 60); }
}  // namespace

// A sources column that cannot be read costs the message only its "sources" member; the message
// itself is still returned and the page does not fail.
TEST(ChatStore, SourcesColumnAsReplied) {
  Library lib;
  lib.add_document("d1", "2026-01-01T00:00:00+00:00");
  add_session(lib, "s1", "d1", "T", at(0));
  struct Case {
    std::optional<std::string> column;
    std::string sources;  // the reply's "sources" member, empty when left out
  };
  // An entry may be an object, where a missing page becomes null and unknown members are ignored
  // even when repeated, or an array, which needs all three values in the order document, excerpt,
  // page. A repeated known member, a wrong type or a page of 4294967296, one more than 32 unsigned
  // bits hold, voids the whole list, including any good entries beside it.
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {R"([{"document_id":"d1","excerpt":"e1","page":3}])", R"([{"document_id":"d1","excerpt":"e1","page":3}])"},
      {R"([["d1","e1",null],["d2","e2",7]])",
       R"([{"document_id":"d1","excerpt":"e1","page":null},{"document_id":"d2","excerpt":"e2","page":7}])"},
      {R"([{"excerpt":"e1","document_id":"d1","other":{"x":1},"other":2}])",
       R"([{"document_id":"d1","excerpt":"e1","page":null}])"},
      {"[]", "[]"},
      {R"([{"document_id":"d1"}])", ""},
      {R"([{"document_id":"d1","excerpt":"e","excerpt":"f"}])", ""},
      {R"([{"document_id":"d1","excerpt":"e1"},{"document_id":7,"excerpt":"e2"}])", ""},
      {R"([["d1","e1"]])", ""},
      {R"([{"document_id":"d1","excerpt":"e1","page":4294967296}])", ""},
      {"not json", ""},
      {R"({"document_id":"d1","excerpt":"e1"})", ""},
  };
  // Each message is one second later than the one before, so the item at index i of the page
  // belongs to case i. The twelve rows fit in the default page of 50.
  for (size_t i = 0; i < cases.size(); ++i)
    add_message(lib, "m" + std::to_string(i), "s1", "assistant", "a", cases[i].column, at(static_cast<int>(i)));

  json page = ok(lib.call("get_chat_messages", {{"sessionId", "s1"}}));
  ASSERT_EQ(page["items"].size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // The expected reply is built as text so that the order of members and the absence of
    // "sources" are compared too. A parsed comparison would not notice a changed order.
    std::string expected = R"({"id":"m)" + std::to_string(i) + R"(","role":"assistant","content":"a",)" +
                           (cases[i].sources.empty() ? "" : R"("sources":)" + cases[i].sources + ",") +
                           R"("created_at":")" + at(static_cast<int>(i)) + R"("})";
    EXPECT_EQ(dump_json(page["items"][i]), expected) << cases[i].column.value_or("NULL");
  }
}

TEST(ChatStore, MessagePages) {
  Library lib;
  lib.add_document("d1", "2026-01-01T00:00:00+00:00");
  add_session(lib, "s1", "d1", "T", at(0));
  // 120 messages are more than the default page of 50 but fewer than the largest page of 200, so
  // both limits show. The padded ids make "m100" the message at offset 100.
  for (int i = 0; i < 120; ++i) add_message(lib, fmt::format("m{:03}", i), "s1", "user", "q", std::nullopt, at(i));

  struct Case {
    json args;
    size_t items;
    std::string first;
    uint32_t offset, limit;
    bool has_more;
  };
  // The reply reports the limit that was applied, not the one asked for: 500 comes back as 200,
  // and null as the default 50. has_more means that offset plus returned items is below the total:
  // 100 + 20 reaches 120 and gives false, while a limit of 0 gives 0 + 0 and stays true.
  const std::vector<Case> cases = {
      {json::object(), 50, "m000", 0, 50, true},
      {{{"limit", 500}}, 120, "m000", 0, 200, false},
      {{{"offset", 100}, {"limit", 50}}, 20, "m100", 100, 50, false},
      {{{"offset", 100}, {"limit", nullptr}}, 20, "m100", 100, 50, false},
      {{{"limit", 0}}, 0, "", 0, 0, true},
      {{{"offset", 120}}, 0, "", 120, 50, false},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["sessionId"] = "s1";
    json page = ok(lib.call("get_chat_messages", args));
    ASSERT_EQ(page["items"].size(), c.items) << args;
    // An empty page has no first message to compare.
    if (c.items) {
      EXPECT_EQ(page["items"][0]["id"], c.first) << args;
    }
    // The total counts the whole session, whatever part of it the page holds.
    EXPECT_EQ(page["total"], 120) << args;
    EXPECT_EQ(page["offset"], c.offset) << args;
    EXPECT_EQ(page["limit"], c.limit) << args;
    EXPECT_EQ(page["has_more"], c.has_more) << args;
  }
  // An unknown session is an empty page.
  EXPECT_EQ(dump_json(ok(lib.call("get_chat_messages", {{"sessionId", "nope"}}))),
            R"({"items":[],"total":0,"offset":0,"limit":50,"has_more":false})");
}

// Messages stored within one clock tick keep the order they were written in.
TEST(ChatStore, EqualTimestampsKeepInsertionOrder) {
  Library lib;
  lib.add_document("d1", "2026-01-01T00:00:00+00:00");
  add_session(lib, "s1", "d1", "T", at(0));
  // The ids are inserted in neither rising nor falling order, so a tie broken by id instead of by
  // insertion would fail the checks below.
  for (const char* id : {"z", "a", "m"}) add_message(lib, id, "s1", "user", id, std::nullopt, at(5));
  json page = ok(lib.call("get_chat_messages", {{"sessionId", "s1"}}));
  ASSERT_EQ(page["items"].size(), 3u);
  EXPECT_EQ(page["items"][0]["id"], "z");
  EXPECT_EQ(page["items"][1]["id"], "a");
  EXPECT_EQ(page["items"][2]["id"], "m");
}

TEST(ChatStore, SessionsListedAndDeleted) {
  Library lib;
  lib.add_document("d1", "2026-01-01T00:00:00+00:00");
  lib.add_document("d2", "2026-01-01T00:00:00+00:00");
  add_session(lib, "old", "d1", "Old chat", "2026-03-01T00:00:00+00:00");
  // This session has no title, no messages and a fractional second, so the listing must show the
  // title "Chat", a count of 0 and the timestamp unchanged.
  add_session(lib, "new", "d1", std::nullopt, "2026-03-02T00:00:00.5+00:00");
  add_session(lib, "other", "d2", "Other", "2026-03-01T12:00:00+00:00");
  add_message(lib, "m1", "old", "user", "q", std::nullopt, at(1));
  add_message(lib, "m2", "old", "assistant", "a", std::nullopt, at(2));
  add_message(lib, "m3", "other", "user", "q", std::nullopt, at(3));

  // The capture has to start before the first command, because the log lines checked further down
  // come from the calls between here and finish().
  test::LogCapture log(log::Level::Debug);
  EXPECT_EQ(dump_json(ok(lib.call("get_chat_sessions", {{"documentId", "d1"}}))),
            R"([{"id":"new","document_id":"d1","title":"Chat","message_count":0,"created_at":"2026-01-01T00:00:00+00:00","updated_at":"2026-03-02T00:00:00.5+00:00"},)"
            R"({"id":"old","document_id":"d1","title":"Old chat","message_count":2,"created_at":"2026-01-01T00:00:00+00:00","updated_at":"2026-03-01T00:00:00+00:00"}])");
  json all = ok(lib.call("get_chat_sessions", {{"documentId", nullptr}}));
  // Sessions come with the latest updated_at first: 2 March, then 1 March at noon, then 1 March at
  // midnight. They were inserted in another order, so insertion order cannot pass. A null
  // documentId and a missing one both list every document's sessions.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["id"], "new");
  EXPECT_EQ(all[1]["id"], "other");
  EXPECT_EQ(all[2]["id"], "old");
  EXPECT_EQ(ok(lib.call("get_chat_sessions")).size(), 3u);
  // An empty id is a filter like any other.
  EXPECT_EQ(ok(lib.call("get_chat_sessions", {{"documentId", ""}})), json::array());

  // The reply tells whether a session was removed. Deleting the same id again is therefore false,
  // not an error, and the messages are gone after the first call.
  EXPECT_EQ(ok(lib.call("delete_chat_session", {{"sessionId", "old"}})), json(true));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM chat_messages WHERE session_id = 'old'"), 0);
  EXPECT_EQ(ok(lib.call("delete_chat_session", {{"sessionId", "old"}})), json(false));
  std::string out = log.finish();
  EXPECT_NE(out.find(R"(Getting chat sessions for document Some("d1"))"), std::string::npos) << out;
  EXPECT_NE(out.find("Getting chat sessions for document None"), std::string::npos);
  EXPECT_NE(out.find("Deleting chat session old"), std::string::npos);

  // Deleting a document takes its sessions and their messages with it.
  lib.exec("DELETE FROM documents WHERE id = 'd2'");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM chat_sessions WHERE id = 'other'"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM chat_messages WHERE id = 'm3'"), 0);
  EXPECT_EQ(dump_json(ok(lib.call("get_chat_sessions"))).find("other"), std::string::npos);
}

TEST(ChatStore, FailuresOfTheCommands) {
  Library none(false);
  // Every command gets its arguments here, so the reply is about the database and not about a
  // missing argument. chat_document reports it too, although neither its document nor an engine
  // was set up.
  for (auto [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"get_chat_sessions", json::object()},
           {"get_chat_messages", {{"sessionId", "s"}}},
           {"delete_chat_session", {{"sessionId", "s"}}},
           {"chat_document", {{"documentId", "d"}, {"message", "m"}, {"sessionId", ""}, {"documentIds", json::array()}}},
       }) {
    auto a = none.call(cmd, args);
    EXPECT_FALSE(a.ok) << cmd;
    EXPECT_EQ(a.value, kNoDatabase) << cmd;
  }

  Library lib;
  lib.add_document("d1", "2026-01-01T00:00:00+00:00");
  add_session(lib, "s1", "d1", "T", at(0));
  // A row that cannot be read fails the page, not just that row.
  lib.exec("INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES ('bad', 's1', 'user', X'71', 'now')");
  // X'71' is the byte of the letter q stored as a BLOB. SQLite keeps it as a BLOB, so reading the
  // content as text fails even though the byte itself is valid text.
  auto a = lib.call("get_chat_messages", {{"sessionId", "s1"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "DATABASE_ERROR") << a.value;

  // Poisoning comes last because commands on this library's connection fail from here on. The
  // listing reports the database's own message behind the "Database error: " prefix.
  lib.poison();
  a = lib.call("get_chat_sessions");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, err("DATABASE_ERROR", "Database error: Execute returned results - did you mean to call query?"));
}

// Chat through the real quillmere-bridge process and the real llama-server,
// on a scripted model that answers only the exact instructions the turn is
// expected to send; the library's rows are seeded into its encrypted database
// before it starts.

#include "app/config.h"
#include "app/state.h"
#include "commands/chat.h"
#include "db/database.h"
#include "gguf_model.h"
#include "services/chat_turn.h"
#include "support/bridge_process.h"
#include "support/engine_helpers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace qm;
using namespace std::chrono_literals;
using test::BridgeProcess;
using test::TempDir;

namespace {

// Must be long enough for split_into_chunks to cut it at least once; the first test asserts two or
// more chunks.
const std::string kAnswer =
    "The invoice asks Acme Corp to pay within thirty days of receipt, by bank transfer to the account named on "
    "its first page. The contract sets the same terms and adds a late fee of two percent per month for any amount "
    "still open after the due date, so the two documents agree on when payment falls due and how it is made.";

// The instructions expected when discovery has added a second document. The last sentence comes
// from the documentType in the seeded insights row; the invoice has no such row and so gets no
// sentence.
const std::string kDiscoveryInstructions = std::string(chat::CHAT_SYSTEM_PROMPT) +
                                           std::string(chat::MULTI_DOCUMENT_INSTRUCTION) +
                                           " The document contract.pdf is a contract.";

// Must run before the bridge process starts, because it creates the database file the program then
// opens. The connection lock and the database handle are locals, so this process has let go of
// both when the function returns.
void seed(const fs::path& home) {
  fs::path path = home / "Quillmere" / "data" / "database.db";
  fs::create_directories(path.parent_path());
  auto db = db::open_database(path, DEFAULT_DATABASE_PASSPHRASE);
  ASSERT_TRUE(db) << db.error().display();
  auto conn = (*db)->lock();
  ASSERT_TRUE(conn);
  auto exec = [&](const std::string& sql, const std::vector<db::Value>& params = {}) {
    auto r = (*conn)->execute(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().display();
  };
  // The id also makes the file name and path: "invoice" gives invoice.pdf and /x/invoice.pdf. The
  // tests put no file there; the turn works from extracted_text.
  auto doc = [&](const std::string& id, const std::string& text) {
    exec("INSERT INTO documents (id, filename, file_path, file_type, file_size, extracted_text, status, created_at, "
         "updated_at) VALUES (?, ?, ?, 'application/pdf', 1, ?, 'ready', '2026-01-01T00:00:00+00:00', "
         "'2026-01-01T00:00:00+00:00')",
         {id, id + ".pdf", "/x/" + id + ".pdf", text});
  };
  // The sentences matter one by one: the first test expects them back as source excerpts, so a
  // change here must be made there too.
  doc("contract", "This contract binds Acme Corp. Payment terms are net thirty days.");
  doc("invoice", "Invoice for Acme Corp. Payment of the invoice is due. Payment by transfer.");
  doc("unrelated", "Minutes of the garden club.");
  exec("INSERT INTO insights (id, document_id, entities, created_at) VALUES ('i1', 'contract', "
       "'{\"documentType\":\"contract\",\"summary\":\"Supply contract.\"}', '2026-01-01T00:00:00+00:00')");
  exec("INSERT INTO entities (id, name, type, created_at, updated_at) VALUES ('acme', 'Acme Corp', 'organization', "
       "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  // Both documents share the entity 'acme', which is what lets a question about the contract pull
  // in the invoice. The garden club minutes have no link and must stay out of the sources.
  for (const char* d : {"contract", "invoice"})
    exec("INSERT INTO document_entities (document_id, entity_id, created_at) VALUES (?, 'acme', "
         "'2026-01-01T00:00:00+00:00')",
         {std::string(d)});
  // A session whose history alone is longer than the engine's context.
  exec("INSERT INTO chat_sessions (id, document_id, title, created_at, updated_at) VALUES ('long', 'contract', "
       "'Long', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  std::string huge;
  // Comes to 52,890 characters: 6,000 times five for "word" and the space, plus 22,890 digits. It
  // is stored as one message, so leaving that one out empties the history.
  for (int i = 0; i < 6'000; ++i) huge += "word" + std::to_string(i) + " ";
  exec("INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES ('h', 'long', 'user', ?, "
       "'2026-01-01T00:00:01+00:00')",
       {huge});
}

// The scripted model where the program looks for its default model.
void install_model(const fs::path& home) {
  fs::path model = home / "Quillmere" / "models" / DEFAULT_MODEL_FILE;
  fs::create_directories(model.parent_path());
  testmodels::ModelSpec recipe;
  recipe.vocab = testmodels::default_vocab_path();
  recipe.scripted = true;
  recipe.replies = {{"", kAnswer, kDiscoveryInstructions}};
  // Any other instructions get this text, so a wrong prompt shows up as a wrong answer and not as
  // a failed call.
  recipe.default_reply = "Not the expected instructions.";
  ASSERT_TRUE(testmodels::write_model(recipe, model));
}

// Returns the whole envelope, not just its value, so that callers can check refusals as well as
// answers.
json chat_document(BridgeProcess& p, const std::string& doc, const std::string& message, const std::string& session,
                   const std::vector<std::string>& ids) {
  return p.invoke("chat_document",
                  {{"documentId", doc}, {"message", message}, {"sessionId", session}, {"documentIds", ids}});
}

}  // namespace

// One process goes through steps that build on each other: the first turn makes the session that
// is later read and deleted, the engine is stopped and then started again, and the event count
// covers everything up to the restart.
TEST(BridgeChat, TurnWithDiscoveryEventsAndStoredSession) {
  ASSERT_TRUE(fs::exists(test::llama_server_binary())) << "run scripts/setup";
  TempDir home;
  seed(home.path());
  install_model(home.path());
  BridgeProcess p(home.path(), {"--main-engine-port", std::to_string(test::free_port())});
  ASSERT_TRUE(p.ready()) << p.output();
  // Nothing here has called start_ai_engine: with the model in place, the engine is already
  // running once the program is ready.
  ASSERT_EQ(p.invoke("get_ai_status")["value"]["data"]["status"]["running"], json(true)) << p.output();
  auto events = p.events();
  ASSERT_TRUE(events->wait_subscribed(10s));

  // A new chat from the page: "" and [] start a session and let discovery add the invoice.
  const std::string question = "What does the invoice say about Acme payment?";
  json r = chat_document(p, "contract", question, "", {});
  ASSERT_EQ(r["ok"], json(true)) << dump_json(r) << p.output();
  // A reference into r, still read when the stored messages are compared, so r must not be
  // reassigned before then.
  const json& reply = r["value"];
  std::string sid = reply["session_id"];
  std::string mid = reply["message"]["id"];
  EXPECT_EQ(reply["message"]["role"], "assistant");
  EXPECT_EQ(reply["message"]["content"], kAnswer);
  // The discovered invoice comes before the contract that was asked about. Two sentences are
  // quoted from each, so the invoice's third, "Payment by transfer.", is missing.
  EXPECT_EQ(dump_json(reply["message"]["sources"]),
            R"([{"document_id":"invoice","excerpt":"Invoice for Acme Corp.","page":null},)"
            R"({"document_id":"invoice","excerpt":"Payment of the invoice is due.","page":null},)"
            R"({"document_id":"contract","excerpt":"This contract binds Acme Corp.","page":null},)"
            R"({"document_id":"contract","excerpt":"Payment terms are net thirty days.","page":null}])");

  // The events, in order, before the reply: started, the chunks, completed.
  auto chunks = commands::split_into_chunks(kAnswer);
  // With a single chunk the loop below would prove nothing about order.
  ASSERT_GE(chunks.size(), 2u);
  // Two more than the chunks: one started and one completed event.
  auto seen = events->wait_for(chunks.size() + 2, 10s);
  ASSERT_EQ(seen.size(), chunks.size() + 2);
  EXPECT_EQ(dump_json(seen.front()),
            R"({"event":"chat:response_started","payload":{"session_id":")" + sid + R"(","message_id":")" + mid + R"("}})");
  for (size_t i = 0; i < chunks.size(); ++i) {
    json expected = {{"event", "chat:response_chunk"},
                     {"payload", {{"session_id", sid}, {"chunk", chunks[i]}, {"message_id", mid}}}};
    // Shifted by one because seen[0] is the started event.
    EXPECT_EQ(dump_json(seen[i + 1]), dump_json(expected));
  }
  EXPECT_EQ(dump_json(seen.back()),
            R"({"event":"chat:response_completed","payload":{"session_id":")" + sid + R"(","message_id":")" + mid + R"("}})");

  // The stored session and its two messages, through the reading commands.
  json sessions = p.invoke("get_chat_sessions", {{"documentId", "contract"}})["value"];
  // The new session and the seeded 'long', with the new one first.
  ASSERT_EQ(sessions.size(), 2u) << sessions;
  EXPECT_EQ(sessions[0]["id"], sid);
  EXPECT_EQ(sessions[0]["document_id"], "contract");
  // The session belongs to the document asked about, but its title names the discovered one.
  EXPECT_EQ(sessions[0]["title"], "invoice.pdf");
  EXPECT_EQ(sessions[0]["message_count"], 2);
  // Compared as text, which follows time order as long as both stamps share one format and offset.
  EXPECT_GE(sessions[0]["updated_at"].get<std::string>(), reply["message"]["created_at"].get<std::string>());
  json page = p.invoke("get_chat_messages", {{"sessionId", sid}})["value"];
  ASSERT_EQ(page["items"].size(), 2u) << page;
  EXPECT_EQ(page["items"][0]["role"], "user");
  EXPECT_EQ(page["items"][0]["content"], question);
  // A user message has no sources key at all, not a null one.
  EXPECT_FALSE(page["items"][0].contains("sources"));
  // The stored answer must read back exactly as the reply gave it, with the same id, time and
  // sources.
  EXPECT_EQ(dump_json(page["items"][1]), dump_json(reply["message"]));
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["has_more"], false);

  // A question longer than the engine's context: refused by the server, and not kept.
  std::string too_long;
  for (int i = 0; i < 6'000; ++i) too_long += "fee" + std::to_string(i) + " ";
  json over = chat_document(p, "contract", too_long, "long", {"contract"});
  ASSERT_EQ(over["ok"], json(false)) << dump_json(over);
  EXPECT_EQ(dump_json(over["error"]),
            dump_json(json{{"code", "VALIDATION_ERROR"}, {"message", chat::QUESTION_TOO_LONG}}));
  json long_page = p.invoke("get_chat_messages", {{"sessionId", "long"}})["value"];
  // Just the seeded message 'h' is left: the refused question was not stored.
  ASSERT_EQ(long_page["total"], 1) << long_page;
  EXPECT_EQ(long_page["items"][0]["id"], "h");

  // Failures answer at once and emit nothing.
  json unknown = chat_document(p, "contract", "budget?", "nope", {});
  EXPECT_EQ(dump_json(unknown), R"({"ok":false,"error":{"code":"DOC_NOT_FOUND","message":"Chat session nope not found"}})");
  // Neither id has a row in documents, so there is no text to work from.
  json no_text = chat_document(p, "missing", "budget?", "", {"also-missing"});
  EXPECT_EQ(dump_json(no_text),
            R"({"ok":false,"error":{"code":"VALIDATION_ERROR","message":"No text available for selected documents"}})");
  // The contract has text and the session is new, so the stopped engine is the one thing left to
  // refuse the next turn.
  p.invoke("stop_ai_engine");
  json stopped = chat_document(p, "contract", "budget?", "", {});
  EXPECT_EQ(dump_json(stopped),
            R"({"ok":false,"error":{"code":"MODEL_NOT_LOADED","message":"AI model is not loaded. Please wait for initialization."}})");

  // Deleting: true, then false; the messages go with the session.
  EXPECT_EQ(dump_json(p.invoke("delete_chat_session", {{"sessionId", sid}})), R"({"ok":true,"value":true})");
  // Deleting a session that is already gone is a normal answer with false, not an error.
  EXPECT_EQ(dump_json(p.invoke("delete_chat_session", {{"sessionId", sid}})), R"({"ok":true,"value":false})");
  // Reading a deleted session gives an empty page, not an error. The call names no limit, so 50 is
  // the default.
  EXPECT_EQ(dump_json(p.invoke("get_chat_messages", {{"sessionId", sid}})["value"]),
            R"({"items":[],"total":0,"offset":0,"limit":50,"has_more":false})");
  // Just 'long' remains, so the failed turns that asked for a new session left none behind.
  EXPECT_EQ(p.invoke("get_chat_sessions")["value"].size(), 1u);

  // No further event came: the failed turns emitted none.
  EXPECT_EQ(events->wait_for(chunks.size() + 3, 200ms).size(), chunks.size() + 2);

  // The session whose stored message alone is longer than the engine's
  // context: that message is left out of the prompt and the turn answered.
  ASSERT_EQ(dump_json(p.invoke("start_ai_engine")["value"]["data"]["status"]["running"]), "true") << p.output();
  json answered = chat_document(p, "contract", "And the fee?", "long", {"contract"});
  ASSERT_EQ(answered["ok"], json(true)) << dump_json(answered) << p.output();
  // The contract is named explicitly and nothing is discovered, so the instructions differ from
  // kDiscoveryInstructions and the default reply is the right one. It shows that the turn reached
  // the model.
  EXPECT_EQ(answered["value"]["message"]["content"], "Not the expected instructions.");
  long_page = p.invoke("get_chat_messages", {{"sessionId", "long"}})["value"];
  // The seeded message, the question and the answer: the long message is kept in the store even
  // though the prompt leaves it out.
  ASSERT_EQ(long_page["total"], 3) << long_page;
  EXPECT_EQ(long_page["items"][1]["content"], "And the fee?");
  std::string out = p.output();
  EXPECT_NE(out.find("Adding auto-discovered context: invoice.pdf (score: 6, reason: SharedEntities)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Deleting chat session " + sid), std::string::npos);
  // The default log holds no question.
  EXPECT_EQ(out.find(question), std::string::npos);
}

// Without a database every chat command answers the same error.
TEST(BridgeChat, NoDatabase) {
  TempDir home;
  // A folder where the database file would go: the start-up cannot open it.
  fs::create_directories(home / "Quillmere" / "data" / "database.db");
  BridgeProcess p(home.path());
  // A database that cannot be opened does not stop the start-up; the commands report it instead.
  ASSERT_TRUE(p.ready()) << p.output();
  // This home has no model either, and the ids below do not exist, so the missing database must be
  // reported ahead of both.
  const std::string none = R"({"ok":false,"error":{"code":"INTERNAL_ERROR","message":"Database not initialized"}})";
  EXPECT_EQ(dump_json(chat_document(p, "d", "m", "", {})), none);
  EXPECT_EQ(dump_json(p.invoke("get_chat_sessions")), none);
  EXPECT_EQ(dump_json(p.invoke("get_chat_messages", {{"sessionId", "s"}})), none);
  EXPECT_EQ(dump_json(p.invoke("delete_chat_session", {{"sessionId", "s"}})), none);
}

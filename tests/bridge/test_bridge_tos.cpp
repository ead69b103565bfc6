// The terms commands through the real quillmere-bridge process and its
// encrypted database: the content, the checks of an acceptance, the current
// row and the history, and the status in every state of the table.

#include "live_database.h"
#include "platform/system_info.h"
#include "support/bridge_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/sha.h>

using namespace qm;
using namespace std::chrono_literals;
using test::BridgeProcess;
using test::LiveDatabase;
using test::TempDir;
using test::error_reply;

namespace {

// Names come out in the object's own order. Callers compare them with a list in reply order, so a
// moved member fails as surely as a missing one.
std::vector<std::string> member_names(const json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The status reply when no acceptance is stored. Unlike default_folder in the settings, the
// unknown members are present as null.
const char* kNotAccepted =
    R"({"ok":true,"value":{"accepted":false,"accepted_version":null,"current_version":"1.0.0-beta",)"
    R"("requires_reacceptance":false,"accepted_at":null}})";

// The request is passed through unchanged, so a test can give it as an object or as an array of
// positional values.
json accept(BridgeProcess& p, const json& request) { return p.invoke("accept_tos", {{"request", request}}); }

}  // namespace

TEST(BridgeTos, ContentSectionsFlagsAndChecksum) {
  TempDir home;
  BridgeProcess p(home.path(), {}, {{"QUILLMERE_LOG", "debug"}});
  ASSERT_TRUE(p.ready()) << p.output();
  json reply = p.invoke("get_tos_content");
  ASSERT_EQ(reply["ok"], true) << reply;
  // A reference into reply, which therefore has to stay unchanged; it is compared again at the
  // end.
  const json& c = reply["value"];
  EXPECT_EQ(member_names(c), (std::vector<std::string>{"version", "last_updated", "sections", "checksum"}));
  EXPECT_EQ(c["version"], "1.0.0-beta");
  EXPECT_EQ(c["last_updated"], "2025-01-25");
  // The id, title and critical flag of each section, in reply order. The order matters twice,
  // because the checksum runs over the sections in the same sequence.
  const std::vector<std::tuple<std::string, std::string, bool>> sections = {
      {"beta-agreement", "1. Beta Software Agreement", true},
      {"ai-limitations", "2. AI Processing Limitations", true},
      {"data-storage", "3. Data Storage and Backup", true},
      {"hardware-requirements", "4. Hardware Requirements", false},
      {"resource-usage", "5. System Resource Usage", false},
      {"privacy", "6. Privacy and Data Processing", false},
      {"current-limitations", "7. Current Limitations", false},
      {"updates", "8. Updates and Changes", false},
      {"disclaimer", "9. Disclaimer of Warranties", true},
      {"acceptance", "10. Acceptance", true},
  };
  // This has to stop the test on a mismatch, since the loop below indexes the reply by the size of
  // the expected list.
  ASSERT_EQ(c["sections"].size(), sections.size());
  std::string hashed;
  for (size_t i = 0; i < sections.size(); ++i) {
    const json& s = c["sections"][i];
    SCOPED_TRACE(s.dump().substr(0, 60));
    EXPECT_EQ(member_names(s), (std::vector<std::string>{"id", "title", "content", "is_critical"}));
    EXPECT_EQ(s["id"], std::get<0>(sections[i]));
    EXPECT_EQ(s["title"], std::get<1>(sections[i]));
    EXPECT_EQ(s["is_critical"], std::get<2>(sections[i]));
    const std::string body = s["content"];
    EXPECT_FALSE(body.empty());
    // Newline and printable ASCII are allowed, nothing else: a tab, a carriage return or any byte
    // of a UTF-8 sequence fails. Bytes from 0x80 up fail one bound or the other, whether char is
    // signed or not.
    for (char ch : body) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << int(ch);
    // Three newlines in a row would be two blank lines; one blank line between paragraphs is the
    // most allowed.
    EXPECT_EQ(body.find("\n\n\n"), std::string::npos);
    EXPECT_FALSE(body.ends_with("\n"));
    // Id, title and body are joined without separators. The version, the date and is_critical stay
    // out, so changing a flag alone does not change the checksum.
    hashed += s["id"].get<std::string>() + s["title"].get<std::string>() + body;
  }
  // The product's name, and none of the platforms this build is not for.
  std::string all = c["sections"].dump();
  EXPECT_NE(all.find("Quillmere Desktop"), std::string::npos);
  // The blank in "Mac " keeps the search from hitting longer words that merely begin with those
  // letters.
  for (const char* absent : {"macOS", "Mac ", "Apple", "Time Machine", "Windows Backup"})
    EXPECT_EQ(all.find(absent), std::string::npos) << absent;
  EXPECT_NE(all.find("WebKitGTK 4.1"), std::string::npos);

  // The checksum, recomputed with OpenSSL's one-shot digest over the same bytes.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size(), digest);
  std::string hex;
  // Two digits per byte keep leading zeros: the byte 10 gives "0a", not "a". The 32 bytes become
  // 64 lower-case characters.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(c["checksum"], hex);
  // Built afresh each time, and the same every time.
  EXPECT_EQ(dump_json(p.invoke("get_tos_content")), dump_json(reply));
  EXPECT_NE(p.output().find("DEBUG quillmere_desktop_lib::commands::tos: Getting ToS content"), std::string::npos);
}

TEST(BridgeTos, AcceptanceChecksRowsHistoryAndStatus) {
  TempDir home;
  BridgeProcess p(home.path());
  ASSERT_TRUE(p.ready()) << p.output();
  LiveDatabase db(home.path());
  ASSERT_TRUE(db.ok());
  // The checksum is taken from the program itself, so a change to the terms' text needs no edit
  // here.
  const std::string checksum = p.invoke("get_tos_content")["value"]["checksum"];
  EXPECT_EQ(dump_json(p.invoke("get_tos_status")), kNotAccepted);

  // Refusals: nothing written.
  EXPECT_EQ(dump_json(accept(p, {{"version", "1.0.0-BETA"}, {"checksum", checksum}})),
            error_reply("VALIDATION_ERROR", "ToS version mismatch. Expected 1.0.0-beta, got 1.0.0-BETA"));
  // The same digest in capitals is refused: the checksum is compared as text and not as a
  // hexadecimal value.
  EXPECT_EQ(dump_json(accept(p, {{"version", "1.0.0-beta"}, {"checksum", upper(checksum)}})),
            error_reply("VALIDATION_ERROR", "ToS checksum mismatch. Content may have been tampered with."));
  // A trailing blank is refused too, so the text is not trimmed before the comparison.
  EXPECT_EQ(dump_json(accept(p, {{"version", "1.0.0-beta"}, {"checksum", checksum + " "}})),
            error_reply("VALIDATION_ERROR", "ToS checksum mismatch. Content may have been tampered with."));
  // Both tables are looked at, because an acceptance writes to both.
  EXPECT_TRUE(db.rows("SELECT * FROM tos_acceptance").empty());
  EXPECT_TRUE(db.rows("SELECT * FROM tos_acceptance_history").empty());

  // The object form, then the array form; other members are ignored.
  json first = accept(p, {{"version", "1.0.0-beta"}, {"checksum", checksum}, {"extra", 1}});
  ASSERT_EQ(first["ok"], true) << first;
  EXPECT_EQ(member_names(first["value"]), (std::vector<std::string>{"success", "status"}));
  EXPECT_EQ(first["value"]["success"], true);
  const json& status = first["value"]["status"];
  EXPECT_EQ(member_names(status), (std::vector<std::string>{"accepted", "accepted_version", "current_version",
                                                            "requires_reacceptance", "accepted_at"}));
  EXPECT_EQ(status["accepted"], true);
  EXPECT_EQ(status["accepted_version"], "1.0.0-beta");
  EXPECT_EQ(status["current_version"], "1.0.0-beta");
  EXPECT_EQ(status["requires_reacceptance"], false);
  EXPECT_TRUE(status["accepted_at"].get<std::string>().ends_with("+00:00"));
  // Array values are taken by position, version first and then checksum. This is also the second
  // acceptance that the row counts below rely on.
  json second = accept(p, json::array({"1.0.0-beta", checksum}));
  ASSERT_EQ(second["ok"], true) << second;

  // Read in the test process through the program's own functions, so the expected values follow
  // the machine the test runs on.
  const std::string device = sysinfo::read_device_id();
  const std::string os = sysinfo::read_os_version();
  EXPECT_TRUE(device == "unknown" || device.size() == 36u) << device;
  auto current = db.rows("SELECT id, tos_version, accepted_at, app_version, device_id, os_version, checksum "
                         "FROM tos_acceptance");
  // Two acceptances leave one row here, with id 1: the later one takes the place of the earlier.
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0][0], "1");
  EXPECT_EQ(current[0][1], "1.0.0-beta");
  EXPECT_EQ(current[0][3], "0.1.0");
  EXPECT_EQ(current[0][4], device);
  EXPECT_EQ(current[0][5], os);
  EXPECT_EQ(current[0][6], checksum);
  auto history = db.rows("SELECT tos_version, accepted_at, app_version, device_id, os_version "
                         "FROM tos_acceptance_history ORDER BY id");
  // The history gains a row for each successful acceptance. The refusals above have added none.
  ASSERT_EQ(history.size(), 2u);
  // The time in column 1 is skipped, as the two acceptances may differ in it. It is compared for
  // the later one below.
  for (const auto& h : history) {
    EXPECT_EQ(h[0], "1.0.0-beta");
    EXPECT_EQ(h[2], "0.1.0");
    EXPECT_EQ(h[3], device);
    EXPECT_EQ(h[4], os);
  }
  // The current row is the later acceptance.
  EXPECT_EQ(history[1][1], current[0][2]);

  json now = p.invoke("get_tos_status");
  // The time is spliced in from the stored row, so the status must give it back exactly as it is
  // in the table.
  EXPECT_EQ(dump_json(now["value"]),
            R"({"accepted":true,"accepted_version":"1.0.0-beta","current_version":"1.0.0-beta",)"
            R"("requires_reacceptance":false,"accepted_at":")" + current[0][2] + "\"}");

  // An acceptance of other terms asks for a new one.
  db.exec("UPDATE tos_acceptance SET tos_version = '0.9.0', accepted_at = 'then'");
  // The old version and time are still reported although accepted is false. requires_reacceptance
  // tells this state from never having accepted, and "then" shows that the time is passed on
  // without being parsed.
  EXPECT_EQ(dump_json(p.invoke("get_tos_status")),
            R"({"ok":true,"value":{"accepted":false,"accepted_version":"0.9.0","current_version":"1.0.0-beta",)"
            R"("requires_reacceptance":true,"accepted_at":"then"}})");

  std::string out = p.output();
  // This line names the refused version, so it is logged before the checks and does not mean that
  // anything was accepted.
  EXPECT_NE(out.find("INFO quillmere_desktop_lib::commands::tos: Accepting ToS version: 1.0.0-BETA"), std::string::npos);
  EXPECT_NE(out.find("INFO quillmere_desktop_lib::commands::tos: ToS version 1.0.0-beta accepted successfully"),
            std::string::npos);
}

TEST(BridgeTos, FailingHistoryInsertLeavesNoAcceptance) {
  TempDir home;
  BridgeProcess p(home.path());
  ASSERT_TRUE(p.ready()) << p.output();
  LiveDatabase db(home.path());
  ASSERT_TRUE(db.ok());
  const std::string checksum = p.invoke("get_tos_content")["value"]["checksum"];
  const json request = {{"version", "1.0.0-beta"}, {"checksum", checksum}};
  // By the time the history insert fails, the current row has been written, as the error for the
  // missing tables further down suggests. It has to be rolled back with it.
  db.exec("CREATE TRIGGER history_closed BEFORE INSERT ON tos_acceptance_history "
          "BEGIN SELECT RAISE(ABORT, 'history closed'); END");
  EXPECT_EQ(dump_json(accept(p, request)), error_reply("DATABASE_ERROR", "Database error: history closed"));
  // An acceptance without its history row must not survive, and the status has to agree with the
  // empty table.
  EXPECT_TRUE(db.rows("SELECT * FROM tos_acceptance").empty());
  EXPECT_EQ(dump_json(p.invoke("get_tos_status")), kNotAccepted);

  // An earlier acceptance stays exactly as it was.
  db.exec("DROP TRIGGER history_closed");
  ASSERT_EQ(accept(p, request)["ok"], true);
  auto before = db.rows("SELECT * FROM tos_acceptance");
  db.exec("CREATE TRIGGER history_closed BEFORE INSERT ON tos_acceptance_history "
          "BEGIN SELECT RAISE(ABORT, 'history closed'); END");
  EXPECT_EQ(accept(p, request)["ok"], false);
  // The whole row is compared, its time included, so a replacement with otherwise equal values
  // would still fail.
  EXPECT_EQ(db.rows("SELECT * FROM tos_acceptance"), before);
  // The one row belongs to the acceptance that succeeded between the two triggers.
  EXPECT_EQ(db.rows("SELECT * FROM tos_acceptance_history").size(), 1u);
}

TEST(BridgeTos, MissingTablesReadAsNotAccepted) {
  TempDir home;
  BridgeProcess p(home.path());
  ASSERT_TRUE(p.ready()) << p.output();
  LiveDatabase db(home.path());
  ASSERT_TRUE(db.ok());
  const std::string checksum = p.invoke("get_tos_content")["value"]["checksum"];
  ASSERT_EQ(accept(p, {{"version", "1.0.0-beta"}, {"checksum", checksum}})["ok"], true);
  // The tables go while the process is running and after a good acceptance, so an answer
  // remembered from before would show up in the next check.
  db.exec("DROP TABLE tos_acceptance; DROP TABLE tos_acceptance_history;");
  EXPECT_EQ(dump_json(p.invoke("get_tos_status")), kNotAccepted);
  // Reading the status forgives a missing table, but accepting does not. The error names
  // tos_acceptance, the first of the two tables it touches.
  EXPECT_EQ(dump_json(accept(p, {{"version", "1.0.0-beta"}, {"checksum", checksum}})),
            error_reply("DATABASE_ERROR", "Database error: no such table: tos_acceptance"));
}

TEST(BridgeTos, ChecksComeBeforeTheMissingDatabase) {
  TempDir home;
  auto bridge = test::start_with_wrong_passphrase(home.path());
  ASSERT_TRUE(bridge->ready());
  BridgeProcess& p = *bridge;
  // The terms can be read without a database, so a valid checksum is available even here.
  const std::string checksum = p.invoke("get_tos_content")["value"]["checksum"];
  // Version, then checksum, then database is the order of the checks. The three requests here
  // correct one thing at a time and so meet each error in turn. update_settings goes the other way
  // and reports the missing database first.
  EXPECT_EQ(dump_json(accept(p, {{"version", "1.0.0"}, {"checksum", checksum}})),
            error_reply("VALIDATION_ERROR", "ToS version mismatch. Expected 1.0.0-beta, got 1.0.0"));
  EXPECT_EQ(dump_json(accept(p, {{"version", "1.0.0-beta"}, {"checksum", upper(checksum)}})),
            error_reply("VALIDATION_ERROR", "ToS checksum mismatch. Content may have been tampered with."));
  const std::string none = error_reply("DATABASE_ERROR", "Database not initialized");
  EXPECT_EQ(dump_json(accept(p, {{"version", "1.0.0-beta"}, {"checksum", checksum}})), none);
  EXPECT_EQ(dump_json(p.invoke("get_tos_status")), none);
}

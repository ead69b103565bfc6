// The settings commands through the real quillmere-bridge process and its
// encrypted database: defaults, the read rules for stored texts, the merge and
// the stored forms of update_settings, its refusals and its all-or-nothing write.

#include "live_database.h"
#include "support/bridge_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace qm;
using namespace std::chrono_literals;
using test::BridgeProcess;
using test::LiveDatabase;
using test::TempDir;
using test::error_reply;

namespace {

// Replies are compared with this as text, so member order and number spelling count as well as the
// values. default_folder is missing because a reply leaves it out while no folder is set. The
// merge test also parses this text as its starting state.
const char* kDefaults =
    R"({"network_mode":"offline","update_channel":"stable","telemetry_enabled":false,"theme":"system",)"
    R"("sidebar_width":250,"ai_idle_enabled":true,"ai_idle_minutes":10})";

// These are in the order a reply lists its members, and the merge test rebuilds its expected reply
// by walking them. There are eight keys against seven members in kDefaults, since default_folder
// has a row even when a reply leaves it out.
const char* kKeys[] = {"network_mode", "update_channel", "telemetry_enabled", "theme",
                       "sidebar_width", "default_folder", "ai_idle_enabled", "ai_idle_minutes"};

// The command takes the record under a "settings" member. Wrapping it here lets a test pass just
// the fields it wants to change.
json update(BridgeProcess& p, const json& settings) { return p.invoke("update_settings", {{"settings", settings}}); }

// Every one of the eight rows carries the same RFC 3339 time of this call.
void expect_one_write_time(LiveDatabase& db) {
  // One snapshot serves all the comparisons. In each entry, first is the stored text and second
  // the write time.
  auto rows = db.settings();
  const std::string& at = rows["network_mode"].second;
  EXPECT_NE(at.find('T'), std::string::npos) << at;
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  // Comparing with the network_mode row proves that the time was taken once for the call and not
  // once per row. A failed ASSERT here leaves this helper only; the calling test goes on.
  for (const char* k : kKeys) {
    ASSERT_TRUE(rows.contains(k)) << k;
    EXPECT_EQ(rows[k].second, at) << k;
  }
}

}  // namespace

TEST(BridgeSettings, FreshDefaultsTheFirstUpdateAndAnEmptyTable) {
  TempDir home;
  // The log checks at the end look for a DEBUG line, so the level is set before the process
  // starts.
  BridgeProcess p(home.path(), {}, {{"QUILLMERE_LOG", "debug"}});
  ASSERT_TRUE(p.ready()) << p.output();
  ASSERT_EQ(p.invoke("get_model_catalog")["ok"], true);  // writes catalog_version
  LiveDatabase db(home.path());
  ASSERT_TRUE(db.ok());
  auto before = db.settings();
  ASSERT_TRUE(before.contains("catalog_version"));
  // A fresh database has no row for the folder. The first update adds one that holds null, as
  // checked below.
  EXPECT_FALSE(before.contains("default_folder"));
  EXPECT_EQ(before["network_mode"].first, "\"offline\"");

  EXPECT_EQ(dump_json(p.invoke("get_settings")), std::string(R"({"ok":true,"value":)") + kDefaults + "}");
  // The empty record rewrites all eight rows with their current values.
  EXPECT_EQ(dump_json(update(p, json::object())), std::string(R"({"ok":true,"value":)") + kDefaults + "}");
  auto after = db.settings();
  EXPECT_EQ(after["default_folder"].first, "null");
  EXPECT_EQ(after["network_mode"].first, "\"offline\"");
  EXPECT_EQ(after["telemetry_enabled"].first, "false");
  EXPECT_EQ(after["sidebar_width"].first, "250");
  EXPECT_EQ(after["ai_idle_minutes"].first, "10");
  expect_one_write_time(db);
  // Text and write time are compared together: an update must leave rows outside its eight keys
  // alone, even their times.
  EXPECT_EQ(after["catalog_version"], before["catalog_version"]);
  // A row of "null" reads as no folder: the member is still left out.
  EXPECT_EQ(dump_json(p.invoke("get_settings")), std::string(R"({"ok":true,"value":)") + kDefaults + "}");

  // With no rows left at all, the same reply shows that the defaults come from the program and not
  // from seeded rows.
  db.exec("DELETE FROM settings");
  EXPECT_EQ(dump_json(p.invoke("get_settings")), std::string(R"({"ok":true,"value":)") + kDefaults + "}");

  std::string out = p.output();
  EXPECT_NE(out.find("DEBUG quillmere_desktop_lib::commands::settings: Getting settings"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO quillmere_desktop_lib::commands::settings: Updating settings"), std::string::npos) << out;
}

// One process and one database serve the whole table. Rows set by earlier cases stay in place, so
// each case checks just the member it has set.
TEST(BridgeSettings, StoredTextsReadByTheKeyRules) {
  struct Case {
    const char* key;
    // The raw column text, quotes included: "\"300\"" puts five characters in the column, and a
    // quoted number does not count as a number.
    std::string stored;
    json member;  // null: the member is left out
  };
  // Unusable text falls back to the default: "TRUE" gives false for telemetry, "no" gives true for
  // ai_idle_enabled. Widths must fit 32 signed bits, so 2147483648, one too many, gives 250.
  // Minutes outside 1 to 120 give 10. Strings lose all their outer quotes but keep inner ones, so
  // "a"b" reads as a"b, and unquoted light is taken as it stands.
  const std::vector<Case> cases = {
      {"telemetry_enabled", "TRUE", false},
      {"telemetry_enabled", "true", true},
      {"ai_idle_enabled", "no", true},
      {"ai_idle_enabled", "false", false},
      {"sidebar_width", "+300", 300},
      {"sidebar_width", "-2147483648", -2147483648LL},
      {"sidebar_width", "2147483648", 250},
      {"sidebar_width", "12px", 250},
      {"sidebar_width", "", 250},
      {"sidebar_width", "\"300\"", 250},
      {"sidebar_width", " 300", 250},
      {"default_folder", "null", nullptr},
      {"default_folder", "\"null\"", "null"},
      {"default_folder", "\"Inbox\"", "Inbox"},
      {"theme", "\"a\"b\"", "a\"b"},
      {"theme", "\"\"\"dark\"\"", "dark"},
      {"theme", "light", "light"},
      {"update_channel", "\"\"", ""},
      {"ai_idle_minutes", "0", 10},
      {"ai_idle_minutes", "500", 10},
      {"ai_idle_minutes", "-5", 10},
      {"ai_idle_minutes", "1", 1},
      {"ai_idle_minutes", "+120", 120},
      {"network_mode", "\"full\"", "full"},
      {"network_mode", "\"security_updates\"", "security_updates"},
      {"network_mode", "\"Full\"", "offline"},
      {"network_mode", "\"online\"", "offline"},
  };
  TempDir home;
  BridgeProcess p(home.path());
  ASSERT_TRUE(p.ready()) << p.output();
  LiveDatabase db(home.path());
  ASSERT_TRUE(db.ok());
  // A row under a key the command does not know. It must neither break the read nor show up in a
  // reply.
  db.exec("INSERT INTO settings (key, value, updated_at) VALUES ('some_other_key', '\"x\"', 't')");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
    // An upsert is needed because some keys already have a row and others, such as default_folder,
    // do not. Later cases of the same key replace the earlier text.
    db.exec("INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, 't') "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
            {std::string(c.key), c.stored});
    json reply = p.invoke("get_settings");
    ASSERT_EQ(reply["ok"], true) << reply;
    // Absence is tested with contains, because a member present with the value null would be a
    // different reply from one that is left out.
    if (c.member.is_null()) EXPECT_FALSE(reply["value"].contains(c.key)) << reply;
    else EXPECT_EQ(reply["value"][c.key], c.member) << reply;
    EXPECT_FALSE(reply["value"].contains("some_other_key"));
  }
  // A value that is not text fails the whole read.
  db.exec("UPDATE settings SET value = x'3130' WHERE key = 'sidebar_width'");
  // The blob holds the bytes of the digits 10. As text they would read as a width of 10, so it is
  // the column's type that is refused, and there is no fallback to 250.
  json reply = p.invoke("get_settings");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"]["code"], "DATABASE_ERROR") << reply;
}

// The cases build on one another: each updates a single field, and the reply must still show what
// the earlier cases set.
TEST(BridgeSettings, UpdateEachFieldMergesAndStoresItsForm) {
  struct Case {
    const char* key;
    json value;
    // Strings are stored between quotes with inner quotes left unescaped, so da"rk becomes
    // "da"rk". Booleans and numbers are stored bare.
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"network_mode", "security_updates", "\"security_updates\""},
      {"update_channel", "beta", "\"beta\""},
      {"telemetry_enabled", true, "true"},
      {"theme", "da\"rk", "\"da\"rk\""},
      {"sidebar_width", -40, "-40"},
      {"sidebar_width", 2147483647, "2147483647"},
      {"default_folder", "Inbox", "\"Inbox\""},
      {"ai_idle_enabled", false, "false"},
      {"ai_idle_minutes", 1, "1"},
      {"ai_idle_minutes", 120, "120"},
      {"network_mode", "full", "\"full\""},
  };
  TempDir home;
  BridgeProcess p(home.path());
  ASSERT_TRUE(p.ready()) << p.output();
  LiveDatabase db(home.path());
  ASSERT_TRUE(db.ok());
  // A model of the settings kept beside the program's own. It starts from the defaults and takes
  // over each case's value once the update has succeeded.
  json expected = json::parse(kDefaults);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
    json reply = update(p, {{c.key, c.value}});
    ASSERT_EQ(reply["ok"], true) << reply;
    expected[c.key] = c.value;
    // Members in field order, whatever order they were set in.
    json ordered = json::object();
    // The contains check keeps default_folder out until its own case has set it. Without it,
    // operator[] would add the member as null.
    for (const char* k : kKeys)
      if (expected.contains(k)) ordered[k] = expected[k];
    EXPECT_EQ(dump_json(reply["value"]), dump_json(ordered));
    EXPECT_EQ(db.settings()[c.key].first, c.stored);
    // All eight rows must carry the new time, although the request named one field.
    expect_one_write_time(db);
    EXPECT_EQ(dump_json(p.invoke("get_settings")["value"]), dump_json(ordered));
  }
  // A folder cannot be cleared: null and absent keep it; the text "null" is a folder.
  EXPECT_EQ(update(p, {{"default_folder", nullptr}})["value"]["default_folder"], "Inbox");
  EXPECT_EQ(update(p, {{"default_folder", "null"}})["value"]["default_folder"], "null");
  // The quotes are what tell a folder called null from no folder, which is stored as bare null.
  EXPECT_EQ(db.settings()["default_folder"].first, "\"null\"");
  EXPECT_EQ(p.invoke("get_settings")["value"]["default_folder"], "null");
  // Unknown members are ignored.
  EXPECT_EQ(update(p, {{"colour", "red"}})["ok"], true);
  EXPECT_FALSE(db.settings().contains("colour"));
}

TEST(BridgeSettings, RefusalsWriteNothing) {
  TempDir home;
  BridgeProcess p(home.path());
  ASSERT_TRUE(p.ready()) << p.output();
  LiveDatabase db(home.path());
  ASSERT_TRUE(db.ok());
  // This gives all eight rows a value and makes the theme dark, so a stray write of "light" from a
  // refused request would show.
  ASSERT_EQ(update(p, {{"theme", "dark"}})["ok"], true);
  // The snapshot includes the write times, so even rewriting the same values would be noticed.
  const auto before = db.settings();
  const std::string idle = error_reply("VALIDATION_ERROR", "ai_idle_minutes must be between 1 and 120");
  const std::string mode = error_reply("VALIDATION_ERROR", "network_mode must be one of offline, security_updates, full");
  // Some cases pair the bad field with a valid theme: the good half must not be written either.
  // "Offline" shows that the mode is matched with its exact case.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"ai_idle_minutes", 0}}, idle},
      {{{"ai_idle_minutes", 121}}, idle},
      {{{"ai_idle_minutes", -5}, {"theme", "light"}}, idle},
      {{{"network_mode", "online"}}, mode},
      {{{"network_mode", "Offline"}, {"theme", "light"}}, mode},
      {{{"network_mode", ""}}, mode},
      // The idle check comes first.
      {{{"network_mode", "online"}, {"ai_idle_minutes", 500}}, idle},
  };
  for (const auto& [settings, reply] : cases) {
    SCOPED_TRACE(settings.dump());
    EXPECT_EQ(dump_json(update(p, settings)), reply);
    EXPECT_EQ(db.settings(), before);
  }
}

TEST(BridgeSettings, OneFailingUpsertLeavesEveryRowAsItWas) {
  TempDir home;
  BridgeProcess p(home.path());
  ASSERT_TRUE(p.ready()) << p.output();
  LiveDatabase db(home.path());
  ASSERT_TRUE(db.ok());
  // The trigger below fires on UPDATE. This call makes sure that all eight rows exist, so the
  // later upserts take their update path.
  ASSERT_EQ(update(p, json::object())["ok"], true);
  const auto before = db.settings();
  // The theme row comes fourth: three rows are written before it fails.
  db.exec("CREATE TRIGGER theme_locked BEFORE UPDATE ON settings WHEN NEW.key = 'theme' "
          "BEGIN SELECT RAISE(ABORT, 'theme is locked'); END");
  // ABORT undoes just the failing statement in SQLite. The network_mode row, already written as
  // "full", goes back only if the upserts share a transaction that is rolled back.
  EXPECT_EQ(dump_json(update(p, {{"network_mode", "full"}, {"theme", "dark"}, {"ai_idle_minutes", 5}})),
            error_reply("DATABASE_ERROR", "Database error: theme is locked"));
  EXPECT_EQ(db.settings(), before);
  db.exec("DROP TRIGGER theme_locked");
  // A further update must work in the same process, so the failed one may not leave its
  // transaction open.
  json ok = update(p, {{"network_mode", "full"}});
  EXPECT_EQ(ok["value"]["network_mode"], "full") << ok;
}

TEST(BridgeSettings, NoDatabaseBeatsTheIdleCheck) {
  TempDir home;
  // With the wrong passphrase the process still starts and answers commands, but it has no
  // database to work on.
  auto bridge = test::start_with_wrong_passphrase(home.path());
  ASSERT_TRUE(bridge->ready());
  BridgeProcess& p = *bridge;
  const std::string none = error_reply("DATABASE_ERROR", "Database not initialized");
  // 500 minutes would be refused as out of range if the values were checked first. The database
  // error shows that the database is looked for before that.
  EXPECT_EQ(dump_json(update(p, {{"ai_idle_minutes", 500}})), none);
  EXPECT_EQ(dump_json(update(p, {{"network_mode", "online"}})), none);
  EXPECT_EQ(dump_json(p.invoke("get_settings")), none);
}

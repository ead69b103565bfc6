#pragma once
// A second connection to the encrypted database of a running quillmere-bridge,
// opened with the program's own open code: the test seeds and reads rows
// between calls while the program keeps its own connection.

#include "app/config.h"
#include "db/database.h"
#include "support/bridge_process.h"
#include "support/json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

class LiveDatabase {
 public:
  explicit LiveDatabase(const std::filesystem::path& home) {
    auto db = db::open_database(home / "Quillmere" / "data" / "database.db", DEFAULT_DATABASE_PASSPHRASE);
    EXPECT_TRUE(db) << db.error().display();
    if (db) db_ = std::move(*db);
  }
  bool ok() const { return db_ != nullptr; }

  void exec(const std::string& sql, const std::vector<db::Value>& params = {}) {
    auto conn = db_->lock();
    ASSERT_TRUE(conn);
    if (params.empty()) {
      auto r = (*conn)->execute_batch(sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().display();
    } else {
      auto r = (*conn)->execute(sql, params);
      ASSERT_TRUE(r) << sql << ": " << r.error().display();
    }
  }

  // Every row of a query, each column as text ("<NULL>" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    auto conn = db_->lock();
    EXPECT_TRUE(conn);
    if (!conn) return out;
    auto st = (*conn)->prepare(sql);
    EXPECT_TRUE(st) << sql << ": " << st.error().display();
    if (!st) return out;
    while (true) {
      auto more = st->step();
      EXPECT_TRUE(more);
      if (!more || !*more) break;
      std::vector<std::string> row;
      for (int i = 0; i < st->column_count(); ++i) {
        if (st->column_type(i) == db::ColumnType::Integer) {
          row.push_back(std::to_string(*st->i64(i)));
          continue;
        }
        auto v = st->opt_text(i);
        EXPECT_TRUE(v) << sql << " column " << i;
        row.push_back(v && *v ? **v : "<NULL>");
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  // key -> (value, updated_at) of the settings table.
  std::map<std::string, std::pair<std::string, std::string>> settings() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (auto& r : rows("SELECT key, value, updated_at FROM settings")) out[r[0]] = {r[1], r[2]};
    return out;
  }

 private:
  std::unique_ptr<db::Database> db_;
};

// The reply of a failed call as the bridge gives it.
inline std::string error_reply(const std::string& code, const std::string& message) {
  json e = json::object();
  e["code"] = code;
  e["message"] = message;
  json j = json::object();
  j["ok"] = false;
  j["error"] = e;
  return dump_json(j);
}

// Creates the database of `home` in a first run, then starts the program
// again with a passphrase that does not open it: a run without a database.
inline std::unique_ptr<BridgeProcess> start_with_wrong_passphrase(const std::filesystem::path& home) {
  {
    BridgeProcess first(home);
    EXPECT_TRUE(first.ready()) << first.output();
    EXPECT_EQ(first.post("/close", "").status, 200);
    EXPECT_TRUE(first.wait_exit(std::chrono::seconds(30)));
  }
  write_file(home / "config/quillmere/config.json", R"({"database_passphrase": "not the key"})");
  auto p = std::make_unique<BridgeProcess>(home, std::vector<std::string>{},
                                           std::map<std::string, std::string>{{"XDG_CONFIG_HOME", (home / "config").string()}});
  EXPECT_TRUE(p->ready()) << p->output();
  return p;
}

}  // namespace qm::test

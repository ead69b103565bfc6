#include "support/library.h"

#include <stdexcept>

namespace qm::test {

namespace {
// Until the database open code is on this branch: the tables the library
// commands touch, as the migrations create them.
constexpr const char* kSchema = R"SQL(
PRAGMA foreign_keys = ON;
CREATE TABLE folders (
  id TEXT PRIMARY KEY, name TEXT NOT NULL,
  parent_id TEXT REFERENCES folders(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  CHECK (length(name) <= 100), CHECK (id != parent_id));
CREATE INDEX idx_folders_parent ON folders(parent_id);
CREATE TABLE documents (
  id TEXT PRIMARY KEY, filename TEXT NOT NULL, file_path TEXT NOT NULL, file_type TEXT NOT NULL,
  file_size INTEGER NOT NULL, extracted_text TEXT, page_count INTEGER DEFAULT 1,
  status TEXT NOT NULL DEFAULT 'pending', folder_id TEXT REFERENCES folders(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL, processed_at TEXT, updated_at TEXT NOT NULL,
  CHECK (status IN ('pending', 'processing', 'ready', 'error')));
CREATE TABLE insights (
  id TEXT PRIMARY KEY, document_id TEXT NOT NULL UNIQUE REFERENCES documents(id) ON DELETE CASCADE,
  summary TEXT, document_type TEXT, topics TEXT, entities TEXT, sentiment TEXT, confidence REAL,
  created_at TEXT NOT NULL, model_version TEXT, generation_time_ms INTEGER,
  status TEXT DEFAULT 'pending', updated_at TEXT);
CREATE TABLE entities (
  id TEXT PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL, aliases TEXT,
  document_count INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  UNIQUE (name, type));
CREATE TABLE document_entities (
  document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  context TEXT, confidence REAL NOT NULL DEFAULT 1.0, created_at TEXT NOT NULL,
  PRIMARY KEY (document_id, entity_id));
)SQL";

db::Connection& conn_of(AppState& s, std::optional<db::ConnectionGuard>& g) {
  auto db = s.db->read();
  if (!*db) throw std::runtime_error("no database");
  auto l = (*db)->lock();
  if (!l) throw std::runtime_error(l.error().display());
  g.emplace(std::move(*l));
  return **g;
}
}  // namespace

Library::Library(bool open_db) {
  PathsEnvironment env;
  env.home = home_.path();
  auto paths = AppPaths::create(env);
  if (!paths) throw std::runtime_error(paths.error().display());
  auto st = AppState::create(std::move(*paths));
  if (!st) throw std::runtime_error(st.error());
  state_ = std::move(*st);
  if (!open_db) return;
  auto conn = db::Connection::open(state_->paths.database_path.string());
  if (!conn) throw std::runtime_error(conn.error().display());
  if (auto r = conn->execute_batch(kSchema); !r) throw std::runtime_error(r.error().display());
  *state_->db->write() = std::make_unique<db::Database>(state_->paths.database_path, std::move(*conn));
}

void Library::exec(const std::string& sql, const std::vector<db::Value>& params) {
  std::optional<db::ConnectionGuard> g;
  auto r = conn_of(*state_, g).execute(sql, params);
  if (!r) throw std::runtime_error(r.error().display());
}

std::optional<std::string> Library::text(const std::string& sql, const std::vector<db::Value>& params) {
  std::optional<db::ConnectionGuard> g;
  auto st = conn_of(*state_, g).prepare(sql);
  if (!st) throw std::runtime_error(st.error().display());
  if (auto b = st->bind_all(params); !b) throw std::runtime_error(b.error().display());
  auto has = st->step();
  if (!has) throw std::runtime_error(has.error().display());
  if (!*has) return std::nullopt;
  auto t = st->opt_text(0);
  if (!t) throw std::runtime_error(t.error().display());
  return *t;
}

int64_t Library::count(const std::string& sql, const std::vector<db::Value>& params) {
  std::optional<db::ConnectionGuard> g;
  auto r = conn_of(*state_, g).query_row(sql, params, [](db::Statement& st) { return st.i64(0); });
  if (!r) throw std::runtime_error(r.error().display());
  return *r;
}

void Library::add_document(const std::string& id, const std::string& created_at,
                           const std::optional<std::string>& folder_id, const std::string& status,
                           const std::optional<std::string>& file_path) {
  exec(
      "INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, folder_id, "
      "created_at, updated_at) VALUES (?, ?, ?, 'pdf', 1234, 0, ?, ?, ?, ?)",
      {id, id + ".pdf", file_path.value_or(id + ".pdf"), status,
       folder_id ? db::Value(*folder_id) : db::Value(nullptr), created_at, created_at});
}

}  // namespace qm::test

#include "support/library.h"

#include "support/test_database.h"

#include <stdexcept>

namespace qm::test {

namespace {
db::Connection& conn_of(AppState& s, std::optional<db::ConnectionGuard>& g) {
  auto db = s.db->read();
  if (!*db) throw std::runtime_error("no database");
  auto l = (*db)->lock();
  if (!l) throw std::runtime_error(l.error().display());
  g.emplace(std::move(*l));
  return **g;
}
}  // namespace

Library::Library(bool open_db)
    : state_(open_db ? make_state_with_database(home_.path()) : make_state(home_.path())) {}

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

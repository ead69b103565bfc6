/*
 * Runs commands through the dispatcher against a state in a temporary home and reaches the same
 * database directly for seeding and checking. A call is a start followed by a wait for the pending
 * answer. The SQL helpers go through with_conn, which holds the database slot and the connection
 * lock for one callback. Database errors are thrown, while an unknown or unanswered command is
 * recorded as a test failure and the test goes on.
 */
#include "support/library.h"

#include "commands/registry.h"
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qm::test {

// Member order matters: home_ is declared before state_, so the folder exists when the state is
// built and outlives it. paths_ refers into *state_, so it would dangle if state_ were ever given
// another object.
Library::Library(bool with_database)
    : state_(with_database ? make_state_with_database(home_.path()) : make_state(home_.path())),
      paths_(state_->paths) {}

PendingAnswer Library::start(const std::string& cmd, const json& args) {
  PendingAnswer pending;
  Invocation inv = pending.make(cmd, args);
  App app{&shell_, state_.get()};
  // The failure is only recorded; the pending answer is still returned, so call goes on to wait
  // for it.
  if (!invoke_handler(app, inv)) ADD_FAILURE() << "not a command: " << cmd;
  return pending;
}

Answer Library::call(const std::string& cmd, const json& args) {
  PendingAnswer pending = start(cmd, args);
  auto answer = pending.wait();
  if (!answer) {
    ADD_FAILURE() << cmd << ": no answer";
    // A failed answer with a null value lets the caller continue; passing it to ok adds a second
    // failure.
    return {false, json(nullptr)};
  }
  return *answer;
}

// Holds the connection for one statement only, so that commands never wait on
// the test.
template <class F>
auto Library::with_conn(F&& fn) {
  // Both guards stay alive until the result of fn has been built. The result must own its data and
  // not point into the connection or a statement.
  auto db = state_->db->read();
  if (!*db) throw std::runtime_error("no database");
  auto guard = (*db)->lock();
  if (!guard) throw std::runtime_error(guard.error().display());
  return fn(**guard);
}

void Library::exec(const std::string& sql, const std::vector<db::Value>& params) {
  auto r = with_conn([&](db::Connection& c) { return c.execute(sql, params); });
  if (!r) throw std::runtime_error(r.error().display());
}

std::optional<std::string> Library::text(const std::string& sql, const std::vector<db::Value>& params) {
  // The return type is spelled out because the returns give different types. The statement dies
  // inside the lambda, before the connection lock is released.
  return with_conn([&](db::Connection& c) -> std::optional<std::string> {
    auto st = c.prepare(sql);
    if (!st) throw std::runtime_error(st.error().display());
    if (auto b = st->bind_all(params); !b) throw std::runtime_error(b.error().display());
    auto has = st->step();
    if (!has) throw std::runtime_error(has.error().display());
    if (!*has) return std::nullopt;
    auto t = st->opt_text(0);
    if (!t) throw std::runtime_error(t.error().display());
    return *t;
  });
}

int64_t Library::count(const std::string& sql, const std::vector<db::Value>& params) {
  auto r = with_conn([&](db::Connection& c) { return c.query_row(sql, params, [](db::Statement& st) { return st.i64(0); }); });
  if (!r) throw std::runtime_error(r.error().display());
  return *r;
}

void Library::poison() {
  auto db = state_->db->read();
  if (!*db) throw std::runtime_error("no database");
  (*db)->poison();
}

void Library::add_document(const std::string& id, const std::string& created_at,
                           const std::optional<std::string>& folder_id, const std::string& status,
                           const std::optional<std::string>& file_path) {
  // An absent file_path falls back to the filename: id "d1" alone gives "d1.pdf" for both. An
  // absent folder is bound as NULL, and created_at is bound twice so that updated_at equals it.
  exec(
      "INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, folder_id, "
      "created_at, updated_at) VALUES (?, ?, ?, 'pdf', 1234, 0, ?, ?, ?, ?)",
      {id, id + ".pdf", file_path.value_or(id + ".pdf"), status,
       folder_id ? db::Value(*folder_id) : db::Value(nullptr), created_at, created_at});
}

json ok(const Answer& a) {
  EXPECT_TRUE(a.ok) << a.value.dump();
  return a.value;
}

json err(const std::string& code, const std::string& message) {
  return json{{"code", code}, {"message", message}};
}

}  // namespace qm::test

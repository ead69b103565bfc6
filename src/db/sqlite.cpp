/*
 * Runs SQL through SQLite's C API and hands its return codes back as results or errors. A
 * connection prepares a statement, which is then bound, stepped and read column by column; execute
 * and query_text go through that round themselves. Both types own one raw handle, give it up when
 * moved from and release it on destruction. Errors are built from the connection's latest error
 * state, so they have to be read before another call on that connection changes it.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>

namespace qm::db {

namespace {
// With a handle, the extended code and the message come from the connection, and rc serves only as
// a fallback for the text. Without one there is no stored error, so both come from rc.
AppError error_of(sqlite3* db, int rc) {
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return AppError::database(ext, msg ? msg : sqlite3_errstr(rc));
}
}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
Statement& Statement::operator=(Statement&& o) noexcept {
  // Assigning a statement to itself must not finalize the handle it is about to keep. For two
  // different ones, the old handle is finalized first, or it would leak.
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}
Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

VoidResult Statement::bind(int index, const Value& v) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(v)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the value may be gone by
    // the time the statement steps. The size is passed along, so no terminator is needed.
    rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (auto* b = std::get_if<Blob>(&v)) {
    rc = sqlite3_bind_blob64(stmt_, index, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

VoidResult Statement::bind_all(const std::vector<Value>& params) {
  // SQLite treats an unbound parameter as NULL and would run the query anyway, so a short list is
  // refused here. Two values for three placeholders give "Got 2, needed 3".
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(params.size()) != expected) {
    return std::unexpected(AppError::database(
        0, fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", params.size(), expected)));
  }
  // SQLite counts parameters from 1, so params[0] goes to index 1. The first value that fails to
  // bind ends the loop, leaving the earlier ones bound.
  for (size_t i = 0; i < params.size(); ++i) {
    if (auto r = bind(static_cast<int>(i + 1), params[i]); !r) return r;
  }
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

// sqlite3_reset alone keeps the bound values, so they are cleared too, and a parameter not bound
// again reads as NULL. Its return code only repeats the last step's failure, which step() has
// already reported.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// The typed reads ask for this before fetching the value: once a fetch has converted a column,
// SQLite leaves its reported type undefined.
ColumnType Statement::column_type(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  // SQLite returns null when it has no name to give, and a std::string must not be built from
  // null.
  return n ? n : "";
}

// Names the type actually found. A NULL in column 2 called title gives "Invalid column type Null
// at index: 2, name: title".
AppError Statement::type_error(int i, std::string_view) const {
  const char* t = "Null";
  switch (column_type(i)) {
    case ColumnType::Integer: t = "Integer"; break;
    case ColumnType::Real: t = "Real"; break;
    case ColumnType::Text: t = "Text"; break;
    case ColumnType::Blob: t = "Blob"; break;
    default: break;
  }
  return AppError::database(0, fmt::format("Invalid column type {} at index: {}, name: {}", t, i, column_name(i)));
}

Result<std::string> Statement::text(int i) const {
  if (column_type(i) != ColumnType::Text) return std::unexpected(type_error(i, "Text"));
  // The text is fetched before its length, so that the length counts the UTF-8 bytes of this very
  // pointer. Using the length keeps text after an embedded NUL.
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

Result<std::optional<std::string>> Statement::opt_text(int i) const {
  // Only NULL becomes an empty optional; any other type that is not text still fails in text().
  if (column_type(i) == ColumnType::Null) return std::optional<std::string>{};
  QM_TRY_ASSIGN(auto t, text(i));
  return std::optional<std::string>(std::move(t));
}

Result<int64_t> Statement::i64(int i) const {
  if (column_type(i) != ColumnType::Integer) return std::unexpected(type_error(i, "Integer"));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<std::optional<int64_t>> Statement::opt_i64(int i) const {
  if (column_type(i) == ColumnType::Null) return std::optional<int64_t>{};
  QM_TRY_ASSIGN(auto v, i64(i));
  return std::optional<int64_t>(v);
}

Result<double> Statement::f64(int i) const {
  auto t = column_type(i);
  // SQLite may store a whole number as an integer, so 3 is accepted and read as 3.0. Integers
  // beyond 2^53 may be rounded.
  if (t == ColumnType::Integer) return static_cast<double>(sqlite3_column_int64(stmt_, i));
  if (t != ColumnType::Real) return std::unexpected(type_error(i, "Real"));
  return sqlite3_column_double(stmt_, i);
}

Result<std::optional<double>> Statement::opt_f64(int i) const {
  if (column_type(i) == ColumnType::Null) return std::optional<double>{};
  QM_TRY_ASSIGN(auto v, f64(i));
  return std::optional<double>(v);
}

Result<std::vector<uint8_t>> Statement::blob(int i) const {
  if (column_type(i) != ColumnType::Blob) return std::unexpected(type_error(i, "Blob"));
  // For a zero-length blob SQLite returns null with a size of 0, which makes an empty vector.
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  return std::vector<uint8_t>(p, p + n);
}

// The view points into memory held by the statement, so finalizing the statement ends it as well.
Result<std::string_view> Statement::text_view(int i) const {
  if (column_type(i) != ColumnType::Text) return std::unexpected(type_error(i, "Text"));
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

Result<std::span<const uint8_t>> Statement::blob_view(int i) const {
  if (column_type(i) != ColumnType::Blob) return std::unexpected(type_error(i, "Blob"));
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  return std::span<const uint8_t>(p, static_cast<size_t>(n));
}

// ---- Connection ----

Result<Connection> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  // Serialised mode: the library's own mutex backs up the Database mutex.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message. The error is copied out
    // first, then the handle is closed, which is still required.
    AppError e = error_of(db, rc);
    sqlite3_close(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // The connection held so far is closed before the other's handle is taken over.
    close();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}
Connection::~Connection() { close(); }

void Connection::close() {
  if (db_) {
    // With statements still unfinalized, sqlite3_close_v2 puts off the real close until the last
    // of them is gone. Clearing the pointer makes a second close, such as the destructor's, do
    // nothing.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

VoidResult Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

// Autocommit is off exactly while a transaction is open, so 0 means inside one.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

AppError Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

VoidResult Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is copied before sqlite3_free releases it.
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return std::unexpected(AppError::database(sqlite3_extended_errcode(db_), msg));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // The length is passed because the view may lack a terminator. Only the first statement in the
  // text is compiled.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  // Text holding only blanks or comments compiles without an error but yields no statement.
  if (!st) return std::unexpected(AppError::database(SQLITE_MISUSE, "empty statement"));
  return Statement(db_, st);
}

// A single step runs the statement to its end when it returns no rows. The count is SQLite's for
// the latest INSERT, UPDATE or DELETE; other statements, such as BEGIN, leave it as it was.
Result<int64_t> Connection::execute(std::string_view sql, const std::vector<Value>& params) {
  QM_TRY_ASSIGN(auto st, prepare(sql));
  QM_TRY(st.bind_all(params));
  QM_TRY_ASSIGN(auto r, st.step());
  if (r) return std::unexpected(AppError::database(0, std::string(kExecuteReturnedResults)));
  return changes();
}

Result<std::optional<std::string>> Connection::query_text(std::string_view sql) {
  QM_TRY_ASSIGN(auto st, prepare(sql));
  QM_TRY_ASSIGN(auto r, st.step());
  // No row and a NULL in the first column both come back as an empty optional.
  if (!r) return std::optional<std::string>{};
  if (st.column_type(0) == ColumnType::Null) return std::optional<std::string>{};
  const unsigned char* p = sqlite3_column_text(st.stmt_, 0);
  return std::optional<std::string>(reinterpret_cast<const char*>(p));
}

Result<Connection::ValuePrefix> Connection::read_prefix(const char* table, const char* column, int64_t rowid,
                                                       size_t max_bytes) {
  sqlite3_blob* blob = nullptr;
  // The 0 opens the value for reading only, and "main" limits the lookup to the main database, not
  // attached ones.
  int rc = sqlite3_blob_open(db_, "main", table, column, rowid, 0, &blob);
  if (rc != SQLITE_OK) {
    AppError e = error_of(db_, rc);
    sqlite3_blob_close(blob);
    return std::unexpected(std::move(e));
  }
  ValuePrefix out;
  out.size = static_cast<size_t>(sqlite3_blob_bytes(blob));
  // A 10-byte value with max_bytes 4 gives 4 bytes and a size of 10, which tells the caller that
  // the value was cut.
  out.bytes.resize(std::min(out.size, max_bytes));
  rc = out.bytes.empty() ? SQLITE_OK : sqlite3_blob_read(blob, out.bytes.data(), static_cast<int>(out.bytes.size()), 0);
  if (rc != SQLITE_OK) {
    // The error is taken before the handle is closed, as closing may replace it.
    AppError e = error_of(db_, rc);
    sqlite3_blob_close(blob);
    return std::unexpected(std::move(e));
  }
  sqlite3_blob_close(blob);
  return out;
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }

void* Connection::client_data(const char* key) const { return db_ ? sqlite3_get_clientdata(db_, key) : nullptr; }

void Connection::set_client_data(const char* key, void* data, void (*destroy)(void*)) {
  // Ownership of data passes to this call even with no connection open, so it is destroyed at once
  // instead of leaking.
  if (!db_) {
    if (data && destroy) destroy(data);
    return;
  }
  sqlite3_set_clientdata(db_, key, data, destroy);
}

}  // namespace qm::db

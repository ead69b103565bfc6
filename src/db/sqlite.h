#pragma once
// A thin wrapper over the SQLCipher C API: prepared statements, parameter
// binding and column reads by storage class. Errors carry the extended result
// code and the library's message, or one of the wrapper's own texts.

#include "support/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qm::db {

struct Blob {
  std::vector<uint8_t> bytes;
};
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

// Wrapper texts that replies and logs show.
inline constexpr std::string_view kNoRows = "Query returned no rows";
inline constexpr std::string_view kExecuteReturnedResults = "Execute returned results - did you mean to call query?";
// A transaction that the database rolled back on its own (after a full disk or
// an I/O error, say) while its writer went on.
inline constexpr std::string_view kTransactionRolledBack = "The transaction was rolled back by the database";

enum class ColumnType { Null, Integer, Real, Text, Blob };

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Binds positional parameters (1-based in SQL, given here in order).
  VoidResult bind_all(const std::vector<Value>& params);
  VoidResult bind(int index, const Value& v);
  // One step: true when a row is available, false when done.
  Result<bool> step();
  void reset();
  // Steps through every remaining row, handing each to `on_row`, which returns
  // void or a VoidResult whose failure ends the walk; a failed step ends it too.
  template <class F>
  VoidResult each_row(F&& on_row);

  int column_count() const;
  ColumnType column_type(int i) const;
  std::string column_name(int i) const;
  // Typed reads: a storage class that does not fit is an error, never a guess.
  Result<std::string> text(int i) const;
  Result<std::optional<std::string>> opt_text(int i) const;
  Result<int64_t> i64(int i) const;
  Result<std::optional<int64_t>> opt_i64(int i) const;
  Result<double> f64(int i) const;
  Result<std::optional<double>> opt_f64(int i) const;
  Result<std::vector<uint8_t>> blob(int i) const;
  // The same reads without a copy: the bytes stay valid until the next step,
  // reset or read of another kind from the same column.
  Result<std::string_view> text_view(int i) const;
  Result<std::span<const uint8_t>> blob_view(int i) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  AppError type_error(int i, std::string_view wanted) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens (or creates) the file read-write, serialised, with extended result codes.
  static Result<Connection> open(const std::string& path);
  Connection() = default;
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  void close();

  VoidResult set_busy_timeout(int milliseconds);
  // True between BEGIN and COMMIT/ROLLBACK (also after a failed statement that
  // did not end the transaction itself).
  bool in_transaction() const;

  // Runs several statements; no parameters, rows are discarded.
  VoidResult execute_batch(std::string_view sql);
  // One statement that returns no rows; returns the number of changed rows.
  Result<int64_t> execute(std::string_view sql, const std::vector<Value>& params = {});
  Result<Statement> prepare(std::string_view sql);
  // Runs a query expected to return at least one row and reads it with `read`.
  template <class F>
  auto query_row(std::string_view sql, const std::vector<Value>& params, F&& read)
      -> Result<typename std::invoke_result_t<F, Statement&>::value_type>;
  // The first column of a PRAGMA or SELECT as text (none when no row).
  Result<std::optional<std::string>> query_text(std::string_view sql);

  // The first `max_bytes` bytes of the TEXT or BLOB value held in `column` of
  // the row `rowid` of `table`, with the whole value's size. Read through an
  // incremental blob handle: pages past the bytes asked for are never read,
  // which a column read would do for the whole value. Fails for a missing row
  // and for any other storage class (NULL included).
  struct ValuePrefix {
    std::string bytes;
    size_t size = 0;
  };
  Result<ValuePrefix> read_prefix(const char* table, const char* column, int64_t rowid, size_t max_bytes);

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  sqlite3* raw() const { return db_; }

  // Data kept with the open connection under `key`: `destroy` runs when the
  // connection closes or the data is replaced. Null when none is kept.
  void* client_data(const char* key) const;
  void set_client_data(const char* key, void* data, void (*destroy)(void*));

  AppError last_error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

template <class F>
VoidResult Statement::each_row(F&& on_row) {
  for (;;) {
    QM_TRY_ASSIGN(auto has, step());
    if (!has) return {};
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Statement&>>) {
      on_row(*this);
    } else {
      if (auto r = on_row(*this); !r) return r;
    }
  }
}

template <class F>
auto Connection::query_row(std::string_view sql, const std::vector<Value>& params, F&& read)
    -> Result<typename std::invoke_result_t<F, Statement&>::value_type> {
  QM_TRY_ASSIGN(auto st, prepare(sql));
  QM_TRY(st.bind_all(params));
  QM_TRY_ASSIGN(auto has, st.step());
  if (!has) return std::unexpected(AppError::database(0, std::string(kNoRows)));
  return read(st);
}

namespace detail {
// The body's result; `undo` runs first when the body throws.
template <class F, class U>
VoidResult run_or_undo(F& body, U& undo) {
  try {
    return body();
  } catch (...) {
    undo();
    throw;
  }
}
}  // namespace detail

// Runs `body` (returning VoidResult) inside the savepoint `name`: every write
// of it is kept, or none is, also when it throws.
template <class F>
VoidResult with_savepoint(Connection& conn, std::string_view name, F&& body) {
  const std::string n(name);
  QM_TRY(conn.execute("SAVEPOINT " + n));
  auto undo = [&] {
    (void)conn.execute("ROLLBACK TO " + n);
    (void)conn.execute("RELEASE " + n);
  };
  VoidResult r = detail::run_or_undo(body, undo);
  if (r) {
    auto released = conn.execute("RELEASE " + n);
    if (released) return {};
    r = std::unexpected(released.error());
  }
  undo();
  return r;
}

// Runs `body` (returning VoidResult) inside BEGIN IMMEDIATE ... COMMIT.
// IMMEDIATE takes the write lock before the first row, so a busy database
// fails the whole set up front instead of half way; a failed body or commit
// rolls back whatever was written. So does a body that throws: a transaction
// left open would take every later write of the connection into it, never to
// be committed.
template <class F>
VoidResult with_transaction(Connection& conn, F&& body) {
  QM_TRY(conn.execute("BEGIN IMMEDIATE"));
  auto undo = [&] {
    if (conn.in_transaction()) (void)conn.execute("ROLLBACK");
  };
  VoidResult r = detail::run_or_undo(body, undo);
  if (r) {
    if (auto committed = conn.execute("COMMIT"); !committed) r = std::unexpected(committed.error());
  }
  if (!r) undo();
  return r;
}

}  // namespace qm::db

#pragma once
// The database as the state holds it, for one call, in two layers: the read
// lock of AppState.db (with_database), and under it the connection mutex too
// (with_connection, built on with_database). Either answers with an ApiError
// when what it holds cannot be had.

#include "app/state.h"
#include "db/database.h"
#include "support/error.h"

#include <expected>
#include <type_traits>
#include <utility>

namespace qm {

// Runs fn(db::Database&) with the read lock of AppState.db held for the whole
// call, for a body that takes the connection mutex itself (several holds, or
// work between the check and the first hold). A missing database answers
// "Database not initialized" with `missing_code`: the command group's code
// (INTERNAL_ERROR for the model, document, folder and chat commands;
// DATABASE_ERROR for the settings, terms, insights and entity commands).
template <class F>
auto with_database(const AppState& state, ErrorCode missing_code, F&& fn) -> std::invoke_result_t<F, db::Database&> {
  auto db = state.db->read();
  if (!*db) return std::unexpected(ApiError(missing_code, kDatabaseNotInitialized));
  return fn(**db);
}

namespace detail {
// What with_connection answers for a body that answers with R.
template <class R>
struct ConnectionReply;
// A body that builds its own ApiError: its answer as it is.
template <class T>
struct ConnectionReply<std::expected<T, ApiError>> {
  using type = std::expected<T, ApiError>;
  static type from(type r) { return r; }
};
// A body of statements (Result<T>): its failure a DATABASE_ERROR with the
// error's display text.
template <class T>
struct ConnectionReply<std::expected<T, AppError>> {
  using type = std::expected<T, ApiError>;
  static type from(std::expected<T, AppError> r) {
    if (!r) return std::unexpected(ApiError(ErrorCode::DatabaseError, r.error().display()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
  }
};
}  // namespace detail

// As with_database, with the connection mutex held for the whole call too:
// runs fn(db::Connection&). A mutex that cannot be had answers with its error
// as an ApiError.
template <class F>
auto with_connection(const AppState& state, ErrorCode missing_code, F&& fn)
    -> typename detail::ConnectionReply<std::invoke_result_t<F, db::Connection&>>::type {
  using Reply = detail::ConnectionReply<std::invoke_result_t<F, db::Connection&>>;
  return with_database(state, missing_code, [&](db::Database& db) -> typename Reply::type {
    auto conn = db.lock();
    if (!conn) return std::unexpected(ApiError::from_app_error(conn.error()));
    return Reply::from(fn(**conn));
  });
}

}  // namespace qm

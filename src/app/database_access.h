#pragma once
// The database as the state holds it, for one call: the read lock of
// AppState.db, under it the connection mutex, and the ApiError a caller
// answers with when either cannot be had.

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
// "Database not initialized" with `missing_code`.
template <class F>
auto with_database(const AppState& state, ErrorCode missing_code, F&& fn) -> std::invoke_result_t<F, db::Database&> {
  auto db = state.db->read();
  if (!*db) return std::unexpected(ApiError(missing_code, kDatabaseNotInitialized));
  return fn(**db);
}

// As with_database, with the connection mutex held for the whole call too;
// fn(db::Connection&)'s answer becomes an R (a std::expected with an ApiError).
// A mutex that cannot be had answers with its error as an ApiError.
template <class R, class F>
R with_connection(const AppState& state, ErrorCode missing_code, F&& fn) {
  return with_database(state, missing_code, [&](db::Database& db) -> R {
    auto conn = db.lock();
    if (!conn) return std::unexpected(ApiError::from_app_error(conn.error()));
    return fn(**conn);
  });
}

// with_connection for a body that answers with Result<T>: no database is an
// INTERNAL_ERROR "Database not initialized", the body's failure a
// DATABASE_ERROR with its display text.
template <class F>
auto on_connection(const AppState& state, F&& fn)
    -> std::expected<typename std::invoke_result_t<F, db::Connection&>::value_type, ApiError> {
  using Reply = std::expected<typename std::invoke_result_t<F, db::Connection&>::value_type, ApiError>;
  return with_connection<Reply>(state, ErrorCode::InternalError, [&](db::Connection& c) -> Reply {
    auto r = fn(c);
    if (!r) return std::unexpected(ApiError(ErrorCode::DatabaseError, r.error().display()));
    if constexpr (std::is_void_v<typename decltype(r)::value_type>) return {};
    else return std::move(*r);
  });
}

}  // namespace qm

#pragma once
// Integer column reads into a narrower field: a value that does not fit is a
// read failure, never a silent truncation.

#include "db/sqlite.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace qm::db {

template <class T>
Result<T> read_int(const Statement& st, int i) {
  QM_TRY_ASSIGN(auto v, st.i64(i));
  if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
    return std::unexpected(AppError::database(0, fmt::format("Integer {} out of range at index {}", v, i)));
  return static_cast<T>(v);
}

template <class T>
Result<std::optional<T>> read_opt_int(const Statement& st, int i) {
  if (st.column_type(i) == ColumnType::Null) return std::optional<T>{};
  QM_TRY_ASSIGN(auto v, read_int<T>(st, i));
  return std::optional<T>(v);
}

}  // namespace qm::db

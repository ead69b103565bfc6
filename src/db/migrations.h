#pragma once
// The numbered schema migrations and the runner that applies the pending ones.
//
// A database records each applied version in schema_migrations; opening it
// again applies only the entries above the highest recorded version. Every
// migration runs in its own transaction, so a failure leaves the earlier ones
// applied and is retried at the next open.

#include "db/sqlite.h"
#include "support/error.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qm::db {

struct Migration {
  std::string_view name;
  std::string_view sql;  // one or more statements, run as a batch
  int32_t version;
};

// The tracking table; the runner creates it before any migration.
inline constexpr std::string_view kSchemaMigrationsTable = R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    applied_at TEXT NOT NULL
);)sql";

// The ten migrations, in ascending version order.
extern const std::array<Migration, 10> MIGRATIONS;

// Applies the entries of `migrations` (in list order) whose version is above
// the database's current one. The caller holds the connection mutex.
VoidResult run_migrations(Connection& conn, std::span<const Migration> migrations = MIGRATIONS);

}  // namespace qm::db

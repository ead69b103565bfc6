#pragma once
// The open encrypted database: its file path and the one connection, behind a
// blocking mutex. Commands hold that mutex for the whole of their database work.
//
// The mutex carries a poison flag: when a holder fails while holding it (the
// guard is destroyed during stack unwinding) every later lock fails, as a
// half-finished multi-statement operation may have left the data inconsistent.

#include "db/migrations.h"
#include "db/sqlite.h"
#include "support/error.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::db {

class Database;

class ConnectionGuard {
 public:
  ConnectionGuard(ConnectionGuard&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), uncaught_(o.uncaught_) {}
  ConnectionGuard& operator=(ConnectionGuard&&) = delete;
  ~ConnectionGuard();
  Connection& operator*() const;
  Connection* operator->() const;

 private:
  friend class Database;
  explicit ConnectionGuard(Database* db) : db_(db), uncaught_(std::uncaught_exceptions()) {}
  Database* db_;
  int uncaught_;
};

class Database {
 public:
  Database(std::filesystem::path path, Connection conn) : path_(std::move(path)), conn_(std::move(conn)) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Blocks until the connection is free. Fails when the mutex is poisoned.
  Result<ConnectionGuard> lock();
  // Marks the mutex poisoned (tests, and holders that detect a broken invariant).
  void poison();

 private:
  friend class ConnectionGuard;
  std::filesystem::path path_;
  std::mutex mutex_;        // guards conn_ and poisoned_
  bool poisoned_ = false;
  Connection conn_;
};

// The error every operation reports for a poisoned connection mutex.
AppError poisoned_error();

inline constexpr std::string_view kPassphraseEmpty = "Passphrase cannot be empty";
inline constexpr std::string_view kInvalidPassphrase = "Invalid passphrase or corrupted database";
inline constexpr int kBusyTimeoutMs = 5000;

// Opens the file (creating it when missing), keys it with `passphrase` and the
// SQLCipher 4 settings, verifies the key, turns foreign keys on and applies the
// pending migrations. Any failure closes the connection again; a file that the
// passphrase does not open is left exactly as it was.
Result<std::unique_ptr<Database>> open_database(const std::filesystem::path& path, std::string_view passphrase,
                                                std::span<const Migration> migrations = MIGRATIONS);

// Accepts only SQLCipher 4 ("4.x ..."): a plain SQLite library ignores the key
// pragmas (no value) and SQLCipher 3 ignores the algorithm settings, and either
// would write a file that is not encrypted the way it must be.
VoidResult check_cipher_version(const std::optional<std::string>& reported);

}  // namespace qm::db

#include "db/database.h"

#include "db/text_functions.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

namespace qm::db {

AppError poisoned_error() { return AppError::database(0, std::string(kExecuteReturnedResults)); }

ConnectionGuard::~ConnectionGuard() {
  if (!db_) return;
  if (std::uncaught_exceptions() > uncaught_) db_->poisoned_ = true;
  db_->mutex_.unlock();
}

Connection& ConnectionGuard::operator*() const { return db_->conn_; }
Connection* ConnectionGuard::operator->() const { return &db_->conn_; }

Result<ConnectionGuard> Database::lock() {
  mutex_.lock();
  if (poisoned_) {
    mutex_.unlock();
    return std::unexpected(poisoned_error());
  }
  return ConnectionGuard(this);
}

void Database::poison() {
  std::lock_guard l(mutex_);
  poisoned_ = true;
}

namespace {

// The cipher settings of every database of the application, in this order.
constexpr std::string_view kCipherSettings =
    "PRAGMA cipher_page_size = 4096;"
    " PRAGMA kdf_iter = 256000;"
    " PRAGMA cipher_hmac_algorithm = HMAC_SHA512;"
    " PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA512;";

// The passphrase as an SQL string literal: every single quote doubled, so no
// passphrase can end the literal early.
std::string key_statement(std::string_view passphrase) {
  std::string sql = "PRAGMA key = '";
  sql.reserve(sql.size() + passphrase.size() + 4);
  for (char c : passphrase) {
    sql.push_back(c);
    if (c == '\'') sql.push_back('\'');
  }
  sql += "';";
  return sql;
}

VoidResult apply_key(Connection& conn, std::string_view passphrase) {
  std::string sql = key_statement(passphrase);
  auto r = conn.execute_batch(sql);
  OPENSSL_cleanse(sql.data(), sql.size());
  return r;
}

}  // namespace

VoidResult check_cipher_version(const std::optional<std::string>& reported) {
  if (reported && reported->starts_with("4.")) return {};
  return std::unexpected(AppError::encryption(
      fmt::format("SQLCipher 4 is required, but the linked library reports cipher_version {}",
                  reported ? *reported : std::string("none"))));
}

Result<std::unique_ptr<Database>> open_database(const std::filesystem::path& path, std::string_view passphrase,
                                                std::span<const Migration> migrations) {
  // A NUL byte would silently cut the key short.
  if (passphrase.empty() || passphrase.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::encryption(std::string(kPassphraseEmpty)));
  }
  // From here on every early return drops `conn`, which closes the connection.
  QM_TRY_ASSIGN(auto conn, Connection::open(path.string()));
  QM_TRY(conn.set_busy_timeout(kBusyTimeoutMs));
  QM_TRY(apply_key(conn, passphrase));
  QM_TRY(conn.execute_batch(kCipherSettings));

  QM_TRY_ASSIGN(auto version, conn.query_text("PRAGMA cipher_version;"));
  QM_TRY(check_cipher_version(version));

  // The first read of the file: it fails when the key does not decrypt page 1.
  if (auto r = conn.execute_batch("SELECT count(*) FROM sqlite_master;"); !r) {
    return std::unexpected(AppError::encryption(std::string(kInvalidPassphrase)));
  }
  // 64 MiB of decrypted pages: the default 2 MiB cannot hold the indexes of a
  // large library, and every count would decrypt them again. Nothing stored changes.
  // (After the first read: the pragma reads the schema, which a wrong key cannot.)
  QM_TRY(conn.execute_batch("PRAGMA cache_size = -65536;"));
  QM_TRY(conn.execute_batch("PRAGMA foreign_keys = ON;"));
  QM_TRY(register_text_functions(conn));

  auto db = std::make_unique<Database>(path, std::move(conn));
  {
    QM_TRY_ASSIGN(auto guard, db->lock());
    QM_TRY(run_migrations(*guard, migrations));
  }
  return db;
}

}  // namespace qm::db

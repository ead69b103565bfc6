#include "db/database.h"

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

}  // namespace qm::db

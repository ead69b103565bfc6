#pragma once
// SQL functions the application's queries use beyond SQLite's own, registered
// on every connection the application opens.

#include "db/sqlite.h"
#include "support/error.h"

namespace qm::db {

// unicode_lower(text): full Unicode lower-casing, the same in every locale
// (SQLite's lower() folds ASCII only); NULL stays NULL.
VoidResult register_text_functions(Connection& conn);

}  // namespace qm::db

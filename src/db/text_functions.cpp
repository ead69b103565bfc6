/*
 * Adds a lower-casing function to a connection's SQL. Once registered, SQLite calls unicode_lower
 * with one value at a time, and the function answers through the context it is given.
 */
#include "db/text_functions.h"

#include "support/utf8.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace qm::db {

namespace {

// Called for every row a filter looks at: most names are ASCII, which is
// lower-cased in place without the Unicode round trip.
void unicode_lower(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // The text comes first, since fetching it may convert the value and change its byte count.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int n = sqlite3_value_bytes(argv[0]);
  // The value is not NULL, so a null pointer means the conversion ran out of memory.
  if (!p) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  std::string_view in(p, static_cast<size_t>(n));
  std::string out;
  // Bytes below 0x80 are ASCII in UTF-8; a single higher byte sends the whole text to the Unicode
  // path.
  if (std::all_of(in.begin(), in.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(in);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    out = utf8::to_lower(in);
  }
  // SQLite has to copy the result, because out ends with this call.
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

VoidResult register_text_functions(Connection& conn) {
  // Deterministic lets SQLite reuse a result and use the function in indexes.
  int rc = sqlite3_create_function_v2(conn.raw(), "unicode_lower", 1,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, unicode_lower,
                                      nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(conn.last_error());
  return {};
}

}  // namespace qm::db

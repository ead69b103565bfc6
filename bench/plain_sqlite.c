/* Plain SQLite for comparison: the amalgamation of the core's SQLCipher
   without SQLITE_HAS_CODEC, its whole API static to this file. */
#define SQLITE_API static
#define SQLITE_EXTERN
#include "sqlite3.c"

#include "sql_api.h"

const struct sql_api plain_sqlite_api = {
    "plain_sqlite",      sqlite3_open_v2,    sqlite3_close,       sqlite3_exec,
    sqlite3_prepare_v2,  sqlite3_bind_int64, sqlite3_bind_text,   sqlite3_step,
    sqlite3_reset,       sqlite3_finalize,   sqlite3_column_int64, sqlite3_column_text,
    sqlite3_column_bytes, sqlite3_errmsg,    sqlite3_free,
};

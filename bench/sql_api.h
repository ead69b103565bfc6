#pragma once
/* The C API functions the benchmarks call, as a table, so that the same code
   runs against the SQLCipher copy of the core and the plain peer copy. */

#include <sqlite3.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sql_api {
  const char* name;
  int (*open_v2)(const char*, sqlite3**, int, const char*);
  int (*close)(sqlite3*);
  int (*exec)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**);
  int (*prepare_v2)(sqlite3*, const char*, int, sqlite3_stmt**, const char**);
  int (*bind_int64)(sqlite3_stmt*, int, sqlite3_int64);
  int (*bind_text)(sqlite3_stmt*, int, const char*, int, void (*)(void*));
  int (*step)(sqlite3_stmt*);
  int (*reset)(sqlite3_stmt*);
  int (*finalize)(sqlite3_stmt*);
  sqlite3_int64 (*column_int64)(sqlite3_stmt*, int);
  const unsigned char* (*column_text)(sqlite3_stmt*, int);
  int (*column_bytes)(sqlite3_stmt*, int);
  const char* (*errmsg)(sqlite3*);
  void (*free)(void*);
};

/* The plain SQLite copy (no codec). */
extern const struct sql_api plain_sqlite_api;

#ifdef __cplusplus
}
#endif

#include "db/sqlite_process.h"

#include <sqlite3.h>

#include <cstdio>

namespace quillmarsh::db {

bool configure_sqlite_process() {
  const int rc = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  if (rc == SQLITE_OK) return true;
  // The log's sinks are not installed this early, so standard error it is.
  std::fprintf(stderr, "[SQLite] warning: memory statistics stay on (sqlite3_config: %s); busy queries will be slower\n",
               sqlite3_errstr(rc));
  std::fflush(stderr);
  return false;
}

}  // namespace quillmarsh::db

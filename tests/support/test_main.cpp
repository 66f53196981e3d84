// The test binaries' start: SQLite is set up as the program sets it up
// before any test opens a database.
#include "db/sqlite_process.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

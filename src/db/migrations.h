// Numbered schema migrations and the runner that applies them.
//
// A migration's version is its position in its list, counting from 1, so an
// entry keeps its place for good and new ones go at the end. A database
// records the versions it has passed in its schema_version table; the runner
// applies, in order, every entry above the highest recorded version, each in
// its own transaction together with the record of its version.
#pragma once

#include <SQLiteCpp/Database.h>

#include <vector>

namespace quillmarsh::db::migrations {

struct Migration {
  const char* description;  // written to the log
  const char* sql;          // statements separated by ';', no transaction statements
};

// library.db (25 entries).
extern const std::vector<Migration> MAIN_MIGRATIONS;
// directories/<id>.db (8 entries).
extern const std::vector<Migration> DIRECTORY_MIGRATIONS;

// Brings the database on `db` up to the end of `list`; run right after the
// matching schema text, on the one connection the caller holds throughout.
//
// A migration that fails because its work is already there ("duplicate
// column name", "already exists") is recorded without effect, except that one
// adding several columns of which only some exist gets the missing ones added
// and is recorded as applied. Any other failure rolls that migration back,
// leaves earlier ones committed, logs the error and throws SQLite::Exception
// with SQLite's message; so does a schema_version that cannot be read.
void run_migrations(SQLite::Database& db, const std::vector<Migration>& list);

}  // namespace quillmarsh::db::migrations

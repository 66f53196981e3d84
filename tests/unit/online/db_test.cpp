// online.db as every online operation opens it: a private file in WAL mode
// with its seven tables, the connection's own settings, and the failures in
// the database error's words.
#include "online/db.h"

#include "server/app_error.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace quillmarsh::online {
namespace {

namespace fs = std::filesystem;

// Reads the modes without following links. For a missing path it records a failure and returns 0,
// which then differs from the expected 0600 as well.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Table names in the order of their rows in SQLite's schema table, which in a new file is the
// order of creation. Indexes are left out by the type filter.
std::vector<std::string> tables(SQLite::Database& db) {
  std::vector<std::string> names;
  SQLite::Statement query(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid");
  while (query.executeStep()) names.push_back(query.getColumn(0).getString());
  return names;
}

TEST(OnlineDatabase, AFirstOpenMakesAPrivateWalFileWithTheSevenTables) {
  test::TempDir data;
  auto db = open_online_db(data.path());
  EXPECT_EQ(mode_of(data / "online.db"), 0600u);
  // The comparison covers order as well as names, so creating the tables in another sequence in
  // the schema fails here.
  EXPECT_EQ(tables(*db), (std::vector<std::string>{"remote_sources", "remote_connections", "remote_cache",
                                                   "remote_item_cache", "import_provenance", "publication_intents",
                                                   "publication_targets"}));
  struct Setting {
    const char* pragma;
    std::string value;
  };
  const Setting settings[] = {
      {"journal_mode", "wal"}, {"foreign_keys", "1"}, {"synchronous", "1"}, {"busy_timeout", "5000"}};
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.pragma);
    EXPECT_EQ(db->execAndGet(std::string("PRAGMA ") + setting.pragma).getString(), setting.value);
  }
  // This insert does two jobs: it makes the first data write after opening, so the log file can be
  // checked, and it omits three columns so that their defaults apply.
  db->exec("INSERT INTO remote_sources(source_id,provider_family,display_name,normalized_base_url,capabilities_json,"
           "created_at) VALUES('s','danbooru','D','https://x','{}','t')");
  EXPECT_TRUE(fs::exists(data / "online.db-wal"));
  EXPECT_EQ(mode_of(data / "online.db-wal"), 0600u);
  // Joins the three defaults into one string: "unrestricted", then 1 for enabled, then 0 for
  // allow_local_network.
  EXPECT_EQ(db->execAndGet("SELECT policy_profile||enabled||allow_local_network FROM remote_sources").getString(),
            "unrestricted10");
}

// Opening may tighten the modes of an existing file but must not touch a table that already bears
// one of the expected names, even when its columns differ.
TEST(OnlineDatabase, AWiderFileIsNarrowedAndATableOfAnotherLayoutIsLeftAlone) {
  test::TempDir data;
  {
    // The inner scope closes this plain connection before the modes are widened and the file is
    // opened again.
    SQLite::Database made((data / "online.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    made.exec("CREATE TABLE remote_cache(only_column TEXT)");
  }
  fs::permissions(data / "online.db", fs::perms(0644));
  auto db = open_online_db(data.path());
  EXPECT_EQ(mode_of(data / "online.db"), 0600u);
  // SQLite keeps the text of the CREATE statement, so an equal text shows that the table was
  // neither rebuilt nor altered.
  EXPECT_EQ(db->execAndGet("SELECT sql FROM sqlite_master WHERE name='remote_cache'").getString(),
            "CREATE TABLE remote_cache(only_column TEXT)");
  // The table made above counts as one of the seven, so the open added just the six that were
  // absent.
  EXPECT_EQ(tables(*db).size(), 7u);
}

TEST(OnlineDatabase, DeletingASourceCascadesToItsConnectionsAndPagesOnly) {
  test::TempDir data;
  auto db = open_online_db(data.path());
  // Apart from the last, these inserts name no columns and so depend on the number and order of
  // columns in each table; a schema change there has to be repeated here. The source row goes in
  // first because foreign keys are enforced and other rows refer to it.
  db->exec("INSERT INTO remote_sources VALUES('s','danbooru','D','https://x','unrestricted',1,0,'{}',NULL,'t');"
           "INSERT INTO remote_connections VALUES('c','s',NULL,'r.json','unverified',NULL);"
           "INSERT INTO remote_cache VALUES('s:1:40:','s','{}',NULL,'t','t');"
           "INSERT INTO remote_item_cache VALUES('s','1','{}','t');"
           "INSERT INTO import_provenance VALUES('s','1','lib',1,NULL,'00','u','t');"
           "INSERT INTO publication_intents VALUES('p','{}','t');"
           "INSERT INTO publication_targets(target_id,publication_id,connection_id,idempotency_key,state,updated_at) "
           "VALUES('t','p','s','k','queued','t');");
  // A second connection sees the cascades too: the setting is made at every open.
  auto other = open_online_db(data.path());
  other->exec("DELETE FROM remote_sources WHERE source_id='s'");
  struct Count {
    const char* table;
    int rows;
  };
  // The rows are counted through the first connection, which sees the delete once the second has
  // committed it. Connections and cached pages go with the source, while cached items, provenance
  // and publication targets stay.
  for (const auto& [table, rows] : {Count{"remote_connections", 0}, Count{"remote_cache", 0},
                                    Count{"remote_item_cache", 1}, Count{"import_provenance", 1},
                                    Count{"publication_targets", 1}}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(db->execAndGet(std::string("SELECT count(*) FROM ") + table).getInt(), rows);
  }
}

TEST(OnlineDatabase, FailuresAreDatabaseErrors) {
  test::TempDir data;
  fs::create_directory(data / "not-a-db");
  // One block of bytes without SQLite's file header. SQLite notices this when it first reads the
  // file, not when it opens the handle, so the failure of a later statement must be turned into
  // the same kind of error.
  test::write_file(data / "not-a-db" / "online.db", std::string(4096, 'x'));
  struct Case {
    const char* name;
    fs::path data_dir;
  };
  const Case cases[] = {
      {"a missing folder", data / "missing"},
      {"a file that is not a database", data / "not-a-db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      open_online_db(c.data_dir);
      ADD_FAILURE() << "opened";
    } catch (const server::AppError& error) {
      EXPECT_EQ(error.status(), 500);
      EXPECT_TRUE(error.message().starts_with("Database error: ")) << error.message();
      // The prefix alone is not enough: some reason has to follow it.
      EXPECT_GT(error.message().size(), std::string("Database error: ").size());
    }
  }
  // The failed open must not have created the missing folder on the way.
  EXPECT_FALSE(fs::exists(data / "missing"));
}

}  // namespace
}  // namespace quillmarsh::online

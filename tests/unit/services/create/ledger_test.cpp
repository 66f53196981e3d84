// The import ledger of a library: its file, its table, its one write
// transaction per import and its modes.
#include "services/create/ledger.h"

#include "support/scoped_umask.h"
#include "support/temp_dir.h"
#include "util/domain_error.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
using services::create::CreateImportRecord;
using services::create::ImportLedger;
using services::create::LEDGER_FILE;

using Umask = test::ScopedUmask;

// The mask drops the file type, so 0100600 comes back as 0600. A failed stat gives 07777, which
// matches none of the modes expected below, so a missing file fails its check.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 07777;
}

class ImportLedgerTest : public ::testing::Test {
 protected:
  // Built on each call from the temporary root, which belongs to one test alone because gtest
  // makes a new fixture for every test.
  fs::path file() const { return root.path() / LEDGER_FILE; }

  // Another connection to the ledger, as another import would have.
  SQLite::Database raw() const { return SQLite::Database(file().string(), SQLite::OPEN_READWRITE); }

  // Session, output and hash are fixed, so of the three key columns only directory_id tells two of
  // these records apart.
  static CreateImportRecord record(std::int64_t directory_id, std::int64_t image_id, std::string filename) {
    return {"session-1", "output_1", directory_id, image_id, std::string(64, 'a'), std::move(filename), "{}"};
  }

  test::TempDir root;
};

TEST_F(ImportLedgerTest, TheFirstOpeningMakesTheFileWithItsTable) {
  { auto ledger = ImportLedger::open(root.path()); }
  ASSERT_TRUE(fs::is_regular_file(file()));
  auto db = raw();
  // sqlite_master keeps the text of the CREATE statement, so this pins the spacing and the column
  // order as well as the columns.
  EXPECT_EQ(db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'imports'").getString(),
            "CREATE TABLE imports (session_id TEXT NOT NULL, output_id TEXT NOT NULL, directory_id INTEGER NOT NULL, "
            "image_id INTEGER NOT NULL, sha256 TEXT NOT NULL, filename TEXT NOT NULL, metadata TEXT NOT NULL, "
            "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY(session_id,output_id,directory_id))");
}

// Each scope ends its ledger before the next one opens, since an open ledger holds the write lock.
TEST_F(ImportLedgerTest, ARecordIsFoundByItsWholeKeyAndALaterOneReplacesIt) {
  {
    auto ledger = ImportLedger::open(root.path());
    EXPECT_FALSE(ledger.find("session-1", "output_1", 3));
    ledger.record(record(3, 11, "a.png"));
  }
  {
    auto ledger = ImportLedger::open(root.path());
    // Directory 4 makes another key, so this row stands beside the first instead of replacing it.
    ledger.record(record(4, 12, "b.png"));
  }
  {
    auto ledger = ImportLedger::open(root.path());
    const auto found = ledger.find("session-1", "output_1", 3);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->image_id, 11);
    EXPECT_EQ(found->sha256, std::string(64, 'a'));
    EXPECT_EQ(found->filename, "a.png");
    // One part of the key is changed at a time, to show that the output and the session both
    // count.
    EXPECT_FALSE(ledger.find("session-1", "output_2", 3));
    EXPECT_FALSE(ledger.find("session-2", "output_1", 3));
    ledger.record(record(3, 13, "c.png"));
  }
  auto db = raw();
  // Three records were written, but directory 3 was written twice under the same key: 3 and 4
  // leave two rows.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM imports").getInt64(), 2);
  EXPECT_EQ(db.execAndGet("SELECT image_id || '|' || filename || '|' || metadata FROM imports WHERE directory_id = 3")
                .getString(),
            "13|c.png|{}");
  // The column default: SQLite's UTC "YYYY-MM-DD HH:MM:SS".
  EXPECT_EQ(db.execAndGet("SELECT length(created_at) FROM imports WHERE directory_id = 3").getInt64(), 19);
}

TEST_F(ImportLedgerTest, AnOpenLedgerHoldsTheWriteLockUntilItRecordsOrGoes) {
  // BEGIN IMMEDIATE asks for SQLite's single write lock at once. The fresh connection has no busy
  // timeout, so a held lock shows as an exception without a wait, and the ROLLBACK leaves no trace
  // of the probe.
  auto try_write = [&] {
    auto db = raw();
    try {
      db.exec("BEGIN IMMEDIATE");
      db.exec("ROLLBACK");
      return true;
    } catch (const SQLite::Exception&) {
      return false;
    }
  };
  {
    auto ledger = ImportLedger::open(root.path());
    EXPECT_FALSE(try_write());
    ledger.record(record(1, 1, "a.png"));
    // The ledger object is still alive here, so it is the record that ends the transaction, not
    // the destructor.
    EXPECT_TRUE(try_write());
  }
  {
    auto ledger = ImportLedger::open(root.path());
    EXPECT_FALSE(try_write());
  }
  // Given up without a record: rolled back, the lock released, nothing changed.
  EXPECT_TRUE(try_write());
  EXPECT_EQ(raw().execAndGet("SELECT COUNT(*) FROM imports").getInt64(), 1);
}

TEST_F(ImportLedgerTest, ALockHeldPastTheWaitIsADatabaseError) {
  { auto ledger = ImportLedger::open(root.path()); }
  // OPEN_READWRITE does not create a file, so the ledger had to be opened once before.
  auto holder = raw();
  holder.exec("BEGIN IMMEDIATE");
  try {
    auto ledger = ImportLedger::open(root.path(), 100);
    FAIL() << "opened while another connection held the lock";
  } catch (const util::DomainError& error) {
    EXPECT_EQ(error.kind(), util::DomainError::Kind::Internal);
    EXPECT_EQ(error.message(), "Database error: database is locked");
  }
  holder.exec("ROLLBACK");
  // The same call succeeds once the holder has rolled back, so the lock alone was the reason for
  // the failure.
  EXPECT_NO_THROW(ImportLedger::open(root.path(), 100));
}

TEST_F(ImportLedgerTest, AFileThatCannotBeOpenedIsADatabaseError) {
  // A folder under the ledger's name is something SQLite cannot open as a database.
  fs::create_directory(file());
  try {
    ImportLedger::open(root.path());
    FAIL() << "opened a folder";
  } catch (const util::DomainError& error) {
    EXPECT_EQ(error.kind(), util::DomainError::Kind::Internal);
    EXPECT_TRUE(error.message().starts_with("Database error: ")) << error.message();
  }
}

TEST_F(ImportLedgerTest, TheFileAndItsJournalAreTheOwnersWhateverTheUmask) {
  // A umask of 0 takes no bits away, so the 0600 below cannot be owed to the environment.
  Umask open_umask(0);
  {
    auto ledger = ImportLedger::open(root.path());
    ledger.record(record(1, 1, "a.png"));
  }
  EXPECT_EQ(mode_of(file()), 0600);
  // The journal appears while a write is under way; it takes the file's mode.
  auto db = raw();
  db.exec("BEGIN IMMEDIATE");
  // The insert changes a page, which is what makes SQLite write a rollback journal; the lock alone
  // need not. The journal goes when the transaction ends, so it is looked at before the ROLLBACK.
  db.exec("INSERT INTO imports (session_id,output_id,directory_id,image_id,sha256,filename,metadata) "
          "VALUES('s','o',2,2,'x','y','')");
  const fs::path journal = file().native() + "-journal";
  ASSERT_TRUE(fs::exists(journal));
  EXPECT_EQ(mode_of(journal), 0600);
  db.exec("ROLLBACK");
}

TEST_F(ImportLedgerTest, AWiderFileIsNarrowedWhenOpened) {
  { auto ledger = ImportLedger::open(root.path()); }
  // chmod ignores the umask, so the file really has 0664 before the second opening.
  ASSERT_EQ(::chmod(file().c_str(), 0664), 0);
  { auto ledger = ImportLedger::open(root.path()); }
  EXPECT_EQ(mode_of(file()), 0600);
}

}  // namespace
}  // namespace quillmarsh

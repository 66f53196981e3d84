/*
 * Adds a set of tag names to one image, then refreshes the counters that depend on such links. The
 * work runs in three separately committed stages: the names get rows and ids in the library
 * database, the ids are linked to the image in the directory's own database, and the counts are
 * recomputed under write locks. The first two must have ended before the last begins, because it
 * locks the same databases again. A late failure therefore leaves earlier stages stored, and the
 * result can carry both a number of added links and an error.
 */
#include "services/wd14_sidecar/tag_import.h"

#include "db/directory_db.h"
#include "services/database_steps.h"
#include "util/domain_error.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillmarsh::services::wd14_sidecar {

namespace {

using util::DomainError;

// Guards both test settings below. Their setters and readers take it, so a test may change a
// setting while another thread is importing.
std::mutex& seams_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void()>& before_reconciliation() {
  static std::function<void()> hook;
  return hook;
}
std::optional<std::chrono::milliseconds>& lock_wait() {
  static std::optional<std::chrono::milliseconds> wait;
  return wait;
}

void run_before_reconciliation() {
  std::function<void()> hook;
  {
    // The hook is copied under the mutex and called after its release, so a hook that sets or
    // clears a seam itself does not deadlock on this non-recursive mutex.
    std::lock_guard lock(seams_mutex());
    hook = before_reconciliation();
  }
  if (hook) hook();
}

std::optional<std::chrono::milliseconds> current_lock_wait() {
  std::lock_guard lock(seams_mutex());
  return lock_wait();
}

[[noreturn]] void no_rows() { throw DomainError::internal("Database error: Query returned no rows"); }

// A transaction that is rolled back unless committed; a failed rollback is
// ignored, since the connection's next user finds no transaction either way
// once SQLite gives up on it.
class Transaction {
 public:
  Transaction(SQLite::Database& db, const char* begin) : db_(&db) {
    database_step([&] { db.exec(begin); });
    open_ = true;
  }
  ~Transaction() {
    if (!open_) return;
    try {
      db_->exec("ROLLBACK");
    } catch (const std::exception&) {
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit() {
    database_step([&] { db_->exec("COMMIT"); });
    // Reached only once COMMIT has succeeded. If it throws, open_ stays true and the destructor
    // still tries the rollback.
    open_ = false;
  }

 private:
  SQLite::Database* db_;
  bool open_ = false;
};

// A connection holding a write lock for the recount. Under a shortened
// lock wait (tests) the connection's own wait is put back before it returns
// to its pool.
struct HeldLock {
  explicit HeldLock(db::DbPool::Connection held, std::int64_t id) : directory_id(id), connection(std::move(held)) {
    if (const auto wait = current_lock_wait()) {
      database_step([&] {
        saved_wait = connection->execAndGet("PRAGMA busy_timeout").getInt();
        sqlite3_busy_timeout(connection->getHandle(), static_cast<int>(wait->count()));
      });
    }
    try {
      transaction.emplace(*connection, "BEGIN IMMEDIATE");
    } catch (...) {
      // The destructor does not run for an object whose constructor threw, so the wait has to be
      // put back here too before the connection returns to its pool.
      if (saved_wait) sqlite3_busy_timeout(connection->getHandle(), *saved_wait);
      throw;
    }
  }
  ~HeldLock() {
    // The rollback, if still due, runs before the wait is restored. The connection member is
    // destroyed after this body, so it goes back with the transaction object gone and its own wait
    // in place.
    transaction.reset();
    if (saved_wait) sqlite3_busy_timeout(connection->getHandle(), *saved_wait);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  std::int64_t directory_id;
  db::DbPool::Connection connection;
  std::optional<int> saved_wait;
  std::optional<Transaction> transaction;
};

// Returns one id per name, in the order of the set. INSERT OR IGNORE leaves an existing row and
// its category alone, and the SELECT then finds the id whether the row is old or new. A row that
// the insert could not create ends in no_rows. An empty set gives an empty list.
std::vector<std::int64_t> define_tags(const db::library::Library& library, const TagSet& tags) {
  auto connection = connection_of(library.pool());
  std::vector<std::int64_t> ids;
  ids.reserve(tags.size());
  Transaction transaction(*connection, "BEGIN DEFERRED");
  database_step([&] {
    auto insert = connection.statement("INSERT OR IGNORE INTO tags (name, category) VALUES (?1, 'general')");
    auto select = connection.statement("SELECT id FROM tags WHERE name = ?1");
    for (const auto& tag : tags) {
      insert.bind(1, std::string_view(tag));
      insert.run();
      insert.reset();
      select.bind(1, std::string_view(tag));
      if (!select.step()) no_rows();
      ids.push_back(select.getColumn(0).getInt64());
      select.reset();
    }
  });
  transaction.commit();
  return ids;
}

// Links the tags to the image as hand-made ones. A tag the tagger linked
// already becomes hand-made too (its confidence kept), so the next tagging
// run, which replaces automatic links, cannot drop a tag the user's file
// names; only links that did not exist count as added.
std::uint64_t link_tags(const db::library::Library& library, std::int64_t directory_id, std::int64_t image_id,
                        const std::vector<std::int64_t>& tag_ids) {
  const auto pool = directory_pool(library, directory_id);
  auto connection = connection_of(pool);
  std::uint64_t added = 0;
  Transaction transaction(*connection, "BEGIN DEFERRED");
  database_step([&] {
    auto insert = connection.statement(
        "INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence, is_manual)\n"
        "                 VALUES (?1, ?2, NULL, 1)");
    auto promote = connection.statement(
        "UPDATE image_tags SET is_manual = 1 WHERE image_id = ?1 AND tag_id = ?2 AND is_manual = 0");
    for (const auto tag_id : tag_ids) {
      insert.bind(1, image_id);
      insert.bind(2, tag_id);
      insert.run();
      insert.reset();
      // Read before the promotion, whose own UPDATE would overwrite the number. With three tags,
      // one unlinked, one linked by the tagger and one already hand-made, the inserts report 1, 0
      // and 0: the first counts as added, the second is promoted, and the third matches no row in
      // the UPDATE.
      const int changes = sqlite3_changes(connection->getHandle());
      if (changes > 0) {
        added += static_cast<std::uint64_t>(changes);
        continue;
      }
      promote.bind(1, image_id);
      promote.bind(2, tag_id);
      promote.run();
      promote.reset();
    }
  });
  transaction.commit();
  return added;
}

HeldLock* find_lock(std::vector<std::unique_ptr<HeldLock>>& locks, std::int64_t directory_id) {
  for (auto& lock : locks)
    if (lock->directory_id == directory_id) return lock.get();
  return nullptr;
}

// Recounts the touched tags over every directory database of the library
// and the target directory's tagged images, with the library database and
// then every directory database write-locked so that no other writer moves
// a count in between.
void reconcile(const db::library::Library& library, std::int64_t directory_id,
               const std::vector<std::int64_t>& directory_ids, std::vector<std::int64_t> tag_ids) {
  // The library lock comes first, so two reconciliations of one library queue here instead of each
  // holding directories the other needs. Id 0 is just a label, as this lock is never looked up by
  // id. Being declared before the directory locks, it is also released after them when an
  // exception unwinds.
  HeldLock library_lock(connection_of(library.pool()), 0);
  std::vector<std::unique_ptr<HeldLock>> locks;
  locks.reserve(directory_ids.size());
  for (const auto id : directory_ids) {
    const auto pool = directory_pool(library, id);
    locks.push_back(std::make_unique<HeldLock>(connection_of(pool), id));
  }

  std::map<std::int64_t, std::int64_t> counts;
  if (!tag_ids.empty()) {
    std::sort(tag_ids.begin(), tag_ids.end());
    tag_ids.erase(std::unique(tag_ids.begin(), tag_ids.end()), tag_ids.end());
    // GROUP BY returns no row for a tag without links, so each tag starts at 0 and a stale
    // post_count is still overwritten. A tag with 2 links in one directory and 3 in another ends
    // at 5. With no tags at all, counts stays empty and only tagged_count is updated.
    for (const auto id : tag_ids) counts[id] = 0;
    std::string sql =
        "SELECT tag_id, COUNT(*) FROM image_tags\n"
        "             WHERE tag_id IN (";
    for (std::size_t i = 0; i < tag_ids.size(); ++i) sql += i ? ",?" : "?";
    sql += ") GROUP BY tag_id";
    for (const auto id : directory_ids) {
      HeldLock* lock = find_lock(locks, id);
      if (!lock) throw DomainError::internal("Missing locked directory database");
      database_step([&] {
        SQLite::Statement query(*lock->connection, sql);
        for (std::size_t i = 0; i < tag_ids.size(); ++i) query.bind(static_cast<int>(i + 1), tag_ids[i]);
        while (query.executeStep()) counts[query.getColumn(0).getInt64()] += query.getColumn(1).getInt64();
      });
    }
  }

  HeldLock* target = find_lock(locks, directory_id);
  // Reached when the selected directory is not among the listed databases. The throw undoes the
  // open transactions, but the links committed earlier stay.
  if (!target) throw DomainError::internal("Missing selected directory lock");
  const std::int64_t tagged = database_step([&] {
    // DISTINCT makes an image with four tags count once. The whole table is counted rather than
    // adding to the old number, so earlier drift is corrected as well.
    SQLite::Statement query(*target->connection, "SELECT COUNT(DISTINCT image_id) FROM image_tags");
    if (!query.executeStep()) no_rows();
    return query.getColumn(0).getInt64();
  });

  database_step([&] {
    SQLite::Statement update(*library_lock.connection, "UPDATE tags SET post_count = ?1 WHERE id = ?2");
    for (const auto& [tag_id, count] : counts) {
      update.bind(1, count);
      update.bind(2, tag_id);
      update.exec();
      update.reset();
    }
    SQLite::Statement directory(*library_lock.connection,
                                "UPDATE watch_directories SET tagged_count = ?1 WHERE id = ?2");
    directory.bind(1, tagged);
    directory.bind(2, directory_id);
    directory.exec();
  });
  // The counters are committed while the directories are still locked, so no link can change
  // between being counted and the count being stored. The directory transactions have written
  // nothing, and their commits just end the locks.
  library_lock.transaction->commit();
  // A failed commit leaves the locks after it to be rolled back as they go.
  for (auto& lock : locks) lock->transaction->commit();
}

}  // namespace

TagImportResult import_sidecar_tags(const db::library::Library& library, std::int64_t directory_id,
                                    std::int64_t image_id, const TagSet& tags, std::uint64_t& budget) {
  TagImportResult result;
  const auto directory_ids = db::directory_db::list_directory_db_ids(library.directory_dbs().base_dir());
  // The budget is the caller's and shrinks from call to call, by one for each directory database.
  // With 5 left and 3 databases, one call leaves 2 and the next is refused before anything is
  // written, its budget untouched.
  if (budget < directory_ids.size()) {
    result.error = DomainError::invalid("WD14 count reconciliation exceeds the " + std::to_string(kQueryBudget) +
                                        "-query operation limit");
    return result;
  }
  budget -= directory_ids.size();
  try {
    const auto tag_ids = define_tags(library, tags);
    result.tags_added = link_tags(library, directory_id, image_id, tag_ids);
    run_before_reconciliation();
    reconcile(library, directory_id, directory_ids, tag_ids);
  } catch (const DomainError& error) {
    // tags_added keeps its value when only the recount failed, so an error here does not mean that
    // nothing was stored.
    result.error = error;
  }
  return result;
}

namespace testing {
void set_before_reconciliation(std::function<void()> hook) {
  std::lock_guard lock(seams_mutex());
  before_reconciliation() = std::move(hook);
}
// Affects locks taken from now on; one already held restores the wait it saved itself.
void set_lock_wait(std::optional<std::chrono::milliseconds> wait) {
  std::lock_guard lock(seams_mutex());
  lock_wait() = wait;
}
}  // namespace testing

}  // namespace quillmarsh::services::wd14_sidecar

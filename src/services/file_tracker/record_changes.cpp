#include "services/file_tracker/record_changes.h"

#include "util/domain_error.h"
#include "services/importer/cleanup.h"
#include "services/file_tracker/follow_ups.h"
#include "util/log.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace quillmarsh::services::file_tracker {
namespace {

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::services::file_tracker"); }

void recount_on(SQLite::Database& directory, SQLite::Database& library_db, std::int64_t directory_id) {
  try {
    // The write lock before the read: a recount that read before another
    // change was written cannot store its figures after that change's own.
    SQLite::Transaction transaction(library_db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement counts(directory,
                             "SELECT (SELECT COUNT(*) FROM images), (SELECT COUNT(DISTINCT image_id) FROM image_tags), "
                             "(SELECT COUNT(*) FROM images WHERE is_favorite = 1)");
    counts.executeStep();
    SQLite::Statement update(
        library_db,
        "UPDATE watch_directories SET image_count = ?1, tagged_count = ?2, favorited_count = ?3 WHERE id = ?4");
    update.bind(1, counts.getColumn(0).getInt64());
    update.bind(2, counts.getColumn(1).getInt64());
    update.bind(3, counts.getColumn(2).getInt64());
    update.bind(4, directory_id);
    update.exec();
    transaction.commit();
  } catch (const SQLite::Exception& error) {
    throw util::DomainError::from_sqlite(error);
  }
}

db::DbPool::Connection connection_of(const db::DbPool& pool) {
  try {
    return pool.get();
  } catch (const std::exception& error) {
    throw util::DomainError::from_pool(error);
  }
}

void recount_now(const db::library::Library& library, std::int64_t directory_id) {
  // Taken before the library's: the order every import holds them in.
  auto directory = importer::directory_connection(library, directory_id);
  auto connection = importer::library_connection(library);
  recount_on(*directory, *connection, directory_id);
}

// Recounts of one directory asked for while one runs are served by the next
// single one: a recount reads the whole directory, so single imports from
// several threads would otherwise each pay for a full count, one after the
// other behind the library's write lock. A caller returns only after a
// recount that began after its call has succeeded, so it still sees its own
// change counted.
class RecountCombiner {
 public:
  void recount(const db::library::Library& library, std::int64_t directory_id) {
    auto& lane = lane_of(library, directory_id);
    std::unique_lock lock(lane.mutex);
    const std::uint64_t mine = ++lane.asked;
    for (;;) {
      if (lane.served >= mine) return;
      if (!lane.running) {
        // Also when the recount waited for failed: each waiter then tries
        // once itself and reports its own failure.
        lane.running = true;
        const std::uint64_t covers = lane.asked;
        lock.unlock();
        try {
          recount_now(library, directory_id);
        } catch (...) {
          lock.lock();
          lane.running = false;
          lane.changed.notify_all();
          throw;
        }
        lock.lock();
        lane.running = false;
        lane.served = std::max(lane.served, covers);
        lane.changed.notify_all();
        continue;
      }
      lane.changed.wait(lock);
    }
  }

 private:
  struct Lane {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t asked = 0;   // recounts asked for so far
    std::uint64_t served = 0;  // asks covered by a recount that succeeded
    bool running = false;
  };

  Lane& lane_of(const db::library::Library& library, std::int64_t directory_id) {
    std::lock_guard lock(mutex_);
    // Lanes stay for the life of the process: one small record per directory ever recounted.
    return lanes_[{library.root().string(), directory_id}];
  }

  std::mutex mutex_;
  std::map<std::pair<std::string, std::int64_t>, Lane> lanes_;
};

RecountCombiner& combiner() {
  static RecountCombiner instance;
  return instance;
}

}  // namespace

void recount_directory(const db::library::Library& library, std::int64_t directory_id) {
  combiner().recount(library, directory_id);
}

void recount_directory(const db::DbPool& directory, const db::DbPool& library_db, std::int64_t directory_id) {
  auto directory_connection = connection_of(directory);
  auto library_connection = connection_of(library_db);
  recount_on(*directory_connection, *library_connection, directory_id);
}

RecordChanges::RecordChanges(const events::EventSender& events, const db::library::Library& library,
                             std::int64_t directory_id)
    : events_(events), library_(library), directory_id_(directory_id) {}

RecordChanges::~RecordChanges() {
  if (!recount_) return;
  try {
    recount_directory(library_, directory_id_);
  } catch (const std::exception& error) {
    // The records changed all the same: counters left as they were would be wrong.
    if (is_passing_failure(error.what())) {
      log()->warn("Could not recount directory {}: {}; trying again shortly", directory_id_, error.what());
      recount_later(library_, directory_id_);
    } else {
      log()->warn("Could not recount directory {}: {}", directory_id_, error.what());
    }
  }
}

void RecordChanges::recount() {
  recount_ = false;
  recount_directory(library_, directory_id_);
}

void RecordChanges::removed(std::int64_t image_id) {
  recount_ = true;
  events::broadcast_event(events_, events::kImageRemoved,
                          {{"directory_id", directory_id_}, {"image_id", image_id}, {"library_id", library_.uuid()}});
}

void RecordChanges::renamed(std::int64_t image_id, const std::string& filename) {
  events::broadcast_event(events_, events::kImageRenamed,
                          {{"directory_id", directory_id_},
                           {"filename", filename},
                           {"image_id", image_id},
                           {"library_id", library_.uuid()}});
}

}  // namespace quillmarsh::services::file_tracker

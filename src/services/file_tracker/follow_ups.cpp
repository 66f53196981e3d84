#include "services/file_tracker/follow_ups.h"

#include "services/file_tracker/record_changes.h"
#include "services/importer/thumbnails.h"
#include "util/log.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace quillmarsh::services::file_tracker {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto FIRST_PAUSE = std::chrono::milliseconds(100);
constexpr auto LONGEST_PAUSE = std::chrono::milliseconds(5000);

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::services::file_tracker"); }

// The thumbnails no image of `library` shows, among `hashes` (each a
// thumbnail's name). Every database is asked once, for all of them, on one
// connection at a time. Throws when a database cannot be asked: then nothing
// may be deleted.
std::vector<std::string> unused_thumbnails(const db::library::Library& library, const std::set<std::string>& hashes) {
  // Thumbnails are named by the hash's first 16 characters.
  std::map<std::string, std::vector<std::string>> by_stem;
  for (const auto& hash : hashes) by_stem[hash.substr(0, 16)].push_back(hash);
  const auto drop_shown = [&](SQLite::Database& db) {
    SQLite::Statement query(db, "SELECT 1 FROM images WHERE file_hash >= ?1 AND file_hash < ?2 LIMIT 1");
    for (auto stem = by_stem.begin(); stem != by_stem.end();) {
      query.reset();
      query.bind(1, stem->first);
      query.bind(2, stem->first + "\xff");
      stem = query.executeStep() ? by_stem.erase(stem) : std::next(stem);
    }
  };
  drop_shown(*library.pool().get());
  for (const auto id : db::directory_db::list_directory_db_ids(library.directory_dbs().base_dir())) {
    if (by_stem.empty()) break;
    drop_shown(*library.directory_dbs().get_pool(id).get());
  }
  std::vector<std::string> unused;
  for (auto& [stem, named] : by_stem) unused.insert(unused.end(), named.begin(), named.end());
  return unused;
}

// One thread works off the queue; each item is tried until it says it is
// done, those that are not wait for their next try.
class FollowUps {
 public:
  static FollowUps& instance() {
    static FollowUps follow_ups;
    return follow_ups;
  }

  // At the program's end: work still waiting is dropped (the next start
  // counts and sweeps anew), the attempt under way finishes first.
  ~FollowUps() {
    std::thread worker;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
      changed_.notify_all();
      worker = std::move(worker_);
    }
    if (worker.joinable()) worker.join();
  }

  void recount(db::DbPool directory, db::DbPool library_db, std::int64_t directory_id) {
    std::lock_guard lock(mutex_);
    const RecountKey key{directory.file().string(), directory_id};
    if (recounts_.contains(key)) return;  // one waiting recount sees every change before it
    recounts_.emplace(key, Recount{std::move(directory), std::move(library_db), directory_id});
    queue_.push_back(Item{key, {}, Clock::now(), FIRST_PAUSE});
    start_locked();
  }

  void release(db::library::LibraryHandle library, std::vector<std::string> hashes) {
    if (hashes.empty()) return;
    std::lock_guard lock(mutex_);
    auto& waiting = thumbnails_[library.get()];
    if (!waiting.library) {
      waiting.library = std::move(library);
      queue_.push_back(Item{{}, waiting.library.get(), Clock::now(), FIRST_PAUSE});
    }
    waiting.hashes.insert(std::make_move_iterator(hashes.begin()), std::make_move_iterator(hashes.end()));
    start_locked();
  }

  bool idle(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return queue_.empty() && !busy_; });
  }

 private:
  using RecountKey = std::pair<std::string, std::int64_t>;
  struct Recount {
    db::DbPool directory;
    db::DbPool library_db;
    std::int64_t directory_id;
  };
  struct Thumbnails {
    db::library::LibraryHandle library;
    std::set<std::string> hashes;
  };
  struct Item {
    std::optional<RecountKey> recount;  // else the thumbnails of `library`
    const db::library::Library* library = nullptr;
    Clock::time_point due;
    std::chrono::milliseconds pause;
  };

  // The worker runs while there is work and ends when there is none, so no
  // thread outlives the work (nor the server that queued it).
  void start_locked() {
    changed_.notify_all();
    if (running_ || stopping_) return;
    // One that ran out of work has left the lock for good: it ends at once.
    if (worker_.joinable()) worker_.join();
    running_ = true;
    worker_ = std::thread([this] { run(); });
  }

  enum class Next { Done, Again, Later };

  // Done, or not worth another try; Again at once; Later after a pause.
  Next attempt(const Item& item) {
    if (item.recount) {
      std::optional<Recount> work;
      {
        std::lock_guard lock(mutex_);
        work = recounts_.at(*item.recount);
      }
      try {
        recount_directory(work->directory, work->library_db, work->directory_id);
      } catch (const std::exception& error) {
        if (is_passing_failure(error.what())) return Next::Later;
        log()->warn("Could not recount directory {}: {}", work->directory_id, error.what());
      }
      std::lock_guard lock(mutex_);
      recounts_.erase(*item.recount);
      return Next::Done;
    }
    db::library::LibraryHandle library;
    std::set<std::string> hashes;
    {
      std::lock_guard lock(mutex_);
      auto& waiting = thumbnails_.at(item.library);
      library = waiting.library;
      hashes = waiting.hashes;
    }
    try {
      for (const auto& hash : unused_thumbnails(*library, hashes)) {
        std::error_code ignored;
        std::filesystem::remove(importer::ThumbnailSpec::path(library->root(), hash), ignored);
        std::filesystem::remove(importer::ThumbnailSpec::failure_marker(library->root(), hash), ignored);
      }
    } catch (const std::exception& error) {
      if (is_passing_failure(error.what())) return Next::Later;
      // A database that cannot be asked might show the content: the thumbnails stay.
      log()->warn("[Media] {} thumbnails kept: whether another image still shows them could not be checked: {}",
                  hashes.size(), error.what());
    }
    std::lock_guard lock(mutex_);
    auto& waiting = thumbnails_.at(item.library);
    for (const auto& hash : hashes) waiting.hashes.erase(hash);
    if (!waiting.hashes.empty()) return Next::Again;  // released meanwhile
    thumbnails_.erase(item.library);
    return Next::Done;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty() || stopping_) {
        running_ = false;
        changed_.notify_all();
        return;
      }
      auto next = std::min_element(queue_.begin(), queue_.end(),
                                   [](const Item& a, const Item& b) { return a.due < b.due; });
      if (next->due > Clock::now()) {
        changed_.wait_until(lock, next->due);
        continue;
      }
      Item item = *next;
      queue_.erase(next);
      busy_ = true;
      lock.unlock();
      Next next_step = Next::Done;
      try {
        next_step = attempt(item);
      } catch (const std::exception& error) {
        log()->warn("Follow-up work failed: {}", error.what());
        std::lock_guard forget(mutex_);
        if (item.recount)
          recounts_.erase(*item.recount);
        else
          thumbnails_.erase(item.library);
      }
      lock.lock();
      busy_ = false;
      if (next_step == Next::Again) {
        item.due = Clock::now();
        queue_.push_back(item);
      } else if (next_step == Next::Later) {
        item.due = Clock::now() + item.pause;
        item.pause = std::min(item.pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(LONGEST_PAUSE));
        queue_.push_back(item);
      }
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  std::map<RecountKey, Recount> recounts_;
  std::map<const db::library::Library*, Thumbnails> thumbnails_;
  bool busy_ = false;
  bool running_ = false;   // the worker has not yet seen the queue empty
  bool stopping_ = false;  // the process ends
  std::thread worker_;
};

}  // namespace

bool is_passing_failure(std::string_view error_text) {
  return error_text.find("timed out waiting for connection") != std::string_view::npos ||
         error_text.find("database is locked") != std::string_view::npos ||
         error_text.find("database is busy") != std::string_view::npos;
}

void recount_later(const db::library::Library& library, std::int64_t directory_id) {
  try {
    FollowUps::instance().recount(library.directory_dbs().get_pool(directory_id), library.pool(), directory_id);
  } catch (const std::exception& error) {
    // The directory's database cannot be opened: nothing to count from.
    log()->warn("Could not recount directory {}: {}", directory_id, error.what());
  }
}

void release_thumbnails_later(db::library::LibraryHandle library, std::vector<std::string> hashes) {
  std::erase_if(hashes, [](const std::string& hash) { return !importer::ThumbnailSpec::names_file(hash); });
  FollowUps::instance().release(std::move(library), std::move(hashes));
}

bool follow_ups_idle(std::chrono::milliseconds within) { return FollowUps::instance().idle(within); }

}  // namespace quillmarsh::services::file_tracker

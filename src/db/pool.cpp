#include "db/pool.h"

#include "util/log.h"
#include "util/owner_only.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmarsh::db {

const char* const CONNECTION_PRAGMAS =
    "PRAGMA busy_timeout = 60000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA cache_size = -64000;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA mmap_size = 0;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA foreign_keys = ON;";

PoolConfig library_pool_config() { return PoolConfig{10, 1}; }

PoolConfig directory_pool_config() { return PoolConfig{5, 0}; }

namespace detail {

using Clock = std::chrono::steady_clock;

struct PooledSlot {
  std::unique_ptr<SQLite::Database> db;
  // Declared after the connection, so that its statements are finalized
  // before the connection closes.
  StatementCache statements;
  Clock::time_point created;
  Clock::time_point last_used;
  // Whether its page cache was emptied since it was last handed out.
  bool at_rest = false;
};

// Memory SQLite gave back (closed connections, emptied caches) since the
// last time it was handed on to the operating system.
std::atomic<bool> memory_freed{false};

struct PoolShared {
  std::filesystem::path file;
  PoolConfig config;
  int open_flags = 0;

  mutable std::mutex mutex;
  std::condition_variable returned;
  std::deque<std::unique_ptr<PooledSlot>> idle;  // most recently used at the back
  std::size_t total = 0;                         // open or being opened, checked out or idle
  std::string last_error;
  // Set while the database is being removed: no connection is handed out.
  bool closed = false;

  bool expired(const PooledSlot& slot, Clock::time_point now) const {
    return now - slot.created >= config.max_lifetime;
  }

  // Opens one connection and runs the PRAGMA batch on it; throws on failure.
  std::unique_ptr<PooledSlot> connect() const {
    auto slot = std::make_unique<PooledSlot>();
    slot->db = std::make_unique<SQLite::Database>(file.string(), open_flags);
    slot->db->exec(CONNECTION_PRAGMAS);
    slot->created = slot->last_used = Clock::now();
    return slot;
  }

  void note_connection_error(const std::string& message) {
    util::log::get("quillmarsh_lib::db::pool")
        ->error("[DbPool] Connection to {} failed: {}", file.string(), message);
    std::lock_guard lock(mutex);
    last_error = message;
  }

  void give_back(std::unique_ptr<PooledSlot> slot) {
    std::unique_ptr<PooledSlot> retired;
    {
      std::lock_guard lock(mutex);
      auto now = Clock::now();
      if (expired(*slot, now)) {
        retired = std::move(slot);
        --total;
      } else {
        slot->last_used = now;
        slot->at_rest = false;
        idle.push_back(std::move(slot));
      }
    }
    returned.notify_one();
  }

  std::unique_ptr<PooledSlot> checkout() {
    const auto deadline = Clock::now() + config.wait_limit;
    auto retry_delay = std::chrono::milliseconds(10);
    std::unique_lock lock(mutex);
    for (;;) {
      if (closed) throw PoolTimeout("connection pool is closed");
      auto now = Clock::now();
      while (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        if (!expired(*slot, now)) return slot;
        --total;
        lock.unlock();
        slot.reset();  // close outside the lock
        lock.lock();
      }
      if (total < config.max_size) {
        ++total;
        lock.unlock();
        try {
          return connect();
        } catch (const std::exception& e) {
          note_connection_error(e.what());
          lock.lock();
          --total;
          returned.notify_one();
          auto wake = std::min(deadline, Clock::now() + retry_delay);
          retry_delay = std::min(retry_delay * 2, std::chrono::milliseconds(1000));
          returned.wait_until(lock, wake);
        }
      } else {
        returned.wait_until(lock, deadline);
      }
      if (Clock::now() >= deadline) {
        std::string message = "timed out waiting for connection";
        if (!last_error.empty()) message += ": " + last_error;
        throw PoolTimeout(message);
      }
    }
  }

  // Closes expired and long-idle connections, empties the page caches of
  // those resting (PoolConfig::rest_after), then refills to the idle minimum.
  void maintain() {
    std::vector<std::unique_ptr<PooledSlot>> retired;
    std::vector<std::unique_ptr<PooledSlot>> resting;
    std::unique_lock lock(mutex);
    auto now = Clock::now();
    for (auto it = idle.begin(); it != idle.end();) {
      bool idle_too_long = now - (*it)->last_used >= config.idle_timeout;
      if (expired(**it, now) || idle_too_long) {
        retired.push_back(std::move(*it));
        it = idle.erase(it);
        --total;
      } else if (!(*it)->at_rest && now - (*it)->last_used >= config.rest_after) {
        // Taken out while its cache is emptied, so nobody uses it meanwhile;
        // counted in `total` all along.
        resting.push_back(std::move(*it));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
    if (!resting.empty()) {
      lock.unlock();
      for (auto& slot : resting) {
        sqlite3_db_release_memory(slot->db->getHandle());
        slot->at_rest = true;
      }
      lock.lock();
      // Back at the front: the least recently used end, so busy moments keep
      // taking the connections whose caches are still warm.
      for (auto& slot : resting) idle.push_front(std::move(slot));
      returned.notify_all();
      memory_freed = true;
    }
    if (!retired.empty()) memory_freed = true;
    while (!closed && idle.size() < config.min_idle && total < config.max_size) {
      ++total;
      lock.unlock();
      std::unique_ptr<PooledSlot> slot;
      try {
        slot = connect();
      } catch (const std::exception& e) {
        note_connection_error(e.what());
      }
      lock.lock();
      if (!slot) {
        --total;
        break;
      }
      idle.push_back(std::move(slot));
      returned.notify_one();
    }
    lock.unlock();
    retired.clear();
  }
};

namespace {

// One thread keeps every pool of the process tidy; a library with hundreds of
// directory databases must not cost threads per pool.
class PoolMaintainer {
 public:
  static constexpr auto INTERVAL = std::chrono::seconds(30);

  void add(const std::shared_ptr<PoolShared>& pool) {
    std::lock_guard lock(mutex_);
    pools_.push_back(pool);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }

  ~PoolMaintainer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, INTERVAL, [this] { return stopping_; })) {
      std::vector<std::shared_ptr<PoolShared>> live;
      std::erase_if(pools_, [&](const std::weak_ptr<PoolShared>& weak) {
        auto pool = weak.lock();
        if (!pool) return true;
        live.push_back(std::move(pool));
        return false;
      });
      lock.unlock();
      for (auto& pool : live) pool->maintain();
      live.clear();
      // free() keeps what SQLite gave back in the process's heaps; a quiet
      // program should hand it to the system.
      if (memory_freed.exchange(false)) ::malloc_trim(0);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::weak_ptr<PoolShared>> pools_;
  bool stopping_ = false;
  std::thread thread_;
};

PoolMaintainer& maintainer() {
  static PoolMaintainer instance;
  return instance;
}

}  // namespace
}  // namespace detail

DbPool::Connection::Connection(std::shared_ptr<detail::PoolShared> pool,
                               std::unique_ptr<detail::PooledSlot> slot)
    : pool_(std::move(pool)), slot_(std::move(slot)) {}

DbPool::Connection::Connection(Connection&&) noexcept = default;

DbPool::Connection& DbPool::Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (slot_) pool_->give_back(std::move(slot_));
    pool_ = std::move(other.pool_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

DbPool::Connection::~Connection() {
  if (slot_) pool_->give_back(std::move(slot_));
}

SQLite::Database& DbPool::Connection::operator*() const { return *slot_->db; }

SQLite::Database* DbPool::Connection::operator->() const { return slot_->db.get(); }

StatementCache& DbPool::Connection::statements() const { return slot_->statements; }

CachedStatement DbPool::Connection::statement(std::string_view sql) const {
  return slot_->statements.take(slot_->db->getHandle(), sql);
}

namespace {

// Whether `file` names a file on disk rather than an in-memory database or
// a URI, whose modes are not ours to set.
bool is_plain_file_name(const std::filesystem::path& file) {
  const std::string& text = file.native();
  return !text.empty() && text != ":memory:" && !text.starts_with("file:");
}

// A database may hold password hashes: the file and every sidecar SQLite
// keeps beside it are the owner's alone. SQLite gives the sidecars it creates
// the main file's mode, so a main file made 0600 before SQLite first opens it
// settles the new ones; those left by an earlier, wider run are narrowed here.
void make_owner_only(const std::filesystem::path& file, OpenMode mode) {
  if (!is_plain_file_name(file)) return;
  if (mode == OpenMode::OpenOrCreate)
    util::ensure_owner_only_file(file);
  else
    util::narrow_mode(file, util::OWNER_ONLY_FILE_MODE);
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    util::narrow_mode(file.native() + suffix, util::OWNER_ONLY_FILE_MODE);
}

}  // namespace

DbPool DbPool::open(const std::filesystem::path& file, const PoolConfig& config, OpenMode mode) {
  make_owner_only(file, mode);
  auto shared = std::make_shared<detail::PoolShared>();
  shared->file = file;
  shared->config = config;
  shared->open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (mode == OpenMode::OpenOrCreate) shared->open_flags |= SQLITE_OPEN_CREATE;

  DbPool pool(shared);
  {
    std::vector<Connection> initial;
    for (std::size_t i = 0; i < config.min_idle; ++i) initial.push_back(pool.get());
  }
  detail::maintainer().add(shared);
  return pool;
}

DbPool::Connection DbPool::get() const { return Connection(shared_, shared_->checkout()); }

const std::filesystem::path& DbPool::file() const { return shared_->file; }

std::size_t DbPool::open_connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->total;
}

std::size_t DbPool::idle_connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle.size();
}

void DbPool::maintain() const { shared_->maintain(); }

bool DbPool::close_when_idle(std::chrono::steady_clock::time_point deadline) const {
  auto& pool = *shared_;
  std::deque<std::unique_ptr<detail::PooledSlot>> retired;
  {
    std::unique_lock lock(pool.mutex);
    pool.closed = true;
    // Waiters for a connection give up at once now.
    pool.returned.notify_all();
    // A returned connection wakes one waiter only, which may be a
    // check-out rather than this wait, so the wait also looks again now and
    // then. A connection taken out for maintenance counts as checked out
    // until it is back.
    while (pool.total != pool.idle.size()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        pool.closed = false;
        pool.returned.notify_all();
        return false;
      }
      pool.returned.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)));
    }
    retired.swap(pool.idle);
    pool.total = 0;
  }
  retired.clear();  // closes outside the lock
  detail::memory_freed = true;
  return true;
}

}  // namespace quillmarsh::db

#include "services/tags/visible_counts.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <optional>
#include <set>
#include <utility>

namespace quillmarsh::services::tags {

namespace {

// What a scope's counts were taken from, for one visible directory: whether
// its database existed and, when it did, which file it was and its change
// counter on the cache's connection to it.
struct DatabaseState {
  std::int64_t directory_id = 0;
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t connection = 0;  // which of the cache's connections read `version`
  std::int64_t version = 0;

  bool operator==(const DatabaseState&) const = default;
};

// Each connection the cache opens has a number of its own: a change counter
// means something only beside others read on the same connection.
std::atomic<std::uint64_t> next_connection{0};

// How many scopes' counts are kept at once: the lock, the local network and
// the public each make one or two; more are dropped least recently used first.
constexpr std::size_t KEPT_SCOPES = 16;

// How many of a set of counts' ordered ids are kept: each sort and
// category makes one, and a name filter typed a letter at a time one more
// per letter; more are dropped least recently used first.
constexpr std::size_t KEPT_ORDERS = 8;

// A connection waits this long for a database in the middle of a change.
constexpr int BUSY_TIMEOUT_MS = 1000;

struct Counted {
  TagCounts counts;
  std::set<std::int64_t> skipped;  // no connection could be had
  bool failed = false;             // a directory could not be asked to the end
};

Counted count(db::directory_db::DirectoryDbManager& databases, const visibility::DirectorySet& visible,
              const std::vector<std::string>& ratings) {
  Counted counted;
  if (visible.empty()) return counted;
  const std::string rating_list = nlohmann::json(ratings).dump();
  for (const std::int64_t id : visible) {
    std::optional<db::DbPool::Connection> connection;
    try {
      // Existing-only: a visible directory whose database is gone stays gone.
      connection.emplace(databases.get_pool(id).get());
    } catch (const std::exception&) {
      counted.skipped.insert(id);
      continue;
    }
    try {
      SQLite::Statement query(**connection, VISIBLE_COUNT_SQL);
      query.bind(1, rating_list);
      // What a directory gave before a failure still counts.
      while (query.executeStep()) {
        const SQLite::Column tag = query.getColumn(0);
        const SQLite::Column images = query.getColumn(1);
        if (!tag.isInteger() || !images.isInteger()) continue;
        counted.counts[tag.getInt64()] += images.getInt64();
      }
    } catch (const SQLite::Exception&) {
      counted.failed = true;  // a directory that cannot be asked is left out of the counts
    }
  }
  return counted;
}

std::shared_ptr<VisibleTags> make_visible(TagCounts counts) {
  std::vector<std::int64_t> ids;
  ids.reserve(counts.size());
  for (const auto& [id, number] : counts) ids.push_back(id);
  auto visible = std::make_shared<VisibleTags>();
  visible->ids_json = nlohmann::json(ids).dump();
  visible->counts = std::move(counts);
  return visible;
}

std::string scope_key(const std::filesystem::path& base_dir, const std::vector<std::int64_t>& ids,
                      const std::vector<std::string>& ratings) {
  std::string key = base_dir.string();
  key += '\n';
  for (const auto id : ids) key += std::to_string(id) + ',';
  key += '\n';
  for (const auto& rating : ratings) key += rating + ',';
  return key;
}

std::optional<struct stat> file_status(const std::filesystem::path& path, bool& missing) {
  struct stat status {};
  missing = false;
  if (::stat(path.c_str(), &status) == 0) return status;
  missing = errno == ENOENT || errno == ENOTDIR;
  return std::nullopt;
}

}  // namespace

// The cache's own read-only connections, one per database file watched,
// never used to write, so that their data_version moves with every other writer.
class DatabaseWatches {
 public:
  // The state of `database` now: one that does not exist when there is no
  // file; nothing when it cannot be read.
  std::optional<DatabaseState> state_of(const std::filesystem::path& database);

 private:
  struct Watch {
    std::mutex mutex;
    std::optional<SQLite::Database> db;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t connection = 0;
  };

  std::shared_ptr<Watch> watch_for(const std::filesystem::path& database) {
    std::lock_guard lock(mutex_);
    auto& watch = watches_[database];
    if (!watch) watch = std::make_shared<Watch>();
    return watch;
  }

  void forget(const std::filesystem::path& database) {
    std::lock_guard lock(mutex_);
    watches_.erase(database);
  }

  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<Watch>> watches_;
};

std::optional<DatabaseState> DatabaseWatches::state_of(const std::filesystem::path& database) {
  bool missing = false;
  const auto status = file_status(database, missing);
  if (!status) {
    if (!missing) return std::nullopt;
    forget(database);
    return DatabaseState{};
  }
  auto watch = watch_for(database);
  std::lock_guard lock(watch->mutex);
  if (!watch->db || watch->device != status->st_dev || watch->inode != status->st_ino) {
    watch->db.reset();
    try {
      watch->db.emplace(database, SQLite::OPEN_READONLY, BUSY_TIMEOUT_MS);
      // It reads one counter, never pages worth keeping.
      watch->db->exec("PRAGMA cache_size = 1");
    } catch (const SQLite::Exception&) {
      watch->db.reset();
      return std::nullopt;
    }
    // The file opened must be the one looked at: it may have been replaced in between.
    bool gone = false;
    const auto opened = file_status(database, gone);
    if (!opened || opened->st_dev != status->st_dev || opened->st_ino != status->st_ino) {
      watch->db.reset();
      return std::nullopt;
    }
    watch->device = status->st_dev;
    watch->inode = status->st_ino;
    watch->connection = ++next_connection;
  }
  try {
    const std::int64_t version = watch->db->execAndGet("PRAGMA data_version").getInt64();
    return DatabaseState{0, true, watch->device, watch->inode, watch->connection, version};
  } catch (const SQLite::Exception&) {
    watch->db.reset();
    return std::nullopt;
  }
}

// A set of counts' ordered ids, most recently used first: each with the
// state of library.db they were walked in.
struct KeptOrders {
  struct Kept {
    std::string key;
    DatabaseState library;
    std::shared_ptr<const TagIds> ids;
  };
  std::mutex mutex;
  std::list<Kept> recent;
};

std::shared_ptr<const TagIds> VisibleTags::ordered_ids(const std::filesystem::path& library_db, const std::string& key,
                                                       const std::function<bool(TagIds&)>& walk) const {
  auto ids = std::make_shared<TagIds>();
  if (!watches || !orders) {
    walk(*ids);
    return ids;
  }
  // Read before the walk: a change committed after this makes the next
  // caller's state differ, so what this walk missed is never handed out.
  auto state = watches->state_of(library_db);
  if (state && !state->exists) state.reset();
  if (state) {
    std::lock_guard lock(orders->mutex);
    for (auto kept = orders->recent.begin(); kept != orders->recent.end(); ++kept)
      if (kept->key == key && kept->library == *state) {
        orders->recent.splice(orders->recent.begin(), orders->recent, kept);
        return kept->ids;
      }
  }
  if (walk(*ids) && state) {
    std::lock_guard lock(orders->mutex);
    orders->recent.remove_if([&](const KeptOrders::Kept& kept) { return kept.key == key; });
    orders->recent.push_front({key, *state, ids});
    if (orders->recent.size() > KEPT_ORDERS) orders->recent.pop_back();
  }
  return ids;
}

struct VisibleTagCache::Entry {
  std::mutex counting;  // held by the one caller counting this scope
  std::mutex mutex;     // guards what follows
  std::vector<DatabaseState> states;
  std::shared_ptr<const VisibleTags> kept;
  std::uint64_t last_use = 0;

  std::shared_ptr<const VisibleTags> kept_for(const std::vector<DatabaseState>& now) {
    std::lock_guard lock(mutex);
    return kept && states == now ? kept : nullptr;
  }
};

VisibleTagCache::VisibleTagCache() : watches_(std::make_shared<DatabaseWatches>()) {}
VisibleTagCache::~VisibleTagCache() = default;

VisibleTagCache& VisibleTagCache::shared() {
  static VisibleTagCache cache;
  return cache;
}

std::shared_ptr<VisibleTagCache::Entry> VisibleTagCache::entry_for(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[key];
  if (!entry) {
    entry = std::make_shared<Entry>();
    if (entries_.size() > KEPT_SCOPES) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second != entry && (oldest == entries_.end() || it->second->last_use < oldest->second->last_use))
          oldest = it;
      entries_.erase(oldest);
    }
  }
  entry->last_use = ++uses_;
  return entry;
}

namespace {

// The state of every visible database now, or nothing when one of them
// cannot be read (the counts are then taken without being kept).
std::optional<std::vector<DatabaseState>> read_states(db::directory_db::DirectoryDbManager& databases,
                                                      const std::vector<std::int64_t>& ids, DatabaseWatches& watches) {
  std::vector<DatabaseState> states;
  states.reserve(ids.size());
  for (const auto id : ids) {
    auto state = watches.state_of(databases.database_path(id));
    if (!state) return std::nullopt;
    state->directory_id = id;
    states.push_back(*state);
  }
  return states;
}

}  // namespace

std::shared_ptr<const VisibleTags> VisibleTagCache::counts(db::directory_db::DirectoryDbManager& databases,
                                                           const visibility::DirectorySet& visible,
                                                           const std::vector<std::string>& ratings) {
  std::vector<std::int64_t> ids(visible.begin(), visible.end());
  std::sort(ids.begin(), ids.end());
  const auto entry = entry_for(scope_key(databases.base_dir(), ids, ratings));
  const auto states_now = [&] { return read_states(databases, ids, *watches_); };

  auto states = states_now();
  if (states)
    if (auto kept = entry->kept_for(*states)) return kept;

  // One caller counts; the others of this scope wait here and then, in the
  // usual case, find its result kept for the states they read afresh.
  std::lock_guard counting(entry->counting);
  states = states_now();
  if (states)
    if (auto kept = entry->kept_for(*states)) return kept;

  Counted counted = count(databases, visible, ratings);
  auto result = make_visible(std::move(counted.counts));
  result->watches = watches_;
  result->orders = std::make_shared<KeptOrders>();
  bool keep = states.has_value() && !counted.failed;
  if (keep)
    for (const auto& state : *states)
      if (state.exists && counted.skipped.contains(state.directory_id)) keep = false;
  if (keep) {
    std::lock_guard lock(entry->mutex);
    entry->states = std::move(*states);
    entry->kept = result;
  }
  return result;
}

TagCounts count_visible_tags(db::directory_db::DirectoryDbManager& databases, const visibility::DirectorySet& visible,
                             const std::vector<std::string>& ratings) {
  return count(databases, visible, ratings).counts;
}

}  // namespace quillmarsh::services::tags

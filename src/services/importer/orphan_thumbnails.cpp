#include "services/importer/orphan_thumbnails.h"

#include "db/directory_db.h"
#include "services/importer/thumbnails.h"
#include "util/log.h"

#include <SQLiteCpp/Statement.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quillmarsh::services::importer {
namespace {

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::routes::directories"); }

constexpr std::string_view THUMBNAIL_SUFFIX = ".webp";

timespec clock_now(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return now;
}

bool at_or_after(const timespec& time, const timespec& mark) {
  return time.tv_sec > mark.tv_sec || (time.tv_sec == mark.tv_sec && time.tv_nsec >= mark.tv_nsec);
}

// The sweep's start: the precise time now, returned once the coarse clock
// that stamps most file changes has passed it. Every change made after the
// return then carries a later stamp, and every change stamped earlier was
// made before the sweep read any database. Waits one clock tick at most.
timespec sweep_start() {
  const timespec start = clock_now(CLOCK_REALTIME);
  for (int i = 0; i < 1000; ++i) {
    if (!at_or_after(start, clock_now(CLOCK_REALTIME_COARSE))) break;  // the coarse clock is past it
    const timespec pause{0, 200'000};
    ::nanosleep(&pause, nullptr);
  }
  return start;
}

// Adds the thumbnail name of every image of `db`. Throws SQLite::Exception.
void add_known_names(SQLite::Database& db, std::unordered_set<std::string>& known) {
  SQLite::Statement query(db, "SELECT file_hash FROM images WHERE file_hash IS NOT NULL");
  while (query.executeStep()) {
    const auto hash = query.getColumn(0);
    if (!hash.isText()) continue;
    known.insert(hash.getString().substr(0, 16) + std::string(THUMBNAIL_SUFFIX));
  }
}

// The names every image of the library wants; nothing when a database
// cannot be read.
std::optional<std::unordered_set<std::string>> known_names(const db::library::Library& library) {
  std::unordered_set<std::string> known;
  try {
    add_known_names(*library.pool().get(), known);
  } catch (const std::exception& error) {
    log()->warn("[Repair] Orphan thumbnails kept: the library database could not be read: {}", error.what());
    return std::nullopt;
  }
  for (const auto id : db::directory_db::list_directory_db_ids(library.directory_dbs().base_dir())) {
    try {
      add_known_names(*library.directory_dbs().get_pool(id).get(), known);
    } catch (const std::exception& error) {
      log()->warn("[Repair] Orphan thumbnails kept: directory database {} could not be read: {}", id, error.what());
      return std::nullopt;
    }
  }
  return known;
}

}  // namespace

std::int64_t sweep_orphan_thumbnails(const db::library::Library& library) {
  const auto folder = ThumbnailSpec::folder(library.root());
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return 0;

  const timespec start = sweep_start();
  const auto known = known_names(library);
  if (!known) return 0;

  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
  if (!listing) return 0;
  const int folder_fd = ::dirfd(listing.get());
  std::int64_t deleted = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (!name.ends_with(THUMBNAIL_SUFFIX) || known->contains(std::string(name))) continue;
    struct stat file {};
    if (::fstatat(folder_fd, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(file.st_mode)) continue;
    // Written, or renamed into place, since the sweep began: its image may be newer than what was read.
    if (at_or_after(file.st_mtim, start) || at_or_after(file.st_ctim, start)) continue;
    if (::unlinkat(folder_fd, entry->d_name, 0) == 0) ++deleted;
  }
  if (deleted > 0) log()->info("[Repair] Cleaned {} orphan thumbnails ({} known)", deleted, known->size());
  return deleted;
}

}  // namespace quillmarsh::services::importer

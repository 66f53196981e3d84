/*
 * Rebuilds absent thumbnails in two phases. First, one thread reads the directory databases in
 * turn and gathers a job list, in which files whose hashes lead to the same thumbnail name share a
 * single job, even across databases. Then worker threads take jobs from that list through an
 * atomic cursor and try each job's files in order until one works. The list must be complete
 * before the workers start, since they read it without a lock; only the cursor and the counters
 * change while they run.
 */
#include "services/importer/thumbnail_regeneration.h"

#include "db/directory_db.h"
#include "services/importer/media_kinds.h"
#include "services/importer/thumbnails.h"
#include "services/task_queue_completion.h"
#include "util/log.h"

#include <SQLiteCpp/Statement.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace quillmarsh::services::importer {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::routes::library"); }

// Any failing stat counts as absent, including a dangling symlink or a folder that may not be
// searched.
bool present(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// One absent thumbnail and the files that show its content, in row order.
struct ThumbnailJob {
  std::string file_hash;
  std::vector<std::string> sources;
};

// Adds the absent thumbnails of one directory database to `jobs`; a
// database that is missing or cannot be read adds nothing.
void collect_jobs(const db::library::Library& library, std::int64_t directory_id, std::vector<ThumbnailJob>& jobs,
                  std::unordered_map<std::string, std::size_t>& job_of_stem) {
  // Rows are copied out first, so the statement and connection are released before the file checks
  // below.
  std::vector<std::pair<std::string, std::string>> rows;
  try {
    auto connection = library.directory_dbs().get_pool(directory_id).get();
    SQLite::Statement query(*connection,
                            "SELECT i.file_hash, f.original_path FROM images i\n"
                            "                             JOIN image_files f ON f.image_id = i.id\n"
                            "                             WHERE f.file_exists = 1 AND i.file_hash IS NOT NULL\n"
                            "                             ORDER BY f.id");
    try {
      while (query.executeStep()) {
        // SQLite types each value, not the column, so a row holding anything but text is skipped.
        if (!query.getColumn(0).isText() || !query.getColumn(1).isText()) continue;
        rows.emplace_back(query.getColumn(0).getString(), query.getColumn(1).getString());
      }
    } catch (const SQLite::Exception&) {
      // A failing step ends the rows; those read are worked on.
    }
  } catch (const std::exception&) {
    return;  // no database, no connection, or a statement that does not prepare
  }
  for (auto& [hash, path] : rows) {
    if (!ThumbnailSpec::names_file(hash)) continue;
    // Must match the 16 characters ThumbnailSpec::path keeps: hashes that agree on them share one
    // thumbnail file, hence one job.
    const std::string stem = hash.substr(0, 16);
    auto found = job_of_stem.find(stem);
    if (found == job_of_stem.end()) {
      // A thumbnail that is there is never redone.
      if (present(ThumbnailSpec::path(library.root(), hash))) {
        // SIZE_MAX marks a thumbnail that exists, so later rows with this stem skip both the stat
        // and the job list.
        job_of_stem.emplace(stem, SIZE_MAX);
        continue;
      }
      // The index is taken before the push, so it is the new job's own position.
      found = job_of_stem.emplace(stem, jobs.size()).first;
      jobs.push_back({hash, {}});
    }
    if (found->second != SIZE_MAX) jobs[found->second].sources.push_back(std::move(path));
  }
}

struct RegenerationCounts {
  std::atomic<std::int64_t> missing{0};
  std::atomic<std::int64_t> regenerated{0};
  std::atomic<std::int64_t> failed{0};
};

void make_thumbnail(const fs::path& library_root, const ThumbnailJob& job, RegenerationCounts& counts) {
    const fs::path destination = ThumbnailSpec::path(library_root, job.file_hash);
  for (const auto& source : job.sources) {
    // Counts files tried, not thumbnails: if the second of three files works, missing is 2, failed
    // 1 and regenerated 1.
    counts.missing.fetch_add(1);
    const bool made = is_video_file(source)
                          ? generate_video_thumbnail(source, destination, THUMBNAIL_SIZE)
                          : generate_image_thumbnail(source, destination, THUMBNAIL_SIZE);
    if (made) {
      counts.regenerated.fetch_add(1);
      // Made after all: the memory that it could not be made is stale.
      std::error_code ignored;
      // Left in place, the marker would make make_library_thumbnail refuse this content without
      // trying. This path never consults it, so remembered failures are retried.
      fs::remove(ThumbnailSpec::failure_marker(library_root, job.file_hash), ignored);
      return;
    }
    counts.failed.fetch_add(1);
  }
}

}  // namespace

ThumbnailRegeneration regenerate_missing_thumbnails(const db::library::Library& library,
                                                    std::optional<std::int64_t> directory_id) {
    std::error_code ignored;
  fs::create_directories(ThumbnailSpec::folder(library.root()), ignored);

  const std::vector<std::int64_t> ids =
      directory_id ? std::vector<std::int64_t>{*directory_id}
                   : db::directory_db::list_directory_db_ids(library.directory_dbs().base_dir());
  std::vector<ThumbnailJob> jobs;
  std::unordered_map<std::string, std::size_t> job_of_stem;
  for (const auto id : ids) collect_jobs(library, id, jobs, job_of_stem);

  RegenerationCounts counts;
  if (!jobs.empty()) {
    std::atomic<std::size_t> cursor{0};
    const fs::path root = library.root();
    auto worker = [&] {
      // Each fetch_add hands out an index once. With 5 jobs and 2 workers, 0 to 4 are worked on,
      // and 5 and 6 end the loops.
      for (std::size_t index = cursor.fetch_add(1); index < jobs.size(); index = cursor.fetch_add(1))
        make_thumbnail(root, jobs[index], counts);
    };
    // No more threads than jobs; the check for an empty list keeps this from being zero.
    const std::size_t threads = std::min(services::task_queue::thumbnail_thread_count(), jobs.size());
    services::task_queue::run_at_low_priority(threads, worker);
  }
  logger()->info("[Maintenance] Thumbnails: {} missing, {} regenerated, {} failed", counts.missing.load(),
                 counts.regenerated.load(), counts.failed.load());
  return {counts.missing.load(), counts.regenerated.load(), counts.failed.load()};
}


}  // namespace quillmarsh::services::importer

/*
 * Fills in the thumbnails, perceptual hashes and video dimensions a directory still lacks, then
 * queues age detection for it. The main function first collects the images without a thumbnail and
 * hands them to low-priority threads, which claim items through atomic counters in one shared
 * struct. Once those threads are joined, the calling thread alone works through the rows that need
 * hashes or dimensions, writing results as it goes. Age detection comes last and is reached only
 * when neither pass was cancelled. SQLite errors are turned into DomainError on the way out,
 * except where a comment says they are passed over.
 */
#include "services/task_queue_completion.h"

#include "services/context.h"
#include "services/events.h"
#include "services/importer/cleanup.h"
#include "services/importer/hashing.h"
#include "services/importer/media_kinds.h"
#include "services/importer/thumbnails.h"
#include "services/task_queue.h"
#include "services/video_preview.h"
#include "util/log.h"

#include <SQLiteCpp/Statement.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

namespace quillmarsh::services::task_queue {
namespace {

using nlohmann::json;
using util::DomainError;

constexpr std::string_view TASK_TYPE = "complete_directory_imports";
constexpr std::size_t MAX_THUMBNAIL_THREADS = 64;

std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::services::task_queue"); }

// A failing stat of whatever cause, such as a missing file or a folder that may not be entered,
// counts as absent. The type is not checked, so a directory passes too.
bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

void send_progress(const services::ServiceContext& state, std::int64_t directory_id, const std::string& library_id,
                   std::size_t processed, std::size_t total, std::string_view phase) {
  events::broadcast_event(state.events.library, events::kTaskProgress,
                          {{"directory_id", directory_id},
                           {"library_id", library_id},
                           {"phase", phase},
                           {"processed", processed},
                           {"task_type", TASK_TYPE},
                           {"total", total}});
}

// A null token means the work cannot be cancelled, so callers may pass an empty one.
bool cancelled(const CancellationToken& cancel) { return cancel && cancel->load(); }

// Width and duration are kept only as present or absent, since the hashing pass needs to know what
// to fill in, not the old values.
struct HashItem {
  std::int64_t image_id = 0;
  std::string file_hash;
  std::optional<std::string> perceptual_hash;
  bool has_width = false;
  bool has_duration = false;
  std::string original_path;
};

// Rows with an equal file_hash hold the same content, so a perceptual hash found in a sibling
// database saves computing it again. The first match wins, and nullopt tells the caller to compute
// the value itself.
std::optional<std::string> borrowed_perceptual_hash(const db::library::Library& library, std::int64_t directory_id,
                                                    const std::string& file_hash) {
  for (const auto id : db::directory_db::list_directory_db_ids(library.directory_dbs().base_dir())) {
    if (id == directory_id) continue;
    // The try sits inside the loop so that one failing database costs only its own answer and the
    // search goes on with the next.
    try {
      auto connection = library.directory_dbs().get_pool(id).get();
      SQLite::Statement query(*connection,
                              "SELECT perceptual_hash FROM images WHERE file_hash = ?1 AND perceptual_hash IS NOT NULL "
                              "LIMIT 1");
      query.bind(1, file_hash);
      if (query.executeStep()) return query.getColumn(0).getString();
    } catch (const std::exception&) {
      // A sibling database that cannot be asked is passed over.
    }
  }
  return std::nullopt;
}

// Values bind to ?1, ?2 and so on in argument order, because the comma fold runs left to right and
// raises the index before each bind. The arguments must therefore follow the numbering in the SQL.
void execute(SQLite::Database& db, const char* sql, auto... values) {
  try {
    SQLite::Statement statement(db, sql);
    int index = 0;
    (statement.bind(++index, values), ...);
    statement.exec();
  } catch (const SQLite::Exception& error) {
    throw DomainError::internal(error.what());
  }
}

// Best effort: a thread that cannot lower itself still does its work.
void lower_this_thread() {
  sched_param parameters{};
  // Linux accepts only priority 0 for SCHED_BATCH; another value would make the call fail.
  parameters.sched_priority = 0;
  // This call returns its error code and does not set errno, unlike setpriority below, hence the
  // different sources for the two messages.
  if (const int error = ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &parameters); error != 0)
    logger()->debug("[TaskQueue] Cannot move a background thread to SCHED_BATCH: {}", std::strerror(error));
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) != 0)
    logger()->debug("[TaskQueue] Cannot lower a background thread's priority: {}", std::strerror(errno));
}

}  // namespace

void run_at_low_priority(std::size_t threads, const std::function<void()>& work) {
  std::vector<std::thread> workers;
  // Sized before the first thread starts and never resized, so the reference each thread holds to
  // its own slot stays valid. No lock is needed, as the slots are read only after the joins.
  std::vector<std::exception_ptr> failures(threads);
  for (std::size_t i = 0; i < threads; ++i)
    workers.emplace_back([&work, &failure = failures[i]] {
      lower_this_thread();
      // An exception leaving a thread's function would end the whole process through
      // std::terminate, so it is stored here and carried to the caller.
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  for (auto& worker : workers) worker.join();
  // Slots are searched in thread order, not in order of time; when several threads failed, the
  // lowest slot is rethrown and the others are dropped.
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

std::size_t thumbnail_thread_count() {
  std::optional<std::size_t> count;
  if (const char* configured = std::getenv("QUILLMARSH_TASK_QUEUE_WORKERS")) count = parse_worker_count(configured);
  if (!count) {
    const unsigned processors = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is not known.
    count = processors ? processors : 4;
  }
  // The limits hold for the configured count as well: 0 becomes 1 and 200 becomes 64.
  return std::clamp<std::size_t>(*count, 1, MAX_THUMBNAIL_THREADS);
}

void run_thumbnail_worker(ThumbnailPass& pass) {
  const std::size_t total = pass.items.size();
  for (;;) {
    // Checked before an item is claimed, so cancelling does not interrupt a thumbnail already
    // being made.
    if (cancelled(pass.cancel)) return;
    // fetch_add hands out each index once, so no two threads get the same item. The cursor runs
    // past the end: with 3 items and 2 threads it finishes at 5, which is why the index is tested
    // before use.
    const std::size_t index = pass.cursor.fetch_add(1);
    if (index >= total) return;
    const auto& item = pass.items[index];
    const bool made = importer::make_library_thumbnail(pass.library_root, item.file_hash, item.original_path,
                                                       importer::THUMBNAIL_SIZE) == importer::ThumbnailOutcome::Made;
    // Counted apart from the cursor, because this is work finished, not work claimed. Items that
    // gave no thumbnail count too, so the total can still be reached.
    const std::size_t processed = pass.processed.fetch_add(1) + 1;
    if (made) {
      pass.generated.fetch_add(1);
      events::broadcast_event(
          pass.state.events.library, events::kImageUpdated,
          {{"directory_id", pass.directory_id}, {"image_id", item.image_id}, {"library_id", pass.library_id},
           {"thumbnail_ready", true}});
    }
    // With 12 items the reports come at 5, 10 and 12. Threads send them independently, so they may
    // arrive out of order.
    if (processed % 5 == 0 || processed == total)
      send_progress(pass.state, pass.directory_id, pass.library_id, processed, total, "thumbnails");
  }
}

void run_complete_directory_imports(const std::shared_ptr<services::ServiceContext>& state,
                                    const db::library::LibraryHandle& library, std::int64_t directory_id,
                                    const CancellationToken& cancel) {
  auto connection = importer::directory_connection(*library, directory_id);
  SQLite::Database& db = *connection;
  const std::string& library_id = library->uuid();

  const auto folder = importer::ThumbnailSpec::folder(library->root());
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);

  std::vector<ThumbnailItem> items;
  try {
    // GROUP BY leaves one row per image even if it has several present files, with the path taken
    // from one of them. COALESCE keeps files whose status is NULL, since comparing NULL with !=
    // would drop them.
    SQLite::Statement query(
        db,
        "SELECT i.id, i.file_hash, f.original_path FROM images i JOIN image_files f ON f.image_id = "
        "i.id WHERE f.file_exists = 1 AND COALESCE(f.file_status, '') != 'drive_offline' GROUP BY "
        "i.id");
    while (query.executeStep()) {
      if (query.getColumn(1).isNull() || query.getColumn(2).isNull()) continue;
      ThumbnailItem item{query.getColumn(0).getInt64(), query.getColumn(1).getString(), query.getColumn(2).getString()};
      // Content remembered as making no thumbnail is not decoded again on every pass.
      if (exists(importer::ThumbnailSpec::path(library->root(), item.file_hash)) ||
          importer::thumbnail_failure_remembered(folder, item.file_hash) || !exists(item.original_path))
        continue;
      items.push_back(std::move(item));
    }
  } catch (const SQLite::Exception& error) {
    throw DomainError::from_sqlite(error);
  }
  if (!items.empty()) {
    logger()->info("[TaskQueue] Directory #{}: {} images need thumbnails", directory_id, items.size());
    send_progress(*state, directory_id, library_id, 0, items.size(), "thumbnails");
  }

  // The pass refers to items, state and cancel without copying them. That holds because
  // run_at_low_priority joins its threads before returning, and items must not change until then.
  ThumbnailPass pass{items, library->root(), directory_id, library_id, *state, cancel};
  try {
    // With an empty list the threads still start, find the cursor at the end and return.
    run_at_low_priority(thumbnail_thread_count(), [&pass] { run_thumbnail_worker(pass); });
  } catch (const std::exception& error) {
    throw DomainError::internal(std::string("Task join error: ") + error.what());
  }
  // Workers return normally on cancellation, so a finished run looks the same as a cancelled one
  // until the token is asked again.
  if (cancelled(cancel)) {
    logger()->info("[TaskQueue] Complete imports cancelled during thumbnail pass");
    return;
  }

  // All rows are read and the statement is closed before the first UPDATE, so the loop below does
  // not change the images table under an open SELECT.
  std::vector<HashItem> rows;
  try {
    SQLite::Statement query(db,
                            "SELECT i.id, i.file_hash, i.perceptual_hash, i.width, i.duration, f.original_path FROM "
                            "images i JOIN image_files f ON f.image_id = i.id WHERE f.file_exists = 1 AND "
                            "COALESCE(f.file_status, '') != 'drive_offline' AND (i.perceptual_hash IS NULL OR i.width "
                            "IS NULL) GROUP BY i.id");
    while (query.executeStep()) {
      if (query.getColumn(1).isNull() || query.getColumn(5).isNull()) continue;
      HashItem row;
      row.image_id = query.getColumn(0).getInt64();
      row.file_hash = query.getColumn(1).getString();
      if (!query.getColumn(2).isNull()) row.perceptual_hash = query.getColumn(2).getString();
      row.has_width = !query.getColumn(3).isNull();
      row.has_duration = !query.getColumn(4).isNull();
      row.original_path = query.getColumn(5).getString();
      rows.push_back(std::move(row));
    }
  } catch (const SQLite::Exception& error) {
    throw DomainError::from_sqlite(error);
  }
  const std::size_t total = rows.size();
  // Sent even when there are no rows, unlike the first report of the thumbnail pass.
  send_progress(*state, directory_id, library_id, 0, total, "hashing");

  std::uint32_t processed = 0, hashed = 0, probed = 0;
  for (const auto& row : rows) {
    // No transaction is opened around the loop, so values written before a cancellation stay, and
    // a later run selects only rows still lacking a hash or width.
    if (cancelled(cancel)) {
      logger()->info("[TaskQueue] Complete imports cancelled during hashing pass");
      return;
    }
    if (!exists(row.original_path)) {
      ++processed;
      continue;
    }
    const bool video = importer::is_video_file(row.original_path);
    if (!row.perceptual_hash) {
      // Borrowing is tried first because computing has to read the file. If both fail, the column
      // stays NULL and the image is selected again next time.
      auto value = borrowed_perceptual_hash(*library, directory_id, row.file_hash);
      if (!value) value = importer::compute_sampled_hash(row.original_path);
      if (value) {
        execute(db, "UPDATE images SET perceptual_hash = ?1 WHERE id = ?2", *value, row.image_id);
        ++hashed;
      }
    }
    // Width stands for height as well, as the two are written together. Values already present are
    // not overwritten by the probe.
    if (video && (!row.has_width || !row.has_duration)) {
      if (auto probe = video_preview::probe_video(row.original_path)) {
        if (!row.has_width)
          execute(db, "UPDATE images SET width = ?1, height = ?2 WHERE id = ?3",
                  static_cast<std::int64_t>(probe->width), static_cast<std::int64_t>(probe->height), row.image_id);
        if (!row.has_duration)
          execute(db, "UPDATE images SET duration = ?1 WHERE id = ?2", probe->duration, row.image_id);
      }
      // Counts attempts, including probes that returned nothing.
      ++probed;
    }
    ++processed;
    if (processed % 10 == 0 || processed == total)
      send_progress(*state, directory_id, library_id, processed, total, "hashing");
  }
  logger()->info("[TaskQueue] Complete imports for directory #{}: {} thumbnails, {} perceptual hashes, {} video probes",
                 directory_id, pass.generated.load(), hashed, probed);

  const auto queued = queue_age_detection_for_directory(*state, library, directory_id);
  if (queued > 0)
    logger()->info("[TaskQueue] Queued {} age-detection tasks after thumbnails for directory #{}", queued,
                   directory_id);
}

bool read_auto_age_detect(SQLite::Database& library_db, std::int64_t directory_id) {
  try {
    SQLite::Statement query(library_db, "SELECT auto_age_detect FROM watch_directories WHERE id = ?1");
    query.bind(1, directory_id);
    // A missing row is an error, not a setting of false. The DomainErrors thrown here pass the
    // handler below, which catches only SQLite::Exception.
    if (!query.executeStep()) throw DomainError::internal("Database error: Query returned no rows");
    if (query.getColumn(0).isNull())
      throw DomainError::internal("Database error: Invalid column type Null at index: 0, name: auto_age_detect");
    return query.getColumn(0).getInt64() != 0;
  } catch (const SQLite::Exception& error) {
    throw DomainError::from_sqlite(error);
  }
}

std::vector<TaskRequest> age_detection_requests(const db::library::LibraryHandle& library, std::int64_t directory_id) {
  std::vector<std::pair<std::int64_t, std::string>> candidates;
  {
    auto connection = importer::directory_connection(*library, directory_id);
    try {
      SQLite::Statement query(
          *connection,
          "SELECT i.id, f.original_path FROM images i JOIN image_files f ON f.image_id = i.id WHERE "
          "i.age_detection_data IS NULL AND f.file_exists = 1 AND COALESCE(f.file_status, '') != "
          "'drive_offline' GROUP BY i.id");
      // The two handlers differ on purpose of scope: a statement that cannot be prepared throws to
      // the caller, while a failure during stepping keeps the candidates read so far.
      try {
        while (query.executeStep()) {
          if (query.getColumn(1).isNull()) continue;
          std::string path = query.getColumn(1).getString();
          if (importer::is_video_file(path)) continue;
          candidates.emplace_back(query.getColumn(0).getInt64(), std::move(path));
        }
      } catch (const SQLite::Exception&) {
        // A failing step ends the rows; those read are queued.
      }
    } catch (const SQLite::Exception& error) {
      throw DomainError::from_sqlite(error);
    }
  }

  std::vector<TaskRequest> requests;
  // By now the block above has released the directory connection, so the requests are built from
  // memory alone.
  requests.reserve(candidates.size());
  for (const auto& [image_id, path] : candidates) {
    json payload{
        {"directory_id", directory_id}, {"image_id", image_id}, {"image_path", path}, {"library_id", library->uuid()}};
    requests.push_back({std::string(kTypeAgeDetect), std::move(payload), std::nullopt, image_id});
  }
  return requests;
}

std::uint32_t queue_age_detection_for_directory(const services::ServiceContext& state,
                                                const db::library::LibraryHandle& library, std::int64_t directory_id) {
  {
    // The block returns the library connection before the directory database is opened and tasks
    // are queued, so it is not held during that work.
    auto connection = importer::library_connection(*library);
    if (!read_auto_age_detect(*connection, directory_id)) return 0;
  }
  std::uint32_t queued = 0;
  // Requests that produced no id are not counted, so the result can be lower than the number of
  // candidates.
  for (const auto& id : enqueue_tasks(state, age_detection_requests(library, directory_id)))
    if (id) ++queued;
  return queued;
}

}  // namespace quillmarsh::services::task_queue

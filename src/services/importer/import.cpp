#include "services/importer/import.h"

#include "services/events.h"
#include "services/file_tracker/record_changes.h"
#include "services/importer/bulk_import.h"
#include "services/importer/hashing.h"
#include "services/importer/header_probe.h"
#include "services/importer/image_codec.h"
#include "services/importer/media_kinds.h"
#include "services/importer/cleanup.h"
#include "services/importer/thumbnails.h"
#include "services/media_formats.h"
#include "services/video_preview.h"
#include "services/context.h"
#include "util/log.h"
#include "util/unique_fd.h"

#include <SQLiteCpp/Statement.h>
#include <boost/url/encode.hpp>
#include <fmt/format.h>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace quillmarsh::services::importer {
namespace {

using util::DomainError;

constexpr int BUSY_ATTEMPTS = 3;
constexpr std::string_view INSERT_FILE_REFERENCE_UNLESS_PRESENT =
    "INSERT OR IGNORE INTO image_files (image_id, original_path, file_extension, file_exists, file_status) "
    "VALUES (?1, ?2, ?3, 1, 'available')";
constexpr std::string_view INSERT_IMAGE =
    "INSERT INTO images (filename, original_filename, file_hash, perceptual_hash, width, height, file_size, "
    "duration, import_source, created_at, file_created_at, file_modified_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::services::importer"); }

DomainError hash_error(const std::exception& error) {
  return DomainError::internal(std::string("Hash error: ") + error.what());
}

ImportResult result(ImportStatus status, std::int64_t directory_id, std::optional<std::int64_t> image_id,
                    std::optional<std::string> filename, std::optional<std::string> message) {
  return {status, image_id, directory_id, std::move(filename), std::move(message)};
}

QuickHashRead quick_hash_of(const std::string& path) {
  try {
    return read_quick_hash(path);
  } catch (const std::exception& error) {
    throw hash_error(error);
  }
}

bool stat_path(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

// RFC 3339 text of a file time; nothing before 1970.
std::optional<std::string> file_time_text(const struct timespec& time) {
  if (time.tv_sec < 0) return std::nullopt;
  return events::format_timestamp(std::chrono::sys_seconds(std::chrono::seconds(time.tv_sec)),
                                  std::chrono::nanoseconds(time.tv_nsec));
}

std::optional<std::string> birth_time_text(const std::string& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0 || !(info.stx_mask & STATX_BTIME)) return std::nullopt;
  return file_time_text(timespec{info.stx_btime.tv_sec, static_cast<long>(info.stx_btime.tv_nsec)});
}

int primary_code(const SQLite::Exception& error) { return error.getErrorCode() & 0xff; }

// The statements one import runs, each prepared when first needed and
// reused (reset) after that: the conflict and retry paths run the same
// lookups and inserts again.
class ImportStatements {
 public:
  explicit ImportStatements(SQLite::Database& db) : db_(db) {}

  SQLite::Statement& path_lookup() { return get(path_lookup_, "SELECT image_id FROM image_files WHERE original_path = ?1"); }
  SQLite::Statement& hash_lookup() { return get(hash_lookup_, "SELECT id FROM images WHERE file_hash = ?1"); }
  SQLite::Statement& insert_reference() { return get(insert_reference_, INSERT_FILE_REFERENCE_UNLESS_PRESENT); }
  SQLite::Statement& insert_image() { return get(insert_image_, INSERT_IMAGE); }

 private:
  SQLite::Statement& get(std::optional<SQLite::Statement>& statement, std::string_view sql) {
    if (!statement) {
      statement.emplace(db_, std::string(sql));
    } else {
      // Not reset(): that raises the error of a failed last run once more.
      statement->tryReset();
      statement->clearBindings();
    }
    return *statement;
  }

  SQLite::Database& db_;
  std::optional<SQLite::Statement> path_lookup_;
  std::optional<SQLite::Statement> hash_lookup_;
  std::optional<SQLite::Statement> insert_reference_;
  std::optional<SQLite::Statement> insert_image_;
};

// Runs one insert, retrying it twice after a short sleep when the database
// stays busy beyond the connection's own busy wait.
template <class Statement, class Bind>
void insert_with_busy_retry(std::string_view label, Statement statement_of, Bind bind) {
  for (int attempt = 1;; ++attempt) {
    SQLite::Statement* statement = nullptr;
    try {
      statement = &statement_of();
      bind(*statement);
      statement->exec();
      return;
    } catch (const SQLite::Exception& error) {
      // A failed statement keeps its implicit transaction until it is reset.
      if (statement) statement->tryReset();
      const int code = primary_code(error);
      if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || attempt >= BUSY_ATTEMPTS) throw;
      const int delay_ms = 100 << (attempt - 1);
      log()->warn("Database busy during {}, retrying in {}ms (attempt {}/{})", label, delay_ms, attempt, BUSY_ATTEMPTS);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
  }
}

void insert_file_reference(ImportStatements& statements, std::string_view label, std::int64_t image_id,
                           const std::string& path, const std::string& extension) {
  insert_with_busy_retry(label, [&]() -> SQLite::Statement& { return statements.insert_reference(); },
                         [&](SQLite::Statement& statement) {
                           statement.bind(1, image_id);
                           statement.bind(2, path);
                           statement.bind(3, extension);
                         });
}

template <class Statement>
std::optional<std::int64_t> single_id(Statement statement_of, const std::string& key) {
  SQLite::Statement* query = nullptr;
  std::optional<std::int64_t> id;
  try {
    query = &statement_of();
    query->bind(1, key);
    if (query->executeStep()) id = query->getColumn(0).getInt64();
  } catch (const SQLite::Exception&) {
    // A failed lookup counts as "not recorded": the inserts that follow
    // meet the same database and report its error.
    id.reset();
  }
  // A statement left on its row holds its read transaction (and the
  // snapshot) open, and a write after a change by another connection would
  // then fail at once as busy.
  if (query) query->tryReset();
  return id;
}

std::optional<std::string> optional_text(SQLite::Database& db, const char* sql, std::int64_t id) {
  try {
    SQLite::Statement query(db, sql);
    query.bind(1, id);
    if (query.executeStep() && !query.getColumn(0).isNull()) return query.getColumn(0).getString();
  } catch (const SQLite::Exception&) {
    // Callers treat an unreadable value like an absent one.
  }
  return std::nullopt;
}

void execute(SQLite::Database& db, const char* sql, auto... values) {
  SQLite::Statement statement(db, sql);
  int index = 0;
  (statement.bind(++index, values), ...);
  statement.exec();
}

bool is_file_hash_conflict(const SQLite::Exception& error) {
  return std::string_view(error.what()).find("UNIQUE constraint failed: images.file_hash") != std::string_view::npos;
}

// A path recorded before: unchanged content ends the import; changed
// content removes the old record (and the image when this was its only
// path) so that the caller imports the file afresh.
// The content read on the way (changed content) serves the import that follows.
std::optional<ImportResult> revisit_known_path(SQLite::Database& db, const db::library::Library& library,
                                               const std::string& path, file_tracker::RecordChanges& changes,
                                               std::int64_t image_id, std::optional<QuickHashRead>& content) {
  const std::int64_t directory_id = changes.directory_id();
  auto stored_modified = optional_text(db, "SELECT file_modified_at FROM images WHERE id = ?1", image_id);
  std::optional<std::string> current_modified;
  if (struct stat st {}; stat_path(path, st)) current_modified = file_time_text(st.st_mtim);
  if (stored_modified && current_modified && *stored_modified == *current_modified)
    return result(ImportStatus::Duplicate, directory_id, image_id, std::nullopt, "Path already imported");

  content = quick_hash_of(path);
  const std::string& hash = content->hash;
  auto stored_hash = stored_image_hash(db, image_id);
  if (stored_hash && *stored_hash == hash) {
    if (current_modified) {
      try {
        execute(db, "UPDATE images SET file_modified_at = ?1 WHERE id = ?2", *current_modified, image_id);
      } catch (const SQLite::Exception&) {
        // Only the recorded time lags behind; the next visit hashes again.
      }
    }
    return result(ImportStatus::Duplicate, directory_id, image_id, std::nullopt, "Path already imported");
  }

  // An unknown count keeps the image row from being trusted to others.
  const auto file_records = count_file_records(db, image_id);
  try {
    execute(db, "DELETE FROM image_files WHERE original_path = ?1", path);
    if (!file_records || *file_records < 2) {
      execute(db, "DELETE FROM images WHERE id = ?1", image_id);
      changes.removed(image_id);
      // Another image of the library may show the same picture.
      if (stored_hash) release_thumbnail(library, *stored_hash);
    }
  } catch (const SQLite::Exception& error) {
    throw util::DomainError::from_sqlite(error);
  }
  return std::nullopt;
}

struct FileFacts {
  std::int64_t size = 0;
  std::optional<std::string> modified;
  std::optional<std::string> created;
};

FileFacts file_facts(const std::string& path) {
  struct stat st {};
  if (!stat_path(path, st)) throw DomainError::internal(std::string("Stat error: ") + std::strerror(errno));
  FileFacts facts;
  facts.size = static_cast<std::int64_t>(st.st_size);
  facts.modified = file_time_text(st.st_mtim);
  facts.created = birth_time_text(path);
  if (!facts.created) facts.created = facts.modified;
  return facts;
}

struct MediaFacts {
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<double> duration;
  std::optional<std::string> sampled_hash;
};

// A picture's size from the header bytes the quick hash read, else from libvips.
std::optional<Dimensions> picture_dimensions(const std::string& path, const QuickHashRead& content,
                                             std::string_view extension) {
  if (auto size = dimensions_from_head(content.head, extension)) return size;
  return media_dimensions(path);
}

MediaFacts media_facts(const std::string& path, const QuickHashRead& content, std::string_view extension, bool video,
                       bool fast_import) {
  MediaFacts facts;
  if (!video) {
    if (auto size = picture_dimensions(path, content, extension)) {
      facts.width = static_cast<std::int32_t>(size->width);
      facts.height = static_cast<std::int32_t>(size->height);
    }
    if (!fast_import) facts.sampled_hash = compute_sampled_hash(path);
  } else {
    // Even a fast import asks ffprobe which container the file is: a file
    // named as a video that opens as a playlist or a list of other files is
    // no video, and recording it would hand it to every later ffmpeg run.
    const auto probe = video_preview::probe_media(path);
    if (probe.verdict == video_preview::MediaProbe::Verdict::NotAVideo)
      throw DomainError::invalid(std::string(media_formats::NOT_A_VIDEO));
    if (!fast_import && probe.video) {
      facts.width = static_cast<std::int32_t>(probe.video->width);
      facts.height = static_cast<std::int32_t>(probe.video->height);
      facts.duration = probe.video->duration;
    }
  }
  return facts;
}

// Single imports of new files into one directory database share their
// writes: the first caller to find no write under way writes everything
// queued by then in one transaction (bulk_import.h) and recounts the
// directory once, while the callers that queue meanwhile wait for it; then
// one of those writes the next batch. Each caller did its own file work
// before (hash, headers, the sampled hash or probe of a normal import) and
// makes its own thumbnail and event after, on its own thread. A waiting
// caller only ever waits for a write that another caller's thread is doing
// already, never for a pool task, so callers on the blocking pool cannot
// starve it however many wait. Without this, every import paid for a commit
// and a recount of its own, two hand-offs between threads per file.
class SharedWrites {
 public:
  struct Written {
    BulkImportOutcome outcome;
    bool individually = false;  // to be imported alone (recorded meanwhile, named twice, the batch failed)
  };

 private:
  enum class Stage { Queued, Taken, Done };
  struct Entry {
    PreparedFile file;
    Stage stage = Stage::Queued;
    Written written;
  };
  struct Lane {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Entry*> queue;
    std::size_t reading = 0;  // callers reading their files, about to queue
    bool writing = false;
  };
  static constexpr std::size_t MAX_BATCH = 1024;
  // A transaction costs about as much as reading a few small files (a
  // commit writes a page of every index of the two tables), so a write waits
  // this long at most for the callers still reading; a caller alone never
  // waits.
  static constexpr std::chrono::microseconds GATHER{1000};

 public:
  // A caller reading its file for the shared write; the write under way
  // waits briefly for such callers, so that they share it rather than each
  // starting one of their own.
  class Reading {
   public:
    Reading(SharedWrites& writes, const db::library::Library& library, std::int64_t directory_id)
        : lane_(writes.lane_of(library, directory_id)) {
      std::lock_guard lock(lane_.mutex);
      ++lane_.reading;
    }
    ~Reading() {
      if (done_) return;
      std::lock_guard lock(lane_.mutex);
      finish();
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

   private:
    friend class SharedWrites;
    // With the lane's mutex held.
    void finish() {
      done_ = true;
      --lane_.reading;
      lane_.changed.notify_all();
    }
    Lane& lane_;
    bool done_ = false;
  };

  Written write(const services::ServiceContext& state, const db::library::Library& library, std::int64_t directory_id,
                PreparedFile file, Reading& reading) {
    Lane& lane = lane_of(library, directory_id);
    Entry entry;
    entry.file = std::move(file);
    std::unique_lock lock(lane.mutex);
    lane.queue.push_back(&entry);
    reading.finish();
    {
      std::lock_guard counting(counters_mutex_);
      ++counters_.waiting;
    }
    while (entry.stage != Stage::Done) {
      if (entry.stage == Stage::Queued && !lane.writing) {
        lead(state, library, directory_id, lane, lock);
        continue;
      }
      lane.changed.wait(lock);
    }
    return std::move(entry.written);
  }

  SharedWriteCounters counters() const {
    std::lock_guard lock(counters_mutex_);
    return counters_;
  }

 private:
  // Called with the lane's mutex held; returns with it held. The next batch
  // may be written while this one's recount runs: the recounts of one
  // directory are combined (record_changes.h), and a caller returns only
  // after its own batch's recount.
  void lead(const services::ServiceContext& state, const db::library::Library& library, std::int64_t directory_id,
            Lane& lane, std::unique_lock<std::mutex>& lock) {
    lane.writing = true;
    if (lane.reading > 0) lane.changed.wait_for(lock, GATHER, [&] { return lane.reading == 0; });
    std::vector<Entry*> taken;
    while (!lane.queue.empty() && taken.size() < MAX_BATCH) {
      taken.push_back(lane.queue.front());
      lane.queue.pop_front();
      taken.back()->stage = Stage::Taken;
    }
    {
      std::lock_guard counting(counters_mutex_);
      ++counters_.batches;
      counters_.files += taken.size();
      counters_.waiting -= taken.size();
    }
    lock.unlock();

    PreparedBatch batch;
    batch.reserve(taken.size());
    for (auto* entry : taken) batch.push_back(std::move(entry->file));
    bool imported = false;
    std::vector<Written> written(taken.size());
    {
      file_tracker::RecordChanges changes(state.events.library, library, directory_id);
      try {
        auto result = write_prepared(library, directory_id, batch);
        for (std::size_t i = 0; i < taken.size(); ++i) {
          written[i].outcome = std::move(result.outcomes[i]);
          imported |= written[i].outcome.result && written[i].outcome.result->status == ImportStatus::Imported;
        }
        for (const auto i : result.individually) written[i].individually = true;
      } catch (...) {
        // Every caller imports alone and meets its own error.
        for (auto& one : written) one = Written{{}, true};
      }
      if (imported) changes.counts_changed();
      lock.lock();
      lane.writing = false;
      lane.changed.notify_all();
      lock.unlock();
    }  // the recount, when anything was imported

    lock.lock();
    for (std::size_t i = 0; i < taken.size(); ++i) {
      taken[i]->written = std::move(written[i]);
      taken[i]->stage = Stage::Done;
    }
    lane.changed.notify_all();
  }

  Lane& lane_of(const db::library::Library& library, std::int64_t directory_id) {
    std::lock_guard lock(lanes_mutex_);
    // Lanes stay for the life of the process: one small record per directory ever imported into.
    return lanes_[{library.root().string(), directory_id}];
  }

  std::mutex lanes_mutex_;
  std::map<std::pair<std::string, std::int64_t>, Lane> lanes_;
  mutable std::mutex counters_mutex_;
  SharedWriteCounters counters_;
};

SharedWrites& shared_writes() {
  static SharedWrites instance;
  return instance;
}

}  // namespace

// The writes into one directory database take turns here before SQLite's own
// write lock: a writer that finds that lock taken sleeps in SQLite's busy
// handler for a millisecond or more, many times the few dozen microseconds an
// insert holds it, so imports from several threads at once spent most of
// their time asleep. Waiting on a mutex wakes as soon as the other write is
// done. Only this process's imports take turns; other writers still meet the
// busy wait and the retry.
std::mutex& directory_write_turn(const db::library::Library& library, std::int64_t directory_id) {
  static std::mutex guard;
  // One per directory database ever written, for the life of the process.
  static std::map<std::pair<std::string, std::int64_t>, std::mutex> turns;
  std::lock_guard lock(guard);
  return turns[{library.root().string(), directory_id}];
}

void make_thumbnail(const db::library::Library& library, const std::string& path, const std::string& hash) {
  std::error_code ignored;
  std::filesystem::create_directories(ThumbnailSpec::folder(library.root()), ignored);
  const auto destination = ThumbnailSpec::path(library.root(), hash);
  if (struct stat st {}; ::stat(destination.c_str(), &st) == 0) return;
  // A failed thumbnail is logged where it failed; the image is imported
  // all the same, and its thumbnail made again on request unless the
  // content itself was refused.
  make_library_thumbnail(library.root(), hash, path, THUMBNAIL_SIZE);
}

std::string_view import_status_text(ImportStatus status) {
  switch (status) {
    case ImportStatus::Imported:
      return "imported";
    case ImportStatus::Duplicate:
      return "duplicate";
    case ImportStatus::Error:
      break;
  }
  return "error";
}

std::string thumbnail_url(std::int64_t image_id, std::int64_t directory_id, std::string_view library_id,
                          std::string_view file_hash) {
  boost::urls::encoding_opts upper_case;
  return "/api/images/" + std::to_string(image_id) + "/thumbnail?directory_id=" + std::to_string(directory_id) +
         "&library_id=" + boost::urls::encode(library_id, boost::urls::unreserved_chars, upper_case) +
         "&file_hash=" + boost::urls::encode(file_hash, boost::urls::unreserved_chars, upper_case);
}

ImportResult import_file(const services::ServiceContext& state, const db::library::Library& library, const std::string& path,
                         std::int64_t directory_id, bool fast_import) {
  struct stat st {};
  if (!stat_path(path, st)) return result(ImportStatus::Error, directory_id, std::nullopt, std::nullopt, "File not found");
  if (!S_ISREG(st.st_mode)) return result(ImportStatus::Error, directory_id, std::nullopt, std::nullopt, "Not a file");

  // A recorded path is revisited alone (it may be unchanged and need no
  // read at all). The connection goes back before the shared write, which
  // needs one of its own.
  bool known = false;
  {
    auto connection = directory_connection(library, directory_id);
    ImportStatements statements(*connection);
    known = single_id([&]() -> SQLite::Statement& { return statements.path_lookup(); }, path).has_value();
  }
  if (!known) {
    PreparedFile file;
    file.path = path;
    file.fast_import = fast_import;
    SharedWrites::Reading reading(shared_writes(), library, directory_id);
    file.facts = describe_new_file(path, fast_import);
    const std::string hash = file.facts->file_hash;
    auto written = shared_writes().write(state, library, directory_id, std::move(file), reading);
    if (!written.individually && written.outcome.result) {
      const ImportResult& done = *written.outcome.result;
      if (done.status == ImportStatus::Imported) {
        if (!fast_import) make_thumbnail(library, path, hash);
        events::broadcast_event(state.events.library, events::kImageAdded,
                                {{"directory_id", directory_id},
                                 {"filename", *done.filename},
                                 {"image_id", *done.image_id},
                                 {"library_id", library.uuid()},
                                 {"thumbnail", thumbnail_url(*done.image_id, directory_id, library.uuid(), hash)}});
      }
      return done;
    }
  }
  file_tracker::RecordChanges changes(state.events.library, library, directory_id);
  return import_file(state, library, path, changes, fast_import);
}

SharedWriteCounters shared_write_counters() { return shared_writes().counters(); }

ImportResult import_file(const services::ServiceContext& state, const db::library::Library& library, const std::string& path,
                         file_tracker::RecordChanges& changes, bool fast_import) {
  const std::int64_t directory_id = changes.directory_id();
  struct stat st {};
  if (!stat_path(path, st)) return result(ImportStatus::Error, directory_id, std::nullopt, std::nullopt, "File not found");
  if (!S_ISREG(st.st_mode)) return result(ImportStatus::Error, directory_id, std::nullopt, std::nullopt, "Not a file");

  auto connection = directory_connection(library, directory_id);
  SQLite::Database& db = *connection;
  ImportStatements statements(db);
  const auto path_lookup = [&]() -> SQLite::Statement& { return statements.path_lookup(); };
  const auto hash_lookup = [&]() -> SQLite::Statement& { return statements.hash_lookup(); };

  const std::string extension = lowered_extension(path).value_or("");
  std::optional<QuickHashRead> content;
  if (auto known = single_id(path_lookup, path)) {
    if (auto finished = revisit_known_path(db, library, path, changes, *known, content)) return *finished;
  }
  if (!content) content = quick_hash_of(path);
  const std::string& hash = content->hash;

  std::mutex& turn = directory_write_turn(library, directory_id);
  if (auto existing = single_id(hash_lookup, hash)) {
    int inserted = 0;
    try {
      // Another import may record this very path meanwhile; it is then
      // already imported, which is no error.
      std::lock_guard writing(turn);
      insert_file_reference(statements, "insert duplicate file ref", *existing, path, extension);
      inserted = db.getChanges();
    } catch (const SQLite::Exception& error) {
      throw util::DomainError::from_sqlite(error);
    }
    if (inserted == 0) {
      auto recorded = single_id(path_lookup, path);
      return result(ImportStatus::Duplicate, directory_id, recorded.value_or(*existing), std::nullopt,
                    "Path already imported");
    }
    return result(ImportStatus::Duplicate, directory_id, *existing, std::nullopt,
                  "Duplicate file (added new path reference)");
  }

  const FileFacts file = file_facts(path);
  const std::string filename = hash.substr(0, 16) + "." + extension;
  const std::string original_filename(last_component(path).value_or(""));
  const std::string import_source = parent_text(path);
  const bool video = is_video_file(path);
  const MediaFacts media = media_facts(path, *content, extension, video, fast_import);
  const std::string created_at = events::format_timestamp(std::chrono::system_clock::now());

  // The image row and its file row are written in one turn.
  std::unique_lock writing(turn);
  try {
    insert_with_busy_retry(
        "insert image record", [&]() -> SQLite::Statement& { return statements.insert_image(); },
        [&](SQLite::Statement& statement) {
          statement.bind(1, filename);
          statement.bind(2, original_filename);
          statement.bind(3, hash);
          bind_optional(statement, 4, media.sampled_hash);
          bind_optional(statement, 5, media.width);
          bind_optional(statement, 6, media.height);
          statement.bind(7, file.size);
          bind_optional(statement, 8, media.duration);
          statement.bind(9, import_source);
          statement.bind(10, created_at);
          bind_optional(statement, 11, file.created);
          bind_optional(statement, 12, file.modified);
        });
  } catch (const SQLite::Exception& error) {
    if (!is_file_hash_conflict(error)) throw util::DomainError::from_sqlite(error);
    // Another import stored the same content since the lookup above; the
    // turn is kept for its file row.
    std::optional<std::int64_t> winner;
    try {
      SQLite::Statement& query = statements.hash_lookup();
      query.bind(1, hash);
      if (query.executeStep()) winner = query.getColumn(0).getInt64();
      query.tryReset();
    } catch (const SQLite::Exception& lookup_error) {
      throw DomainError::internal(std::string("Hash lookup after conflict: ") + lookup_error.what());
    }
    if (!winner) throw DomainError::internal("Hash lookup after conflict: Query returned no rows");
    try {
      insert_file_reference(statements, "insert duplicate file ref (race)", *winner, path, extension);
    } catch (const SQLite::Exception& insert_error) {
      throw util::DomainError::from_sqlite(insert_error);
    }
    return result(ImportStatus::Duplicate, directory_id, *winner, filename, "Duplicate file (race condition resolved)");
  }

  const std::int64_t image_id = db.getLastInsertRowid();
  try {
    // An import of the same path that lost the race above may have recorded
    // the path for this very image already.
    insert_file_reference(statements, "insert file reference", image_id, path, extension);
  } catch (const SQLite::Exception& error) {
    throw util::DomainError::from_sqlite(error);
  }
  writing.unlock();

  if (!fast_import) make_thumbnail(library, path, hash);
  events::broadcast_event(state.events.library, events::kImageAdded,
                          {{"directory_id", directory_id},
                           {"filename", filename},
                           {"image_id", image_id},
                           {"library_id", library.uuid()},
                           {"thumbnail", thumbnail_url(image_id, directory_id, library.uuid(), hash)}});
  changes.counts_changed();
  return result(ImportStatus::Imported, directory_id, image_id, filename, std::nullopt);
}

DirectoryMediaSettings directory_media_settings(const db::library::Library& library, std::int64_t directory_id) {
  auto connection = library_connection(library);
  try {
    SQLite::Statement query(*connection, "SELECT show_images, show_videos, show_music FROM watch_directories WHERE id = ?1");
    query.bind(1, directory_id);
    if (!query.executeStep()) throw DomainError::internal("Database error: Query returned no rows");
    std::array<bool, 3> flags{};
    static constexpr std::array<const char*, 3> NAMES = {"show_images", "show_videos", "show_music"};
    for (int i = 0; i < 3; ++i) {
      auto column = query.getColumn(i);
      if (column.isNull())
        throw DomainError::internal(fmt::format("Database error: Invalid column type Null at index: {}, name: {}", i,
                                             NAMES[static_cast<std::size_t>(i)]));
      flags[static_cast<std::size_t>(i)] = column.getInt64() != 0;
    }
    return {flags[0], flags[1], flags[2]};
  } catch (const SQLite::Exception& error) {
    throw util::DomainError::from_sqlite(error);
  }
}

std::string parent_text(std::string_view path) {
  auto name = last_component(path);
  if (!name) return {};
  std::string_view before = path.substr(0, static_cast<std::size_t>(name->data() - path.data()));
  const bool rooted = !before.empty() && before.front() == '/';
  while (!before.empty() && before.back() == '/') before.remove_suffix(1);
  if (before.empty() && rooted) return "/";
  return std::string(before);
}

void write_artwork_marker(const std::filesystem::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  const bool written = ::write(fd.get(), "2", 1) == 1;
  const int write_error = errno;
  fd.reset();
  if (!written) throw std::system_error(write_error, std::generic_category(), "write " + path.string());
}

NewFileFacts describe_new_file(const std::string& path, bool fast_import) {
  NewFileFacts facts;
  const QuickHashRead content = quick_hash_of(path);
  facts.file_hash = content.hash;
  facts.extension = lowered_extension(path).value_or("");
  const FileFacts file = file_facts(path);
  const MediaFacts media = media_facts(path, content, facts.extension, is_video_file(path), fast_import);
  facts.width = media.width;
  facts.height = media.height;
  facts.perceptual_hash = media.sampled_hash;
  facts.duration = media.duration;
  facts.filename = facts.file_hash.substr(0, 16) + "." + facts.extension;
  facts.original_filename = std::string(last_component(path).value_or(""));
  facts.import_source = parent_text(path);
  facts.file_size = file.size;
  facts.file_created_at = file.created;
  facts.file_modified_at = file.modified;
  return facts;
}

}  // namespace quillmarsh::services::importer

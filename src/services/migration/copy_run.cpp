#include "services/migration/copy_run.h"

#include "db/directory_db.h"
#include "server/blocking.h"
#include "services/context.h"
#include "services/event_catalogue.h"
#include "services/events.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

namespace quillmarsh::services::migration {

namespace {

std::string now_text() { return util::format_rfc3339_utc(std::chrono::system_clock::now()); }

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// One column value as read from a source row, bound unchanged into the
// matching parameter of the insert.
struct Value {
  enum class Kind { Null, Integer, Real, Text } kind = Kind::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;
};

// How a source column must read; anything else makes its row unreadable.
enum class Read {
  Text,         // text, required
  OptText,      // text or NULL
  Int64,        // integer, required
  OptInt64,     // integer or NULL
  Int32,        // integer within 32 bits, required
  OptInt32,     // integer within 32 bits, or NULL
  OptReal,      // real or integer, or NULL
  Bool,         // integer, required (read as 0 or 1)
};

// Reads column `index` of `statement` as `how` asks; false for a value of
// another type.
bool read_column(sqlite3_stmt* statement, int index, Read how, Value& out) {
  const int type = sqlite3_column_type(statement, index);
  const bool optional = how == Read::OptText || how == Read::OptInt64 || how == Read::OptInt32 || how == Read::OptReal;
  if (type == SQLITE_NULL) {
    out = Value{};
    return optional;
  }
  switch (how) {
    case Read::Text:
    case Read::OptText: {
      if (type != SQLITE_TEXT) return false;
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
      out.kind = Value::Kind::Text;
      out.text.assign(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
      return true;
    }
    case Read::Int64:
    case Read::OptInt64:
      if (type != SQLITE_INTEGER) return false;
      out.kind = Value::Kind::Integer;
      out.integer = sqlite3_column_int64(statement, index);
      return true;
    case Read::Int32:
    case Read::OptInt32: {
      if (type != SQLITE_INTEGER) return false;
      const auto value = sqlite3_column_int64(statement, index);
      if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return false;
      out.kind = Value::Kind::Integer;
      out.integer = value;
      return true;
    }
    case Read::OptReal:
      if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return false;
      out.kind = Value::Kind::Real;
      out.real = sqlite3_column_double(statement, index);
      return true;
    case Read::Bool:
      if (type != SQLITE_INTEGER) return false;
      out.kind = Value::Kind::Integer;
      out.integer = sqlite3_column_int64(statement, index) != 0 ? 1 : 0;
      return true;
  }
  return false;
}

void bind_value(db::CachedStatement& statement, int position, const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null:
      statement.bind_null(position);
      break;
    case Value::Kind::Integer:
      statement.bind(position, value.integer);
      break;
    case Value::Kind::Real:
      statement.bind(position, value.real);
      break;
    case Value::Kind::Text:
      statement.bind(position, std::string_view(value.text));
      break;
  }
}

// Reads every column of the current row as `layout` says; false when any
// of them does not read so.
template <std::size_t N>
bool read_row(sqlite3_stmt* statement, const Read (&layout)[N], std::vector<Value>& out) {
  out.resize(N);
  for (std::size_t i = 0; i < N; ++i) {
    if (!read_column(statement, static_cast<int>(i), layout[i], out[i])) return false;
  }
  return true;
}

constexpr const char* IMAGE_SELECT =
    "SELECT id, filename, original_filename, file_hash, perceptual_hash,\n"
    "       width, height, file_size, duration, rating, prompt, negative_prompt,\n"
    "       model_name, sampler, seed, steps, cfg_scale, source_url, num_faces,\n"
    "       min_detected_age, max_detected_age, detected_ages, age_detection_data,\n"
    "       is_favorite, import_source, view_count, created_at, updated_at,\n"
    "       file_created_at, file_modified_at\n"
    "FROM images";

constexpr Read IMAGE_LAYOUT[] = {
    Read::Int64,     // id
    Read::Text,      // filename
    Read::OptText,   // original_filename
    Read::Text,      // file_hash
    Read::OptText,   // perceptual_hash
    Read::OptInt32,  // width
    Read::OptInt32,  // height
    Read::OptInt64,  // file_size
    Read::OptReal,   // duration
    Read::Text,      // rating
    Read::OptText,   // prompt
    Read::OptText,   // negative_prompt
    Read::OptText,   // model_name
    Read::OptText,   // sampler
    Read::OptText,   // seed
    Read::OptInt32,  // steps
    Read::OptReal,   // cfg_scale
    Read::OptText,   // source_url
    Read::OptInt32,  // num_faces
    Read::OptInt32,  // min_detected_age
    Read::OptInt32,  // max_detected_age
    Read::OptText,   // detected_ages
    Read::OptText,   // age_detection_data
    Read::Bool,      // is_favorite
    Read::OptText,   // import_source
    Read::Int32,     // view_count
    Read::Text,      // created_at
    Read::OptText,   // updated_at
    Read::OptText,   // file_created_at
    Read::OptText,   // file_modified_at
};
constexpr int IMAGE_ID = 0;
constexpr int IMAGE_FILENAME = 1;
constexpr int IMAGE_HASH = 3;

constexpr const char* IMAGE_INSERT =
    "INSERT INTO images (filename, original_filename, file_hash, perceptual_hash,\n"
    "    width, height, file_size, duration, rating, prompt, negative_prompt,\n"
    "    model_name, sampler, seed, steps, cfg_scale, source_url, num_faces,\n"
    "    min_detected_age, max_detected_age, detected_ages, age_detection_data,\n"
    "    is_favorite, import_source, view_count, created_at, updated_at,\n"
    "    file_created_at, file_modified_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15,\n"
    "        ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29)";

constexpr const char* FILE_SELECT =
    "SELECT original_path, file_exists, file_status, last_verified_at, created_at\n"
    "FROM image_files WHERE image_id = ?1";
constexpr Read FILE_LAYOUT[] = {Read::Text, Read::Bool, Read::Text, Read::OptText, Read::Text};

constexpr const char* FILE_INSERT =
    "INSERT INTO image_files (image_id, original_path, file_exists, file_status,\n"
    "    last_verified_at, watch_directory_id, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr const char* TAG_SELECT = "SELECT tag_id, confidence, is_manual FROM image_tags WHERE image_id = ?1";
constexpr Read TAG_LAYOUT[] = {Read::Int64, Read::OptReal, Read::Bool};

constexpr const char* TAG_INSERT =
    "INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence, is_manual)\n"
    "VALUES (?1, ?2, ?3, ?4)";

constexpr const char* HASH_LOOKUP = "SELECT id FROM images WHERE file_hash = ?1";
constexpr const char* PATH_COUNT = "SELECT COUNT(*) FROM image_files WHERE original_path = ?1";
constexpr const char* LEDGER_INSERT =
    "INSERT INTO migration_ledger (directory_id, kind, image_id, file_id, tag_id) VALUES (?1, ?2, ?3, ?4, ?5)";

// Runs a statement that may fail and answers whether it ran; the statement is
// reset either way, so that it never keeps a transaction of its own open.
bool run_quietly(db::CachedStatement& statement) {
  try {
    statement.run();
    statement.reset();
    return true;
  } catch (const SQLite::Exception&) {
    statement.reset();
    return false;
  }
}

// The writes of one directory's copy on library.db: up to COPY_BATCH_IMAGES
// whole images to a transaction, each image inside a savepoint of its own so
// that a failed image takes back only its own writes.
class TargetWriter {
 public:
  TargetWriter(db::DbPool::Connection& target, std::int64_t directory_id)
      : target_(target),
        directory_id_(directory_id),
        hash_lookup_(target.statement(HASH_LOOKUP)),
        image_insert_(target.statement(IMAGE_INSERT)),
        path_count_(target.statement(PATH_COUNT)),
        file_insert_(target.statement(FILE_INSERT)),
        tag_insert_(target.statement(TAG_INSERT)),
        ledger_insert_(target.statement(LEDGER_INSERT)) {}

  TargetWriter(const TargetWriter&) = delete;
  TargetWriter& operator=(const TargetWriter&) = delete;

  ~TargetWriter() {
    if (!in_batch_) return;
    try {
      target_->exec("ROLLBACK");
    } catch (const std::exception&) {
      // The connection goes back to its pool; SQLite ends the transaction
      // when the connection closes at the latest.
    }
  }

  // Opens the batch's transaction when none is open. IMMEDIATE: the copy
  // reads before it writes, and a read transaction that later has to turn
  // into a write one fails at once when another writer came in between.
  void begin_image() {
    if (!in_batch_) {
      target_->exec("BEGIN IMMEDIATE");
      in_batch_ = true;
      batch_images_ = 0;
    }
    target_->exec("SAVEPOINT copy_image");
  }
  void keep_image() {
    target_->exec("RELEASE copy_image");
    ++batch_images_;
  }
  void drop_image() {
    target_->exec("ROLLBACK TO copy_image");
    target_->exec("RELEASE copy_image");
  }
  bool batch_full() const { return in_batch_ && batch_images_ >= COPY_BATCH_IMAGES; }
  // True once when the open batch's transaction has ended without a COMMIT
  // (SQLite rolls back by itself after some errors); the batch is over.
  bool lost_batch() {
    if (!in_batch_ || sqlite3_get_autocommit(target_->getHandle()) == 0) return false;
    in_batch_ = false;
    return true;
  }
  void commit() {
    if (!in_batch_) return;
    try {
      target_->exec("COMMIT");
    } catch (...) {
      try {
        target_->exec("ROLLBACK");
      } catch (const std::exception&) {
        // Nothing more to take back: the transaction has ended already.
      }
      in_batch_ = false;
      throw;
    }
    in_batch_ = false;
  }

  // The library.db image with this hash; nothing when there is none or the
  // look-up fails.
  std::optional<std::int64_t> find_image(const std::string& hash) {
    std::optional<std::int64_t> found;
    try {
      hash_lookup_.bind(1, std::string_view(hash));
      if (hash_lookup_.step()) found = hash_lookup_.getColumn(0).getInt64();
    } catch (const SQLite::Exception&) {
      found.reset();
    }
    hash_lookup_.reset();
    return found;
  }

  // Inserts the image row; throws SQLite::Exception.
  std::int64_t insert_image(const std::vector<Value>& row) {
    for (int column = 1; column < static_cast<int>(row.size()); ++column) {
      bind_value(image_insert_, column, row[static_cast<std::size_t>(column)]);
    }
    try {
      image_insert_.run();
    } catch (...) {
      image_insert_.reset();
      throw;
    }
    image_insert_.reset();
    const auto id = target_->getLastInsertRowid();
    ledger(id, "image", std::nullopt, std::nullopt);
    return id;
  }

  // Attaches a file row unless its path is known already; failures are
  // passed over. `ledgered`: the image was there before, so the row is
  // recorded as added by the copy.
  void attach_file(std::int64_t image_id, const std::vector<Value>& file, bool ledgered) {
    std::int64_t known = 0;
    try {
      path_count_.bind(1, std::string_view(file[0].text));
      if (path_count_.step()) known = path_count_.getColumn(0).getInt64();
    } catch (const SQLite::Exception&) {
      known = 0;
    }
    path_count_.reset();
    if (known > 0) return;
    file_insert_.bind(1, image_id);
    bind_value(file_insert_, 2, file[0]);
    bind_value(file_insert_, 3, file[1]);
    bind_value(file_insert_, 4, file[2]);
    bind_value(file_insert_, 5, file[3]);
    file_insert_.bind(6, directory_id_);
    bind_value(file_insert_, 7, file[4]);
    if (!run_quietly(file_insert_)) return;
    if (ledgered) ledger(image_id, "file", target_->getLastInsertRowid(), std::nullopt);
  }

  void attach_tag(std::int64_t image_id, const std::vector<Value>& tag, bool ledgered) {
    tag_insert_.bind(1, image_id);
    bind_value(tag_insert_, 2, tag[0]);
    bind_value(tag_insert_, 3, tag[1]);
    bind_value(tag_insert_, 4, tag[2]);
    if (!run_quietly(tag_insert_)) return;
    // INSERT OR IGNORE changed nothing when the image had the tag already.
    if (ledgered && target_->getChanges() > 0) ledger(image_id, "tag", std::nullopt, tag[0].integer);
  }

 private:
  // Throws SQLite::Exception: a copy it cannot record is no copy.
  void ledger(std::int64_t image_id, const char* kind, std::optional<std::int64_t> file_id,
              std::optional<std::int64_t> tag_id) {
    ledger_insert_.bind(1, directory_id_);
    ledger_insert_.bind(2, std::string_view(kind));
    ledger_insert_.bind(3, image_id);
    if (file_id) ledger_insert_.bind(4, *file_id); else ledger_insert_.bind_null(4);
    if (tag_id) ledger_insert_.bind(5, *tag_id); else ledger_insert_.bind_null(5);
    try {
      ledger_insert_.run();
    } catch (...) {
      ledger_insert_.reset();
      throw;
    }
    ledger_insert_.reset();
  }

  db::DbPool::Connection& target_;
  std::int64_t directory_id_;
  db::CachedStatement hash_lookup_;
  db::CachedStatement image_insert_;
  db::CachedStatement path_count_;
  db::CachedStatement file_insert_;
  db::CachedStatement tag_insert_;
  db::CachedStatement ledger_insert_;
  bool in_batch_ = false;
  std::int64_t batch_images_ = 0;
};

// The readable rows of a per-image source statement (files or tags);
// nothing when the statement fails.
template <std::size_t N>
std::vector<std::vector<Value>> read_children(db::CachedStatement& statement, std::int64_t source_id,
                                              const Read (&layout)[N]) {
  std::vector<std::vector<Value>> rows;
  try {
    statement.bind(1, source_id);
    std::vector<Value> row;
    while (statement.step()) {
      if (read_row(statement.raw(), layout, row)) rows.push_back(row);
    }
  } catch (const SQLite::Exception&) {
    // A failure while stepping keeps the rows read so far.
  }
  statement.reset();
  return rows;
}

struct PendingImage {
  std::string filename;
  std::string hash;
};

}  // namespace

std::string directory_display_name(const std::string& path, const std::optional<std::string>& name) {
  if (name) return *name;
  // The last component, with separators and "." components passed over the
  // way a path's components are read ("/media/photos/" names photos).
  std::string_view rest = path;
  std::string_view last;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty() || last == ".." || !util::is_valid_utf8(last)) return path;
  return std::string(last);
}

std::int64_t count_source_images(ServiceContext& context, const std::vector<std::int64_t>& directory_ids) {
  auto& directories = context.libraries.primary()->directory_dbs();
  std::int64_t total = 0;
  for (const auto id : directory_ids) {
    try {
      // Existing files only: a listed id without a database counts nothing
      // and gets no file.
      auto pool = directories.get_pool(id);
      auto connection = pool.get();
      auto count = connection.statement("SELECT COUNT(*) FROM images");
      if (count.step()) total += count.getColumn(0).getInt64();
    } catch (const std::exception&) {
      // A database that cannot be opened or counted adds nothing.
    }
  }
  return total;
}

std::optional<DirectoryRow> lookup_directory(ServiceContext& context, std::int64_t directory_id) {
  try {
    auto connection = context.libraries.primary()->pool().get();
    auto statement = connection.statement("SELECT path, name FROM watch_directories WHERE id = ?1");
    statement.bind(1, directory_id);
    if (!statement.step()) return std::nullopt;
    DirectoryRow row;
    Value value;
    if (read_column(statement.raw(), 0, Read::Text, value)) row.path = value.text;
    if (read_column(statement.raw(), 1, Read::OptText, value) && value.kind == Value::Kind::Text) row.name = value.text;
    return row;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

DirectoryCopyResult copy_directory_to_main(ServiceContext& context, MigrationJob& job, std::uint64_t generation,
                                           const std::string& display_name, std::int64_t directory_id) {
  DirectoryCopyResult result;
  const auto& library = *context.libraries.primary();

  std::optional<db::DbPool> source_pool;
  try {
    source_pool = library.directory_dbs().get_pool(directory_id);
  } catch (const std::exception& e) {
    result.messages.push_back("Failed to open DB for directory '" + display_name + "': " + e.what());
    return result;
  }
  std::optional<db::DbPool::Connection> source;
  try {
    source.emplace(source_pool->get());
  } catch (const std::exception& e) {
    result.messages.push_back("Failed to get connection for directory '" + display_name + "': " + e.what());
    return result;
  }
  std::optional<db::DbPool::Connection> target;
  try {
    target.emplace(library.pool().get());
  } catch (const std::exception& e) {
    result.messages.push_back(std::string("Failed to get main DB connection: ") + e.what());
    return result;
  }

  // Every row is read before the first write, so the source statement is
  // finished before the copy starts.
  std::vector<std::vector<Value>> rows;
  try {
    auto images = source->statement(IMAGE_SELECT);
    std::vector<Value> row;
    try {
      while (images.step()) {
        if (read_row(images.raw(), IMAGE_LAYOUT, row)) {
          rows.push_back(row);
        } else {
          ++result.failed;
          result.messages.push_back("Skipped unreadable image row " +
                                    std::to_string(sqlite3_column_int64(images.raw(), IMAGE_ID)) + " in '" +
                                    display_name + "'");
        }
      }
    } catch (const SQLite::Exception&) {
      // A failure while stepping ends the reading with the rows read so far.
    }
  } catch (const std::exception& e) {
    result.messages.push_back("Failed to prepare query for '" + display_name + "': " + e.what());
    return result;
  }

  std::optional<db::CachedStatement> file_select;
  std::optional<db::CachedStatement> tag_select;
  try {
    file_select.emplace(source->statement(FILE_SELECT));
  } catch (const SQLite::Exception&) {
    file_select.reset();
  }
  try {
    tag_select.emplace(source->statement(TAG_SELECT));
  } catch (const SQLite::Exception&) {
    tag_select.reset();
  }

  std::optional<TargetWriter> writer;
  try {
    writer.emplace(*target, directory_id);
  } catch (const std::exception& e) {
    // Without its statements on library.db no image can be written.
    for (const auto& row : rows) {
      ++result.handled;
      ++result.failed;
      result.messages.push_back("Failed to insert image '" + row[IMAGE_FILENAME].text +
                                "' (hash=" + row[IMAGE_HASH].text + "): " + e.what());
    }
    return result;
  }

  // The images of the open batch that the copy inserted, in case its commit
  // fails and takes them back.
  std::vector<PendingImage> pending;
  const auto commit_batch = [&] {
    try {
      writer->commit();
    } catch (const std::exception& e) {
      for (const auto& image : pending) {
        ++result.failed;
        result.messages.push_back("Failed to insert image '" + image.filename + "' (hash=" + image.hash +
                                  "): " + e.what());
      }
    }
    pending.clear();
  };

  for (std::size_t index = 0; index < rows.size(); ++index) {
    // A run that is no longer the job's copies nothing more.
    if (!job.is_current(generation)) break;
    if (job.hooks.before_copy_image) job.hooks.before_copy_image(directory_id, static_cast<std::int64_t>(index));
    if (!job.is_current(generation)) break;

    const auto& row = rows[index];
    const auto& filename = row[IMAGE_FILENAME].text;
    const auto& hash = row[IMAGE_HASH].text;
    try {
      writer->begin_image();
    } catch (const std::exception& e) {
      ++result.handled;
      ++result.failed;
      result.messages.push_back("Failed to insert image '" + filename + "' (hash=" + hash + "): " + e.what());
      continue;
    }
    bool inserted = false;
    try {
      std::int64_t target_image = 0;
      const auto found = writer->find_image(hash);
      if (found) {
        target_image = *found;
      } else {
        target_image = writer->insert_image(row);
        inserted = true;
      }
      // What is attached to an image library.db held already is recorded
      // one row at a time; an inserted image takes its rows with it.
      const bool ledgered = !inserted;
      if (file_select) {
        for (const auto& file : read_children(*file_select, row[IMAGE_ID].integer, FILE_LAYOUT))
          writer->attach_file(target_image, file, ledgered);
      }
      if (tag_select) {
        for (const auto& tag : read_children(*tag_select, row[IMAGE_ID].integer, TAG_LAYOUT))
          writer->attach_tag(target_image, tag, ledgered);
      }
      writer->keep_image();
      if (found) ++result.skipped;
      if (inserted) pending.push_back({filename, hash});
    } catch (const std::exception& e) {
      try {
        writer->drop_image();
      } catch (const std::exception&) {
        // The savepoint went with its transaction; lost_batch() tells.
      }
      ++result.failed;
      result.messages.push_back("Failed to insert image '" + filename + "' (hash=" + hash + "): " + e.what());
      if (writer->lost_batch()) {
        // SQLite took the whole transaction back (a full disk, an I/O
        // error): the batch's earlier images are gone with it.
        for (const auto& image : pending) {
          ++result.failed;
          result.messages.push_back("Failed to insert image '" + image.filename + "' (hash=" + image.hash +
                                    "): " + e.what());
        }
        pending.clear();
      }
    }
    ++result.handled;
    if (writer->batch_full()) commit_batch();
  }
  commit_batch();
  return result;
}

boost::asio::awaitable<void> run_migration(std::shared_ptr<ServiceContext> context,
                                           std::shared_ptr<MigrationJob> job, std::vector<std::int64_t> directory_ids,
                                           std::uint64_t generation) {
  // Whatever way the run ends, its end frees the job for the next start.
  struct EndRun {
    MigrationJob& job;
    std::uint64_t generation;
    ~EndRun() { job.end_run(generation); }
  } end_run{*job, generation};

  const auto log = util::log::get(LOG_TARGET);
  auto& pool = *context->blocking_pool;
  const auto& channel = context->events.migration;
  const auto list_length = static_cast<std::int64_t>(directory_ids.size());

  std::int64_t total = 0;
  {
    auto count = [context, directory_ids] { return count_source_images(*context, directory_ids); };
    try {
      total = co_await server::run_blocking(pool, count);
    } catch (...) {
      total = 0;
    }
  }
  job->update_if_current(generation, [&](MigrationJobState& state) {
    if (state.progress) state.progress->total = total;
  });

  std::int64_t handled = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  std::int64_t directories_done = 0;
  const auto append_errors = [&](const std::vector<std::string>& messages) {
    job->update_if_current(generation, [&](MigrationJobState& state) {
      state.errors.insert(state.errors.end(), messages.begin(), messages.end());
    });
  };

  for (const auto id : directory_ids) {
    if (!job->is_current(generation)) co_return;
    if (job->snapshot().status == MigrationStatus::Cancelled) {
      log->info("[Migration] Cancelled by user");
      co_return;
    }

    std::optional<DirectoryRow> row;
    {
      auto lookup = [context, id] { return lookup_directory(*context, id); };
      try {
        row = co_await server::run_blocking(pool, lookup);
      } catch (...) {
        row.reset();
      }
    }
    if (!row || !row->path) {
      const auto message = "Directory " + std::to_string(id) + " not found, skipping";
      log->warn("[Migration] {}", message);
      append_errors({message});
      ++directories_done;
      continue;
    }

    const auto name = directory_display_name(*row->path, row->name);
    job->update_if_current(generation, [&](MigrationJobState& state) {
      if (!state.progress) return;
      state.progress->current_directory = name;
      state.progress->current_directory_id = id;
    });
    if (job->is_current(generation)) {
      events::broadcast_event(channel, events::kMigrationProgress,
                              {{"completed", handled},
                               {"directories_completed", directories_done},
                               {"directory_id", id},
                               {"directory_name", name},
                               {"total", total}});
    }

    {
      auto copy = [context, job, generation, name, id] {
        return copy_directory_to_main(*context, *job, generation, name, id);
      };
      try {
        const auto result = co_await server::run_blocking(pool, copy);
        handled += result.handled;
        skipped += result.skipped;
        failed += result.failed;
        if (!result.messages.empty()) append_errors(result.messages);
      } catch (...) {
        const auto message = "Migration task for directory '" + name + "' panicked: " + error_text(std::current_exception());
        log->error("[Migration] {}", message);
        append_errors({message});
      }
    }
    if (!job->is_current(generation)) co_return;

    ++directories_done;
    job->update_if_current(generation, [&](MigrationJobState& state) {
      if (!state.progress) return;
      state.progress->completed = handled;
      state.progress->directories_completed = directories_done;
    });
    log->info("[Migration] Completed directory '{}' ({}/{})", name, directories_done, list_length);
  }

  const bool current = job->update_if_current(generation, [&](MigrationJobState& state) {
    state.status = MigrationStatus::Completed;
    state.completed_at = now_text();
    if (state.progress) {
      state.progress->current_directory.reset();
      state.progress->current_directory_id.reset();
    }
  });
  if (!current) co_return;
  events::broadcast_event(channel, events::kMigrationCompleted,
                          {{"directories_completed", directories_done},
                           {"total_failed", failed},
                           {"total_migrated", handled},
                           {"total_skipped", skipped}});
  log->info("[Migration] Complete: {} migrated, {} skipped, {} directories", handled, skipped, directories_done);
}

}  // namespace quillmarsh::services::migration

#include "services/curation/batch.h"

#include "db/directory_db.h"
#include "services/curation/steps.h"
#include "services/file_tracker/file_move.h"
#include "services/file_tracker/suppressed_paths.h"
#include "services/images/image_delete.h"
#include "services/images/image_lock.h"
#include "util/log.h"
#include "util/text.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

namespace quillmarsh::services::curation {

BatchOutcome batch_delete(const ServiceContext& context, const visibility::Viewer& viewer,
                          const std::vector<RequestedImage>& requested, bool delete_files) {
  ImageResolver resolver(context, viewer, {.mounted_libraries = true, .legacy_images = true});
  BatchOutcome outcome;
  for (const auto& image : requested) {
    try {
      const auto place = resolver.resolve(image);
      if (place.directory_id)
        images::delete_image(*place.library, *place.directory_id, image.image_id, delete_files);
      else
        images::delete_legacy_image(*place.library, image.image_id, delete_files);
      ++outcome.done;
    } catch (const std::exception&) {
      outcome.errors.push_back(error_entry(image, error_text(std::current_exception())));
    }
  }
  return outcome;
}

BatchMoveTestHooks& batch_move_test_hooks() {
  static BatchMoveTestHooks hooks;
  return hooks;
}

namespace {

namespace fs = std::filesystem;
using util::DomainError;
using file_tracker::SuppressedPaths;
using file_tracker::WritePlaces;

constexpr std::string_view OUTSIDE = "File lies outside the watched folders";

// The batch routes' logger, as the log has always named these lines.
std::shared_ptr<spdlog::logger> move_log() { return util::log::get("quillmarsh_lib::routes::images::batch"); }

struct MovedFile {
  std::int64_t file_id = 0;
  fs::path from;
  fs::path to;
};

// One requested image within its group.
struct ImageMove {
  const RequestedImage* requested = nullptr;
  std::optional<std::int64_t> directory_id;
  std::optional<images::ImageLock> lock;
  std::vector<MovedFile> files;     // read under the lock, where the rows say they are
  std::vector<MovedFile> moved;     // in the target now; their rows are to point there
  std::vector<MovedFile> stranded;  // could not go back: their rows are to point where they are
  std::optional<std::string> error;
  bool stranded_unrecorded = false;  // the stranded rows are still to be written, one by one
};

bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Moves `from` into `target` under its own name, or the first free "_n"
// name. Each name is registered before it is tried, and the rename itself
// refuses a taken name, so a file that appears in between is never replaced.
// Nothing at `from`: no move, and no failure (nullopt).
std::optional<file_tracker::FileMove> move_into(const WritePlaces& places, SuppressedPaths& suppressed,
                                                          std::vector<SuppressedPaths::Guard>& guards,
                                                          const fs::path& from, const fs::path& target) {
  using file_tracker::FileMoveError;
  const fs::path wanted = target / from.filename();
  for (unsigned n = 0;; ++n) {
    const fs::path name = n == 0 ? wanted : file_tracker::underscore_name(wanted, n);
    // Once the plain name was taken, names seen taken are passed over without
    // registering them: another file's events there are none of ours.
    if (n > 0 && entry_exists(name)) continue;
    guards.push_back(suppressed.suppress({from.string(), name.string()}));
    auto result =
        file_tracker::move_file_inside(places, from, name, file_tracker::OnTaken::Refuse, false);
    if (result.error == FileMoveError::Exists) continue;
    if (!result.moved() && !entry_exists(from)) return std::nullopt;  // gone before it could move
    return result;
  }
}

// Sends the image's moved files back; one that cannot go back is stranded.
void move_back(const WritePlaces& places, ImageMove& image) {
  for (auto file = image.moved.rbegin(); file != image.moved.rend(); ++file) {
    const auto back = file_tracker::move_file_inside(places, file->to, file->from,
                                                               file_tracker::OnTaken::Refuse, false);
    if (back.moved()) continue;
    move_log()->warn("[Media] File of image #{} stays at {}: it could not go back to {}: {}",
                     image.requested->image_id, util::clip_for_echo(file->to.string()),
                     util::clip_for_echo(file->from.string()), back.text);
    image.stranded.push_back(*file);
  }
  image.moved.clear();
}

void point_rows(SQLite::Statement& update, const std::vector<MovedFile>& files) {
  for (const auto& file : files) {
    update.bind(1, file.to.string());
    update.bind(2, file.file_id);
    update.exec();
    update.reset();
  }
}

// Last resort for stranded files after a failed transaction: each row on its own.
void point_stranded_rows(SQLite::Statement& update, const ImageMove& image) {
  for (const auto& file : image.stranded) {
    try {
      update.reset();
      point_rows(update, {file});
    } catch (const std::exception& e) {
      move_log()->error("[Media] Record of image #{} still names {} while its file lies at {}: {}",
                        image.requested->image_id, util::clip_for_echo(file.from.string()),
                        util::clip_for_echo(file.to.string()), e.what());
    }
  }
}

std::string database_error_text(const std::exception& e) { return DomainError::from_sqlite(e).text(); }

// A connection of one directory database with the two statements a group
// runs on it for every image, prepared once (they go before the connection).
struct DirectoryConnection {
  explicit DirectoryConnection(db::DbPool::Connection taken)
      : connection(std::move(taken)),
        files(*connection,
              "SELECT f.id, f.original_path FROM images i LEFT JOIN image_files f ON f.image_id = i.id "
              "WHERE i.id = ?1"),
        update(*connection, "UPDATE image_files SET original_path = ?1 WHERE id = ?2") {}

  db::DbPool::Connection connection;
  SQLite::Statement files;
  SQLite::Statement update;
};

class MoveGroup {
 public:
  MoveGroup(const ServiceContext& state, const db::library::Library& library, const fs::path& target)
      : state_(state),
        library_(library),
        places_(WritePlaces::of_library(library)),
        target_(target),
        target_normal_(target.lexically_normal()) {}

  bool holds(std::int64_t directory_id, std::int64_t image_id) const {
    return members_.contains({directory_id, image_id});
  }
  std::size_t size() const { return images_.size(); }

  // Queues the image; its files move when the group is finished.
  void add(ImageMove image) {
    if (!image.error) members_.insert({*image.directory_id, image.requested->image_id});
    images_.push_back(std::move(image));
  }

  // Moves the files of the group's images (phase one), points their rows at
  // them (phase two), then lets go of the guards and locks; the outcome of
  // each image, in order.
  void finish(BatchOutcome& outcome) {
    read_files();
    for (auto& image : images_)
      if (!image.error) move_files(image);
    commit();
    collect(outcome);
  }

 private:
  // Every image's lock first, then the rows of each directory's images in
  // one read transaction (one per query would cost more than the query):
  // each image is read while its lock is held.
  void read_files() {
    std::vector<std::int64_t> order;
    for (auto& image : images_) {
      if (image.error) continue;
      try {
        image.lock.emplace(images::lock_image(library_.uuid(), *image.directory_id,
                                                        image.requested->image_id));
      } catch (const std::exception&) {
        image.error = error_text(std::current_exception());
        continue;
      }
      if (std::find(order.begin(), order.end(), *image.directory_id) == order.end())
        order.push_back(*image.directory_id);
    }
    for (const std::int64_t directory_id : order) {
      DirectoryConnection* directory = nullptr;
      try {
        directory = &connection(directory_id);
      } catch (const std::exception&) {
        const auto error = error_text(std::current_exception());
        for (auto& image : images_)
          if (image.lock && image.directory_id == directory_id && !image.error) image.error = error;
        continue;
      }
      auto& db = *directory->connection;
      bool read_transaction = false;
      try {
        db.exec("BEGIN");
        read_transaction = true;
      } catch (const SQLite::Exception&) {
        // Each query then reads on its own.
      }
      for (auto& image : images_)
        if (image.lock && image.directory_id == directory_id && !image.error) read_rows(directory->files, image);
      if (read_transaction) {
        try {
          db.exec("COMMIT");
        } catch (const SQLite::Exception&) {
          try {
            db.exec("ROLLBACK");
          } catch (const SQLite::Exception&) {
            // Nothing was written; an ended transaction needs no more.
          }
        }
      }
    }
  }

  static void read_rows(SQLite::Statement& query, ImageMove& image) {
    try {
      bool image_row = false;
      query.reset();
      query.bind(1, image.requested->image_id);
      while (query.executeStep()) {
        image_row = true;
        // A row whose values cannot be read is left out (an image without files reads as NULLs).
        if (!query.getColumn(0).isInteger() || !query.getColumn(1).isText()) continue;
        image.files.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getString(), {}});
      }
      query.reset();
      if (!image_row) image.error = DomainError::not_found("Image not found").text();
    } catch (const std::exception&) {
      query.tryReset();  // a failed step's error comes back once more here
      image.files.clear();
      image.error = error_text(std::current_exception());
    }
  }

  // Moves the image's files; when one fails, those already moved go back.
  void move_files(ImageMove& image) {
    try {
      for (auto& file : image.files) {
        // A file already in the target (an image listed twice, or one moved
        // before) has arrived: renaming it beside itself would only rename it.
        if (in_target(file.from)) {
          file.to = file.from;
          image.moved.push_back(std::move(file));
          continue;
        }
        const auto result = move_into(places_, *state_.suppressed_paths, guards_, file.from, target_);
        if (!result) continue;  // nothing to move; the row stays as it is
        if (!result->moved()) {
          move_back(places_, image);
          image.error = result->error == file_tracker::FileMoveError::Outside
                            ? std::string(OUTSIDE)
                            : move_error(result->text).text();
          return;
        }
        file.to = *result->destination;
        image.moved.push_back(std::move(file));
      }
    } catch (const std::exception&) {
      move_back(places_, image);
      image.error = error_text(std::current_exception());
    }
  }

  void commit() {
    std::vector<std::int64_t> order;
    for (const auto& image : images_)
      if (image.directory_id && connections_.contains(*image.directory_id) &&
          std::find(order.begin(), order.end(), *image.directory_id) == order.end())
        order.push_back(*image.directory_id);
    for (const std::int64_t directory_id : order) commit_directory(directory_id);
  }

  void collect(BatchOutcome& outcome) {
    for (auto& guard : guards_) guard.committed();
    for (const auto& image : images_) {
      if (image.error)
        outcome.errors.push_back(error_entry(*image.requested, *image.error));
      else
        ++outcome.done;
    }
    guards_.clear();
    images_.clear();
    members_.clear();
    connections_.clear();
  }

  // Files of one folder come in runs: each run's folder is compared once.
  bool in_target(const fs::path& file) {
    const std::string_view text = file.native();
    const auto slash = text.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
    if (!last_folder_ || *last_folder_ != folder) {
      last_folder_ = std::string(folder);
      last_folder_in_target_ = file.parent_path().lexically_normal() == target_normal_;
    }
    return last_folder_in_target_;
  }

  DirectoryConnection& connection(std::int64_t directory_id) {
    auto found = connections_.find(directory_id);
    if (found == connections_.end()) {
      const auto pool = steps::existing_directory_pool(library_, directory_id, "Image not found");
      found = connections_.emplace(directory_id, std::make_unique<DirectoryConnection>(steps::connection(pool))).first;
    }
    return *found->second;
  }

  void commit_directory(std::int64_t directory_id) {
    auto& directory = *connections_.at(directory_id);
    auto& db = *directory.connection;
    auto& update = directory.update;
    std::vector<ImageMove*> members;
    for (auto& image : images_)
      if (image.directory_id == directory_id && image.lock) members.push_back(&image);
    try {
      db.exec("BEGIN IMMEDIATE");
    } catch (const SQLite::Exception& e) {
      for (auto* image : members) fail_after_write(update, *image, database_error_text(e));
      return;
    }
    for (auto* image : members) {
      const std::size_t rows = image->moved.size() + image->stranded.size();
      if (rows == 0) continue;
      // One UPDATE holds or fails whole by itself; only an image of several
      // rows needs a savepoint to take its first rows back.
      const bool savepoint = rows > 1;
      try {
        if (savepoint) db.exec("SAVEPOINT image_paths");
        update.reset();
        point_rows(update, image->moved);
        point_rows(update, image->stranded);
        if (savepoint) db.exec("RELEASE image_paths");
      } catch (const SQLite::Exception& e) {
        update.reset();
        if (savepoint) roll_back_savepoint(db);
        move_back(places_, *image);
        if (!image->error) image->error = database_error_text(e);
        try {
          db.exec("SAVEPOINT image_paths");
          update.reset();
          point_rows(update, image->stranded);
          db.exec("RELEASE image_paths");
        } catch (const SQLite::Exception&) {
          update.reset();
          roll_back_savepoint(db);
          image->stranded_unrecorded = true;
        }
        // Some errors (a full disk, an I/O error) end the whole transaction:
        // the rows written so far are gone, and what follows would commit on
        // its own. Every image of the transaction then goes back.
        if (sqlite3_get_autocommit(db.getHandle())) {
          for (auto* member : members) fail_after_write(update, *member, database_error_text(e));
          return;
        }
      }
    }
    try {
      if (batch_move_test_hooks().fail_commits.load() > 0 && batch_move_test_hooks().fail_commits.fetch_sub(1) > 0)
        throw std::runtime_error("commit refused by a test");
      db.exec("COMMIT");
      for (auto* image : members)
        if (image->stranded_unrecorded) point_stranded_rows(update, *image);
    } catch (const std::exception& e) {
      try {
        db.exec("ROLLBACK");
      } catch (const SQLite::Exception&) {
        // A failed COMMIT may have ended the transaction already.
      }
      update.reset();
      for (auto* image : members) fail_after_write(update, *image, database_error_text(e));
    }
  }

  static void roll_back_savepoint(SQLite::Database& db) {
    try {
      db.exec("ROLLBACK TO image_paths");
      db.exec("RELEASE image_paths");
    } catch (const SQLite::Exception&) {
    }
  }

  // The image's row changes did not hold: its files go back, and the ones
  // that cannot are recorded where they are, row by row.
  void fail_after_write(SQLite::Statement& update, ImageMove& image, const std::string& error) {
    const bool had_files = !image.moved.empty() || !image.stranded.empty();
    move_back(places_, image);
    if (!image.error && had_files) image.error = error;
    point_stranded_rows(update, image);
  }

  const ServiceContext& state_;
  const db::library::Library& library_;
  WritePlaces places_;
  fs::path target_;
  fs::path target_normal_;
  std::optional<std::string> last_folder_;
  bool last_folder_in_target_ = false;
  std::vector<ImageMove> images_;
  std::set<std::pair<std::int64_t, std::int64_t>> members_;
  std::map<std::int64_t, std::unique_ptr<DirectoryConnection>> connections_;
  std::vector<SuppressedPaths::Guard> guards_;
};

}  // namespace

DomainError move_error(const std::string& text) { return DomainError::internal("Failed to move file: " + text); }

fs::path move_target_folder(const ServiceContext& context, const visibility::Viewer& viewer,
                            std::int64_t target_directory_id) {
  const auto& library = *context.libraries.primary();
  // An unreadable row is no target.
  const auto path = steps::watch_directory_path(library, target_directory_id);
  if (!path) throw DomainError::not_found("Target directory not found");
  if (!visibility::is_directory_visible(library, target_directory_id, viewer))
    throw DomainError::not_found("Target directory not found");
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw DomainError::invalid("Target directory path does not exist on disk");
  return fs::path(*path);
}

BatchOutcome batch_move(const ServiceContext& state, const visibility::Viewer& viewer,
                        const std::vector<RequestedImage>& requested, const fs::path& target) {
  ImageResolver resolver(state, viewer,
                         {.mounted_libraries = false, .legacy_images = false, .check_image_row = false});
  const auto& library = *state.libraries.primary();
  BatchOutcome outcome;
  MoveGroup group(state, library, target);
  for (const auto& image : requested) {
    ImageMove move;
    move.requested = &image;
    try {
      move.directory_id = resolver.resolve(image).directory_id;
    } catch (const std::exception&) {
      move.error = error_text(std::current_exception());
    }
    // The image lock is not re-entrant: an image listed again waits for the group before it.
    if (move.directory_id && group.holds(*move.directory_id, image.image_id)) group.finish(outcome);
    group.add(std::move(move));
    if (group.size() >= kImagesPerCommit) group.finish(outcome);
  }
  group.finish(outcome);
  return outcome;
}

}  // namespace quillmarsh::services::curation

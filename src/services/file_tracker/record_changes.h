// What follows a change to the image records of one watched directory, in
// one place for every path that adds, removes, renames or marks them
// (imports, the watcher, rescans, clean-deleted, the favourite toggle):
//
// - the events that keep open pages in step, published as each change is
//   noted: `image_removed` {directory_id, image_id, library_id} once an
//   image's record is gone, `image_renamed` {directory_id, filename,
//   image_id, library_id} once the name it shows changed. Both name the
//   directory and its library, so every stream leaves them out for a
//   subscriber who may not see that directory;
// - the directory's cached counters on its `watch_directories` row
//   (image_count, tagged_count, favorited_count: what the directory list
//   shows), recounted from the directory database in one read when the batch
//   ends, so they equal what the library statistics count there.
//
// Recounts of one library take its database's write lock before they read,
// and every batch ends with its own recount: the last recount to run has
// seen every change before it, so concurrent batches never leave stale
// counters behind. Blocking (SQLite).
#pragma once

#include "db/library.h"
#include "services/events.h"

#include <cstdint>
#include <string>

namespace quillmarsh::services::file_tracker {

// Recounts directory `directory_id`'s counters from its database and stores
// them. Throws util::DomainError (Internal): "Connection pool error: {}",
// "Database error: {}" or the directory database's own error text.
void recount_directory(const db::library::Library& library, std::int64_t directory_id);
// The same through the pools of the directory database and of library.db.
void recount_directory(const db::DbPool& directory, const db::DbPool& library_db, std::int64_t directory_id);

// One batch of changes to one directory's records. Construct it before
// taking a connection of the directory database, so that the recount, when
// it goes out of scope, does not wait for a second one.
class RecordChanges {
 public:
  RecordChanges(const events::EventSender& events, const db::library::Library& library, std::int64_t directory_id);
  // Recounts when the batch changed what is counted (also after an error
  // part-way: what was done by then counts). A recount that fails for a
  // passing reason (a busy database, a pool wait) is tried again in the
  // background until it succeeds (follow_ups.h); any failure is logged; it
  // never throws.
  ~RecordChanges();
  RecordChanges(const RecordChanges&) = delete;
  RecordChanges& operator=(const RecordChanges&) = delete;

  // The image's record is gone (its last file went).
  void removed(std::int64_t image_id);
  // The image now shows `filename`.
  void renamed(std::int64_t image_id, const std::string& filename);
  // Images were added, or a favourite or tag changed.
  void counts_changed() { recount_ = true; }
  // Recounts now, whatever was noted, leaving nothing to the destructor.
  // Throws as recount_directory.
  void recount();

  std::int64_t directory_id() const { return directory_id_; }

 private:
  const events::EventSender& events_;
  const db::library::Library& library_;
  std::int64_t directory_id_;
  bool recount_ = false;
};

}  // namespace quillmarsh::services::file_tracker

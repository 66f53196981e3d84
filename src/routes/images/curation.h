// Curation of single images: discarding an image into its directory's
// dumpster and restoring it, and setting the favourite flag with the
// directory's favourite counter kept in step.
//
// POST /api/images/{image_id}/curation-discard
//   body {"directory_id", "dumpster_path"?, "library_id"?}
//   Every file row of the image that is not discarded yet moves into the
//   dumpster (services/file_tracker/dumpster.h decides which folder; the
//   file keeps its path below the watched directory there) and is marked:
//   `original_path` becomes the dumpster path, `curation_original_path` the
//   old one, `curation_discarded_at` the time. Answers
//   {"discarded": true, "image_id", "moved_files"}.
// POST /api/images/{image_id}/curation-restore
//   body {"directory_id", "library_id"?}
//   Moves every discarded file of the image back and clears the marks.
//   Answers {"image_id", "restored": true, "restored_files"}.
//
// Both hold the image's lock (services/images/image_lock.h) from the first
// read to the commit, register every path they move in the program-made-move
// set before the first rename (so the watcher neither drops the record nor
// imports the file again), move every file before the database changes, and
// move the files back (last first) when a move or the transaction fails. No
// file is ever overwritten or left at two places (file_tracker/file_move.h).
// The image's row, tags, rating, favourite, thumbnail and counters stay.
//
// PATCH /api/images/{image_id}/favorite
//   body {"is_favorite", "directory_id", "library_id"?}
//   Answers {"image_id", "is_favorite"}; the directory's favorited_count
//   moves by one only when the flag really changed, so concurrent requests
//   count once.
// POST /api/images/curation/unfavorite
//   body {"items": [{"image_id", "directory_id", "library_id"?}, ...]}
//   At most 400 items. Every item is checked before anything is written:
//   the first failing item answers its error and nothing changes. Answers
//   {"updated": <number of items>}.
//
// A caller that may not see a directory (routes/visibility.h) gets the
// route's own not-found answer for it. Nothing here creates a database.
#pragma once

#include "app/state.h"
#include "routes/images/image_locator.h"
#include "routes/visibility.h"
#include "server/extract.h"
#include "server/http.h"
#include "services/file_tracker/contained_ops.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillmarsh::routes::images::curation {

// The most items one unfavourite request may name.
inline constexpr std::size_t MAX_UNFAVORITE_ITEMS = 400;

// Moves `source` to `destination`, creating the destination's folders, never
// over an existing file, and only between folders that really lie in
// `places` (file_tracker/contained_ops.h). AppError:
//   400 "Refusing to overwrite existing file: {destination}"
//   400 "File lies outside the watched folders"
//   500 "Failed to create dumpster directory: {}"
//   500 "Failed to copy media to dumpster: {}"   (also a source that is gone)
//   500 "Failed to remove original media: {}"    (the copy was removed again)
// the braces holding the system's words. Blocking.
void move_media_file(const services::file_tracker::WritePlaces& places, const std::filesystem::path& source,
                     const std::filesystem::path& destination);

// Where `file` of the watched directory `directory` goes in `dumpster` (the
// folder file_tracker::choose_dumpster gives): its path below the directory,
// or its name alone when it lies elsewhere. 400 "Invalid source path" when
// the path does not end in a plain name.
std::filesystem::path dumpster_destination(const std::filesystem::path& file, const std::filesystem::path& directory,
                                           const std::filesystem::path& dumpster);

// Sets the image's favourite flag to `is_favorite` and returns it. AppError:
// 404 "Library '{}' not found or not mounted", "Directory database not
// found" (also for a directory `viewer` may not see; no file is created),
// "Image not found"; 500 "Connection pool error: {}", "Database error: {}",
// or the directory database's own opening failure. Blocking.
bool set_image_favorite(const app::AppState& state, const visibility::Viewer& viewer, const ImageLocator& locator,
                        bool is_favorite);

boost::asio::awaitable<server::Response> discard_image(server::RequestContext& context);
boost::asio::awaitable<server::Response> restore_image(server::RequestContext& context);
boost::asio::awaitable<server::Response> set_favorite(server::RequestContext& context);
boost::asio::awaitable<server::Response> bulk_unfavorite(server::RequestContext& context);

}  // namespace quillmarsh::routes::images::curation

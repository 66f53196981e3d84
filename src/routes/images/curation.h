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
// route's own not-found answer for it. Nothing here creates a database. The
// rules, statements and file work live in services/curation (discard.h,
// marks.h); these routes decode, call and answer.
#pragma once

#include "server/http.h"

#include <boost/asio/awaitable.hpp>

namespace quillmarsh::routes::images::curation {

boost::asio::awaitable<server::Response> discard_image(server::RequestContext& context);
boost::asio::awaitable<server::Response> restore_image(server::RequestContext& context);
boost::asio::awaitable<server::Response> set_favorite(server::RequestContext& context);
boost::asio::awaitable<server::Response> bulk_unfavorite(server::RequestContext& context);

}  // namespace quillmarsh::routes::images::curation

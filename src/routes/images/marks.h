// The user's marks on one image: the favourite flag and the content rating.
//
// POST /api/images/{image_id}/favorite flips the flag in one statement
// (UPDATE ... RETURNING), so concurrent toggles never lose one, and answers
// {"is_favorite": <the new flag>}. PATCH /api/images/{image_id}/rating
// stores one of pg, pg13, r, x, xxx and answers {"rating": <it>}; it finds
// the image itself when the directory is not given (or does not hold it).
// Both act only on images the caller may see (routes/visibility.h). The
// rules and statements live in services/curation/marks.h.
#pragma once

#include "server/http.h"

#include <boost/asio/awaitable.hpp>


namespace quillmarsh::routes::images {

// 400 "directory_id is required", then "library_id is required"; 404
// "Library '{}' not found or not mounted", "Directory not found", "Image not found".
boost::asio::awaitable<server::Response> toggle_favorite(server::RequestContext& context);

// Query: `rating` (required), `library_id` (default the primary library),
// `directory_id`. 400 "Invalid rating: {}" before anything else; 404
// "Library '{}' not found or not mounted", "Image not found" (also for a
// named directory the caller may not see). The named directory is tried
// first; when it has no database or lacks the id, the first visible
// directory database that holds the id takes the rating, and failing that
// library.db itself.
boost::asio::awaitable<server::Response> update_rating(server::RequestContext& context);

}  // namespace quillmarsh::routes::images

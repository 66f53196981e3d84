// The user's marks on an image: the favourite flag (with the directory's
// favourite counter kept in step) and the content rating.
//
// Every function acts only on images the viewer may see
// (services/visibility.h): a hidden directory answers as a missing one.
// Nothing here creates a database. Failures are util::DomainError; every
// function but is_valid_rating is blocking.
#pragma once

#include "services/context.h"
#include "services/visibility.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::services::curation {

// One image named exactly: ids are counted per directory database.
struct ImageRef {
  std::int64_t image_id = 0;
  std::int64_t directory_id = 0;
  // Absent: the primary library.
  std::optional<std::string> library_id;
};

// The most images one unfavourite request may name.
inline constexpr std::size_t MAX_UNFAVORITE_ITEMS = 400;

// Sets the image's favourite flag to `is_favorite` and returns it; the
// directory's favorited_count moves by one only when the flag really
// changed, so concurrent requests count once. NotFound "Library '{}' not
// found or not mounted", "Directory database not found" (also for a
// directory the viewer may not see; no file is created), "Image not found";
// Internal "Connection pool error: {}", "Database error: {}", or the
// directory database's own opening failure.
bool set_image_favorite(const ServiceContext& context, const visibility::Viewer& viewer, const ImageRef& image,
                        bool is_favorite);

// Clears the flag of every image. Invalid "At most 400 items may be
// updated" beyond MAX_UNFAVORITE_ITEMS; every image is checked before
// anything is written, so the first failing one answers its error (those of
// set_image_favorite) and nothing changes.
void unfavorite_all(const ServiceContext& context, const visibility::Viewer& viewer,
                    const std::vector<ImageRef>& images);

// Flips the flag in one statement (UPDATE ... RETURNING), so concurrent
// toggles never lose one; the new flag. The directory's counter is recounted
// afterwards. NotFound "Library '{}' not found or not mounted", "Directory
// not found", "Image not found".
bool toggle_favorite(const ServiceContext& context, const visibility::Viewer& viewer, const std::string& library_id,
                     std::int64_t directory_id, std::int64_t image_id);

// Whether `rating` is one of the five stored ratings (pg, pg13, r, x, xxx;
// exact, lower case).
bool is_valid_rating(std::string_view rating);

// Stores `rating` (already valid) on the image. The named directory is tried
// first; when it has no database or lacks the id, the first visible
// directory database that holds the id takes the rating, and failing that
// library.db itself. NotFound "Library '{}' not found or not mounted",
// "Image not found" (also for a named directory the viewer may not see).
void set_rating(const ServiceContext& context, const visibility::Viewer& viewer, const std::string& rating,
                const std::optional<std::string>& library_id, std::optional<std::int64_t> directory_id,
                std::int64_t image_id);

}  // namespace quillmarsh::services::curation

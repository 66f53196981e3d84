// Which images a batch request names, shared by the batch routes (move,
// delete, background tasks).
//
// A body names images two ways: `items`, exact locators (image id,
// directory, optional library), and `image_ids`, bare ids. Every directory
// database numbers its images from 1, so a bare id usually names several
// images; acting on "the first one found" would hit the wrong image (and,
// with a delete of files, another image's files). So:
//   - items are handled first, in order, then the bare ids;
//   - an item's library is absent, "primary" or a library's uuid, and its
//     directory must have its database file; the image row must exist
//     (looked up here, or by the route's own query);
//   - a bare id is looked up in the primary library's directory databases in
//     ascending directory id order; found in more than one, it is refused
//     ("Ambiguous image id; give directory_id"); found in none, the legacy
//     tables of library.db may hold it (where the route allows them).
// A caller restricted by the visibility rule (off the host machine, or under
// the family-mode lock) finds only images of directories it may see; the
// others are "Image not found". An unrestricted caller costs no extra query.
//
// Each failure belongs to one requested image and becomes its error entry:
// {"directory_id", "error", "id"} (+ "library_id" when the item gave one),
// `error` being the AppError's text form ("Not found: Image not found").
#pragma once

#include "app/state.h"
#include "db/library.h"
#include "routes/images/image_locator.h"
#include "routes/visibility.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillmarsh::routes::images::batch {

// One image as the request named it.
struct RequestedImage {
  std::int64_t image_id = 0;
  // Set for an item (with its library as sent); empty for a bare id.
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
};

// Items first, then bare ids. Neither key given: the body decoder's 422
// naming the missing field `image_ids`.
std::vector<RequestedImage> requested_images(const std::optional<std::vector<curation::ImageLocator>>& items,
                                             const std::optional<std::vector<std::int64_t>>& image_ids);

// Where a requested image lives.
struct ImagePlace {
  db::library::LibraryHandle library;
  bool primary = true;
  // Empty: the legacy tables of the library's own library.db.
  std::optional<std::int64_t> directory_id;
};

struct ResolveRules {
  // Items may name a mounted library (delete, tasks); otherwise "Bad
  // request: Batch move works within the primary library".
  bool mounted_libraries = true;
  // A bare id that no directory database holds may be a legacy image.
  bool legacy_images = true;
  // An item's image row is looked up here; a route that reads the row itself
  // anyway (move) leaves it to its own query.
  bool check_image_row = true;
};

// Resolves the images of one request; keeps what it learned (visible
// directories per library, the directory list) for the request's life.
// Blocking.
class ImageResolver {
 public:
  ImageResolver(const app::AppState& state, visibility::Viewer viewer, ResolveRules rules);

  // Throws AppError: NotFound "Image not found", "Library '{}' not found or
  // not mounted", BadRequest "Ambiguous image id; give directory_id", "Batch
  // move works within the primary library", and the errors of reading the
  // visible directories.
  ImagePlace resolve(const RequestedImage& requested);

 private:
  const std::optional<visibility::DirectorySet>& visible_in(const db::library::Library& library);
  ImagePlace resolve_item(const RequestedImage& requested);
  ImagePlace resolve_bare(std::int64_t image_id);

  const app::AppState& state_;
  visibility::Viewer viewer_;
  ResolveRules rules_;
  std::map<std::string, std::optional<visibility::DirectorySet>> visible_;
  std::optional<std::vector<std::int64_t>> primary_directories_;  // ascending, visible only
  // Directories whose database file was found, by library uuid: checked once per request.
  std::set<std::pair<std::string, std::int64_t>> existing_;
};

// The text form of a failure: an AppError's, a service's DomainError as the
// AppError of its kind, database errors as "Database error: {}", anything
// else as Internal with its text.
std::string error_text(std::exception_ptr failure);

// The error entry of a requested image.
nlohmann::json error_entry(const RequestedImage& requested, const std::string& error);

}  // namespace quillmarsh::routes::images::batch

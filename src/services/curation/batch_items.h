// Which images a batch request names, for the batch work (move, delete,
// background tasks).
//
// A request names images two ways: exact locators (image id, directory,
// optional library), and bare ids. Every directory database numbers its
// images from 1, so a bare id usually names several images; acting on "the
// first one found" would hit the wrong image (and, with a delete of files,
// another image's files). So:
//   - located images come first, in order, then the bare ids;
//   - a located image's library is absent, "primary" or a library's uuid,
//     and its directory must have its database file; the image row must
//     exist (looked up here, or by the caller's own query);
//   - a bare id is looked up in the primary library's directory databases in
//     ascending directory id order; found in more than one, it is refused
//     ("Ambiguous image id; give directory_id"); found in none, the legacy
//     tables of library.db may hold it (where the caller allows them).
// A restricted viewer (off the host machine, or under the family-mode lock)
// finds only images of directories it may see; the others are "Image not
// found". An unrestricted viewer costs no extra query.
//
// Each failure belongs to one requested image and becomes its error entry:
// {"directory_id", "error", "id"} (+ "library_id" when the locator gave
// one), `error` being the failure's text form ("Not found: Image not found").
#pragma once

#include "db/library.h"
#include "services/context.h"
#include "services/visibility.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::services::curation {

// One image as the request named it.
struct RequestedImage {
  std::int64_t image_id = 0;
  // Set for a located image (with its library as sent); empty for a bare id.
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
};

// What a batch did: how many images it moved, deleted or queued, and an
// error entry for each image it could not.
struct BatchOutcome {
  std::int64_t done = 0;
  nlohmann::json errors = nlohmann::json::array();
};

// Where a requested image lives.
struct ImagePlace {
  db::library::LibraryHandle library;
  bool primary = true;
  // Empty: the legacy tables of the library's own library.db.
  std::optional<std::int64_t> directory_id;
};

struct ResolveRules {
  // Located images may name a mounted library (delete, tasks); otherwise
  // Invalid "Batch move works within the primary library".
  bool mounted_libraries = true;
  // A bare id that no directory database holds may be a legacy image.
  bool legacy_images = true;
  // A located image's row is looked up here; a caller that reads the row
  // itself anyway (move) leaves it to its own query.
  bool check_image_row = true;
};

// Resolves the images of one request; keeps what it learned (visible
// directories per library, the directory list) for the request's life.
// Blocking.
class ImageResolver {
 public:
  ImageResolver(const ServiceContext& context, visibility::Viewer viewer, ResolveRules rules);

  // Throws DomainError: NotFound "Image not found", "Library '{}' not found
  // or not mounted", Invalid "Ambiguous image id; give directory_id", "Batch
  // move works within the primary library", and the errors of reading the
  // visible directories.
  ImagePlace resolve(const RequestedImage& requested);

 private:
  const std::optional<visibility::DirectorySet>& visible_in(const db::library::Library& library);
  ImagePlace resolve_item(const RequestedImage& requested);
  ImagePlace resolve_bare(std::int64_t image_id);

  const ServiceContext& context_;
  visibility::Viewer viewer_;
  ResolveRules rules_;
  std::map<std::string, std::optional<visibility::DirectorySet>> visible_;
  std::optional<std::vector<std::int64_t>> primary_directories_;  // ascending, visible only
  // Directories whose database file was found, by library uuid: checked once per request.
  std::set<std::pair<std::string, std::int64_t>> existing_;
};

// The text form of a failure: a DomainError's (an HTTP handler error's text
// is the same for the same kind), database errors as "Database error: {}",
// anything else as Internal with its text.
std::string error_text(std::exception_ptr failure);

// The error entry of a requested image.
nlohmann::json error_entry(const RequestedImage& requested, const std::string& error);

}  // namespace quillmarsh::services::curation

// Where a watched position belongs. Positions of every library are kept in
// the primary library's watch_history, keyed by a locator: the library's
// uuid, a watched directory's id and the image's id in that directory's
// database. An image id alone names nothing, since every directory database
// numbers its images from 1, so a position is stored only once its image
// has been found in exactly one directory database.
//
// Rows of the older layout lack the library (and perhaps the directory).
// They are still read, replaced on save and deleted with the locator they
// resolve to (match_legacy_rows).
//
// Everything here blocks: call it from the blocking pool. Nothing here
// creates a database: a directory without its database file is passed over
// before any pool is asked for, and failures only shrink what is found.
#pragma once

#include "db/library.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmarsh::services::watch_history {

// The one directory database that holds an image.
struct Locator {
  std::string library_uuid;
  std::int64_t directory_id = 0;

  bool operator==(const Locator&) const = default;
};

// "primary" or the primary library's uuid: the primary library; any other
// text: the mounted library of that uuid; otherwise nullptr.
db::library::LibraryHandle resolve_library(const db::library::LibraryRegistry& libraries, std::string_view library_id);

// Finds images in directory databases. One finder serves one request: it
// keeps the connections and the probe statements it opened until it goes,
// so a walk over many positions (continue-watching) prepares each directory's
// probe once instead of once per position.
class ImageFinder {
 public:
  explicit ImageFinder(const db::library::LibraryRegistry& libraries);
  ~ImageFinder();
  ImageFinder(const ImageFinder&) = delete;
  ImageFinder& operator=(const ImageFinder&) = delete;

  // The single directory database holding `image_id`, among the library
  // `library_id` names (every library, the primary first, when absent) and
  // the directory `directory_id` (every directory database of each
  // candidate library when absent). Not located when the library is
  // unknown, or when no directory or more than one holds the image.
  std::optional<Locator> locate_image(const std::optional<std::string>& library_id,
                                      std::optional<std::int64_t> directory_id, std::int64_t image_id);

 private:
  struct Probe;
  // Whether the directory's database has the image; false when it cannot
  // be asked.
  bool holds(const db::library::Library& library, std::int64_t directory_id, std::int64_t image_id);
  const std::vector<std::int64_t>& directory_ids(const db::library::Library& library);

  const db::library::LibraryRegistry& libraries_;
  std::optional<std::vector<db::library::LibraryHandle>> all_;
  std::map<std::pair<std::string, std::int64_t>, std::unique_ptr<Probe>> probes_;
  std::unordered_map<std::string, std::vector<std::int64_t>> directory_ids_;
};

// The legacy rows of an image that resolve to `target`: one flag for a row
// with a directory, one for a row without.
struct LegacyMatch {
  bool with_directory = false;
  bool without_directory = false;
};

// Reads the image's legacy rows from the primary library and locates each
// (no library; its directory when it has one). Both flags are false when
// the rows cannot be read; a row that fails to read is passed over.
LegacyMatch match_legacy_rows(ImageFinder& finder, const db::library::Library& primary, std::int64_t image_id,
                              const Locator& target);

}  // namespace quillmarsh::services::watch_history

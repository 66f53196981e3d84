// The figures of a library overview: images, favourites, missing files and
// ratings summed over every directory database of the primary library, with
// the tag, directory and queue counts of its library.db; the images without
// any tag; and the counts shown with each library in the list of libraries.
//
// The directory databases are the "<id>.db" files of the primary library's
// directories folder (a disabled directory counts like any other). A database
// that cannot be opened or asked is left out, a count that fails is 0, and
// nothing is logged: the overview always has figures. A viewer other than the
// unrestricted one (services/visibility.h) is given the figures of the
// directories it may see only: their databases, their number and the queue's
// tasks within its scope (services/task_queue_admin.h); the tag count is the
// library's.
//
// Failures are util::DomainError: Internal "Connection pool error: {}" when
// library.db gives no connection, and the errors of the visible set. Every
// call blocks.
#pragma once

#include "db/library.h"
#include "services/context.h"
#include "services/visibility.h"

#include <cstdint>
#include <map>
#include <string>

namespace quillmarsh::services::libraries {

struct LibraryOverview {
  std::map<std::string, std::int64_t> by_rating;  // "unrated" for an empty rating
  std::int64_t favorites = 0;
  std::int64_t missing_files = 0;
  std::int64_t queue_pending = 0;
  std::int64_t queue_processing = 0;
  std::int64_t total_images = 0;
  std::int64_t total_tags = 0;
  std::int64_t watch_directories = 0;
};

// The primary library's overview as the viewer may see it. Blocking.
LibraryOverview overview(const ServiceContext& context, const visibility::Viewer& viewer);

struct LibraryCounts {
  std::int64_t directories = 0;
  std::int64_t tags = 0;
  std::int64_t total_images = 0;  // the directories' stored image counts
};

// The counts of `library`'s own library.db over the directories the viewer
// may see (a count that fails is 0). Blocking.
LibraryCounts counts(const db::library::Library& library, const visibility::Viewer& viewer);

// The images without any tag over the directories the viewer may see. Throws
// only the errors of the visible set. Blocking.
std::int64_t untagged_count(const ServiceContext& context, const visibility::Viewer& viewer);

}  // namespace quillmarsh::services::libraries

// The gallery's list of images and videos over one library or all of them,
// filtered, ordered and paged.
//
// Each library keeps one database per watched directory. The list asks every
// directory the viewer may see (services/visibility.h) for its count and for
// the ids and sort keys of its first offset + per_page rows, ranks those
// candidates in memory and then loads rows, files and tags for the page
// alone. The directories are asked a few at a time on the blocking pool, and
// the directories on the page load their rows the same way, each in the
// snapshot its candidates and count were read in; the library names the
// tags of all its directories' rows with one statement.
// A request for one directory lets that database page by itself. A
// library that has no directory databases at all still keeps its images in
// its library.db (the legacy layout) and is answered from there.
//
// A directory whose database cannot be opened or queried while several are
// merged is left out of both the page and the total, with a warning in the
// log; the others still answer.
#pragma once

#include "services/catalog/filters.h"
#include "services/catalog/sort.h"
#include "services/context.h"
#include "services/visibility.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::services::catalog {

// A checked list request.
struct ImageListRequest {
  ImageListFilter filter;
  ImageSortOrder sort = ImageSortOrder::Newest;
  std::optional<std::int64_t> seed;
  std::int64_t page = 1;       // at least 1
  std::int64_t per_page = 50;  // at least 1
  std::int64_t offset = 0;     // (page - 1) * per_page, saturated
};

struct ImageListPage {
  std::vector<nlohmann::json> images;  // the records of record.h, in page order
  std::int64_t total = 0;
};

// The page and the total across every directory concerned. Throws
// DomainError (NotFound "Library '{}' not found or not mounted", Internal
// for pool and database failures that end the request). Blocking; spreads
// the directories over a few threads of the context's blocking pool.
ImageListPage list_images(const ServiceContext& context, const visibility::Viewer& viewer,
                          const ImageListRequest& request, std::chrono::system_clock::time_point now);

// The count of the images matching the conditions, and the same for a
// directory database (its conditions from build_directory_conditions), which
// without any filter reads no row. The benchmark runs the very same text as
// the list.
std::string count_sql(const SqlConditions& conditions);
std::string directory_count_sql(const SqlConditions& conditions);

// "SELECT i.id[, key] FROM images i WHERE ... ORDER BY ... LIMIT ?n OFFSET ?m";
// for an unseeded "random", every matching id without an order (one pass
// gives the count too, and the draw happens in memory).
struct KeyStatement {
  std::string sql;
  std::vector<SqlValue> values;
};
KeyStatement key_statement(const SqlConditions& conditions, ImageSortOrder order,
                           const std::optional<ShuffleSeed>& shuffle, std::int64_t limit, std::int64_t offset);

}  // namespace quillmarsh::services::catalog

// One image named exactly: ids are counted per directory database, so an
// image id alone may name several images; with its directory and library
// it names one. The favourite routes take it, and the batch routes take a
// list of them beside bare ids.
#pragma once

#include "server/extract.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quillmarsh::routes::images::curation {

struct ImageLocator {
  std::int64_t image_id = 0;
  std::int64_t directory_id = 0;
  // Absent or null: the primary library.
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(ImageLocator, REQUIRED(image_id), REQUIRED(directory_id), OPTIONAL(library_id));

}  // namespace quillmarsh::routes::images::curation

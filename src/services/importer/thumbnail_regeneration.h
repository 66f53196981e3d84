// Remaking the thumbnails a library lost (deleted by hand, a cache wiped):
// maintenance asks for it over all directories or one.
#pragma once

#include "db/library.h"

#include <cstdint>
#include <optional>

namespace quillmarsh::services::importer {

struct ThumbnailRegeneration {
  std::int64_t missing = 0;      // sources tried for absent thumbnails
  std::int64_t regenerated = 0;  // thumbnails made
  std::int64_t failed = 0;       // sources that gave none
};

// Makes every absent thumbnail of the library's directory databases (or of
// `directory_id`'s only), trying each file that shows its content until one
// gives it. A database that is missing or cannot be read adds nothing; a
// thumbnail that is there is never redone. Blocking; runs at low priority.
ThumbnailRegeneration regenerate_missing_thumbnails(const db::library::Library& library,
                                                    std::optional<std::int64_t> directory_id);

}  // namespace quillmarsh::services::importer

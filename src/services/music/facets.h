// The values the music filters offer: the artists, album titles, genres,
// years and folders of the available tracks the viewer may see.
#pragma once

#include "db/library.h"
#include "services/visibility.h"

#include <nlohmann/json.hpp>

namespace quillmarsh::services::music {

// {"albums", "artists", "folders", "genres", "years"}; every statement runs
// before anything is answered. A value of the wrong type is Internal
// "Database error: a facet value is not {}". Blocking.
nlohmann::json facets(const db::library::Library& library, const visibility::Viewer& viewer);

}  // namespace quillmarsh::services::music

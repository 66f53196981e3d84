// The album listing and the single album with its tracks. An album exists
// here only through its available tracks the viewer may see: the listing
// aggregates over the tracks that pass the filters, and an album none of
// whose tracks remains is NotFound "Album not found".
#pragma once

#include "db/library.h"
#include "services/music/records.h"
#include "services/visibility.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace quillmarsh::services::music {

// {"albums", "page", "per_page", "total"}, by artist, title (ignoring ASCII
// case) and id; the covers' artwork versions come from one query after the
// page. Blocking.
nlohmann::json list_albums(const db::library::Library& library, const visibility::Viewer& viewer,
                           const ListQuery& query);

// {"album", "tracks"}: the album record and its available tracks the viewer
// may see, by disc, track number and id. Blocking.
nlohmann::json get_album(const db::library::Library& library, const visibility::Viewer& viewer,
                         std::int64_t album_id);

}  // namespace quillmarsh::services::music

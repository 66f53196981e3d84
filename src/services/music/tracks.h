// The track listing and the single track of one library, as the viewer may
// see them. Both answer from one pooled connection of the library's
// library.db; the listing is one count and one page query over the same
// filters (records.h).
#pragma once

#include "db/library.h"
#include "services/music/records.h"
#include "services/visibility.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace quillmarsh::services::music {

// {"page", "per_page", "total", "tracks"}: the available tracks that pass
// the filters, by artist and album (ignoring ASCII case), disc, track
// number and id. Blocking.
nlohmann::json list_tracks(const db::library::Library& library, const visibility::Viewer& viewer,
                           const ListQuery& query);

// {"track"}: the record of an available track the viewer may see, else
// NotFound "Track not found". Blocking.
nlohmann::json get_track(const db::library::Library& library, const visibility::Viewer& viewer,
                         std::int64_t track_id);

}  // namespace quillmarsh::services::music

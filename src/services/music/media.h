// A track's favourite mark, and the files behind the stream_url and
// artwork_url of its record: which file a track's audio or artwork is, where
// it may be opened from, and whether an artwork URL names the picture's
// current version.
//
// Only available tracks the viewer may see have either; any other track is
// NotFound "Track not found" (audio, favourite) or "Artwork unavailable".
#pragma once

#include "db/library.h"
#include "services/visibility.h"
#include "util/unique_fd.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillmarsh::services::music {

// {"id", "is_favorite"}. A track that already held the value counts as
// changed, so a repeated request answers the same. Blocking.
nlohmann::json set_favorite(const db::library::Library& library, const visibility::Viewer& viewer,
                            std::int64_t track_id, bool is_favorite);

enum class Media { Audio, Artwork };

// The file a track's media is: its audio file, or its artwork (the track's
// own, else its album's). NotFound "File unavailable" when that is no
// regular file. The connection is given back before this returns, so a long
// download holds none. Blocking.
std::filesystem::path media_path(const db::library::Library& library, const visibility::Viewer& viewer,
                                 std::int64_t track_id, Media media);

// Opens the media file where it really is: a track or a folder picture only
// inside the library's watched folders, extracted artwork only in the
// library's artwork folder, so a link to anywhere else is NotFound "File
// unavailable" as a missing file is. Blocking.
util::UniqueFd open_media(const db::library::Library& library, const std::filesystem::path& path);

// Whether `path` is the very picture version `requested` (the `v` of an
// artwork URL) names: only a picture of the music-artwork folder, named by
// its content, has a version at all.
bool is_current_artwork(const std::filesystem::path& library_root, const std::filesystem::path& path,
                        const std::optional<std::string>& requested);

}  // namespace quillmarsh::services::music

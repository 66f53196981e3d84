// Which picture shows for a music track and for its album.
//
// A track's artwork is the picture embedded in its tags, decoded once and
// kept as a PNG named after the SHA-256 of the embedded bytes in the
// library's `music-artwork` folder, or else a picture file of the track's own
// folder (an album-named picture, a fixed cover name, a cover word, or a lone
// or square picture that the folder's other tracks do not contradict). An
// album's artwork is the first existing artwork of its available tracks in
// disc and track order. Paths are stored as text in `music_tracks` and
// `music_albums`.
//
// Nothing here logs; only the database steps can fail, with
// util::DomainError (Internal) "Database error: {}". Blocking.
#pragma once

#include "util/domain_error.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::services::importer {

// One picture of a tag: its picture type (3 is the front cover, as ID3v2
// and FLAC number them) and its bytes as stored.
struct EmbeddedPicture {
  int type = 0;
  std::string data;
};
using TagPictures = std::vector<EmbeddedPicture>;

// `library_root`/music-artwork.
std::filesystem::path artwork_folder(const std::filesystem::path& library_root);

// The cached file of the chosen tag's front cover (else its first picture),
// or, when that tag has none, of the first tag of `all_tags` that has any.
// Nothing when there is no picture or it cannot be decoded or written.
std::optional<std::string> extract_embedded_artwork(const std::filesystem::path& library_root,
                                                    const TagPictures* chosen,
                                                    const std::vector<TagPictures>& all_tags);

// A picture file of the track's folder for `album_title`, or nothing.
std::optional<std::string> find_folder_artwork(SQLite::Database& db, const std::filesystem::path& track,
                                               std::string_view album_title);

// Whether `artwork_path`, component by component, lies inside `library_root`/music-artwork.
bool is_cached_artwork_path(const std::filesystem::path& library_root, std::string_view artwork_path);

// Sets the album's artwork from its available tracks and clears the track
// artwork paths whose file is gone. Runs inside the caller's transaction.
void refresh_album_artwork(SQLite::Database& db, std::int64_t album_id);

// Unicode lower case, then only the alphabetic and numeric characters:
// "Unknown Album" gives "unknownalbum".
std::string normalize_artwork_name(std::string_view text);

// The last component is a valid UTF-8 name whose lower case contains none of
// "back", "inside", "booklet".
bool is_usable_artwork_name(const std::filesystem::path& path);

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string artwork_path_text(const std::filesystem::path& path);

}  // namespace quillmarsh::services::importer

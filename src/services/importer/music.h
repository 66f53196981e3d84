// The music index of a library: one `music_tracks` row per audio file of its
// watched directories and one `music_albums` row per album, both in the
// library database (library.db), with their artwork (artwork.h).
//
// An import reads the file's tags (TagLib), derives title, artists, album,
// genre, year, disc and track and the duration, picks the artwork and
// upserts album and track in one transaction. A file already indexed whose
// size, modification time and artwork are unchanged is left alone without
// reading its tags (unless forced). A vanished file's row is only flagged
// unavailable, so its id and favourite flag survive until it returns.
//
// All operations are blocking and log nothing; failures are util::DomainError
// (Internal) "IO error: {}", "Connection pool error: {}" or "Database error: {}".
#pragma once

#include "db/library.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::importer {

// Each function that may change the index answers whether it changed
// `music_tracks` or `music_albums`, so that its caller can announce it
// (services::MusicUpdates).

// Indexes the audio file at `path` under `directory_id`. Not an audio file,
// not a regular file, or unchanged (without `force`): success, nothing
// written (false).
bool import_music_track(const db::library::Library& library, std::int64_t directory_id,
                        const std::filesystem::path& path, bool force);

// Flags the track of `path` unavailable and refreshes its album's artwork;
// true when the track was available.
bool mark_music_track_unavailable(const db::library::Library& library, const std::filesystem::path& path);

// Withdraws the music of a whole directory: in one transaction every track
// of `directory_id` is flagged unavailable and the artwork of each album
// that had available tracks there is chosen again from what remains. True
// when a track was available.
bool mark_directory_music_unavailable(const db::library::Library& library, std::int64_t directory_id);

// The track of `from` (or every track below a folder) now lives at `to`,
// keeping its id and favourite; a track already indexed at a destination
// keeps its place and the moved one is flagged unavailable instead. True
// when a track was moved or flagged.
bool rename_music_tracks(const db::library::Library& library, const std::filesystem::path& from,
                         const std::filesystem::path& to);

// Flags every available track of the directory whose file is no longer a
// regular file; stops at the first failure. True when one was flagged.
bool mark_missing_music_tracks(const db::library::Library& library, std::int64_t directory_id);

// The longest leading run of ASCII digits as a number; `fallback` when there
// is none or it overflows ("3/12" gives 3, "+1" the fallback).
std::int64_t parse_leading_number(std::optional<std::string_view> text, std::int64_t fallback);

// "untagged:<path>" for the album "Unknown Album"; otherwise the lower-cased
// album artist, the lower-cased album and the year (0 for none) joined by U+001F.
std::string music_album_key(std::string_view album_artist, std::string_view album, std::optional<std::int64_t> year,
                            std::string_view path_text);

// The id of the album with `album_key`. Throws SQLite::Exception (also when
// there is none).
std::int64_t album_id_by_key(SQLite::Database& db, const std::string& album_key);

// What an import derives from a file's tags (exposed for tests).
struct TrackFields {
  std::string title;
  std::string artist;
  std::string album_artist;
  std::string album;
  std::optional<std::string> genre;
  std::optional<std::int64_t> year;
  std::int64_t disc_number = 1;
  std::int64_t track_number = 0;
  std::optional<double> duration;  // seconds
};
TrackFields read_track_fields(const std::filesystem::path& path);

}  // namespace quillmarsh::services::importer

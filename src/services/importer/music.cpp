/*
 * Turns audio files into rows of the music tables and keeps those rows in step when files move or
 * vanish. On import, read_file_tags gathers a file's tags in a fixed order, read_track picks one
 * of them and derives the fields, and import_music_track writes album and track. Rows are found by
 * the lossy UTF-8 text of the path, so the functions taking a path convert it the same way before
 * touching the database. Writes go through in_transaction, and tags and artwork are read before it
 * takes the write lock. When a track changes album or availability, refresh_album_artwork runs
 * after the row update, in the same transaction.
 */
#include "services/importer/music.h"

#include "util/domain_error.h"
#include "services/importer/artwork.h"
#include "services/importer/cleanup.h"
#include "services/importer/import.h"
#include "services/importer/media_kinds.h"
#include "util/text.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <taglib/aifffile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tdebuglistener.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace quillmarsh::services::importer {
namespace {

using util::DomainError;

// Both the default for a missing album and the marker that music_album_key tests, so a file whose
// tag literally says "Unknown Album" is treated as untagged too.
constexpr std::string_view UNKNOWN_ALBUM = "Unknown Album";
constexpr std::string_view UNKNOWN_ARTIST = "Unknown Artist";

// TagLib reports unreadable files on stderr; an unreadable file is an
// ordinary outcome here (the defaults apply), so its chatter is dropped.
class QuietTagLib : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String&) override {}
};

// TagLib keeps the bare pointer to the listener, hence the static object; the once_flag lets
// several threads make their first read at the same time.
void silence_taglib() {
  static std::once_flag once;
  static QuietTagLib quiet;
  std::call_once(once, [] { TagLib::setDebugListener(&quiet); });
}

// One tag block of a file: its text fields together with the pictures found in that same block, so
// artwork can be taken from the block that gave the fields.
struct TagData {
  TagLib::PropertyMap properties;
  TagPictures pictures;
};

// `read` tells a file TagLib could open from one it could not; an opened file may still have no
// tags. `primary` is an index into `tags`, empty when the format's own kind of tag is absent.
struct FileTags {
  bool read = false;
  std::vector<TagData> tags;
  std::optional<std::size_t> primary;
  std::optional<double> duration;
};

// Copies by explicit size because picture data holds zero bytes; the copy also outlives the TagLib
// file, which is gone once read_file_tags returns.
std::string bytes_of(const TagLib::ByteVector& data) { return std::string(data.data(), data.size()); }

// The cast skips APIC frames that TagLib did not parse into an attached picture.
TagPictures id3v2_pictures(TagLib::ID3v2::Tag* tag) {
  TagPictures pictures;
  for (auto* frame : tag->frameListMap()["APIC"])
    if (auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame))
      pictures.push_back({static_cast<int>(picture->type()), bytes_of(picture->picture())});
  return pictures;
}

// Also serves Vorbis and Opus, whose comments hand out pictures as the same FLAC type.
TagPictures flac_pictures(const TagLib::List<TagLib::FLAC::Picture*>& list) {
  TagPictures pictures;
  for (auto* picture : list) pictures.push_back({static_cast<int>(picture->type()), bytes_of(picture->data())});
  return pictures;
}

TagPictures mp4_pictures(TagLib::MP4::Tag* tag) {
  TagPictures pictures;
  // MP4 covers carry no picture type; an album's cover atom is its front cover.
  if (tag->contains("covr"))
    for (const auto& art : tag->item("covr").toCoverArtList()) pictures.push_back({3, bytes_of(art.data())});
  return pictures;
}

TagPictures asf_pictures(TagLib::ASF::Tag* tag) {
  TagPictures pictures;
  if (tag->contains("WM/Picture"))
    for (const auto& attribute : tag->attribute("WM/Picture")) {
      const auto picture = attribute.toPicture();
      // An attribute that does not parse as a picture is left out rather than stored as empty
      // data.
      if (picture.isValid()) pictures.push_back({static_cast<int>(picture.type()), bytes_of(picture.picture())});
    }
  return pictures;
}

// The file's tags in a fixed order per format, and which of them is the
// format's own (primary) kind when the file carries it. Each tag class has
// its own (non-virtual) properties(), so every call names the class.
void collect_tags(TagLib::File* file, FileTags& out) {
  // The index is taken before the push, so it names the entry about to be added.
  auto add = [&](TagLib::PropertyMap properties, TagPictures pictures, bool primary) {
    if (primary) out.primary = out.tags.size();
    out.tags.push_back({std::move(properties), std::move(pictures)});
  };
  // The order of the add calls is the order of precedence: read_track takes the first entry with a
  // title, artist or album, so ID3v2 wins over APE and APE over ID3v1 here. The has...() tests
  // keep tags that the file does not carry from being added as empty entries.
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
    if (mpeg->hasID3v2Tag()) add(mpeg->ID3v2Tag()->properties(), id3v2_pictures(mpeg->ID3v2Tag()), true);
    if (mpeg->hasAPETag()) add(mpeg->APETag()->properties(), {}, false);
    if (mpeg->hasID3v1Tag()) add(mpeg->ID3v1Tag()->properties(), {}, false);
  } else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
    // FLAC keeps its pictures in metadata blocks beside the comment.
    TagPictures pictures = flac_pictures(flac->pictureList());
    // Pictures inside the comment are appended after those of the metadata blocks, and both travel
    // with the comment's fields.
    if (flac->hasXiphComment()) {
      auto more = flac_pictures(flac->xiphComment()->pictureList());
      pictures.insert(pictures.end(), more.begin(), more.end());
      add(flac->xiphComment()->properties(), std::move(pictures), true);
    } else if (!pictures.empty()) {
      // Without a comment the pictures still get an entry so that artwork can be found. Its fields
      // are empty, so an ID3 tag below that has a title, artist or album is chosen before it.
      add(TagLib::PropertyMap(), std::move(pictures), false);
    }
    if (flac->hasID3v2Tag()) add(flac->ID3v2Tag()->properties(), id3v2_pictures(flac->ID3v2Tag()), false);
    if (flac->hasID3v1Tag()) add(flac->ID3v1Tag()->properties(), {}, false);
  } else if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
    // Added without a test, so a Vorbis or Opus file has one entry, and a primary, even when its
    // comment is empty.
    add(vorbis->tag()->properties(), flac_pictures(vorbis->tag()->pictureList()), true);
  } else if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
    add(opus->tag()->properties(), flac_pictures(opus->tag()->pictureList()), true);
  } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
    if (mp4->hasMP4Tag()) add(mp4->tag()->properties(), mp4_pictures(mp4->tag()), true);
  } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
    if (wav->hasID3v2Tag()) add(wav->ID3v2Tag()->properties(), id3v2_pictures(wav->ID3v2Tag()), true);
    if (wav->hasInfoTag()) add(wav->InfoTag()->properties(), {}, false);
  } else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
    if (aiff->hasID3v2Tag()) add(aiff->tag()->properties(), id3v2_pictures(aiff->tag()), true);
  } else if (auto* asf = dynamic_cast<TagLib::ASF::File*>(file)) {
    add(asf->tag()->properties(), asf_pictures(asf->tag()), true);
  } else if (file->tag() && !file->tag()->isEmpty()) {
    // Other formats TagLib can open give their text fields only; no pictures are collected for
    // them.
    add(file->properties(), {}, true);
  }
}

// Result for one file, copied out of TagLib's objects. An unreadable file is not an error: it
// comes back with `read` false and nothing else set. The duration is only filled when audio
// properties were asked for.
FileTags read_file_tags(const std::filesystem::path& path, bool with_audio_properties) {
  silence_taglib();
  FileTags out;
  TagLib::FileRef ref(path.c_str(), with_audio_properties, TagLib::AudioProperties::Average);
  if (ref.isNull() || !ref.file()->isValid()) return out;
  out.read = true;
  collect_tags(ref.file(), out);
  if (with_audio_properties)
    if (const auto* properties = ref.audioProperties())
      out.duration = static_cast<double>(properties->lengthInMilliseconds()) / 1000.0;
  return out;
}

// First value of a key that may hold several, as UTF-8. Only a missing key or an empty list gives
// nullopt; an empty first value counts as present.
std::optional<std::string> field(const TagLib::PropertyMap& properties, const char* key) {
  auto found = properties.find(key);
  if (found == properties.end() || found->second.isEmpty()) return std::nullopt;
  return found->second.front().to8Bit(true);
}

// One of the three is enough for read_track to prefer this tag over the format's primary one.
bool holds_identity(const TagData& tag) {
  return field(tag.properties, "TITLE") || field(tag.properties, "ARTIST") || field(tag.properties, "ALBUM");
}

// Four decimal digits at the start (after blanks) make the year.
std::optional<std::int64_t> leading_four_digit_year(std::string_view text) {
  // "2021-05-03" and " 2021" both give 2021, and so does "20210503", since what follows the four
  // digits is not looked at; "99" gives none.
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  // `at` is at most the size, so the unsigned subtraction cannot wrap.
  if (text.size() - at < 4) return std::nullopt;
  std::int64_t year = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    year = year * 10 + (text[i] - '0');
  }
  return year;
}

// The whole text as an unsigned 32-bit number, one leading "+" allowed.
std::optional<std::int64_t> whole_u32(std::string_view text) {
  // std::from_chars does not accept a plus sign, so it is taken off first; a second one, as in
  // "++3", then makes the parse fail.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test rejects trailing text such as "3/12"; the error test rejects no digits, a minus
  // sign and values above 4294967295.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Tries the whole text first, then its leading digits: "+3" gives 3 by the first way and "3/12"
// gives 3 by the second, while "+3/12" fails both and gives the fallback. "5000000000" is too big
// for 32 bits but still comes through the second way unchanged.
std::int64_t position_number(const std::optional<std::string>& text, std::int64_t fallback) {
  if (text)
    if (auto whole = whole_u32(*text)) return *whole;
  return parse_leading_number(text ? std::optional<std::string_view>(*text) : std::nullopt, fallback);
}

// `chosen` is an index into `tags.tags`; it is empty only when the file gave no tags at all.
struct ReadTrack {
  TrackFields fields;
  FileTags tags;
  std::optional<std::size_t> chosen;
};

// Reads the file and derives its fields. It has no failure result for unreadable files: these get
// the stem as title and the defaults for the rest.
ReadTrack read_track(const std::filesystem::path& path) {
  ReadTrack result;
  FileTags first = read_file_tags(path, true);
  if (first.read && !first.tags.empty()) {
    result.tags = std::move(first);
  } else {
    // A first read that failed or found no tags is tried again without audio properties. This
    // second read measures no duration, so the one from the first read is carried over if that
    // read succeeded.
    result.tags = read_file_tags(path, false);
    result.tags.duration = first.read ? first.duration : std::nullopt;
  }
  auto& tags = result.tags.tags;
  // Choice of tag: the first that holds a title, artist or album, else the format's primary one,
  // else the first entry. An ID3v2 tag with only a genre thus loses to an ID3v1 tag with a title.
  for (std::size_t i = 0; i < tags.size() && !result.chosen; ++i)
    if (holds_identity(tags[i])) result.chosen = i;
  if (!result.chosen) result.chosen = result.tags.primary;
  if (!result.chosen && !tags.empty()) result.chosen = 0;

  TrackFields& fields = result.fields;
  static const TagLib::PropertyMap NONE;
  // All fields come from the one chosen tag; gaps are not filled from the others. NONE is static
  // so the reference has an empty map to bind to when there is no tag.
  const TagLib::PropertyMap& properties = result.chosen ? tags[*result.chosen].properties : NONE;

  const std::string name = path.filename().native();
  const auto extension = path_extension(name);
  // Drops the extension and its dot: "song.flac" has 9 characters, less 4 and 1 leaves "song". The
  // length cannot underflow, because an extension is only reported after a dot.
  const std::string stem = extension ? name.substr(0, name.size() - extension->size() - 1) : name;
  if (auto title = field(properties, "TITLE"))
    fields.title = *title;
  else
    fields.title = util::is_valid_utf8(stem) ? stem : "Untitled";
  fields.artist = field(properties, "ARTIST").value_or(std::string(UNKNOWN_ARTIST));
  // Falls back on the track artist, which already has its own default, so this may also end up as
  // "Unknown Artist".
  fields.album_artist = field(properties, "ALBUMARTIST").value_or(fields.artist);
  fields.album = field(properties, "ALBUM").value_or(std::string(UNKNOWN_ALBUM));
  fields.genre = field(properties, "GENRE");

  const auto recording_date = field(properties, "DATE");
  const auto year_text = field(properties, "YEAR");
  std::optional<std::int64_t> year;
  // YEAR is tried before DATE, and DATE is read here only when YEAR is absent. If this gives no
  // year, the leading digits of DATE are used: YEAR "99" with DATE "2001-04" gives 2001, and DATE
  // "987" alone gives 987.
  if (const auto& text = year_text ? year_text : recording_date) year = leading_four_digit_year(*text);
  if (!year)
    year = parse_leading_number(recording_date ? std::optional<std::string_view>(*recording_date) : std::nullopt, 0);
  // Zero stands for no year, both from the fallback above and from a tag saying "0000", and is
  // stored as null.
  if (*year >= 1) fields.year = year;

  fields.disc_number = position_number(field(properties, "DISCNUMBER"), 1);
  fields.track_number = position_number(field(properties, "TRACKNUMBER"), 0);
  fields.duration = result.tags.duration;
  return result;
}

// Modification time in whole milliseconds, the finer part cut off: 1700000000 s and 250999999 ns
// give 1700000000250. Times before 1970 give nullopt.
std::optional<std::int64_t> modified_millis(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return std::nullopt;
  const auto seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  // Leaves room for the multiplication by 1000 and for up to 999 ms added after it, so the result
  // cannot overflow.
  if (seconds > std::numeric_limits<std::int64_t>::max() / 1000 - 1) return std::nullopt;
  return seconds * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

// Runs `work` inside "BEGIN IMMEDIATE" ... "COMMIT"; any failure rolls back
// and becomes "Database error: {}" (a DomainError passes unchanged). Every
// caller reads before it writes: a deferred transaction whose read snapshot
// another connection's commit (a scan's import) made stale cannot take the
// write lock and fails at once with "database is locked", without the busy
// wait, so the write lock is taken first.
template <class Work>
void in_transaction(SQLite::Database& db, Work work) {
  try {
    db.exec("BEGIN IMMEDIATE");
    work();
    db.exec("COMMIT");
  } catch (const std::exception& error) {
    // Autocommit is off only while a transaction is open. If BEGIN failed, or SQLite already
    // rolled back, there is nothing to undo and ROLLBACK would itself fail.
    if (!sqlite3_get_autocommit(db.getHandle())) {
      try {
        db.exec("ROLLBACK");
      } catch (const SQLite::Exception&) {
        // The connection rolled back by itself.
      }
    }
    if (const auto* app_error = dynamic_cast<const DomainError*>(&error)) throw *app_error;
    throw util::DomainError::from_sqlite(error);
  }
}

// Follows symbolic links; any failure of stat counts as absent.
bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// What the index holds about a file already imported: the values compared with the file on disk,
// and the album to refresh if the track leaves it.
struct StoredTrack {
  std::optional<std::int64_t> file_size;
  std::optional<std::int64_t> modified_at;
  std::optional<std::string> artwork_path;
  std::int64_t album_id = 0;
  std::string album_title;
};

// Looks at available tracks only. A track flagged unavailable therefore counts as new when its
// file returns, and is imported again even if size and time are unchanged, which makes it
// available.
std::optional<StoredTrack> stored_track(SQLite::Database& db, const std::string& path_text) {
  try {
    SQLite::Statement query(db,
                            "SELECT t.file_size,t.modified_at,t.artwork_path,t.album_id,a.title\n"
                            "FROM music_tracks t JOIN music_albums a ON a.id=t.album_id\n"
                            "WHERE t.path = ?1 AND t.is_available = 1");
    query.bind(1, path_text);
    if (!query.executeStep()) return std::nullopt;
    StoredTrack stored;
    if (!query.getColumn(0).isNull()) stored.file_size = query.getColumn(0).getInt64();
    if (!query.getColumn(1).isNull()) stored.modified_at = query.getColumn(1).getInt64();
    if (!query.getColumn(2).isNull()) stored.artwork_path = query.getColumn(2).getString();
    stored.album_id = query.getColumn(3).getInt64();
    stored.album_title = query.getColumn(4).getString();
    return stored;
  } catch (const SQLite::Exception& error) {
    throw util::DomainError::from_sqlite(error);
  }
}

// Flags the track at `path_text` unavailable; its album may lose its cover.
// True when the track was available.
bool flag_track_unavailable(SQLite::Database& db, const std::string& path_text) {
  std::optional<std::int64_t> album_id;
  {
    SQLite::Statement query(db, "SELECT album_id FROM music_tracks WHERE path=?1");
    query.bind(1, path_text);
    if (query.executeStep()) album_id = query.getColumn(0).getInt64();
  }
  // The condition on is_available makes the changed row count tell whether the track was available
  // before.
  SQLite::Statement update(db, "UPDATE music_tracks SET is_available = 0 WHERE path = ?1 AND is_available = 1");
  update.bind(1, path_text);
  const bool flagged = update.exec() > 0;
  // Comes after the update so that the album's artwork is chosen with this track already flagged.
  if (album_id) refresh_album_artwork(db, *album_id);
  return flagged;
}

}  // namespace

std::int64_t parse_leading_number(std::optional<std::string_view> text, std::int64_t fallback) {
  if (!text) return fallback;
  std::size_t digits = 0;
  while (digits < text->size() && (*text)[digits] >= '0' && (*text)[digits] <= '9') ++digits;
  if (digits == 0) return fallback;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + digits, value);
  // At least one digit is present here, so the only possible error is a number beyond 64 bits.
  if (error != std::errc()) return fallback;
  return value;
}

std::string music_album_key(std::string_view album_artist, std::string_view album, std::optional<std::int64_t> year,
                            std::string_view path_text) {
  // The path makes an album of its own for each untagged file, instead of one large album of
  // unrelated files. The comparison is exact, so "unknown album" gets an ordinary key.
  if (album == UNKNOWN_ALBUM) return "untagged:" + std::string(path_text);
  auto lower = [](std::string_view text) {
    return util::unicode_lower(util::utf8_lossy(text)).value_or(std::string());
  };
  // "Some Artist", "Some Album" and 1999 give "some artist", "some album" and "1999" around the
  // separators. The year is part of the key, so the same title with another year is another album.
  return lower(album_artist) + '\x1f' + lower(album) + '\x1f' + std::to_string(year.value_or(0));
}

std::int64_t album_id_by_key(SQLite::Database& db, const std::string& album_key) {
  SQLite::Statement query(db, "SELECT id FROM music_albums WHERE album_key = ?1");
  query.bind(1, album_key);
  // Inside in_transaction this exception rolls back and becomes a "Database error".
  if (!query.executeStep()) throw SQLite::Exception("Query returned no rows");
  return query.getColumn(0).getInt64();
}

TrackFields read_track_fields(const std::filesystem::path& path) { return read_track(path).fields; }

bool import_music_track(const db::library::Library& library, std::int64_t directory_id,
                        const std::filesystem::path& path, bool force) {
  if (!is_audio_file(path.native())) return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // The file may vanish after the first call; from here on that is an IO error rather than a quiet
  // false.
  if (::stat(path.c_str(), &info) != 0) throw DomainError::internal(std::string("IO error: ") + std::strerror(errno));
  const auto file_size = static_cast<std::int64_t>(info.st_size);
  const auto modified_at = modified_millis(info);

  const std::string path_text = util::utf8_lossy(path.native());
  auto connection = library_connection(library);
  SQLite::Database& db = *connection;
  const auto previous = stored_track(db, path_text);

  if (previous) {
    bool artwork_changed = false;
    bool artwork_missing = false;
    // Cached artwork only has to exist still. Other artwork, or none, is looked up again in the
    // folder, so a cover added, replaced by another file or removed there leads to a new import
    // though the audio file is unchanged.
    if (previous->artwork_path && is_cached_artwork_path(library.root(), *previous->artwork_path)) {
      artwork_missing = !path_exists(*previous->artwork_path);
    } else {
      const auto folder_artwork = find_folder_artwork(db, path, previous->album_title);
      artwork_changed = folder_artwork != previous->artwork_path;
      artwork_missing = previous->artwork_path && !path_exists(*previous->artwork_path);
    }
    if (!force && previous->file_size == file_size && previous->modified_at == modified_at && !artwork_changed &&
        !artwork_missing)
      return false;
  }

  const ReadTrack track = read_track(path);
  const TrackFields& fields = track.fields;
  std::vector<TagPictures> all_pictures;
  for (const auto& tag : track.tags.tags) all_pictures.push_back(tag.pictures);
  // Points into `track`, which lives to the end of the function; null when the file has no tags.
  const TagPictures* chosen_pictures = track.chosen ? &track.tags.tags[*track.chosen].pictures : nullptr;
  auto artwork = extract_embedded_artwork(library.root(), chosen_pictures, all_pictures);
  // A folder image is used only when no embedded picture could be extracted.
  if (!artwork) artwork = find_folder_artwork(db, path, fields.album);
  const std::string key = music_album_key(fields.album_artist, fields.album, fields.year, path_text);

  in_transaction(db, [&] {
    {
      // For an album already present only missing genre, year and artwork are filled in. Title and
      // artist stay as first imported, so tracks whose tags differ only in letter case share the
      // album without renaming it.
      SQLite::Statement upsert(db,
                               "INSERT INTO music_albums (album_key, title, artist, genre, year, artwork_path)\n"
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
                               "ON CONFLICT(album_key) DO UPDATE SET\n"
                               "genre = COALESCE(music_albums.genre, excluded.genre),\n"
                               "year = COALESCE(music_albums.year, excluded.year),\n"
                               "artwork_path = COALESCE(music_albums.artwork_path, excluded.artwork_path)");
      upsert.bind(1, key);
      upsert.bind(2, fields.album);
      upsert.bind(3, fields.album_artist);
      bind_optional(upsert, 4, fields.genre);
      bind_optional(upsert, 5, fields.year);
      bind_optional(upsert, 6, artwork);
      upsert.exec();
    }
    // Looked up by key because SQLite's last insert id is not set when the upsert takes the update
    // branch.
    const std::int64_t album_id = album_id_by_key(db, key);
    {
      // Unlike the album, the track takes its values from the file each time, nulls included.
      // Updating in place keeps the row's id and the columns not named here.
      SQLite::Statement upsert(
          db,
          "INSERT INTO music_tracks\n"
          "(path, directory_id, album_id, title, artist, album_artist, genre, year,\n"
          "disc_number, track_number, duration, file_size, modified_at, artwork_path, is_available)\n"
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 1)\n"
          "ON CONFLICT(path) DO UPDATE SET\n"
          "directory_id=excluded.directory_id, album_id=excluded.album_id,\n"
          "title=excluded.title, artist=excluded.artist, album_artist=excluded.album_artist,\n"
          "genre=excluded.genre, year=excluded.year, disc_number=excluded.disc_number,\n"
          "track_number=excluded.track_number, duration=excluded.duration,\n"
          "file_size=excluded.file_size, modified_at=excluded.modified_at,\n"
          "artwork_path=excluded.artwork_path, is_available=1");
      upsert.bind(1, path_text);
      upsert.bind(2, directory_id);
      upsert.bind(3, album_id);
      upsert.bind(4, fields.title);
      upsert.bind(5, fields.artist);
      upsert.bind(6, fields.album_artist);
      bind_optional(upsert, 7, fields.genre);
      bind_optional(upsert, 8, fields.year);
      upsert.bind(9, fields.disc_number);
      upsert.bind(10, fields.track_number);
      bind_optional(upsert, 11, fields.duration);
      upsert.bind(12, file_size);
      bind_optional(upsert, 13, modified_at);
      bind_optional(upsert, 14, artwork);
      upsert.exec();
    }
    refresh_album_artwork(db, album_id);
    // New tags can move the track to another album; the one it left must then choose its artwork
    // without it.
    if (previous && previous->album_id != album_id) refresh_album_artwork(db, previous->album_id);
  });
  return true;
}

bool mark_music_track_unavailable(const db::library::Library& library, const std::filesystem::path& path) {
  if (!is_audio_file(path.native())) return false;
  auto connection = library_connection(library);
  SQLite::Database& db = *connection;
  const std::string path_text = util::utf8_lossy(path.native());
  bool flagged = false;
  in_transaction(db, [&] { flagged = flag_track_unavailable(db, path_text); });
  return flagged;
}

bool mark_directory_music_unavailable(const db::library::Library& library, std::int64_t directory_id) {
  auto connection = library_connection(library);
  SQLite::Database& db = *connection;
  bool flagged = false;
  in_transaction(db, [&] {
    // Collected before the update, since afterwards no track of the directory would match
    // is_available = 1.
    std::vector<std::int64_t> albums;
    {
      SQLite::Statement query(db,
                              "SELECT DISTINCT album_id FROM music_tracks WHERE directory_id = ?1 AND is_available = 1");
      query.bind(1, directory_id);
      while (query.executeStep())
        if (!query.getColumn(0).isNull()) albums.push_back(query.getColumn(0).getInt64());
    }
    SQLite::Statement update(db,
                             "UPDATE music_tracks SET is_available = 0 WHERE directory_id = ?1 AND is_available = 1");
    update.bind(1, directory_id);
    flagged = update.exec() > 0;
    for (const auto album_id : albums) refresh_album_artwork(db, album_id);
  });
  return flagged;
}

bool rename_music_tracks(const db::library::Library& library, const std::filesystem::path& from,
                         const std::filesystem::path& to) {
  const std::string from_text = util::utf8_lossy(from.native());
  const std::string to_text = util::utf8_lossy(to.native());
  auto connection = library_connection(library);
  SQLite::Database& db = *connection;
  bool changed = false;
  in_transaction(db, [&] {
    // The list is complete before a row changes: altering `path` while a query ranges over it
    // could skip rows or visit them twice.
    std::vector<std::pair<std::string, std::string>> moves;
    {
      SQLite::Statement exact(db, "SELECT 1 FROM music_tracks WHERE path = ?1");
      exact.bind(1, from_text);
      // A row with exactly this path means `from` is a track; otherwise it is taken as a folder
      // and the tracks below it are moved.
      if (exact.executeStep()) {
        moves.emplace_back(from_text, to_text);
      } else {
        const std::string prefix = from_text + "/";
        std::string upper = prefix;
        // The character after '/' is '0', so for "/m/a" the range runs from "/m/a/" up to "/m/a0".
        // It covers what lies below the folder but not "/m/ab/x.mp3", and needs no escaping of
        // wildcards as LIKE would.
        upper.back() = '/' + 1;
        SQLite::Statement below(db, "SELECT path FROM music_tracks WHERE path >= ?1 AND path < ?2");
        below.bind(1, prefix);
        below.bind(2, upper);
        while (below.executeStep()) {
          const std::string path = below.getColumn(0).getString();
          // Swaps the leading part only: moving "/m/a" to "/m/b" cuts 4 characters from
          // "/m/a/x.mp3" and gives "/m/b/x.mp3".
          moves.emplace_back(path, to_text + path.substr(from_text.size()));
        }
      }
    }
    for (const auto& [old_path, new_path] : moves) {
      // The NOT EXISTS test avoids a clash on the unique path, which would roll back all the
      // moves; an occupied destination changes no row and falls through to the flagging below.
      SQLite::Statement move(db,
                             "UPDATE music_tracks SET path = ?1 WHERE path = ?2 AND NOT EXISTS "
                             "(SELECT 1 FROM music_tracks WHERE path = ?1)");
      move.bind(1, new_path);
      move.bind(2, old_path);
      if (move.exec() > 0) {
        changed = true;
        continue;
      }
      if (flag_track_unavailable(db, old_path)) changed = true;
    }
  });
  return changed;
}

bool mark_missing_music_tracks(const db::library::Library& library, std::int64_t directory_id) {
  auto connection = library_connection(library);
  // The paths are gathered and the query closed before marking starts, because each marking below
  // runs a write transaction of its own. Tracks flagged before a failure therefore stay flagged.
  std::vector<std::string> paths;
  try {
    SQLite::Statement query(*connection, "SELECT path FROM music_tracks WHERE directory_id = ?1 AND is_available = 1");
    query.bind(1, directory_id);
    try {
      while (query.executeStep())
        if (!query.getColumn(0).isNull()) paths.push_back(query.getColumn(0).getString());
    } catch (const SQLite::Exception&) {
      // A failing step ends the list; the paths read so far are checked.
    }
  } catch (const SQLite::Exception& error) {
    throw util::DomainError::from_sqlite(error);
  }
  bool flagged = false;
  for (const auto& path : paths) {
    struct stat info {};
    // Any stat failure counts as missing, and so does a folder now standing at the path.
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) continue;
    if (mark_music_track_unavailable(library, path)) flagged = true;
  }
  return flagged;
}

}  // namespace quillmarsh::services::importer

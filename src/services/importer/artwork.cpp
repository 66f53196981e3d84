/*
 * Finds cover pictures for music tracks and keeps the recorded artwork paths current. A picture
 * embedded in a track's tags is converted to PNG and cached under a name derived from its content;
 * otherwise the track's folder is searched, from strong evidence such as a file named after the
 * album down to a lone or square picture that the database must support. Names are compared in a
 * normalised form, reduced to lower-case letters and digits. Refreshing an album clears track
 * paths whose files are gone and then gives the album the first one left.
 */
#include "services/importer/artwork.h"

#include "services/importer/image_codec.h"
#include "services/importer/media_kinds.h"
#include "util/text.h"
#include "util/uuid.h"

#include <SQLiteCpp/Statement.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

namespace quillmarsh::services::importer {
namespace {

// In order of preference: the first name found wins. Entries must be lower case, because the
// second pass compares them with lowered file names.
constexpr std::array<std::string_view, 16> FIXED_COVER_NAMES = {
    "cover.jpg",    "cover.jpeg",    "folder.jpg",   "folder.jpeg",  "front.jpg",   "front.jpeg",
    "cover.png",    "folder.png",    "front.png",    "cover.webp",   "folder.webp", "front.webp",
    "albumart.jpg", "albumart.jpeg", "albumart.png", "albumart.webp"};
constexpr std::array<std::string_view, 3> COVER_WORDS = {"cover", "front", "albumart"};
// Matched anywhere in the lowered name, so "cd-back.jpg" and "background.png" are both passed
// over.
constexpr std::array<std::string_view, 3> EXCLUDED_WORDS = {"back", "inside", "booklet"};
constexpr std::array<std::string_view, 4> PICTURE_EXTENSIONS = {"jpg", "jpeg", "png", "webp"};
// Stems that say nothing about the album. Without this list, "cover.jpg" would match an album
// called "Cover Version", since "coverversion" contains "cover".
constexpr std::array<std::string_view, 4> GENERIC_STEMS = {"cover", "front", "folder", "albumart"};
// The normalised form of "Unknown Album", a placeholder title that must not link unrelated tracks.
constexpr std::string_view UNKNOWN_ALBUM = "unknownalbum";
constexpr int FRONT_COVER = 3;

bool contains_any(std::string_view text, const auto& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// A folder that happens to be called "cover.jpg" doesn't count; a symbolic link to a regular file
// does.
bool names_regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first, so the byte 0xAF becomes "af"; the 32 bytes of a SHA-256 give 64
    // characters.
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 0xf];
  }
  return text;
}

// Prefers the first picture marked as front cover, then the first of any type. The pointer refers
// into `pictures`, which must outlive its use.
const EmbeddedPicture* pick_picture(const TagPictures& pictures) {
  if (pictures.empty()) return nullptr;
  auto front = std::find_if(pictures.begin(), pictures.end(), [](const auto& p) { return p.type == FRONT_COVER; });
  return front != pictures.end() ? &*front : &pictures.front();
}

// The name up to its last dot, with the extension rules of the media kinds.
std::string_view file_stem(std::string_view name) {
  auto extension = path_extension(name);
  if (!extension) return name;
  // Takes off the extension and its dot: "album.jpg" has 9 characters, less 3 and 1 leaves
  // "album". The result is a view into `name`, so the string behind it must stay alive.
  return name.substr(0, name.size() - extension->size() - 1);
}

bool is_picture_file(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  auto extension = path_extension(name);
  if (!extension || !util::is_valid_utf8(*extension)) return false;
  const std::string lowered = util::ascii_lower(*extension);
  if (std::find(PICTURE_EXTENSIONS.begin(), PICTURE_EXTENSIONS.end(), lowered) == PICTURE_EXTENSIONS.end())
    return false;
  // Last because it goes to the disk; files with other extensions are dropped by name alone.
  return names_regular_file(path);
}

// The folder's picture files sorted by name (byte order); nothing when the
// folder cannot be listed.
std::optional<std::vector<std::filesystem::path>> list_picture_files(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator listing(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> pictures;
  // An error partway ends the listing but keeps the pictures found so far; only a folder that
  // can't be opened gives no value.
  for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_picture_file(it->path())) pictures.push_back(it->path());
  }
  // Directory order is unspecified, so without sorting, the searches that take the first match
  // could choose differently from run to run.
  std::sort(pictures.begin(), pictures.end(),
            [](const auto& a, const auto& b) { return a.filename().native() < b.filename().native(); });
  return pictures;
}

std::optional<std::string> lowered_name(const std::filesystem::path& path) {
  return util::unicode_lower(path.filename().native());
}

bool is_square_picture(const std::filesystem::path& path) {
  try {
    const auto size = image_header_dimensions(path);
    if (size.height == 0) return false;
    // Allows 5 percent: 1000 by 960 gives 1.042 and passes, 1060 by 1000 gives 1.06 and fails. The
    // zero check above keeps the division defined, and an unreadable header counts as not square.
    return std::fabs(static_cast<double>(size.width) / static_cast<double>(size.height) - 1.0) <= 0.05;
  } catch (const std::exception&) {
    return false;
  }
}

// The one square picture with a usable name; nothing when none or several.
std::optional<std::filesystem::path> find_square_artwork(const std::vector<std::filesystem::path>& pictures) {
  std::optional<std::filesystem::path> found;
  for (const auto& picture : pictures) {
    if (!is_usable_artwork_name(picture) || !is_square_picture(picture)) continue;
    // Two square pictures leave no ground for choosing, so neither is used.
    if (found) return std::nullopt;
    found = picture;
  }
  return found;
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Comparing components makes "a//b" equal to "a/b". Nothing is looked up on disk, so links and
  // ".." are not resolved.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A weak candidate stands when the folder's name names the album, or when
// no other available track of the folder belongs to another album.
bool folder_vouches_for(SQLite::Database& db, const std::filesystem::path& track, const std::filesystem::path& folder,
                        const std::string& album, bool album_usable) {
  const auto folder_name = folder.filename();
  std::string folder_normalized;
  if (util::is_valid_utf8(folder_name.native()) && folder_name != "." && folder_name != "..")
    folder_normalized = normalize_artwork_name(folder_name.native());
  // With album "bluelines", a folder "1991 - Blue Lines" normalises to "1991bluelines" and is
  // accepted without a query. An unusable album is kept out because a very short or empty name
  // would be found in almost any folder.
  if (album_usable && folder_normalized.find(album) != std::string::npos) return true;

  std::string folder_text = artwork_path_text(folder);
  while (!folder_text.empty() && folder_text.back() == '/') folder_text.pop_back();
  std::set<std::string> titles;
  // The track's own album takes the first place, so a single different title makes two. When the
  // album is unknown the set starts empty, and one other title is still tolerated.
  if (album != UNKNOWN_ALBUM) titles.insert(album);
  try {
    SQLite::Statement query(db,
                            "SELECT t.path,a.title FROM music_tracks t JOIN music_albums a ON a.id=t.album_id\n"
                            "WHERE t.is_available=1 AND t.path LIKE ?1");
    // Only a coarse filter: LIKE ignores ASCII case, treats "%" and "_" in the folder's name as
    // wildcards and also reaches subfolders. The component comparison in the loop decides what
    // really lies in this folder.
    query.bind(1, folder_text + "/%");
    while (query.executeStep()) {
      const std::filesystem::path other = query.getColumn(0).getString();
      // Leaves out the track itself, tracks in other folders, and rows whose file is no longer
      // there, none of which can speak against the candidate.
      if (same_components(other, track) || !same_components(other.parent_path(), folder) || !names_regular_file(other))
        continue;
      const std::string title = normalize_artwork_name(query.getColumn(1).getString());
      if (title == UNKNOWN_ALBUM) continue;
      titles.insert(title);
      if (titles.size() >= 2) return false;
    }
  } catch (const SQLite::Exception& error) {
    throw util::DomainError::from_sqlite(error);
  }
  return true;
}

}  // namespace

std::filesystem::path artwork_folder(const std::filesystem::path& library_root) {
  return library_root / "music-artwork";
}

std::string artwork_path_text(const std::filesystem::path& path) { return util::utf8_lossy(path.native()); }

// Keeps only letters and digits, in lower case: "Blue Lines (1991)" becomes "bluelines1991". The
// result is empty when nothing remains or lowering fails, and its size() counts UTF-8 bytes, which
// the length limits elsewhere go by.
std::string normalize_artwork_name(std::string_view text) {
  const std::string lowered = util::unicode_lower(util::utf8_lossy(text)).value_or(std::string());
  std::string kept;
  std::int32_t at = 0;
  const auto length = static_cast<std::int32_t>(lowered.size());
  while (at < length) {
    const std::int32_t start = at;
    UChar32 c = 0;
    // Moves `at` past one character, so start to at spans exactly its bytes and multi-byte letters
    // are copied whole. A negative value marks an invalid sequence, which is dropped.
    U8_NEXT(lowered.data(), at, length, c);
    if (c < 0) continue;
    const auto type = u_charType(c);
    // Tested separately because Unicode's alphabetic property doesn't cover decimal digits.
    const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (numeric || u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
      kept.append(lowered, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
  }
  return kept;
}

bool is_usable_artwork_name(const std::filesystem::path& path) {
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return false;
  auto lowered = util::unicode_lower(name.native());
  // A name that can't be lowered is unusable, since the excluded words can't be checked in it.
  return lowered && !contains_any(*lowered, EXCLUDED_WORDS);
}

// Goes component by component, so "/lib/music-artwork-old/a.png" is not taken to be inside
// "/lib/music-artwork", as a plain string prefix would have it. The folder's own path counts as
// inside.
bool is_cached_artwork_path(const std::filesystem::path& library_root, std::string_view artwork_path) {
  const auto folder = artwork_folder(library_root);
  const std::filesystem::path path(artwork_path);
  auto it = path.begin();
  for (const auto& component : folder) {
    if (component.empty()) continue;  // a trailing separator of the root
    while (it != path.end() && it->empty()) ++it;
    if (it == path.end() || *it != component) return false;
    ++it;
  }
  return true;
}

std::optional<std::string> extract_embedded_artwork(const std::filesystem::path& library_root,
                                                    const TagPictures* chosen,
                                                    const std::vector<TagPictures>& all_tags) {
  // The chosen tag has first say; the others are tried in order only when it is absent or has no
  // picture.
  const EmbeddedPicture* picture = chosen ? pick_picture(*chosen) : nullptr;
  if (!picture) {
    for (const auto& tag : all_tags)
      if ((picture = pick_picture(tag))) break;
  }
  if (!picture) return std::nullopt;

  const auto folder = artwork_folder(library_root);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::nullopt;
  // Hashes the embedded bytes, not the PNG made from them, so the name is known before converting.
  // Tracks that carry the same picture share one file, and after the first the conversion is
  // skipped.
  const auto final_path = folder / (sha256_hex(picture->data) + ".png");
  if (std::filesystem::exists(std::filesystem::symlink_status(final_path, ec))) return artwork_path_text(final_path);

  ensure_image_codec();
  // Written under a unique name in the same folder and then renamed, so the final name never shows
  // a half-written PNG and two imports of one picture don't write into each other's file.
  const auto temporary = folder / (util::make_uuid_v4() + ".tmp");
  try {
    run_vips_work([&] {
      // libvips reads from this buffer without copying it and decodes most of it during the save,
      // so the picture's bytes must stay alive until pngsave returns.
      auto image = vips::VImage::new_from_buffer(picture->data.data(), picture->data.size(), "");
      image.pngsave(temporary.c_str());
    });
  } catch (const VipsFailure&) {
    std::filesystem::remove(temporary, ec);
    return std::nullopt;
  }
  std::filesystem::rename(temporary, final_path, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    // The final file may have appeared since the earlier check, for instance from another import;
    // the same name means the same source picture, so it serves as well.
    if (std::filesystem::exists(std::filesystem::symlink_status(final_path, ec))) return artwork_path_text(final_path);
    return std::nullopt;
  }
  return artwork_path_text(final_path);
}

// Tries sources from strongest to weakest and stops at the first hit: a file named after the
// album, a fixed cover name as spelled, the same in any case, a name containing a cover word, and
// last a lone or single square picture. Only that last step has to be backed by
// folder_vouches_for.
std::optional<std::string> find_folder_artwork(SQLite::Database& db, const std::filesystem::path& track,
                                               std::string_view album_title) {
  if (!track.has_parent_path()) return std::nullopt;
  const auto folder = track.parent_path();
  const std::string album = normalize_artwork_name(album_title);
  // Short names match too easily as substrings. The limit is in bytes: "Help" has 4 and is not
  // usable, while two Chinese characters have 6 and are.
  const bool album_usable = album.size() >= 5 && album != UNKNOWN_ALBUM;

  if (album_usable) {
    if (auto pictures = list_picture_files(folder)) {
      for (const auto& picture : *pictures) {
        const std::string name = picture.filename().native();
        const auto stem = file_stem(name);
        if (!util::is_valid_utf8(stem)) continue;
        const std::string normalized = normalize_artwork_name(stem);
        if (normalized.size() < 5 ||
            std::find(GENERIC_STEMS.begin(), GENERIC_STEMS.end(), normalized) != GENERIC_STEMS.end())
          continue;
        // Either may contain the other: for "bluelines", a file "Massive Attack - Blue Lines.jpg"
        // matches, and for "bluelinesremastered", so does "Blue Lines.jpg".
        if (normalized.find(album) != std::string::npos || album.find(normalized) != std::string::npos)
          return artwork_path_text(picture);
      }
    }
  }

  // Asks for each name directly, so it also works in a folder that may be entered but not listed.
  for (const auto name : FIXED_COVER_NAMES) {
    const auto candidate = folder / name;
    if (names_regular_file(candidate)) return artwork_path_text(candidate);
  }

  const auto pictures = list_picture_files(folder);
  if (!pictures || pictures->empty()) return std::nullopt;

  // Names are the outer loop so that their preference beats the alphabet: with "Cover.png" and
  // "Front.JPG" present, "front.jpg" stands earlier in the table and wins.
  for (const auto name : FIXED_COVER_NAMES)
    for (const auto& picture : *pictures)
      if (lowered_name(picture) == name) return artwork_path_text(picture);

  for (const auto& picture : *pictures) {
    auto lowered = lowered_name(picture);
    if (lowered && contains_any(*lowered, COVER_WORDS) && !contains_any(*lowered, EXCLUDED_WORDS))
      return artwork_path_text(picture);
  }

  std::optional<std::filesystem::path> candidate;
  // A lone picture may have any shape, as there is nothing to confuse it with; among several, only
  // the shape can single one out.
  if (pictures->size() == 1) {
    if (is_usable_artwork_name(pictures->front())) candidate = pictures->front();
  } else {
    candidate = find_square_artwork(*pictures);
  }
  if (!candidate) return std::nullopt;
  if (!folder_vouches_for(db, track, folder, album, album_usable)) return std::nullopt;
  return artwork_path_text(*candidate);
}

// With track 1 lacking a path, track 2 naming a missing file and track 3 a present one, track 2 is
// set to NULL and the album takes track 3's path. No transaction is opened here, so the caller
// needs one if the updates must stand or fall together.
void refresh_album_artwork(SQLite::Database& db, std::int64_t album_id) {
  try {
    // Collected in full before any update, so the query is finished and never steps through the
    // table while its rows are being changed.
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> tracks;
    {
      SQLite::Statement query(db,
                              "SELECT id, artwork_path FROM music_tracks\n"
                              "WHERE album_id=?1 AND is_available=1 ORDER BY disc_number,track_number,id");
      query.bind(1, album_id);
      while (query.executeStep()) {
        std::optional<std::string> path;
        if (!query.getColumn(1).isNull()) path = query.getColumn(1).getString();
        tracks.emplace_back(query.getColumn(0).getInt64(), std::move(path));
      }
    }
    std::optional<std::string> chosen;
    for (const auto& [id, path] : tracks) {
      if (!path) continue;
      if (names_regular_file(*path)) {
        // Keeps the first hit in disc and track order, but the loop goes on, as later tracks may
        // still need clearing.
        if (!chosen) chosen = path;
        continue;
      }
      SQLite::Statement clear(db, "UPDATE music_tracks SET artwork_path=NULL WHERE id=?1");
      clear.bind(1, id);
      clear.exec();
    }
    // Runs even when no track has artwork: NULL is then bound, which removes a path the album may
    // still hold from before.
    SQLite::Statement update(db, "UPDATE music_albums SET artwork_path=?1 WHERE id=?2");
    if (chosen)
      update.bind(1, *chosen);
    else
      update.bind(1);
    update.bind(2, album_id);
    update.exec();
  } catch (const SQLite::Exception& error) {
    throw util::DomainError::from_sqlite(error);
  }
}

}  // namespace quillmarsh::services::importer

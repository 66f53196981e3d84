// Writes a synthetic music library for the music benchmarks, straight
// through the program's own schema code: library.db with watched
// directories, albums, tracks and music collections, and real small PNG
// covers in music-artwork. No audio files: the listings, facets and related
// tracks read only the tables (the file route is not measured).
//
//   quillmarsh_bench_make_music_library <root> [tracks]
//
// Defaults to 100,000 tracks over 20 directories (a few without a name) and
// about 8,000 albums: compilations by "Various Artists", and one untagged
// album ("Unknown Album", key "untagged:<path>") per untagged track. 2,000
// artists, some of them also spelt in another letter case; 60 genres, one
// much larger than the rest, and multi-genre texts such as "Rock / Pop";
// years 1960-2024 with 5% NULL; 5% favourites; 2% unavailable; 50
// collections of albums and tracks. A fixed seed: two runs write the same
// library (but for the PNG covers' colours, which are fixed too).
#include "db/library.h"
#include "db/sqlite_process.h"
#include "services/importer/image_codec.h"
#include "services/importer/music.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <vips/vips8>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace quillmarsh;

constexpr int DIRECTORIES = 20;
constexpr int ARTISTS = 2000;
constexpr int COVERS = 100;
constexpr int COLLECTIONS = 50;

// Rock is drawn far more often than the rest: the largest genre.
constexpr std::array<const char*, 60> GENRES = {
    "Rock",        "Pop",        "Jazz",        "Blues",       "Folk",          "Country",     "Electronic",
    "Techno",      "House",      "Ambient",     "Classical",   "Baroque",       "Opera",       "Soul",
    "Funk",        "Disco",      "Hip Hop",     "Rap",         "R&B",           "Reggae",      "Ska",
    "Punk",        "Metal",      "Death Metal", "Black Metal", "Grunge",        "Indie",       "Alternative",
    "Shoegaze",    "Post-Rock",  "Krautrock",   "Psychedelic", "Progressive",   "Gospel",      "Latin",
    "Salsa",       "Tango",      "Bossa Nova",  "Samba",       "Flamenco",      "Chanson",     "Schlager",
    "K-Pop",       "J-Pop",      "Afrobeat",    "Highlife",    "Soundtrack",    "Musical",     "Lounge",
    "Trip Hop",    "Drum & Bass", "Dubstep",    "Trance",      "Industrial",    "New Wave",    "Synthpop",
    "Garage",      "Bluegrass",  "Zydeco",      "Électro"};

constexpr std::array<const char*, 40> WORDS = {
    "Love",   "Night",  "Rain",   "Blue",    "Heart",   "Road",   "Fire",   "Dream",   "Summer", "River",
    "Light",  "Shadow", "Golden", "Midnight", "Ocean",  "Silver", "Dance",  "Stone",   "Wild",   "Morning",
    "Song",   "Home",   "City",   "Winter",  "Echo",    "Paper",  "Glass",  "Mountain", "Storm", "Letter",
    "Ghost",  "Garden", "Mirror", "Thunder", "Velvet",  "Lonely", "Electric", "Hollow", "Sweet",  "Été"};

constexpr std::array<const char*, 24> SYLLABLES = {"ka", "lo", "mi", "ra", "ven", "tor", "sa", "bel",
                                                   "dri", "an", "ko", "nu", "ste", "fa", "ly", "mar",
                                                   "zo", "pe", "qui", "ren", "ta", "gh", "or", "is"};

// Changes only a first byte from a to z, so empty text and other leading characters come back as
// they were.
std::string capitalised(std::string word) {
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

// Answers 64 lowercase hex digits. The buffer has room for the largest digest OpenSSL offers, and
// `length` limits the loop to the 32 bytes SHA-256 fills.
std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  std::string hex;
  for (unsigned int k = 0; k < length; ++k) hex += fmt::format("{:02x}", digest[k]);
  return hex;
}

// COVERS small PNGs of distinct colours in music-artwork, named as the
// importer names cached pictures; answers their paths.
std::vector<std::string> write_covers(const std::filesystem::path& root) {
  // The libvips calls below need the library initialised, so this has to stay ahead of them.
  services::importer::ensure_image_codec();
  const auto folder = root / "music-artwork";
  std::filesystem::create_directories(folder);
  std::vector<std::string> paths;
  for (int k = 0; k < COVERS; ++k) {
    // 53 and 97 are odd, so their multiples modulo 256 do not repeat within 100 steps, and no two
    // covers share a colour. Cover 3, for example, is (159, 35, 167).
    const std::vector<double> colour = {static_cast<double>((k * 53) % 256), static_cast<double>((k * 97) % 256),
                                        static_cast<double>((k * 29 + 80) % 256)};
    // Multiplying each band by 0 and adding the colour turns the black square into a flat fill.
    auto image = vips::VImage::black(64, 64, vips::VImage::option()->set("bands", 3)).linear({0, 0, 0}, colour);
    // linear() produces floating-point pixels; the cast brings them back to 8 bits a band before
    // the PNG is encoded.
    image = image.cast(VIPS_FORMAT_UCHAR);
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(".png", &buffer, &size);
    // libvips hands over a buffer that the caller must release with g_free, so the bytes are
    // copied out first.
    const std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    const auto path = folder / (sha256_hex(bytes) + ".png");
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is recorded.
    std::ofstream(path, std::ios::binary) << bytes;
    paths.push_back(path.string());
  }
  return paths;
}

void write_library(const std::filesystem::path& root, int track_total) {
  auto library = db::library::Library::open(root, "Bench music");
  const auto covers = write_covers(root);
  std::mt19937_64 random(31);
  // Answers a value from 0 to below - 1 and needs a positive `below`. The lambdas that follow all
  // draw from this same generator, so a change to one of them shifts everything generated later.
  auto pick = [&](std::int64_t below) {
    return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(below));
  };

  std::vector<std::string> artists;
  for (int k = 0; k < ARTISTS; ++k) {
    std::string name;
    const std::int64_t syllables = 2 + pick(3);
    for (std::int64_t s = 0; s < syllables; ++s) name += SYLLABLES[static_cast<std::size_t>(pick(SYLLABLES.size()))];
    name = capitalised(name);
    if (pick(3) == 0) name = "The " + name + "s";
    // The index makes each name unique even when syllables repeat: "ka" and "lo" for artist 12
    // give "Kalo 12", or "The Kalos 12" in one case out of three.
    artists.push_back(fmt::format("{} {}", name, k));
  }
  // Some artists are also written in another case on part of their tracks ("ABBA" and "Abba").
  auto spelling = [&](std::size_t artist) -> std::string {
    std::string name = artists[artist];
    // Applies to the 200 artists whose index is a multiple of ten, and to about half the calls for
    // them: "Kalo 30" may come back as "KALO 30". Only a to z are raised. For other artists the
    // test stops early and uses no draw.
    if (artist % 10 == 0 && pick(2) == 0)
      for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
  };
  auto genre_text = [&]() -> std::optional<std::string> {
    // Of 100 values, 0 to 4 give no genre, 5 to 19 a text of two genres and the remaining 80 a
    // single one.
    const std::int64_t roll = pick(100);
    if (roll < 5) return std::nullopt;
    auto one = [&]() -> std::string {
      // A third of the draws take index 0 directly and the others spread over all 60, so Rock
      // comes to about 34% and each other genre to about 1%. Rock must therefore stay first in
      // GENRES.
      return GENRES[pick(3) == 0 ? 0 : static_cast<std::size_t>(pick(GENRES.size()))];
    };
    if (roll < 20) return one() + (pick(2) == 0 ? " / " : "; ") + one();
    return one();
  };
  // One to four words. Each word has a 1 in 5000 chance of being the rare one, so a search for it
  // matches few titles.
  auto title = [&]() {
    std::string text;
    const std::int64_t words = 1 + pick(4);
    for (std::int64_t w = 0; w < words; ++w) {
      if (w > 0) text += ' ';
      // A rare word for the rare-substring search.
      text += pick(5000) == 0 ? "Zephyrine" : WORDS[static_cast<std::size_t>(pick(WORDS.size()))];
    }
    return text;
  };

  auto connection = library->pool().get();
  SQLite::Database& db = *connection;
  // Covers every row from the directories to the collection items, so an exception leaves none of
  // them behind. The cover files were written earlier and are not undone.
  SQLite::Transaction transaction(db);
  {
    SQLite::Statement directory(db,
                                "INSERT INTO watch_directories (id, path, name, lan_visible, public_access) "
                                "VALUES (?1, ?2, ?3, 1, 0)");
    for (int d = 1; d <= DIRECTORIES; ++d) {
      directory.reset();
      // Resets alone keep the old bindings; clearing them is what leaves the name NULL for
      // directories 7 and 14, which skip the third bind.
      directory.clearBindings();
      directory.bind(1, d);
      directory.bind(2, fmt::format("/bench/music_{:02}", d));
      if (d % 7 != 0) directory.bind(3, fmt::format("Music {}", d));
      directory.exec();
    }
  }

  SQLite::Statement album(db,
                          "INSERT INTO music_albums (album_key, title, artist, genre, year, artwork_path) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  SQLite::Statement track(db,
                          "INSERT INTO music_tracks (path, directory_id, album_id, title, artist, album_artist, genre, "
                          "year, disc_number, track_number, duration, file_size, modified_at, is_favorite, "
                          "is_available) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  // Inserts one album and answers its row id, which the caller hands to insert_track. A missing
  // genre or year stays NULL because the bindings are cleared first.
  auto insert_album = [&](const std::string& key, const std::string& album_title, const std::string& album_artist,
                          const std::optional<std::string>& genre, const std::optional<std::int64_t>& year) {
    album.reset();
    album.clearBindings();
    album.bind(1, key);
    album.bind(2, album_title);
    album.bind(3, album_artist);
    if (genre) album.bind(4, *genre);
    if (year) album.bind(5, *year);
    // About 30% of the albums get artwork, chosen from the shared covers, so many albums point to
    // the same file.
    if (pick(10) < 3) album.bind(6, covers[static_cast<std::size_t>(pick(COVERS))]);
    album.exec();
    // Must be read straight after the insert: it reports the connection's latest row, and a track
    // inserted in between would change it.
    return db.getLastInsertRowid();
  };

  // `tracks` ends the main loop, makes each path unique and later bounds the track ids drawn for
  // collections; `albums` makes the album keys unique.
  std::int64_t tracks = 0, albums = 0;
  std::vector<std::int64_t> album_ids;
  // Binds one track row and counts it. Callers put the running count in the path before the call,
  // so each path carries a number no other track has.
  auto insert_track = [&](const std::string& path, std::int64_t directory, std::int64_t album_id,
                          const std::string& track_title, const std::string& artist, const std::string& album_artist,
                          const std::optional<std::string>& genre, const std::optional<std::int64_t>& year,
                          std::int64_t disc, std::int64_t number) {
    track.reset();
    track.clearBindings();
    track.bind(1, path);
    track.bind(2, directory);
    track.bind(3, album_id);
    track.bind(4, track_title);
    track.bind(5, artist);
    track.bind(6, album_artist);
    if (genre) track.bind(7, *genre);
    if (year) track.bind(8, *year);
    track.bind(9, disc);
    track.bind(10, number);
    // Between 90.0 and 449.9 seconds, in steps of a tenth.
    track.bind(11, 90.0 + static_cast<double>(pick(3600)) / 10.0);
    track.bind(12, 2000000 + pick(10000000));
    track.bind(13, 1600000000 + pick(100000000));
    track.bind(14, pick(20) == 0 ? 1 : 0);
    track.bind(15, pick(50) == 0 ? 0 : 1);
    track.exec();
    ++tracks;
  };

  // Each pass adds either one untagged track with its own album or a tagged album of up to 18
  // tracks. At 13 tracks an album on average and one untagged pass in twelve, a pass yields about
  // 12 tracks, hence some 8,300 albums for 100,000 tracks.
  while (tracks < track_total) {
    const std::int64_t directory = 1 + pick(DIRECTORIES);
    const std::optional<std::int64_t> year =
        pick(20) == 0 ? std::nullopt : std::optional<std::int64_t>(1960 + pick(65));
    if (pick(12) == 0) {
      // An untagged track: an album of its own.
      const std::string path = fmt::format("/bench/music_{:02}/loose/{} {}.mp3", directory, tracks, title());
      // The key is built from the same path the track is stored under, which keeps these albums
      // apart although they all share one title and artist.
      const std::string key = services::importer::music_album_key("Unknown Artist", "Unknown Album", std::nullopt, path);
      const auto id = insert_album(key, "Unknown Album", "Unknown Artist", std::nullopt, std::nullopt);
      insert_track(path, directory, id, title(), "Unknown Artist", "Unknown Artist", std::nullopt, std::nullopt, 1, 0);
      album_ids.push_back(id);
      ++albums;
      continue;
    }
    const bool compilation = pick(20) == 0;
    const auto main_artist = static_cast<std::size_t>(pick(ARTISTS));
    // Drawn once and kept for the album row, the key and the paths, while each track below draws
    // its own spelling.
    const std::string album_artist = compilation ? "Various Artists" : spelling(main_artist);
    const std::string album_title = title();
    const std::optional<std::string> genre = genre_text();
    // The importer's key, made unique: random titles repeat.
    const std::string key = fmt::format("{}\x1f{}", services::importer::music_album_key(album_artist, album_title, year, ""),
                                        albums);
    const auto id = insert_album(key, album_title, album_artist, genre, year);
    album_ids.push_back(id);
    ++albums;
    // Eight to 18 tracks, cut to what is still wanted, so the total lands exactly on track_total.
    const std::int64_t count = std::min<std::int64_t>(track_total - tracks, 8 + pick(11));
    const bool two_discs = pick(10) == 0;
    for (std::int64_t n = 0; n < count; ++n) {
      // A compilation draws a new artist for each track. Otherwise the artist stays the same but
      // the spelling is drawn again, so one album can mix both letter cases.
      const std::string artist = compilation ? spelling(static_cast<std::size_t>(pick(ARTISTS))) : spelling(main_artist);
      // The second disc starts at count / 2 and its numbering begins again at 1: with 11 tracks,
      // disc 1 holds 1 to 5 and disc 2 holds 1 to 6.
      const std::int64_t disc = two_discs && n >= count / 2 ? 2 : 1;
      const std::int64_t number = two_discs && disc == 2 ? n - count / 2 + 1 : n + 1;
      const std::string track_title = title();
      const std::string path = fmt::format("/bench/music_{:02}/{}/{}/{:02} {} {}.mp3", directory, album_artist,
                                           album_title, number, track_title, tracks);
      // A tenth of the tracks draw a genre of their own, which may differ from the album's or be
      // missing.
      insert_track(path, directory, id, track_title, artist, album_artist, pick(10) == 0 ? genre_text() : genre,
                   year, disc, number);
    }
  }

  SQLite::Statement collection(db, "INSERT INTO music_collections (name, description) VALUES (?1, ?2)");
  // The same album or track can be drawn twice for one collection. The repeat is ignored where the
  // table's uniqueness rule rejects it, so a collection may hold fewer than the 5 to 40 items
  // drawn.
  SQLite::Statement item(db,
                         "INSERT OR IGNORE INTO music_collection_items (collection_id, item_type, item_id, sort_order) "
                         "VALUES (?1, ?2, ?3, ?4)");
  for (int c = 1; c <= COLLECTIONS; ++c) {
    collection.reset();
    collection.bind(1, fmt::format("Collection {}", c));
    collection.bind(2, fmt::format("Songs for {}", title()));
    collection.exec();
    const std::int64_t collection_id = db.getLastInsertRowid();
    const std::int64_t items = 5 + pick(36);
    for (std::int64_t k = 0; k < items; ++k) {
      const bool whole_album = pick(3) == 0;
      item.reset();
      item.bind(1, collection_id);
      item.bind(2, whole_album ? "album" : "track");
      // Albums use the row ids collected on insertion. Tracks are drawn from 1 to `tracks`, which
      // relies on a new table numbering its rows from 1 without gaps. Neither range can be empty,
      // since main insists on at least one track.
      item.bind(3, whole_album ? album_ids[static_cast<std::size_t>(pick(static_cast<std::int64_t>(album_ids.size())))]
                               : 1 + pick(tracks));
      // Taken from the loop, not from the rows stored, so an ignored repeat leaves a gap in the
      // order.
      item.bind(4, k + 1);
      item.exec();
    }
  }
  transaction.commit();
  // ANALYZE gathers its statistics from the tables as they stand, so it comes after all the
  // inserts; SQLite's query planner then has figures for the full library.
  db.exec("ANALYZE");
  std::cout << fmt::format("{} tracks, {} albums, {} artists, {} collections and {} covers written to {}\n", tracks,
                           albums, ARTISTS, COLLECTIONS, COVERS, root.string());
}

}  // namespace

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <root> [tracks]\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  // Text that is not a number becomes 0 and is turned away by the check below.
  const int tracks = argc > 2 ? std::atoi(argv[2]) : 100000;
  if (tracks < 1) {
    std::cerr << "tracks must be at least 1\n";
    return 2;
  }
  std::error_code ec;
  // Refusing an existing library matters here too: directory ids start at 1, and collection items
  // assume the tracks do as well.
  if (std::filesystem::exists(root / "library.db", ec)) {
    std::cerr << root.string() << " already holds a library\n";
    return 1;
  }
  std::filesystem::create_directories(root);
  const auto start = std::chrono::steady_clock::now();
  try {
    write_library(root, tracks);
  } catch (const std::exception& e) {
    std::cerr << "make-music-library: " << e.what() << "\n";
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << fmt::format("in {:.1f} s\n", seconds);
  return 0;
}

// Writes a synthetic library for the gallery benchmark, straight through the
// program's own schema code: library.db with its tags and watched
// directories, and one database per directory with images, file rows and
// tag links.
//
//   quillmarsh_bench_make_library <root> [directories] [images] [tags]
//
// Defaults: 20 directories, 100,000 images spread evenly over them, 300 tags
// named tag_001 and on. With more tags than that, the names are words of
// varied length built from shared syllables (so that prefixes are shared the
// way a real vocabulary's are). Images carry 3 to 12 tags each, skewed
// towards the first tags; every tag's post_count is its true number of
// images. The data is drawn from a fixed seed, so two runs write the same
// library. Times are
// written the way the program writes them (RFC 3339 with +00:00), with a few
// rows in SQLite's own "YYYY-MM-DD HH:MM:SS" layout and a few without a
// modification time; names mix letter cases and a few non-ASCII letters.
#include "db/directory_db.h"
#include "db/library.h"
#include "db/sqlite_process.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace quillmarsh;

// Also the threshold in vocabulary(): up to this many tags get numbered names, and any larger
// count switches to names built from syllables.
constexpr int DEFAULT_TAG_COUNT = 300;
constexpr int FOLDERS_PER_DIRECTORY = 40;
constexpr std::array<const char*, 5> CATEGORIES = {"general", "character", "copyright", "artist", "meta"};
// Position 0 matters: write_library picks it outright in six draws out of ten and otherwise draws
// evenly over all five, so "pg" gets about 68% of the images and each other rating about 8%.
constexpr std::array<const char*, 5> RATINGS = {"pg", "pg13", "r", "x", "xxx"};
constexpr std::array<const char*, 6> NAME_STEMS = {"IMG_", "img", "Photo ", "DSC", "Écrit ", "zebra-"};
constexpr std::array<std::pair<int, int>, 6> SIZES = {
    {{1920, 1080}, {1080, 1920}, {1024, 1024}, {3840, 2160}, {800, 600}, {1920, 1000}}};

// gmtime_r breaks the seconds down in UTC, which is what makes the literal +00:00 in the format
// true whatever the machine's time zone.
std::string rfc3339(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  return text;
}

// The same UTC conversion as rfc3339, but with a space and no offset, so that readers of the
// library meet both layouts.
std::string sqlite_layout(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

constexpr std::array<const char*, 32> SYLLABLES = {"blu", "e",   "ey",  "es",  "lo",  "ng",  "hai", "r",
                                                   "sk",  "y",   "ma",  "ri",  "ta",  "ko",  "sh",  "ort",
                                                   "gl",  "ove", "dr",  "ess", "smi", "le",  "ope", "n",
                                                   "mou", "th",  "sta", "nd",  "ing", "red", "whi", "te"};

// Distinct names for `count` tags: one to three words of one to four syllables.
std::vector<std::string> vocabulary(int count) {
  std::vector<std::string> names;
  if (count <= DEFAULT_TAG_COUNT) {
    for (int t = 1; t <= count; ++t) names.push_back(fmt::format("tag_{:03}", t));
    return names;
  }
  // A generator of its own keeps the vocabulary apart from write_library's random sequence:
  // however many draws the names take, the images that follow start from the same state.
  std::mt19937_64 random(27);
  std::set<std::string> seen;
  // Counts accepted names, not attempts, so a repeated name costs another pass and the result
  // still holds exactly `count` names.
  while (static_cast<int>(names.size()) < count) {
    std::string name;
    const int words = 1 + static_cast<int>(random() % 3);
    for (int w = 0; w < words; ++w) {
      if (w > 0) name += '_';
      const int syllables = 1 + static_cast<int>(random() % 4);
      for (int k = 0; k < syllables; ++k) name += SYLLABLES[random() % SYLLABLES.size()];
    }
    // The set keeps its own copy, so moving the name into the vector afterwards is fine. The
    // vector preserves draw order, which write_library relies on to pair the name at t - 1 with
    // tag id t.
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

void write_library(const std::filesystem::path& root, int directories, int images, int tag_count) {
  auto library = db::library::Library::open(root, "Benchmark Library");
  std::mt19937_64 random(20240601);
  // Answers a value from 0 to below - 1; `below` must be positive, as it is the divisor. Every
  // call advances the one shared generator, so adding, dropping or reordering a draw changes all
  // the data after it.
  auto pick = [&](std::int64_t below) {
    return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(below));
  };

  {
    auto connection = library->pool().get();
    SQLite::Transaction transaction(*connection);
    // Ids are set explicitly to 1..tag_count because the links in the directory databases refer to
    // tags by number, drawn from that same range.
    SQLite::Statement tag(*connection, "INSERT INTO tags (id, name, category) VALUES (?1, ?2, ?3)");
    const auto names = vocabulary(tag_count);
    for (int t = 1; t <= tag_count; ++t) {
      tag.reset();
      tag.bind(1, t);
      tag.bind(2, names[static_cast<std::size_t>(t - 1)]);
      // The index is the id modulo five, so tag 1 is "character" and tag 5 is the first "general".
      tag.bind(3, CATEGORIES[t % CATEGORIES.size()]);
      tag.exec();
    }
    SQLite::Statement directory(*connection,
                                "INSERT INTO watch_directories (id, path, name, lan_visible, public_access) "
                                "VALUES (?1, ?2, ?3, ?4, 0)");
    for (int d = 1; d <= directories; ++d) {
      directory.reset();
      directory.bind(1, d);
      directory.bind(2, fmt::format("/bench/dir_{:02}", d));
      directory.bind(3, fmt::format("Directory {}", d));
      // Every tenth directory is hidden from the LAN: with the default 20, those are directories
      // 10 and 20.
      directory.bind(4, d % 10 == 0 ? 0 : 1);
      directory.exec();
    }
    transaction.commit();
  }

  const std::int64_t newest = 1717200000;  // 2024-06-01
  const std::int64_t span = 3LL * 365 * 24 * 3600;
  // Runs on across directories, while n restarts at 1 in each. Hashing this rather than n keeps
  // one directory from repeating the hashes of the one before.
  std::int64_t serial = 0;
  for (int d = 1; d <= directories; ++d) {
    // The first directories take the remainder, so the counts add up to `images` exactly: 10
    // images over 3 directories give 4, 3 and 3.
    const int count = images / directories + (d <= images % directories ? 1 : 0);
    auto pool = library->directory_dbs().get_pool(d, db::OpenMode::OpenOrCreate);
    auto connection = pool.get();
    // One transaction per directory spares SQLite a commit for each row. If an insert throws, only
    // this directory's rows are rolled back; those of earlier directories are already committed.
    SQLite::Transaction transaction(*connection);
    SQLite::Statement image(*connection,
                            "INSERT INTO images (id, filename, original_filename, file_hash, width, height, "
                            "file_size, duration, rating, is_favorite, prompt, model_name, steps, cfg_scale, "
                            "num_faces, import_source, created_at, file_created_at, file_modified_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
                            "?18, ?19)");
    SQLite::Statement file(*connection,
                           "INSERT INTO image_files (image_id, original_path, file_extension, file_status) "
                           "VALUES (?1, ?2, ?3, ?4)");
    SQLite::Statement link(*connection, "INSERT OR IGNORE INTO image_tags (image_id, tag_id) VALUES (?1, ?2)");
    for (int n = 1; n <= count; ++n) {
      ++serial;
      // One file in ten is a video; of the rest a third are jpg, which makes about 10% mp4, 30%
      // jpg and 60% png.
      const bool video = pick(10) == 0;
      const char* extension = video ? "mp4" : (pick(3) == 0 ? "jpg" : "png");
      const std::string hash =
          fmt::format("{:016x}", std::hash<std::int64_t>{}(serial) ^ (serial * 0x9e3779b97f4a7c15ULL));
      const std::string original = fmt::format("{}{}.{}", NAME_STEMS[pick(NAME_STEMS.size())], pick(100000), extension);
      const auto [width, height] = SIZES[pick(SIZES.size())];
      const std::int64_t modified = newest - pick(span);
      const std::string folder = fmt::format("/bench/dir_{:02}/Folder {:02}", d, pick(FOLDERS_PER_DIRECTORY));

      image.reset();
      // SQLite keeps bound values across a reset. Without this, a column skipped below would
      // inherit the previous row's value, such as a video's duration on a still picture, instead
      // of being NULL.
      image.clearBindings();
      image.bind(1, n);
      image.bind(2, hash + "." + extension);
      image.bind(3, original);
      image.bind(4, hash);
      image.bind(5, width);
      image.bind(6, height);
      image.bind(7, static_cast<int64_t>(100000 + pick(20000000)));
      // Between 5.0 and 3604.9, in steps of a tenth; other files leave the duration NULL.
      if (video) image.bind(8, 5.0 + static_cast<double>(pick(36000)) / 10.0);
      image.bind(9, RATINGS[pick(10) < 6 ? 0 : pick(RATINGS.size())]);
      image.bind(10, pick(20) == 0 ? 1 : 0);
      if (pick(2) == 0) {
        image.bind(11, fmt::format("masterpiece, best quality, landscape {} with mountains, lake and a sky at dusk, "
                                   "highly detailed, {} style, soft light",
                                   pick(1000), pick(50)));
        image.bind(12, "model-v2");
        image.bind(13, 30);
        image.bind(14, 7.5);
      }
      if (pick(3) == 0) image.bind(15, static_cast<int>(pick(4)));
      if (pick(50) != 0) image.bind(16, folder);
      // Falls within the day after `newest`, while `modified` is never later than `newest`, so no
      // image is recorded before its file was last changed.
      image.bind(17, rfc3339(newest + pick(3600 * 24)));
      // One draw settles both file times: 0 stores only a modification time, in SQLite's layout; 1
      // leaves both NULL; the other 48 values store the same RFC 3339 time twice.
      const std::int64_t layout = pick(50);
      if (layout == 0) {
        image.bind(19, sqlite_layout(modified));
      } else if (layout != 1) {
        image.bind(18, rfc3339(modified));
        image.bind(19, rfc3339(modified));
      }
      image.exec();

      // All four parameters are bound anew for each row, so this statement needs no clearing.
      file.reset();
      file.bind(1, n);
      // The row number keeps paths within a directory distinct even when two images draw the same
      // original name.
      file.bind(2, fmt::format("{}/{}-{}", folder, n, original));
      file.bind(3, extension);
      file.bind(4, pick(100) == 0 ? "missing" : "available");
      file.exec();

      const std::int64_t tags = 3 + pick(10);
      // The inner draw sets an upper bound and the outer one picks evenly below it: with 300 tags,
      // an inner 9 leaves tags 1 to 10. Tag 1 is reachable under every bound, tag 300 only under
      // the largest. Repeated draws are ignored on insert, so `tags` is an upper limit.
      for (std::int64_t t = 0; t < tags; ++t) {
        link.reset();
        link.bind(1, n);
        // Skewed towards the first tags, as real libraries are.
        link.bind(2, static_cast<int>(1 + pick(1 + pick(tag_count))));
        link.exec();
      }
    }
    transaction.commit();
  }

  // The stored counts the tagging keeps: each tag's images over every directory.
  std::vector<std::int64_t> post_counts(static_cast<std::size_t>(tag_count) + 1, 0);
  for (int d = 1; d <= directories; ++d) {
    auto connection = library->directory_dbs().get_pool(d).get();
    // Counted from the stored rows rather than tallied while drawing, since ignored repeats would
    // inflate a tally.
    SQLite::Statement counts(*connection, "SELECT tag_id, COUNT(*) FROM image_tags GROUP BY tag_id");
    while (counts.executeStep())
      post_counts[static_cast<std::size_t>(counts.getColumn(0).getInt64())] += counts.getColumn(1).getInt64();
  }
  auto connection = library->pool().get();
  SQLite::Transaction transaction(*connection);
  SQLite::Statement update(*connection, "UPDATE tags SET post_count = ?1 WHERE id = ?2");
  for (int t = 1; t <= tag_count; ++t) {
    update.reset();
    update.bind(1, static_cast<int64_t>(post_counts[static_cast<std::size_t>(t)]));
    update.bind(2, t);
    update.exec();
  }
  transaction.commit();
}

}  // namespace

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <root> [directories] [images] [tags]\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  // atoi gives 0 for text that is not a number, which the check below turns away for directories
  // and tags. Zero images is accepted and yields empty directories.
  const int directories = argc > 2 ? std::atoi(argv[2]) : 20;
  const int images = argc > 3 ? std::atoi(argv[3]) : 100000;
  const int tags = argc > 4 ? std::atoi(argv[4]) : DEFAULT_TAG_COUNT;
  if (directories < 1 || images < 0 || tags < 1) {
    std::cerr << "directories and tags must be at least 1 and images not negative\n";
    return 2;
  }
  std::error_code ec;
  // An existing library is refused because the inserts use fixed ids starting at 1, which would
  // collide with its rows.
  if (std::filesystem::exists(root / "library.db", ec)) {
    std::cerr << root.string() << " already holds a library\n";
    return 1;
  }
  std::filesystem::create_directories(root);
  const auto start = std::chrono::steady_clock::now();
  // A failure rolls back the open transaction only; whatever was committed before it stays under
  // the root.
  try {
    write_library(root, directories, images, tags);
  } catch (const std::exception& e) {
    std::cerr << "make-library: " << e.what() << "\n";
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << fmt::format("{} images in {} directories with {} tags written to {} in {:.1f} s\n", images,
                           directories, tags, root.string(), seconds);
  return 0;
}

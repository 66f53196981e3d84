// Libraries with per-directory databases to copy from, made at test time.
//
// library.db is the program's own (made by the state the test builds); the
// fixture adds its watch_directories, tags, images and collections with SQL.
// The per-directory databases are written with the fixture's own SQL at
// directory schema version 1 (the 30 image columns, image_files without
// file_extension and the curation columns, image_tags, schema_version 1),
// never with the program's schema code, so that opening them runs the
// directory migrations first.
#pragma once

#include "app/state.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::test::migration_fixture {

struct SourceFile {
  std::string path;
  bool file_exists = true;
};

struct SourceImage {
  std::int64_t id = 0;
  std::string filename;
  std::string file_hash;
  std::vector<SourceFile> files;
  std::vector<std::int64_t> tag_ids;
  bool is_favorite = false;
  std::string rating = "pg";
  std::optional<std::int64_t> file_size = 1000;
  std::optional<std::string> prompt;
  // Every nullable column NULL (else every column filled).
  bool nulls = false;
  // is_favorite stored as text: a row the copy cannot read.
  bool unreadable = false;
};

// Writes `file` (which must not exist) at directory schema version 1.
void write_v1_directory_db(const std::filesystem::path& file, const std::vector<SourceImage>& images);

struct BulkOptions {
  std::int64_t count = 50000;
  std::string hash_prefix;        // hashes "<prefix><n>"
  std::filesystem::path folder;   // file paths "<folder>/<n>.png" (not created on disk)
  int prompt_chars = 0;           // a prompt of this length (0: NULL)
  double files_per_image = 1.0;   // 1.2: every fifth image has a second path
  int tags_per_image = 2;         // drawn from tag_pool
  std::vector<std::int64_t> tag_pool;
  double shared_fraction = 0.0;   // images whose hash is "shared-<n>" instead
};
// The same at scale, in one transaction (50,000 rows in a second or two).
void write_bulk_v1_directory_db(const std::filesystem::path& file, const BulkOptions& options);

// A digest of every row of the copied columns of `images`, `image_files`
// and `image_tags` of a database, independent of row order.
std::string source_digest(const std::filesystem::path& file);

// Adds a watch_directories row (path created unless `create_path` is false).
std::int64_t add_directory_row(app::AppState& state, std::int64_t id, const std::filesystem::path& path,
                               const std::optional<std::string>& name, bool create_path = true);
// Adds a tag to library.db and answers its id.
std::int64_t add_tag(app::AppState& state, const std::string& name);

// The acceptance layout, inside `base`:
// - directory 1 "A" at <base>/a, 2 and 3 with NULL names at <base>/b and <base>/c;
// - 1.db holds h1, h2, h3, each with one existing file under <base>/a and 2 tags;
// - 2.db holds h3 and h4, at paths under <base>/b; 3 has no database;
// - library.db already holds an image with hash h1, its own file <base>/legacy.png
//   (on disk), one tag, and a collection whose cover it is;
// - the directories folder also holds notes.txt, abc.db, 3.db.bak and a lone 7.db-wal.
struct AcceptanceLayout {
  std::filesystem::path base;
  std::filesystem::path directories;  // the library's `directories` folder
  std::vector<std::int64_t> tag_ids;  // four tags of library.db
  std::int64_t legacy_image_id = 0;   // the h1 image library.db held before
  std::int64_t legacy_tag_id = 0;
  std::int64_t collection_id = 0;
  std::vector<std::string> a_files;   // the three files of directory 1, in h1..h3 order
  static constexpr const char* H1 = "h1";
  static constexpr const char* H2 = "h2";
  static constexpr const char* H3 = "h3";
  static constexpr const char* H4 = "h4";
};
AcceptanceLayout make_acceptance_layout(app::AppState& state, const std::filesystem::path& base);

// The wider layout of the copy's tests, beside the acceptance one:
// directory 4 with a NULL name whose path is missing, with a database
// holding every column filled and NULL rows, favourites and ratings, an
// image with two paths, a tag id library.db lacks (9999), an unreadable row
// (is_favorite stored as text, source id 4004), and hash h3 that 1.db and
// 2.db share; directory 5 without a database; and a directory named 12.db
// in the folder.
struct WideLayout {
  AcceptanceLayout acceptance;
  std::int64_t missing_path_directory = 4;
  std::int64_t no_database_directory = 5;
  std::int64_t unreadable_source_id = 4004;
  std::int64_t unknown_tag_id = 9999;
};
WideLayout make_wide_layout(app::AppState& state, const std::filesystem::path& base);

}  // namespace quillmarsh::test::migration_fixture

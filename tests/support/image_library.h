// Fixture libraries for the image routes: watched-directory rows in
// library.db and images in per-directory databases, written through the
// program's own schema code (DirectoryDbManager creates each database).
//
//   test::ImageLibrary fixture(*state.libraries.primary());
//   fixture.add_directory(1, {.name = "Photos"});
//   fixture.add_image(1, {.original_filename = "a.png", .tags = {"blue_sky"}});
#pragma once

#include "db/library.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::test {

struct FixtureDirectory {
  std::string name = "Directory";
  bool lan_visible = true;
  bool public_access = false;
  bool family_safe = true;
  bool show_images = true;
  bool show_videos = true;
};

struct FixtureFile {
  std::string extension = "png";
  std::string status = "available";
  bool discarded = false;
  std::optional<std::string> path{};  // made unique from the image when absent
};

struct FixtureImage {
  std::optional<std::int64_t> id{};  // the database's next id when absent
  std::optional<std::string> original_filename{};
  std::optional<std::string> file_hash{};  // unique per library when absent
  std::optional<std::int64_t> width{};
  std::optional<std::int64_t> height{};
  std::optional<std::int64_t> file_size{};
  std::optional<double> duration{};
  std::string rating = "pg";
  bool is_favorite = false;
  std::optional<std::int64_t> num_faces{};
  std::optional<std::int64_t> min_age{};
  std::optional<std::int64_t> max_age{};
  std::optional<std::string> import_source{};
  std::string created_at = "2024-01-01T00:00:00+00:00";
  std::optional<std::string> file_modified_at{};
  std::optional<std::string> prompt{};
  std::vector<FixtureFile> files = {FixtureFile{}};
  std::vector<std::string> tags{};  // names; created in library.db as needed
};

class ImageLibrary {
 public:
  explicit ImageLibrary(db::library::Library& library) : library_(library) {}

  // A watch_directories row with this id and an empty database for it.
  void add_directory(std::int64_t id, const FixtureDirectory& directory = {});
  // A watch_directories row only (no database: a legacy directory).
  void add_directory_row(std::int64_t id, const FixtureDirectory& directory = {});
  // The image's id in its directory's database.
  std::int64_t add_image(std::int64_t directory_id, const FixtureImage& image);
  // An image of the library.db itself (the legacy layout), its files
  // recorded under `directory_id`.
  std::int64_t add_legacy_image(std::int64_t directory_id, const FixtureImage& image);
  // A watch_history row of this library.
  void add_watch(std::int64_t directory_id, std::int64_t image_id, double position, bool completed);
  std::int64_t tag_id(const std::string& name, const std::string& category = "general");

  db::library::Library& library() { return library_; }

 private:
  db::library::Library& library_;
  std::int64_t serial_ = 0;
};

}  // namespace quillmarsh::test

// The Created Images folder of a library: the studio's default place to
// save a picture. "Created Images" directly in the library's canonical
// root, a real folder (never a link), registered as an enabled, recursive,
// images-only watched directory. The first call makes and registers it
// (through the ordinary addition, services/directories/watch.h, which
// admits exactly this one folder inside the program's data folder for the
// primary library); later calls reuse the row, queue its scan (never
// twice), watch it again and open it to the page.
#pragma once

#include "db/library.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmarsh::services {
struct ServiceContext;
}

namespace quillmarsh::services::create {

inline constexpr std::string_view CREATED_IMAGES = db::CREATED_IMAGES_FOLDER;

struct CreatedImagesDirectory {
  std::int64_t directory_id = 0;
  std::string library_id;  // the library's uuid
  std::string name;        // CREATED_IMAGES
  std::string path;        // the folder as text (invalid UTF-8 replaced)
};
nlohmann::ordered_json to_json(const CreatedImagesDirectory& directory);

// The canonical library root joined with CREATED_IMAGES.
std::filesystem::path created_images_folder(const db::library::Library& library);

// Throws util::DomainError: Internal "IO error: {}", Invalid "Created
// Images must be a real directory", Invalid "Created Images already exists
// with different settings. Enable Images only in Settings > Directories.",
// Internal "Directory was not registered", "Connection pool error: {}",
// "Database error: {}", and the addition's own refusals unchanged.
// Blocking: run it on the blocking pool.
CreatedImagesDirectory ensure_output_directory(const ServiceContext& context, const db::library::LibraryHandle& library);

}  // namespace quillmarsh::services::create

// Storing a downloaded generation output in its image directory: the
// second half of saving a created picture, after the request's handler has
// downloaded it into an OutputTempFile. Re-checks the destination, proves
// the file a PNG that decodes within the limits, then inside the library's
// ledger transaction (ledger.h): answers "existing" for an output already
// stored, or moves the file to "tarvo-" + SHA-256 + ".png" (then "-1",
// "-2", ...) without replacing anything, writes its sidecar
// (sidecar_writer.h), imports it with the ordinary importer (thumbnail,
// `image_added`), fills the image's prompt fields (generation_record.h)
// and records the ledger row.
//
// Blocking: run on the blocking pool. A cancelled request does not stop it.
#pragma once

#include "db/library.h"
#include "services/create/output_file.h"

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmarsh::services {
struct ServiceContext;
}

namespace quillmarsh::services::create {

inline constexpr int MAX_OUTPUT_SIDE = 16'384;
inline constexpr std::uint64_t MAX_DECODER_MEMORY = 536'870'912;

struct CreateImportResponse {
  std::string library_id;  // the library's uuid, also for "primary"
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
  std::string sha256;
  std::string filename;
  std::string status;  // "imported" or "existing"
};
// The members in the answer's order.
nlohmann::ordered_json to_json(const CreateImportResponse& response);

struct OutputWorkItem {
  std::string session_id;
  std::string output_id;
  std::string library_id;  // as the request named it
  nlohmann::json metadata;  // the controller's provenance or metadata answer
  std::int64_t directory_id = 0;
  std::filesystem::path destination;  // canonical, as resolved before the download
  std::string sha256;                 // of the download, 64 lower-case hex digits
  OutputTempFile temp;
  db::library::LibraryHandle library;
};

// Throws util::DomainError with the answers of the placement step:
// Invalid "Selected library was unmounted while saving", "Destination
// changed while saving", "Only generated PNG images can be imported",
// "Generation output is not a valid supported PNG", the importer's skip
// message or "Could not import output", the sidecar writer's errors and
// those of resolve_image_directory; Internal "IO error: {}", "Database
// error: {}", "Connection pool error: {}", "Import returned no image
// identity". The temporary file never outlives the call.
CreateImportResponse import_output_blocking(const ServiceContext& context, OutputWorkItem item);

// 64 lower-case hexadecimal digits of the file's bytes. Throws
// util::DomainError Internal "IO error: {}".
std::string sha256_file_hex(const std::filesystem::path& path);

// Whether image `image_id` of the directory database has the file
// reference `path`. Throws SQLite::Exception.
bool image_file_reference_exists(SQLite::Database& directory_db, std::int64_t image_id, std::string_view path);

namespace testing {
// Tests only: moves into place by a hard link and the removal of the
// temporary name, as on a file system without a rename that refuses to
// replace (none can be mounted in a test).
void set_link_fallback(bool always);
}  // namespace testing

}  // namespace quillmarsh::services::create

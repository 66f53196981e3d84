// Copying one browsed post's media into a watched folder of the primary
// library: downloaded into the staging folder while it is hashed, moved in
// under a name that never replaces anything, handed to the importer like any
// other file of that folder, and remembered in import_provenance so that the
// same post into the same folder is answered without a second download.
#pragma once

#include "services/visibility.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::app { struct AppState; }

namespace quillmarsh::online {

// The staging folder of the data directory.
inline constexpr const char* IMPORT_STAGING_FOLDER = "online-import-staging";

// The body of POST .../items/{post_id}/import (also read as an array in this order).
struct ImportRequest {
  std::optional<std::string> kind;
  std::int64_t directory_id = 0;
  std::optional<std::string> expected_sha256;
  std::optional<std::string> filename;
};

struct ImportAnswer {
  bool already_imported = false;  // 200 "already_imported", else 201 "imported"
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
  std::string sha256;
};

// {"directory_id","image_id","sha256","status"} in that order.
nlohmann::json import_answer_json(const ImportAnswer& answer);

// The whole import for `viewer` (a folder hidden from it is answered as one
// that is not watched). Throws server::AppError with the texts of the route.
// Database and file work runs on the state's blocking pool; the download on
// the runtime.
boost::asio::awaitable<ImportAnswer> import_remote_item(const app::AppState& state, const std::string& source_id,
                                                        const std::string& post_id, const ImportRequest& request,
                                                        const services::visibility::Viewer& viewer);

// The name rules, on their own so that they can be tested without a board.
//
// The extension an asset URL's last path component gives, lower-cased, when
// it is one of the media extensions (jpg, jpeg, png, gif, webp, mp4, mov,
// webm); nothing otherwise, also for a URL that does not parse.
std::optional<std::string> url_media_extension(std::string_view asset_url);
// The extension the board's Content-Type gives when the URL gave none: the
// type before any ";" with blanks trimmed, compared exactly (an upper-case
// type is unknown). Nothing for no type, one with bytes beyond tab and
// visible ASCII, or a type that is no known medium.
std::optional<std::string> content_type_media_extension(std::optional<std::string_view> content_type);
// The first name tried in the folder: the caller's `filename` (an empty one
// too) or "remote-<source>-<post>.<extension>", every character but ASCII
// letters, digits, ".", "_" and "-" made "_" (one per character), and
// ".<extension>" appended when the result has no extension of its own.
std::string import_file_name(const std::optional<std::string>& filename, std::string_view source_id,
                             std::string_view post_id, std::string_view extension);
// The names tried after it, n = 1, 2, ...: "remote-<post>-<n>.<extension>"
// through the same character rule.
std::string numbered_import_name(std::string_view post_id, std::uint64_t n, std::string_view extension);

// At start-up: removes the staging folder's "*.part" files last written
// before `started` (what an earlier run left behind). Never fails. Blocking.
void clear_import_staging(const std::filesystem::path& data_dir, std::filesystem::file_time_type started);

}  // namespace quillmarsh::online

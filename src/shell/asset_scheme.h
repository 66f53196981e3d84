// The `asset` URI scheme: local files for the page's images and media, as
// "asset://localhost/" + the percent-encoded absolute path. Only files whose
// resolved path (symbolic links followed) lies inside the asset scope are
// served; single byte ranges are answered with 206 so media can seek.
// Files are opened and read off the main thread.
#pragma once

#include "shell/shell.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace quillmarsh::shell::asset_scheme {

// The longest range answered at once; a longer or open-ended request gets
// this much, and the player asks for the rest.
inline constexpr std::uint64_t MAX_RANGE_BYTES = 8 * 1024 * 1024;

// The absolute path a request path ("/%2Fhome%2Fu%2Fa.png") names, lexically
// normal, or nullopt when it is not one.
std::optional<std::filesystem::path> requested_path(std::string_view raw_path);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// The single range of a "Range" header value against a file of `size`
// bytes, capped at MAX_RANGE_BYTES. nullopt: serve the whole file (no
// header, several ranges, or a form this scheme does not read). A range that
// starts past the end answers `unsatisfiable`.
struct RangeRequest {
  std::optional<ByteRange> range;
  bool unsatisfiable = false;
};
RangeRequest parse_range(std::string_view header, std::uint64_t size);

// What to answer, decided without reading the file's bytes.
struct Plan {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::filesystem::path file;  // the resolved file, for 200 and 206
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string message;  // the body of a refusal
};
Plan plan(const AssetScope& scope, std::string_view raw_path, std::optional<std::string_view> range_header);

void register_scheme(WebKitWebContext* web_context, std::shared_ptr<AssetScope> scope);

}  // namespace quillmarsh::shell::asset_scheme

// Reading watched directories: the list of every directory the caller may
// see (GET /api/directories), and the stored settings of one directory
// (GET /api/directories/{directory_id}). What they read and in which order:
// services/directories/listing.h.
#pragma once

#include "routes/visibility.h"
#include "server/extract.h"
#include "server/http.h"
#include "app/state.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quillmarsh::routes::directories {

struct DirectoryListQuery {
  std::optional<std::string> library_id;  // absent: every open library, the primary first
  std::optional<std::string> media_type;  // "image", "video" or "music"
};
QUILLMARSH_RECORD(DirectoryListQuery, OPTIONAL(library_id), OPTIONAL(media_type));

// services::directories::list_directories for the query. Throws its
// util::DomainError. Blocking.
nlohmann::json list_directories_blocking(const app::AppState& state, const DirectoryListQuery& query,
                                         const visibility::Viewer& viewer);

// services::directories::read_directory, after NotFound "Directory not
// found" for a directory hidden from the viewer. Blocking.
nlohmann::json get_directory_blocking(const db::library::Library& library, std::int64_t directory_id,
                                      const visibility::Viewer& viewer);

boost::asio::awaitable<server::Response> list_directories(server::RequestContext& context);
boost::asio::awaitable<server::Response> get_directory(server::RequestContext& context);

}  // namespace quillmarsh::routes::directories

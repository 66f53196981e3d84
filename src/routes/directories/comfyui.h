// How one watched directory's generation parameters are read:
//   PATCH /api/directories/{directory_id}/comfyui-config  update_comfyui_config
//   GET   /api/directories/{directory_id}/comfyui-nodes   discover_comfyui_nodes
//
// The configuration stores the metadata format ("auto", "a1111", "comfyui" or
// "none", exactly) and the two ComfyUI node-id lists as sent, untrimmed; an
// absent or null member leaves its column, and nothing sets one back to NULL.
// Stored values affect the extractions that start afterwards only.
//
// Node discovery samples at most MAX_NODE_SAMPLES PNG files of the folder
// (the walk follows links, guards against loops, and goes below the top only
// for a recursive directory), lists the nodes of their ComfyUI `prompt`
// graphs once each, from the first sample that has the id, with the text
// input that would be read, and reports the stored node lists split at
// commas. It writes nothing. Graphs are hostile input: one nested too deep
// counts as no graph.
//
// A directory hidden from the caller answers as one that does not exist.
#pragma once

#include "db/library.h"
#include "routes/visibility.h"
#include "server/extract.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::routes::directories {

inline constexpr std::size_t MAX_NODE_SAMPLES = 5;
inline constexpr std::size_t MAX_SAMPLE_TEXT_BYTES = 200;

struct ComfyUIConfigUpdate {
  std::optional<std::string> metadata_format;
  std::optional<std::string> comfyui_prompt_node_ids;
  std::optional<std::string> comfyui_negative_node_ids;
};
QUILLMARSH_RECORD(ComfyUIConfigUpdate, NULLABLE(metadata_format), NULLABLE(comfyui_prompt_node_ids),
                  NULLABLE(comfyui_negative_node_ids));

// The stored node-id text as discovery reads it: split at every comma, each
// piece trimmed of Unicode white space, empty pieces dropped (a JSON array is
// split like any text).
std::vector<std::string> split_node_ids(const std::optional<std::string>& stored);

// The PNG files to sample under `root`, in the walk's order, at most `limit`.
std::vector<std::string> sample_png_files(const std::filesystem::path& root, bool recursive, std::size_t limit);

// `text` whole when it has at most MAX_SAMPLE_TEXT_BYTES bytes, else its
// longest prefix within that many bytes that ends between characters, and "...".
std::string shorten_sample_text(std::string_view text);

// {"comfyui_negative_node_ids", "comfyui_prompt_node_ids", "id", "metadata_format", "updated": true}.
// Throws server::AppError or util::DomainError: BadRequest "No fields to update"; NotFound
// "Directory not found"; Internal "Connection pool error: {}" / "Database
// error: {}". The format is checked before this is called. Blocking.
nlohmann::json update_comfyui_config_blocking(const db::library::Library& library, std::int64_t directory_id,
                                              const ComfyUIConfigUpdate& update, const visibility::Viewer& viewer);

// {"current_config", "nodes", "samples_scanned"}. Throws server::AppError or util::DomainError:
// NotFound "Directory not found"; BadRequest "Directory path does not
// exist"; Internal "Connection pool error: {}". Blocking.
nlohmann::json discover_comfyui_nodes_blocking(const db::library::Library& library, std::int64_t directory_id,
                                               const visibility::Viewer& viewer);

boost::asio::awaitable<server::Response> update_comfyui_config(server::RequestContext& context);
boost::asio::awaitable<server::Response> discover_comfyui_nodes(server::RequestContext& context);

}  // namespace quillmarsh::routes::directories

/*
 * Updates the settings that say how a directory's generation parameters are read, and finds the
 * ComfyUI nodes a user could choose for them. Each HTTP handler resolves the library and the
 * viewer first, then runs its blocking counterpart on the pool. Discovery flows from the stored
 * settings through sample_png_files to gather_nodes, which collects candidates across the samples,
 * and ends in a sorted list. Both blocking functions call require_visible before they write
 * settings or look at the folder.
 */
#include "routes/directories/comfyui.h"

#include "routes/directories/frame.h"
#include "routes/request_steps.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/directories/rows.h"
#include "services/metadata/comfyui.h"
#include "services/metadata/png_text.h"
#include "util/strict_json.h"
#include "util/text.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>
#include <variant>

namespace quillmarsh::routes::directories {
namespace {

using nlohmann::json;
using server::AppError;

constexpr std::array<std::string_view, 4> FORMATS = {"auto", "a1111", "comfyui", "none"};
// The order is the priority: node_text takes the first usable name, so a node with both "text" and
// "positive" reports "text".
constexpr std::array<std::string_view, 7> TEXT_INPUTS = {"text",   "string",   "prompt",  "clip_l",
                                                         "clip_g", "positive", "negative"};

// The name needs something before its last dot: "a.PNG" passes, while ".png" and "a.png.txt" do
// not. Only ASCII letters are lowered, so the result does not depend on the locale.
bool has_png_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return extension == "png";
}

// Names a folder whatever path led to it. The device is needed too, because inode numbers are
// unique only within one file system.
struct Identity {
  dev_t device;
  ino_t inode;
  bool operator==(const Identity&) const = default;
};

// Depth first, entries in the folder's own order; `ancestors` are the folders
// being walked, so a link back to one of them is not entered again.
void walk(const std::filesystem::path& folder, bool recursive, std::size_t limit, std::vector<Identity>& ancestors,
          std::vector<std::string>& samples) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  // A folder that cannot be opened is passed over quietly, and the samples found so far are kept.
  if (error) return;
  for (auto end = std::filesystem::directory_iterator(); entries != end && samples.size() < limit;
       entries.increment(error)) {
    if (error) return;
    const auto path = entries->path();
    struct stat info {};
    // stat follows links, so a linked PNG or folder counts like a real one; this is what makes the
    // loop guard below necessary.
    if (::stat(path.c_str(), &info) != 0) continue;  // broken link, no permission
    if (S_ISREG(info.st_mode)) {
      if (has_png_extension(path)) samples.push_back(util::utf8_lossy(path.string()));
    } else if (S_ISDIR(info.st_mode) && recursive) {
      const Identity identity{info.st_dev, info.st_ino};
      // In a/b/link, where link points to a, the identity of a is already on the stack and the
      // link is skipped. Only the current chain is held, so a folder reachable by two separate
      // branches is walked in each.
      if (std::find(ancestors.begin(), ancestors.end(), identity) != ancestors.end()) continue;
      ancestors.push_back(identity);
      walk(path, recursive, limit, ancestors, samples);
      // Must match the push above, or a later sibling would be taken for a loop.
      ancestors.pop_back();
    }
  }
}

// The node's first text input that is a string not blank after trimming.
std::optional<std::pair<std::string_view, std::string>> node_text(const json& node) {
  if (!node.is_object()) return std::nullopt;
  const auto inputs = node.find("inputs");
  if (inputs == node.end() || !inputs->is_object()) return std::nullopt;
  for (const auto name : TEXT_INPUTS) {
    const auto value = inputs->find(std::string(name));
    // An input wired to another node is an array in ComfyUI's graph, not a string, so the search
    // moves on to the next name.
    if (value == inputs->end() || !value->is_string()) continue;
    const auto trimmed = util::trim_unicode_whitespace(value->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::pair{name, std::string(trimmed)};
  }
  return std::nullopt;
}

// Keeps the two sort keys beside the finished JSON record, so sorting need not look inside it.
struct Candidate {
  std::string node_id;
  json record;
  bool has_text = false;
};

// Adds one candidate for each node id not yet in seen. A file that cannot be read, has no "prompt"
// entry or holds no JSON object there adds nothing, and the scan goes on with the next sample.
void gather_nodes(const std::string& sample, std::unordered_set<std::string>& seen, std::vector<Candidate>& nodes) {
  auto read = services::metadata::read_png_text_chunks(sample);
  const auto* entries = std::get_if<services::metadata::PngTextMap>(&read);
  if (!entries) return;
  const auto prompt = entries->find("prompt");
  if (prompt == entries->end()) return;
  const auto graph = util::parse_json_within_depth(prompt->second, services::metadata::MAX_COMFYUI_DEPTH - 1);
  if (!graph || !graph->is_object()) return;
  for (const auto& [id, node] : graph->items()) {
    // The id is claimed before the node is examined. If "6" has no text in the first sample but
    // has some in the second, it is still reported without text.
    if (!seen.insert(id).second) continue;
    std::string type = "Unknown";
    if (node.is_object()) {
      const auto class_type = node.find("class_type");
      if (class_type != node.end() && class_type->is_string()) type = class_type->get<std::string>();
    }
    const auto text = node_text(node);
    json record{{"node_id", id}, {"node_type", std::move(type)}, {"has_text", text.has_value()}};
    record["field"] = text ? json(std::string(text->first)) : json(nullptr);
    record["sample_text"] = text ? json(shorten_sample_text(text->second)) : json(nullptr);
    nodes.push_back({id, std::move(record), text.has_value()});
  }
}

}  // namespace

// "3, 7,,12" gives "3", "7" and "12"; an absent value gives an empty list.
std::vector<std::string> split_node_ids(const std::optional<std::string>& stored) {
  std::vector<std::string> ids;
  if (!stored) return ids;
  std::string_view rest = *stored;
  while (true) {
    const auto comma = rest.find(',');
    // Without a comma left, substr takes the whole remainder, so the last piece is handled before
    // the loop ends.
    const auto piece = util::trim_unicode_whitespace(rest.substr(0, comma));
    if (!piece.empty()) ids.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

// The root may also be a single file, which is then the only possible sample. A zero limit is
// refused up front because that branch does not pass through walk's own limit test.
std::vector<std::string> sample_png_files(const std::filesystem::path& root, bool recursive, std::size_t limit) {
  std::vector<std::string> samples;
  struct stat info {};
  if (limit == 0 || ::stat(root.c_str(), &info) != 0) return samples;
  if (S_ISREG(info.st_mode)) {
    if (has_png_extension(root)) samples.push_back(util::utf8_lossy(root.string()));
    return samples;
  }
  if (!S_ISDIR(info.st_mode)) return samples;
  // The root starts on the stack, so a link from below back to it is not entered.
  std::vector<Identity> ancestors{{info.st_dev, info.st_ino}};
  walk(root, recursive, limit, ancestors, samples);
  return samples;
}

std::string shorten_sample_text(std::string_view text) {
  if (text.size() <= MAX_SAMPLE_TEXT_BYTES) return std::string(text);
  // The text is longer than the limit here, so text[end] is a valid read. If a three-byte
  // character occupies bytes 199 to 201, byte 200 is a continuation byte, end backs off to 199,
  // and the result is 199 bytes plus the dots.
  std::size_t end = MAX_SAMPLE_TEXT_BYTES;
  // Back off continuation bytes so the cut falls between characters.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

json update_comfyui_config_blocking(const db::library::Library& library, std::int64_t directory_id,
                                    const ComfyUIConfigUpdate& update, const visibility::Viewer& viewer) {
  auto connection = request_steps::library_connection(library);
  using services::directories::Setting;
  // In this order.
  services::directories::SettingChanges changes;
  if (update.comfyui_prompt_node_ids)
    changes.emplace_back(Setting::ComfyuiPromptNodeIds, *update.comfyui_prompt_node_ids);
  if (update.comfyui_negative_node_ids)
    changes.emplace_back(Setting::ComfyuiNegativeNodeIds, *update.comfyui_negative_node_ids);
  if (update.metadata_format) changes.emplace_back(Setting::MetadataFormat, *update.metadata_format);
  // Tested before visibility, so an empty update gets this answer whichever directory it names.
  if (changes.empty()) throw AppError::bad_request("No fields to update");
  require_visible(library, directory_id, viewer);
  services::directories::write_settings(*connection, directory_id, changes);
  // The answer repeats what was sent, not what is stored: null marks a setting left as it was.
  auto sent = [](const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); };
  return json{{"id", directory_id},
              {"updated", true},
              {"comfyui_prompt_node_ids", sent(update.comfyui_prompt_node_ids)},
              {"comfyui_negative_node_ids", sent(update.comfyui_negative_node_ids)},
              {"metadata_format", sent(update.metadata_format)}};
}

json discover_comfyui_nodes_blocking(const db::library::Library& library, std::int64_t directory_id,
                                     const visibility::Viewer& viewer) {
  // The connection lives only inside this lambda, so it is released before the visibility check
  // and is not held while the folder is walked and the images are read.
  const auto stored = [&] {
    auto connection = request_steps::library_connection(library);
    return services::directories::read_comfyui_settings(*connection, directory_id);
  }();
  require_visible(library, directory_id, viewer);
  struct stat info {};
  if (::stat(stored.path.c_str(), &info) != 0) throw AppError::bad_request("Directory path does not exist");

  const auto samples = sample_png_files(stored.path, stored.recursive, MAX_NODE_SAMPLES);
  std::unordered_set<std::string> seen;
  std::vector<Candidate> candidates;
  // Samples are taken in walk order, which decides whose version of a repeated node id is kept.
  for (const auto& sample : samples) gather_nodes(sample, seen, candidates);
  // Nodes with text come first. Ids are compared as strings, so "10" sorts before "2".
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.has_text != b.has_text) return a.has_text;
    return a.node_id < b.node_id;
  });
  json nodes = json::array();
  for (auto& candidate : candidates) nodes.push_back(std::move(candidate.record));
  return json{{"nodes", std::move(nodes)},
              {"samples_scanned", samples.size()},
              {"current_config",
               {{"comfyui_prompt_node_ids", split_node_ids(stored.prompt_node_ids)},
                {"comfyui_negative_node_ids", split_node_ids(stored.negative_node_ids)}}}};
}

boost::asio::awaitable<server::Response> update_comfyui_config(server::RequestContext& context) {
  const auto directory_id = server::path_param<std::int64_t>(context, "directory_id");
  const auto query = server::query_params<LibraryQuery>(context);
  auto update = server::json_body<ComfyUIConfigUpdate>(context);
  // Checked before the library, so a wrong format is told as such whatever the library.
  if (update.metadata_format &&
      std::find(FORMATS.begin(), FORMATS.end(), *update.metadata_format) == FORMATS.end())
    throw AppError::bad_request(fmt::format(
        "Invalid metadata_format '{}'. Must be one of: auto, a1111, comfyui, none",
        util::clip_for_echo(*update.metadata_format)));
  const auto library = request_steps::resolve_library(*context.state, query.library_id);
  // The viewer is worked out from the request here, and the job gets its own copy instead of a
  // reference to the context.
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  auto work = [library, directory_id, update = std::move(update), viewer] {
    return update_comfyui_config_blocking(*library, directory_id, update, viewer);
  };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> discover_comfyui_nodes(server::RequestContext& context) {
  const auto directory_id = server::path_param<std::int64_t>(context, "directory_id");
  const auto query = server::query_params<LibraryQuery>(context);
  const auto library = request_steps::resolve_library(*context.state, query.library_id);
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  auto work = [library, directory_id, viewer] {
    return discover_comfyui_nodes_blocking(*library, directory_id, viewer);
  };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

}  // namespace quillmarsh::routes::directories

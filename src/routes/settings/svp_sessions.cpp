/*
 * Relays requests about processing sessions to the SVP sidecar and returns its answer. A POST on
 * the bare path has its body checked and rewritten first, with the program's graph and the
 * admitted file path put in. Other requests keep their body as it came, and a path below the bare
 * one is checked before use. Both handlers end in the same forwarding step, which carries over the
 * method and query.
 */
#include "routes/settings/handlers.h"
#include "routes/settings/watched_path.h"
#include "routes/visibility.h"

#include "addons/svp/sessions.h"
#include "app/state.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "services/svp/graph_snapshot.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace quillmarsh::routes::settings {

namespace {

using nlohmann::json;
using server::AppError;
namespace svp = addons::svp;

json graph_member(const services::svp::SvpGraphSnapshot& graph) {
  return {{"kind", graph.kind},
          {"revision", graph.revision},
          {"snapshot_path", graph.snapshot_path},
          {"snapshot_sha256", graph.snapshot_sha256}};
}

// Takes the path and body by value, so the coroutine owns them while it is suspended.
boost::asio::awaitable<server::Response> forward(server::RequestContext& context, std::string sidecar_path,
                                                 std::string body) {
  auto& state = *context.state;
  if (!state.addon_manager) throw AppError::service_unavailable("SVP addon is not running");
  svp::SessionRequest request{.method = context.request.method,
                              .sidecar_path = std::move(sidecar_path),
                              .query = context.request.query,
                              .body = std::move(body)};
  co_return co_await svp::proxy_svp_request(
      *state.addon_manager, std::move(request),
      svp::SessionLimits{.connect_timeout = state.outbound_client.connect_timeout,
                         .whole = state.svp_session_time_limit.load()});
}

// The opening request: the page names the file, the program the graph.
boost::asio::awaitable<std::string> opening_body(server::RequestContext& context) {
  json body;
  try {
    body = json::parse(context.request.body);
  } catch (const json::exception& e) {
    throw AppError::bad_request(fmt::format("Invalid session request: {}", e.what()));
  }
  // Held in a local, so the four graph members sent all come from one snapshot.
  const auto graph = context.state->svp_graph->copy();
  if (!body.is_object()) throw AppError::bad_request("Session request must be an object");
  // Refused rather than silently replaced by the assignment below.
  if (body.contains("graph")) throw AppError::bad_request("SVP graph selection is owned by the desktop Manager bridge");
  const auto file_path = body.find("file_path");
  if (file_path == body.end() || !file_path->is_string()) throw AppError::bad_request("file_path is required");
  // Tested after the body, so a malformed request gets its 400 even when no graph is available.
  if (!graph) throw AppError::service_unavailable("No trusted SVP Manager graph is available");
  // Adding a member leaves the `file_path` iterator valid because json keeps its objects in a
  // std::map; a vector-backed object type would break its use below.
  body["graph"] = graph_member(*graph);

  const auto viewer = visibility::viewer_of(context);
  auto check = [state = context.state, path = file_path->get<std::string>(), viewer] {
    return validate_watched_path(*state, path, viewer);
  };
  const std::filesystem::path canonical = co_await server::run_blocking(*context.state->blocking_pool, check);
  // The sidecar gets the path that was admitted, not the page's spelling of it.
  body["file_path"] = canonical.string();
  std::string text;
  // dump throws on text that is not valid UTF-8, which a resolved file name may contain even
  // though the parsed request could not.
  try {
    text = body.dump();
  } catch (const json::exception& e) {
    throw AppError::internal(fmt::format("Failed to encode session request: {}", e.what()));
  }
  co_return text;
}

}  // namespace

boost::asio::awaitable<server::Response> svp_sessions(server::RequestContext& context) {
  std::string body;
  if (context.request.method == "POST") {
    body = co_await opening_body(context);
  } else {
    // Only POST opens a session here, so other methods need neither a graph nor a file path.
    body = context.request.body;
  }
  co_return co_await forward(context, std::string(svp::SESSIONS_PATH), std::move(body));
}

boost::asio::awaitable<server::Response> svp_sessions_path(server::RequestContext& context) {
  auto sidecar_path = svp::session_sidecar_path(server::path_param<std::string>(context, "path"));
  // A path the check turns down ends here, before the sidecar is contacted.
  if (!sidecar_path) throw AppError::bad_request("Invalid SVP session path");
  co_return co_await forward(context, std::move(*sidecar_path), context.request.body);
}

}  // namespace quillmarsh::routes::settings

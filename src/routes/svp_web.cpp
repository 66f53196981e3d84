/*
 * Checks web videos and starts their downloads through yt-dlp, and reports how a download is
 * getting on. Each handler decodes its input and leaves the rule to services::web_video; the check
 * and the start run on the blocking pool, the status is answered in place. The three share the
 * state's web_video_downloads: play returns a download_id, and a client passes that id to the
 * status route to follow the download.
 */
#include "routes/svp_web.h"

#include "app/state.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "services/web_video/ytdlp.h"

#include <nlohmann/json.hpp>

#include <string>

namespace quillmarsh::routes::svp_web {

struct DrmCheckQuery {
  std::string url;
};
QUILLMARSH_RECORD(DrmCheckQuery, REQUIRED(url));

// A body without quality decodes to "720p"; a given quality is handed to the service as it is,
// with no check here.
struct WebPlayRequest {
  std::string url;
  std::string quality = "720p";
};
QUILLMARSH_RECORD(WebPlayRequest, REQUIRED(url), DEFAULTED(quality));

namespace {

namespace web_video = services::web_video;
using server::RequestContext;
using server::Response;

boost::asio::awaitable<Response> drm_check(RequestContext& context) {
  const auto query = server::query_params<DrmCheckQuery>(context);
  auto downloads = context.state->web_video_downloads;
  // yt-dlp runs twice here, each time within its limit. (The work is a
  // named lambda: GCC 12 destroys a capturing temporary in a co_await twice.)
  auto work = [downloads, url = query.url] { return web_video::drm_check(*downloads, url); };
  auto answer = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return Response::json(std::move(answer));
}

// The answer is sent once start_download has returned an id, with the fixed status "downloading";
// later progress or failure shows only through download_status. The job owns copies of the folder
// and the body, so it does not depend on the request context.
boost::asio::awaitable<Response> play(RequestContext& context) {
  const auto body = server::json_body<WebPlayRequest>(context);
  auto downloads = context.state->web_video_downloads;
  auto root = web_video::downloads_folder(context.state->data_dir());
  auto work = [downloads, root, body] { return web_video::start_download(downloads, root, body.url, body.quality); };
  auto id = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return Response::json({{"download_id", std::move(id)}, {"status", "downloading"}});
}

boost::asio::awaitable<Response> download_status(RequestContext& context) {
  const auto id = server::path_param<std::string>(context, "download_id");
  co_return Response::json(web_video::download_status(*context.state->web_video_downloads, id));
}

}  // namespace

server::SubRouter router() {
  const server::RouteOptions host_bodiless{.access = server::Access::HostArea,
                                           .body_limit = server::SMALL_JSON_BODY_LIMIT};
  const server::RouteOptions host_json{
      .access = server::Access::HostArea, .body_limit = server::SMALL_JSON_BODY_LIMIT, .json_body = true};
  server::SubRouter routes;
  // The check is a GET, so its need for write access has to be stated explicitly; the status route
  // below uses the plain host-area access.
  routes.route("GET", "/drm-check", drm_check,
               {.access = server::Access::write_required(server::Access::HostArea),
                .body_limit = server::SMALL_JSON_BODY_LIMIT});
  routes.route("POST", "/play", play, host_json);
  routes.route("GET", "/status/{download_id}", download_status, host_bodiless);
  return routes;
}

}  // namespace quillmarsh::routes::svp_web

// The share routes: each decodes, runs the share service's rule on the
// blocking pool (a lookup checks its directory's visibility there) and
// encodes the answer.
#include "routes/share/host_address.h"
#include "routes/share/router.h"

#include "app/state.h"
#include "routes/images/single.h"
#include "routes/visibility.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "server/http.h"
#include "services/share/rules.h"
#include "services/share/session_stream.h"
#include "util/process.h"
#include "util/text.h"
#include "util/time.h"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quillmarsh::routes::share {

// The optional members stay empty when the JSON leaves them out, and create_session hands them on
// empty, so what a missing directory or lifetime means is decided by the share service and not
// here.
struct CreateSessionBody {
  std::int64_t image_id = 0;
  std::optional<std::int64_t> directory_id;
  std::optional<std::int64_t> expires_in;
};
QUILLMARSH_RECORD(CreateSessionBody, REQUIRED(image_id), OPTIONAL(directory_id), OPTIONAL(expires_in));

// Both members are required, so a sync carries the whole playback state: a body with only
// is_playing is refused instead of resetting the position to 0.0.
struct SyncPlaybackBody {
  bool is_playing = false;
  double current_time = 0.0;
};
QUILLMARSH_RECORD(SyncPlaybackBody, REQUIRED(is_playing), REQUIRED(current_time));

namespace {

namespace share = services::share;
using nlohmann::json;
using Handler = boost::asio::awaitable<server::Response>;

// `hostname` answers at once on a healthy system; a hung one must not hold
// the request.
constexpr std::chrono::seconds HOSTNAME_TIME_LIMIT{5};

// The fallback for a request without a peer gives the Creator record an address text in that case
// too.
std::string client_ip(const server::Request& request) {
  return request.peer ? request.peer->address().to_string() : std::string("0.0.0.0");
}

// Returns an owned string, which the handlers can copy into work that runs on another thread.
std::string token_of(const server::RequestContext& context) {
  return server::path_param<std::string>(context, "token");
}

// The session of the path's token as its creator may still see it.
boost::asio::awaitable<share::ShareSession> session_of(server::RequestContext& context) {
  // The pool job below captures this copy and the token by value, so it holds nothing that points
  // into the request context.
  auto state = context.state;
  const auto token = token_of(context);
  // The host's own shares are answered without a trip to the blocking pool.
  if (auto session = state->share_sessions->find(token);
      session && share::creator_sees_everything(*session, state->family_mode_locked.load()))
    co_return std::move(*session);
  // Reached when the registry has no such session, or when its creator's view is limited and the
  // item must be looked up. The lock flag is loaded when the job runs, so family mode locked while
  // the job waited in the queue already counts. A missing session has to leave visible_session as
  // an exception, since its result is returned unchecked.
  auto lookup = [state, token] {
    return share::visible_session(*state->share_sessions, *state->libraries.primary(), token,
                                  state->family_mode_locked.load());
  };
  co_return co_await server::run_blocking(*state->blocking_pool, lookup);
}

// Runs the system's hostname command and waits for it, so it belongs on the blocking pool. A
// command that cannot start, overruns its limit or prints something other than UTF-8 gives
// nothing, which network_info reports as null.
std::optional<std::string> host_name() {
  util::process::Options options;
  options.argv = {"hostname"};
  options.stderr_mode = util::process::Output::Discard;
  // A host name is short; the limit bounds what is kept in memory whatever the command prints.
  options.capture_limit = 4096;
  options.timeout = HOSTNAME_TIME_LIMIT;
  const auto result = util::process::run(options);
  // The UTF-8 test matters because nlohmann::json throws when it serialises a string that is not
  // valid UTF-8, which would cost the caller the address and port as well.
  if (!result.started || result.timed_out || !util::is_valid_utf8(result.out)) return std::nullopt;
  // The command ends its output with a newline, which must not become part of the name.
  return std::string(util::trim_unicode_whitespace(result.out));
}

// Takes the creator's address, scope and lock state from the request first, then lets the service
// make the session on the pool. The scope stored there is what hls_media later serves the file
// with, so it must be the caller's own.
Handler create_session(server::RequestContext& context) {
  const auto body = server::json_body<CreateSessionBody>(context.request);
  const auto viewer = visibility::viewer_of(context);
  share::Creator creator{client_ip(context.request), viewer.scope, viewer.family_mode_locked};
  auto state = context.state;
  auto create = [state, creator = std::move(creator), body] {
    return share::create_session(*state->share_sessions, *state->libraries.primary(),
                                 share::CreateRequest{body.image_id, body.directory_id, body.expires_in}, creator);
  };
  const auto session = co_await server::run_blocking(*state->blocking_pool, create);
  // Both URLs are paths without a host: token "abc" gives "/watch/abc" and
  // "/api/share/abc/hls/playlist.m3u8". The address and port to put in front of them for another
  // device come from network_info.
  co_return server::Response::json(json{
      {"token", session.token},
      {"share_url", "/watch/" + session.token},
      {"stream_url", fmt::format("/api/share/{}/hls/playlist.m3u8", session.token)},
      {"expires_at", util::format_rfc3339_utc(session.expires_at)},
  });
}

// Does not go through session_of: the service gets the token and the current lock state and does
// lookup and removal in one pool job. A refusal has to arrive as an exception, because success is
// answered whenever the job returns.
Handler delete_session(server::RequestContext& context) {
  auto state = context.state;
  auto remove = [state, token = token_of(context)] {
    share::delete_session(*state->share_sessions, *state->libraries.primary(), token,
                          state->family_mode_locked.load());
  };
  co_await server::run_blocking(*state->blocking_pool, remove);
  co_return server::Response::json(json{{"success", true}});
}

// The session is fetched only for its check, and its value is dropped. The check must come before
// the sync, which would otherwise move the playback of a share whose item its creator may no
// longer see.
Handler sync_playback(server::RequestContext& context) {
  const auto body = server::json_body<SyncPlaybackBody>(context.request);
  const auto token = token_of(context);
  co_await session_of(context);
  if (!context.state->share_sessions->sync(token, body.is_playing, body.current_time))
    throw share::session_not_found(token);
  co_return server::Response::json(json{{"success", true}});
}

// Two steps on purpose: session_of settles whether the share may be seen, then a second job reads
// the item's details from the primary library.
Handler session_info(server::RequestContext& context) {
  const auto session = co_await session_of(context);
  auto state = context.state;
  auto read = [state, session] { return share::session_info(*state->libraries.primary(), session); };
  co_return server::Response::json(co_await server::run_blocking(*state->blocking_pool, read));
}

// Subscribes before any response is built, so a share that ended after the check still gets a
// proper not-found error and not an event stream that has already begun.
Handler session_events(server::RequestContext& context) {
  const auto token = token_of(context);
  co_await session_of(context);
  auto subscription = context.state->share_sessions->subscribe(token);
  if (!subscription) throw share::session_not_found(token);
  // The chunk source owns the stream, which outlives every next_frame().
  auto stream = std::make_shared<share::SessionStream>(std::move(*subscription));
  server::Response response;
  response.set_header(server::http::field::content_type, services::events::kEventStreamContentType);
  response.set_header(server::http::field::cache_control, services::events::kEventStreamCacheControl);
  // The body is pulled chunk by chunk after this handler has returned. The lambda's shared pointer
  // keeps the subscription alive until the server drops the body.
  response.body = server::StreamBody{[stream]() { return stream->next_frame(); }};
  co_return response;
}

// Reads the item's duration on the pool and writes the playlist text from it; the text itself
// needs no disk and is made in place.
Handler hls_playlist(server::RequestContext& context) {
  const auto session = co_await session_of(context);
  auto state = context.state;
  auto read = [state, session] { return share::image_duration(*state->libraries.primary(), session); };
  const auto duration = co_await server::run_blocking(*state->blocking_pool, read);
  auto response =
      server::Response::text(server::http::status::ok, share::playlist_text(duration), "application/vnd.apple.mpegurl");
  // A player may keep the playlist but has to ask again before reusing it, so the session check
  // above runs for that request too.
  response.set_header(server::http::field::cache_control, "no-cache");
  co_return response;
}

// Looks the session up anew for each request, range requests of a running player included, so
// access is judged at the time of the request. The scope is the one stored at creation, while the
// lock flag is the present one.
Handler hls_media(server::RequestContext& context) {
  const auto session = co_await session_of(context);
  // The creator's view of the item: the recipient carries no credential.
  const visibility::Viewer creator{session.creator_scope, context.state->family_mode_locked.load()};
  co_return co_await images::serve_media_file(context.state, creator, session.image_id, session.directory_id,
                                              std::string("primary"), std::nullopt, context.request);
}

// Finding the route and running hostname both block, so a single pool job does both. Either may
// fail alone: its member is then null and the rest of the answer stands.
Handler network_info(server::RequestContext& context) {
  auto state = context.state;
  const std::uint16_t port = state->port.load();
  auto read = [state] { return std::pair{host_local_ip(*state), host_name()}; };
  const auto [local_ip, hostname] = co_await server::run_blocking(*state->blocking_pool, read);
  co_return server::Response::json(json{
      {"local_ip", local_ip ? json(*local_ip) : json(nullptr)},
      {"port", port},
      {"hostname", hostname ? json(*hostname) : json(nullptr)},
  });
}

}  // namespace

server::SubRouter router() {
  using server::Access;
  // The common base of the host's routes. host_json differs from it only in expecting a JSON body,
  // which create and sync alone decode.
  const server::RouteOptions host_bodiless{.access = Access::Token, .body_limit = server::SMALL_JSON_BODY_LIMIT};
  server::RouteOptions host_json = host_bodiless;
  host_json.json_body = true;
  // The recipient's routes: the token in the path is the proof. Public
  // rather than token-free, so that a player's HEAD is let through too.
  const server::RouteOptions recipient{.access = Access::Public, .body_limit = server::SMALL_JSON_BODY_LIMIT};
  server::SubRouter routes;
  routes.route("POST", "/create", create_session, host_json);
  routes.route("GET", "/network-info", network_info, host_bodiless);
  routes.route("DELETE", "/{token}", delete_session, host_bodiless);
  routes.route("POST", "/{token}/sync", sync_playback, host_json);
  routes.route("GET", "/{token}/info", session_info, recipient);
  routes.route("GET", "/{token}/events", session_events, recipient);
  routes.route("GET", "/{token}/hls/playlist.m3u8", hls_playlist, recipient);
  routes.route("GET", "/{token}/hls/media", hls_media, recipient);
  return routes;
}

}  // namespace quillmarsh::routes::share

/*
 * Answers requests about online sources, their connections and remote items, and about
 * publications and their targets. Handlers read the path, body and viewer from the context, then
 * go one of two ways: plain domain functions run on the blocking pool, while the domain's own
 * coroutines (probe, browse, asset, import and deliver) are awaited directly. The request records
 * are mapped at the top, and the router at the end gives each route its access and body limit.
 * Nothing is kept here between requests; the domain functions work from the data directory or the
 * shared AppState.
 */
#include "routes/online/router.h"

#include "app/state.h"
#include "online/asset.h"
#include "online/browse.h"
#include "online/connections.h"
#include "online/delivery.h"
#include "online/import.h"
#include "online/probe.h"
#include "online/providers.h"
#include "online/publications.h"
#include "online/sources.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "routes/visibility.h"
#include "server/middleware/access_control.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quillmarsh::online {

// What the online routes read from requests.
QUILLMARSH_RECORD(SourceRequest, REQUIRED(provider_family), REQUIRED(display_name), REQUIRED(base_url),
                  OPTIONAL(policy_profile), OPTIONAL(allow_local_network));
// A patch may name just what changes. The provider family, the base URL and the local-network
// permission are not among its fields, so this route cannot alter them.
QUILLMARSH_RECORD(SourcePatch, OPTIONAL(display_name), OPTIONAL(enabled), OPTIONAL(policy_profile));
// The secret is the reason this body has a limit of its own, CONNECTION_BODY_LIMIT.
QUILLMARSH_RECORD(ConnectionRequest, OPTIONAL(account_display_name), REQUIRED(auth_kind), REQUIRED(secret));
QUILLMARSH_RECORD(BrowseQuery, DEFAULTED(q), DEFAULTED(page), DEFAULTED(per_page));
// directory_id is the one field an import has to name.
QUILLMARSH_RECORD(ImportRequest, OPTIONAL(kind), REQUIRED(directory_id), OPTIONAL(expected_sha256), OPTIONAL(filename));
QUILLMARSH_RECORD(CreatePublication, REQUIRED(snapshot), REQUIRED(target_source_ids));
// Names the targets alone, without a snapshot, so a preflight can be asked for before there is a
// publication to send.
QUILLMARSH_RECORD(PreflightRequest, REQUIRED(target_source_ids));
QUILLMARSH_RECORD(TargetPatch, REQUIRED(state), DEFAULTED(error));

}  // namespace quillmarsh::online

namespace quillmarsh::routes::online {

namespace {

namespace domain = quillmarsh::online;
namespace http = server::http;
using server::RequestContext;
using server::Response;

// Publication bodies carry captions and tag lists.
constexpr std::size_t PUBLICATION_BODY_LIMIT = 1024 * 1024;
// 65536 bytes, for the import, preflight and target-patch bodies.
constexpr std::size_t ONLINE_JSON_BODY_LIMIT = 64 * 1024;

// Every secret of 16384 bytes fits however its client escapes it (six
// bytes a byte as \uXXXX), with room for the rest of the record.
constexpr std::size_t CONNECTION_BODY_LIMIT = 128 * 1024;

// Records written member by member keep their order on the wire.
Response ordered_json(const nlohmann::ordered_json& value, http::status status = http::status::ok) {
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
  // default handler would throw and lose the whole answer. The indent of -1 keeps the output on
  // one line.
  return Response::text(status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        "application/json");
}

// Also called inside capture lists, where it runs while the closure is being built, so the context
// is still read on the request's thread and not on the pool.
std::string source_id_of(RequestContext& context) { return server::path_param<std::string>(context, "source_id"); }

boost::asio::awaitable<Response> list_sources(RequestContext& context) {
  // A copy of its own for the closure, so the pool thread does not reach into the context.
  auto data_dir = context.state->data_dir();
  auto work = [data_dir] { return domain::list_sources(data_dir); };
  const auto sources = co_await server::run_blocking(*context.state->blocking_pool, work);
  // Created as an array so that having no sources gives [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& source : sources) list.push_back(domain::source_json(source));
  co_return ordered_json({{"sources", std::move(list)}});
}

boost::asio::awaitable<Response> create_source(RequestContext& context) {
  const auto body = server::json_body<domain::SourceRequest>(context);
  namespace access = server::middleware::access_control;
  // Worked out from the connection's peer while the request is at hand. The domain function gets
  // just this bool, so it can treat a source made on this computer differently without knowing
  // about requests.
  const bool from_this_computer = access::classify_peer(context.request) == access::AccessScope::Localhost;
  auto data_dir = context.state->data_dir();
  auto work = [data_dir, body, from_this_computer] { return domain::create_source(data_dir, body, from_this_computer); };
  const auto source = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return ordered_json(domain::source_json(source), http::status::created);
}

boost::asio::awaitable<Response> update_source(RequestContext& context) {
  const auto body = server::json_body<domain::SourcePatch>(context);
  auto data_dir = context.state->data_dir();
  auto work = [data_dir, id = source_id_of(context), body] { return domain::update_source(data_dir, id, body); };
  const auto source = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return ordered_json(domain::source_json(source));
}

boost::asio::awaitable<Response> delete_source(RequestContext& context) {
  auto data_dir = context.state->data_dir();
  auto work = [data_dir, id = source_id_of(context)] { domain::delete_source(data_dir, id); };
  co_await server::run_blocking(*context.state->blocking_pool, work);
  // Sent only after the delete has returned; an exception from the pool leaves the handler before
  // this line.
  co_return Response::empty(http::status::no_content);
}

boost::asio::awaitable<Response> probe_source(RequestContext& context) {
  // probe_source takes the state by reference and may suspend, so this copy of the shared pointer
  // keeps the state alive until it is done.
  const std::shared_ptr<app::AppState> state = context.state;
  const auto id = source_id_of(context);
  auto answer = co_await domain::probe_source(*state, id);
  co_return Response::json(answer);
}

boost::asio::awaitable<Response> list_connections(RequestContext& context) {
  auto data_dir = context.state->data_dir();
  auto work = [data_dir, id = source_id_of(context)] { return domain::list_connections(data_dir, id); };
  auto answer = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return Response::json(answer);
}

boost::asio::awaitable<Response> create_connection(RequestContext& context) {
  const auto body = server::json_body<domain::ConnectionRequest>(context);
  auto data_dir = context.state->data_dir();
  auto work = [data_dir, id = source_id_of(context), body] { return domain::create_connection(data_dir, id, body); };
  auto answer = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return Response::json(answer, http::status::created);
}

boost::asio::awaitable<Response> delete_connection(RequestContext& context) {
  auto data_dir = context.state->data_dir();
  // Both ids are passed on, so the domain can look for the connection within its source and not by
  // its own id alone.
  auto work = [data_dir, id = source_id_of(context),
               connection = server::path_param<std::string>(context, "connection_id")] {
    domain::delete_connection(data_dir, id, connection);
  };
  co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return Response::empty(http::status::no_content);
}

boost::asio::awaitable<Response> browse(RequestContext& context) {
  // The query is refused before the source is looked up.
  const auto query = server::query_params<domain::BrowseQuery>(context);
  const std::shared_ptr<app::AppState> state = context.state;
  const auto id = source_id_of(context);
  const auto page = co_await domain::browse_source(*state, id, query);
  // write_remote_page already returns finished JSON text, so it is sent as it stands instead of
  // going through Response::json.
  co_return Response::text(http::status::ok, domain::write_remote_page(page), "application/json");
}

boost::asio::awaitable<Response> asset(RequestContext& context) {
  const std::shared_ptr<app::AppState> state = context.state;
  const auto id = source_id_of(context);
  const auto post = server::path_param<std::string>(context, "post_id");
  const auto kind = server::path_param<std::string>(context, "kind");
  std::optional<std::string> range;
  // Copied into a string of its own, which is then moved into the relay. Without a Range header
  // the optional stays empty, and the relay can tell that from an empty value.
  if (const auto value = context.request.header(http::field::range)) range.emplace(*value);
  // The relay's response is returned whole, with the status and headers it was given there;
  // nothing is added here.
  co_return co_await domain::relay_asset(*state, id, post, kind, std::move(range));
}

boost::asio::awaitable<Response> import_item(RequestContext& context) {
  const auto body = server::json_body<domain::ImportRequest>(context);
  // Taken before the remote import starts, so a failure to determine the viewer ends the request
  // before anything is fetched.
  const auto viewer = visibility::viewer_of(context);
  const std::shared_ptr<app::AppState> state = context.state;
  const auto id = source_id_of(context);
  const auto post = server::path_param<std::string>(context, "post_id");
  const auto answer = co_await domain::import_remote_item(*state, id, post, body, viewer);
  // An item that was imported before answers 200 and a new one 201, so a client that repeats a
  // request can tell the two apart by the status.
  co_return Response::json(domain::import_answer_json(answer),
                           answer.already_imported ? http::status::ok : http::status::created);
}

boost::asio::awaitable<Response> preflight(RequestContext& context) {
  const auto body = server::json_body<domain::PreflightRequest>(context);
  const std::shared_ptr<app::AppState> state = context.state;
  // No viewer is passed, unlike in the other publication handlers: the preflight works from the
  // state and the listed targets.
  auto work = [state, body] { return domain::preflight_publication(*state, body); };
  co_return Response::json(co_await server::run_blocking(*state->blocking_pool, work));
}

boost::asio::awaitable<Response> list_publications(RequestContext& context) {
  const auto viewer = visibility::viewer_of(context);
  const std::shared_ptr<app::AppState> state = context.state;
  // The viewer is captured by value and handed on, which leaves it to the domain to decide which
  // publications this caller gets.
  auto work = [state, viewer] { return domain::list_publications(*state, viewer); };
  co_return Response::json(co_await server::run_blocking(*state->blocking_pool, work));
}

boost::asio::awaitable<Response> create_publication(RequestContext& context) {
  const auto body = server::json_body<domain::CreatePublication>(context);
  const auto viewer = visibility::viewer_of(context);
  const std::shared_ptr<app::AppState> state = context.state;
  auto work = [state, body, viewer] { return domain::create_publication(*state, body, viewer); };
  co_return Response::json(co_await server::run_blocking(*state->blocking_pool, work), http::status::created);
}

std::string publication_id_of(RequestContext& context) {
  return server::path_param<std::string>(context, "publication_id");
}

boost::asio::awaitable<Response> simulate_publication(RequestContext& context) {
  const auto viewer = visibility::viewer_of(context);
  const std::shared_ptr<app::AppState> state = context.state;
  // The id is read as the closure is built, so a missing path value ends the request before a pool
  // thread is used.
  auto work = [state, id = publication_id_of(context), viewer] {
    return domain::simulate_publication(*state, id, viewer);
  };
  co_return Response::json(co_await server::run_blocking(*state->blocking_pool, work));
}

boost::asio::awaitable<Response> deliver_publication(RequestContext& context) {
  const auto viewer = visibility::viewer_of(context);
  const std::shared_ptr<app::AppState> state = context.state;
  // The id and viewer are locals of this frame, which outlives the awaited delivery, so they stay
  // valid however deliver_publication takes them.
  const auto id = publication_id_of(context);
  co_return Response::json(co_await domain::deliver_publication(*state, id, viewer));
}

boost::asio::awaitable<Response> update_target(RequestContext& context) {
  const auto body = server::json_body<domain::TargetPatch>(context);
  const auto viewer = visibility::viewer_of(context);
  const std::shared_ptr<app::AppState> state = context.state;
  // The target is addressed by two path ids, its publication's and its own, and both go to the
  // domain together with the viewer.
  auto work = [state, id = publication_id_of(context), target = server::path_param<std::string>(context, "target_id"),
               body, viewer] { return domain::update_publication_target(*state, id, target, body, viewer); };
  co_return Response::json(co_await server::run_blocking(*state->blocking_pool, work));
}

}  // namespace

server::SubRouter router() {
  // Not a host area: other devices with a token use every route, and the
  // rules that guard this computer live in the routes' own checks.
  const server::RouteOptions bodiless{.access = server::Access::Token, .body_limit = server::SMALL_JSON_BODY_LIMIT};
  const server::RouteOptions small_json{
      .access = server::Access::Token, .body_limit = server::SMALL_JSON_BODY_LIMIT, .json_body = true};
  // The limit is 131072 bytes. A secret of 16384 bytes, escaped at six bytes each, takes 98304 and
  // leaves 32768 for the other fields and the JSON around them.
  const server::RouteOptions connection_json{
      .access = server::Access::Token, .body_limit = CONNECTION_BODY_LIMIT, .json_body = true};
  const server::RouteOptions online_json{
      .access = server::Access::Token, .body_limit = ONLINE_JSON_BODY_LIMIT, .json_body = true};
  // 1048576 bytes, sixteen times what online_json allows. Only the route that creates a
  // publication uses it, as that is the body that carries the snapshot.
  const server::RouteOptions publication_json{
      .access = server::Access::Token, .body_limit = PUBLICATION_BODY_LIMIT, .json_body = true};
  server::SubRouter routes;
  routes.route("GET", "/sources", list_sources, bodiless);
  routes.route("POST", "/sources", create_source, small_json);
  routes.route("PATCH", "/sources/{source_id}", update_source, small_json);
  routes.route("DELETE", "/sources/{source_id}", delete_source, bodiless);
  // A POST without a JSON body: the source id in the path is all the handler reads.
  routes.route("POST", "/sources/{source_id}/probe", probe_source, bodiless);
  routes.route("GET", "/sources/{source_id}/connections", list_connections, bodiless);
  routes.route("POST", "/sources/{source_id}/connections", create_connection, connection_json);
  routes.route("DELETE", "/sources/{source_id}/connections/{connection_id}", delete_connection, bodiless);
  routes.route("GET", "/sources/{source_id}/browse", browse, bodiless);
  routes.route("GET", "/sources/{source_id}/items/{post_id}/asset/{kind}", asset, bodiless);
  routes.route("POST", "/sources/{source_id}/items/{post_id}/import", import_item, online_json);
  // The fixed segment does not compete with {publication_id}, because the POST routes that take an
  // id have a further segment after it.
  routes.route("POST", "/publications/preflight", preflight, online_json);
  routes.route("GET", "/publications", list_publications, bodiless);
  routes.route("POST", "/publications", create_publication, publication_json);
  // Simulate and deliver take no JSON body either; the path names the publication, and the viewer
  // comes from the context.
  routes.route("POST", "/publications/{publication_id}/simulate", simulate_publication, bodiless);
  routes.route("POST", "/publications/{publication_id}/deliver", deliver_publication, bodiless);
  routes.route("PATCH", "/publications/{publication_id}/targets/{target_id}", update_target, online_json);
  return routes;
}

}  // namespace quillmarsh::routes::online

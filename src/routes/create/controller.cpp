#include "routes/create/controller.h"

#include "app/state.h"
#include "db/library.h"
#include "db/pool.h"
#include "routes/addons/proxy.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <utility>

namespace quillmarsh::routes::create {
namespace {

namespace asio = boost::asio;
namespace http = server::http;
namespace fs = std::filesystem;
using server::AppError;
using server::Response;

// The answer fields the page gets from the controller, in this order.
constexpr std::array<http::field, 5> COPIED_FIELDS{http::field::content_type, http::field::content_disposition,
                                                   http::field::content_length, http::field::content_range,
                                                   http::field::accept_ranges};

asio::awaitable<std::optional<std::string>> no_more_pieces() { co_return std::nullopt; }

}  // namespace

std::optional<addons::manager::SidecarEndpoint> running_controller(app::AppState& state) {
  if (!state.addon_manager) return std::nullopt;
  return addons::manager::running_sidecar_endpoint(*state.addon_manager, CREATION_ADDON_ID);
}

addons::manager::SidecarEndpoint creation_base_url(app::AppState& state) {
  auto endpoint = running_controller(state);
  if (!endpoint) throw AppError::service_unavailable(std::string(NOT_RUNNING));
  return std::move(*endpoint);
}

Response relay_controller_response(std::shared_ptr<server::UpstreamExchange> exchange, bool head_request) {
  const auto& head = server::upstream_head(*exchange);
  Response response;
  const unsigned code = head.result_int();
  response.status = code >= 100 && code <= 999 ? static_cast<http::status>(code) : http::status::bad_gateway;
  for (const auto field : COPIED_FIELDS) {
    const auto found = head.find(field);
    if (found == head.end()) continue;
    const std::string_view value(found->value().data(), found->value().size());
    if (addons::proxy::copyable_response_value(value)) response.headers.set(field, value);
  }
  response.headers.set(http::field::cache_control, "no-store");
  response.headers.set("referrer-policy", "no-referrer");
  response.headers.set("x-content-type-options", "nosniff");
  // An answer to HEAD stays without a body of its own: the connection would
  // count an empty string as a length of 0.
  if (head_request)
    response.body = server::StreamBody{[]() { return no_more_pieces(); }};
  else if (auto whole = server::take_whole_upstream_body(*exchange))
    response.body = std::move(*whole);
  else if (server::upstream_body_done(*exchange))
    response.body = std::string();
  else
    response.body = server::StreamBody{server::upstream_pieces_ahead(std::move(exchange))};
  return response;
}

std::shared_ptr<db::library::Library> resolve_library(const db::library::LibraryRegistry& libraries,
                                                      std::string_view library_id) {
  auto library = library_id == "primary" ? libraries.primary() : libraries.get_library(library_id);
  if (!library) throw AppError::not_found(fmt::format("Library '{}' not found or not mounted", library_id));
  return library;
}

fs::path resolve_image_directory(const db::library::Library& library, std::int64_t directory_id) {
  struct Row {
    std::string path;
    bool enabled = false;
    bool show_images = false;
  };
  std::optional<Row> row;
  {
    std::optional<db::DbPool::Connection> connection;
    try {
      connection.emplace(library.pool().get());
    } catch (const std::exception& error) {
      throw AppError::internal(fmt::format("Connection pool error: {}", error.what()));
    }
    try {
      SQLite::Statement query(**connection, "SELECT path, enabled, show_images FROM watch_directories WHERE id=?1");
      query.bind(1, directory_id);
      if (query.executeStep())
        row = Row{query.getColumn(0).getString(), query.getColumn(1).getInt64() != 0,
                  query.getColumn(2).getInt64() != 0};
    } catch (const std::exception& error) {
      throw AppError::internal(fmt::format("Database error: {}", error.what()));
    }
  }  // the connection goes back before the file system is asked
  if (!row) throw AppError::bad_request("Choose an image directory in the selected library");
  if (!row->enabled || !row->show_images) throw AppError::bad_request("Destination is not an enabled image directory");
  std::error_code error;
  auto canonical = fs::canonical(fs::path(row->path), error);
  if (error) throw AppError::bad_request("Destination is unavailable");
  if (!fs::is_directory(canonical, error) || error) throw AppError::bad_request("Destination is unavailable");
  return canonical;
}

}  // namespace quillmarsh::routes::create

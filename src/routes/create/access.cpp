/*
 * Decides who may drive generation and finds what a creation request needs: the running
 * controller, the library and the destination directory. Both credential entry points share
 * check_creation_credential; the head version judges the token alone, while the full one adds a
 * callback that confirms it against the accounts. Credential refusals are returned as values,
 * whereas the controller, library and directory lookups throw theirs.
 */
#include "routes/create/access.h"

#include "addons/manager.h"
#include "routes/request_steps.h"
#include "server/middleware/access_control.h"
#include "server/middleware/tokens.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <functional>
#include <system_error>

namespace quillmarsh::routes::create {
namespace {

namespace access = server::middleware::access_control;
namespace tokens = server::middleware::tokens;
namespace http = server::http;
using server::AppError;

constexpr std::string_view INVALID_CREDENTIAL = "Invalid or revoked creation credential";
constexpr std::string_view WRITE_REQUIRED = "Creation requires write access";
constexpr std::size_t CAPABILITY_ID_MAX = 128;

// 127.0.0.0/8 and ::1 only. Unlike the access layer's peer classes, an
// IPv4-mapped IPv6 address is not read by its IPv4 part.
bool is_loopback_peer(const server::Request& request) {
  if (!request.peer) return false;
  const auto address = request.peer->address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

// Decoded and not scoped; the signature and expiry checked. Nothing when
// the token is not one the program would honour for creation.
std::optional<tokens::Claims> creation_claims(std::string_view token, std::string_view secret) {
  try {
    auto claims = tokens::decode_claims(token, secret);
    // A token limited to a scope is refused here even when its signature and expiry are good.
    if (claims.scope) return std::nullopt;
    return claims;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// `verify` confirms decoded claims against the accounts (nothing when the
// credential was revoked); null leaves that out.
std::optional<AppError> check_creation_credential(
    const server::Request& request, std::string_view secret,
    const std::function<std::optional<tokens::Claims>(const tokens::Claims&)>& verify) {
  // The presence of the header decides, not its content. A loopback peer that sends a bad header
  // is refused and does not fall back to the allowance for local callers.
  if (!request.header(http::field::authorization)) {
    if (is_loopback_peer(request)) return std::nullopt;
    return AppError::unauthorized(std::string(WRITE_REQUIRED));
  }
  const auto bearer = tokens::read_bearer_header(request);
  if (bearer.status != tokens::BearerHeader::Status::Present)
    return AppError::unauthorized(std::string(INVALID_CREDENTIAL));
  auto claims = creation_claims(bearer.token, secret);
  // The confirmed claims replace the decoded ones, so the write check below judges what verify
  // returned rather than what the token says.
  if (claims && verify) claims = verify(*claims);
  if (!claims) return AppError::unauthorized(std::string(INVALID_CREDENTIAL));
  if (!claims->can_write) return AppError::forbidden(std::string(WRITE_REQUIRED));
  return std::nullopt;
}

}  // namespace

std::optional<AppError> creation_credential_from_head(const server::Request& request,
                                                      std::string_view signing_secret) {
  // The empty function skips the account check, so a revoked token can still pass here. The
  // request also needs require_creation_credential before it acts.
  return check_creation_credential(request, signing_secret, {});
}

std::optional<AppError> require_creation_credential(app::AppState& state, const server::Request& request) {
  const auto scope = access::classify_peer(request);
  const auto verify = [&](const tokens::Claims& decoded) -> std::optional<tokens::Claims> {
    auto current = tokens::verify_credential_active(decoded, state.libraries.primary()->pool());
    // An access level that does not admit the peer's network is reported like a revoked
    // credential, as 401 and not 403.
    if (!current || !access::access_level_allows(current->access_level, access::scope_text(scope)))
      return std::nullopt;
    return current;
  };
  return check_creation_credential(request, state.jwt_secret, verify);
}

std::optional<CreationController> running_creation_controller(app::AppState& state) {
  // No add-on manager and no running endpoint look the same to callers.
  if (!state.addon_manager) return std::nullopt;
  auto endpoint = addons::manager::running_sidecar_endpoint(*state.addon_manager, CREATION_ADDON_ID);
  if (!endpoint) return std::nullopt;
  return CreationController{std::move(endpoint->base_url), std::move(endpoint->token)};
}

CreationController creation_base_url(app::AppState& state) {
  auto controller = running_creation_controller(state);
  if (!controller) throw AppError::service_unavailable("Tarvo Create is not running");
  return std::move(*controller);
}

bool is_capability_id(std::string_view id) {
  // The empty id must be refused here, because all_of is true for an empty range.
  if (id.empty() || id.size() > CAPABILITY_ID_MAX) return false;
  // Explicit ASCII ranges keep the locale out of the decision; "ab_9-Z" passes, "a.b" and "a/b" do
  // not.
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

db::library::LibraryHandle resolve_creation_library(const app::AppState& state, const std::string& library_id) {
  return request_steps::resolve_library(state, library_id);
}

std::filesystem::path resolve_image_directory(const db::library::Library& library, std::int64_t directory_id) {
  struct Row {
    std::string path;
    bool enabled = false;
    bool show_images = false;
  };
  // Stays empty when the library has no such directory, which is answered differently from one
  // that is disabled or does not show images.
  std::optional<Row> row;
  {
    auto connection = request_steps::library_connection(library);
    try {
      SQLite::Statement query(*connection, "SELECT path, enabled, show_images FROM watch_directories WHERE id=?1");
      query.bind(1, directory_id);
      if (query.executeStep())
        row = Row{query.getColumn(0).getString(), query.getColumn(1).getInt() != 0, query.getColumn(2).getInt() != 0};
    } catch (const SQLite::Exception& e) {
      throw server::api_error_from_sqlite(e);
    }
  }
  if (!row) throw AppError::bad_request("Choose an image directory in the selected library");
  if (!row->enabled || !row->show_images) throw AppError::bad_request("Destination is not an enabled image directory");
  std::error_code error;
  // canonical fails for a path that does not exist. is_directory then reuses the same error code,
  // so it is tested before and after that call; a plain file is refused as well.
  auto canonical = std::filesystem::canonical(std::filesystem::path(row->path), error);
  if (error || !std::filesystem::is_directory(canonical, error) || error)
    throw AppError::bad_request("Destination is unavailable");
  return canonical;
}

// A null pointer, or an exception not derived from std::exception, keeps the text "unknown
// failure". One whose what() is "disk full" gives "Task join error: disk full".
AppError task_join_error(const std::exception_ptr& failure) {
  std::string description = "unknown failure";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    description = e.what();
  } catch (...) {
  }
  return AppError::internal("Task join error: " + description);
}

}  // namespace quillmarsh::routes::create

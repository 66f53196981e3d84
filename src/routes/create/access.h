// What every /api/create route shares: who may drive generation (the
// creation credential), where the creation controller answers, the studio
// and output capabilities, the library a request names and the image
// directory it writes to, and the answer of a blocking task that failed.
//
// Failures are AppError:
//   401 "Invalid or revoked creation credential"   an Authorization header the bearer check refuses
//   403 "Creation requires write access"           a valid token of an account that may not write
//   401 "Creation requires write access"           no Authorization header, and the peer is not
//                                                  127.0.0.0/8 or ::1 (an IPv4-mapped address is not
//                                                  loopback here), or no peer at all
//   503 "Tarvo Create is not running"              the add-on is stopped (or has no port)
//   404 "Library '<id>' not found or not mounted"
//   400 "Choose an image directory in the selected library"
//   400 "Destination is not an enabled image directory"
//   400 "Destination is unavailable"
//   500 "Connection pool error: ...", "Database error: ...", "Task join error: ..."
#pragma once

#include "app/state.h"
#include "db/library.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/http.h"
#include "util/domain_error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quillmarsh::routes::create {

// The add-on whose controller these routes talk to.
inline constexpr std::string_view CREATION_ADDON_ID = "tarvo-create";

// The creation credential of a request, in full: the bearer token is also
// confirmed against the accounts (not revoked, account active, its access
// level admitting the peer's network). Nothing when it passes. Blocking
// (asks library.db): run it on the blocking pool.
std::optional<server::AppError> require_creation_credential(app::AppState& state, const server::Request& request);
// What the request's head alone decides (the token's signature, expiry,
// scope and write permission): never blocks, for the checks before the body.
std::optional<server::AppError> creation_credential_from_head(const server::Request& request,
                                                              std::string_view signing_secret);

// The running controller: its base URL ("http://127.0.0.1:<port>", no
// trailing slash) and the secret of its current start, which every request
// to it carries and nothing else ever shows. Asked again for every request;
// throws 503 "Tarvo Create is not running".
struct CreationController {
  std::string base_url;
  std::string secret;
};
CreationController creation_base_url(app::AppState& state);
// The same without throwing: nothing while the add-on is not running.
std::optional<CreationController> running_creation_controller(app::AppState& state);

// A studio session id or an output id: 1 to 128 ASCII letters, digits, "-" and "_".
bool is_capability_id(std::string_view id);

// "primary", or a library uuid through the registry; else 404
// "Library '<id>' not found or not mounted".
db::library::LibraryHandle resolve_creation_library(const app::AppState& state, const std::string& library_id);

// The canonical path of an enabled image directory of `library`: one query
// of watch_directories (the connection goes back before any file-system
// step), then the stored path with every link resolved, which must be a
// directory. Blocking.
std::filesystem::path resolve_image_directory(const db::library::Library& library, std::int64_t directory_id);

// 500 "Task join error: " followed by the failure's description.
server::AppError task_join_error(const std::exception_ptr& failure);

namespace detail {

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_creation_task_shared(app::AppState& state,
                                                                             std::shared_ptr<Work> work) {
  std::exception_ptr failure;
  try {
    co_return co_await server::run_blocking(*state.blocking_pool, [work] { return (*work)(); });
  } catch (const server::AppError&) {
    throw;
  } catch (const util::DomainError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  throw task_join_error(failure);
}

}  // namespace detail

// Runs blocking work of a creation handler on the blocking pool. The
// handler errors it throws pass as they are; any other failure answers
// 500 "Task join error: " and its description. (Not a coroutine itself:
// the work is moved into shared ownership first, see server/blocking.h.)
template <class Work>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<Work>&>> run_creation_task(app::AppState& state,
                                                                                    Work&& work) {
  return detail::run_creation_task_shared(state, std::make_shared<std::decay_t<Work>>(std::forward<Work>(work)));
}

}  // namespace quillmarsh::routes::create

#include "direct_file/route.h"

#include "direct_file/media_file.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "app/state.h"
#include "server/static_files.h"
#include "services/containment.h"

#include <fcntl.h>

namespace quillmarsh::direct_file {
namespace {

constexpr std::string_view GONE = "Direct media file is no longer available";

// The registered file, and only it: its path was made canonical when it was
// chosen, so a link put in its place since (or a folder on the way swapped
// for one) opens somewhere else, or not at all, and answers as a file that
// is gone.
server::Response answer_registered_file(const std::filesystem::path& path, const server::Request& request) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  const auto where = fd ? services::containment::descriptor_path(fd.get()) : std::nullopt;
  // What the file service answers for a file that is gone.
  if (!where || *where != path.native()) return server::Response::empty(server::http::status::not_found);
  return server::file_response(path, std::make_shared<server::OpenFile>(fd.release()), request,
                               server::mime_type_for(path));
}

}  // namespace

boost::asio::awaitable<server::Response> serve_direct_file(server::RequestContext& context) {
  const auto token = context.params.get("token").value_or("");
  // The table's lock is held only for the lookup, never while the file is sent.
  auto path = find_direct_file(*context.state, token);
  if (!path) throw server::AppError::not_found(std::string(GONE));
  auto open = [&] { return answer_registered_file(*path, context.request); };
  co_return co_await server::run_blocking(*context.state->blocking_pool, open);
}

server::SubRouter router() {
  server::SubRouter routes;
  // Files handed to the desktop's own player: never to another computer.
  routes.route("GET", "/{token}", serve_direct_file, {.access = server::Access::StrictlyHostOnly});
  return routes;
}

}  // namespace quillmarsh::direct_file

#include "routes/app_update/router.h"

#include "app/state.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "services/network/app_update.h"

#include <sys/uio.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

namespace quillmarsh::routes::app_update {

struct CheckQuery {
  std::optional<std::string> platform;
  std::optional<std::string> current_version;
};
QUILLMARSH_RECORD(CheckQuery, OPTIONAL(platform), OPTIONAL(current_version));

namespace {

namespace app_update = services::network;
using server::RequestContext;
using server::Response;

// The package goes out a piece at a time, never whole in memory.
constexpr std::size_t PACKAGE_CHUNK_SIZE = 4096;

struct PackageStream {
  app_update::OpenPackage package;
  std::uint64_t offset = 0;
  std::shared_ptr<boost::asio::thread_pool> pool;
};

// Reads up to `wanted` bytes at the stream's offset; a negative errno on failure.
ssize_t read_piece(int fd, char* buffer, std::size_t wanted, std::uint64_t offset, int flags) {
  struct iovec vector {buffer, wanted};
  ssize_t got;
  do {
    got = ::preadv2(fd, &vector, 1, static_cast<off_t>(offset), flags);
  } while (got < 0 && errno == EINTR);
  return got < 0 ? -errno : got;
}

boost::asio::awaitable<std::optional<std::string>> next_piece(std::shared_ptr<PackageStream> stream) {
  if (stream->offset >= stream->package.size) co_return std::nullopt;
  const auto wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(PACKAGE_CHUNK_SIZE, stream->package.size - stream->offset));
  std::string piece(wanted, '\0');
  // What the page cache holds is copied right here; only a read that would
  // wait for the disk goes to the blocking pool.
  ssize_t got = read_piece(stream->package.fd.get(), piece.data(), wanted, stream->offset, RWF_NOWAIT);
  if (got == -EAGAIN || got == -EOPNOTSUPP) {
    auto from_disk = [stream, buffer = piece.data(), wanted] {
      return read_piece(stream->package.fd.get(), buffer, wanted, stream->offset, 0);
    };
    got = co_await server::run_blocking(*stream->pool, from_disk);
  }
  // A file cut short since its size was read ends the body early, and the
  // connection with it: the announced length can no longer be met.
  if (got <= 0) co_return std::nullopt;
  piece.resize(static_cast<std::size_t>(got));
  stream->offset += static_cast<std::uint64_t>(got);
  co_return piece;
}

boost::asio::awaitable<Response> check_update(RequestContext& context) {
  const auto query = server::query_params<CheckQuery>(context);
  co_return Response::json(app_update::check_update(context.state->data_dir(), query.platform, query.current_version));
}

boost::asio::awaitable<Response> download_apk(RequestContext& context) {
  const std::shared_ptr<app::AppState> state = context.state;
  auto open = [data_dir = state->data_dir()] { return app_update::open_apk(data_dir); };
  auto stream = std::make_shared<PackageStream>();
  stream->package = co_await server::run_blocking(*state->blocking_pool, open);
  stream->pool = state->blocking_pool;
  const auto size = stream->package.size;

  Response response;
  response.status = server::http::status::ok;
  response.set_header(server::http::field::content_type, app_update::APK_CONTENT_TYPE);
  // The connection writes Content-Length from the stream's length.
  response.set_header(server::http::field::content_disposition, app_update::APK_DISPOSITION);
  response.body = server::StreamBody{[stream]() { return next_piece(stream); }, size};
  co_return response;
}

}  // namespace

server::SubRouter router() {
  const server::RouteOptions token{.access = server::Access::Token, .body_limit = server::SMALL_JSON_BODY_LIMIT};
  server::SubRouter routes;
  routes.route("GET", "/check", check_update, token);
  routes.route("GET", "/download", download_apk, token);
  return routes;
}

}  // namespace quillmarsh::routes::app_update

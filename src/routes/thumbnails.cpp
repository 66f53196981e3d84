#include "routes/thumbnails.h"

#include "routes/visibility.h"
#include "server/blocking.h"
#include "app/state.h"
#include "server/static_files.h"

#include <string_view>
#include <utility>

namespace quillmarsh::routes::thumbnails {
namespace {

constexpr std::string_view THUMBNAIL_EXTENSION = ".webp";

// The content stem of a request path "/<stem>.webp", or an empty view for
// any other path (visibility::is_content_visible judges the stem itself).
// The raw path is taken as it is: an escaped spelling of a content name is
// no content name.
std::string_view content_stem(std::string_view relative_path) {
  if (!relative_path.starts_with('/')) return {};
  relative_path.remove_prefix(1);
  if (!relative_path.ends_with(THUMBNAIL_EXTENSION)) return {};
  relative_path.remove_suffix(THUMBNAIL_EXTENSION.size());
  return relative_path;
}

bool is_read(const server::Request& request) { return request.method == "GET" || request.method == "HEAD"; }

}  // namespace

server::Handler thumbnail_service(std::filesystem::path folder) {
  return [folder = std::move(folder)](server::RequestContext& context) -> boost::asio::awaitable<server::Response> {
    const auto viewer = visibility::viewer_of(context);
    const auto& state = *context.state;
    // Nothing to check for this viewer: a file the kernel finds in its
    // caches is answered right here, without a trip to the blocking pool
    // and back.
    if (viewer.unrestricted()) {
      if (auto answer = server::serve_directory_from_cache(folder, context.request, context.mount_path))
        co_return std::move(*answer);
    }
    auto lookup = [&] {
      // Other methods get the file service's own refusal, whatever the name.
      if (!viewer.unrestricted() && is_read(context.request) &&
          !visibility::is_content_visible(*state.libraries.primary(), content_stem(context.mount_path), viewer))
        return server::Response::empty(server::http::status::not_found);
      return server::serve_directory(folder, context.request, context.mount_path);
    };
    co_return co_await server::run_blocking(*state.blocking_pool, lookup);
  };
}

}  // namespace quillmarsh::routes::thumbnails

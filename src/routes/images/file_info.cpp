/*
 * Answers the canonical path and size of one file named by its path. The path is checked against
 * the watched directories first, and only the canonical form that check returns is used
 * afterwards, all on the blocking pool.
 */
#include "routes/images/file_info.h"

#include "routes/settings/watched_path.h"
#include "routes/visibility.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "app/state.h"
#include "util/text.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <string>

namespace quillmarsh::routes::images {

struct FileInfoQuery {
  std::string path;
};
QUILLMARSH_RECORD(FileInfoQuery, REQUIRED(path));

namespace {

using server::AppError;

nlohmann::json file_info(const app::AppState& state, const visibility::Viewer& viewer, const std::string& path) {
  const auto canonical = settings::validate_watched_path(state, path, viewer);
  struct stat info {};
  // `stat` follows symbolic links, and whatever the reason it fails, the answer is 404.
  if (::stat(canonical.c_str(), &info) != 0) throw AppError::not_found("File not found");
  // Turns away directories, sockets, pipes and devices.
  if (!S_ISREG(info.st_mode)) throw AppError::bad_request("Path is not a file");
  // File names are raw bytes on Linux, and the JSON library throws when it serialises invalid
  // UTF-8, hence the lossy conversion.
  return {{"path", util::utf8_lossy(canonical.string())}, {"size", static_cast<std::uint64_t>(info.st_size)}};
}

}  // namespace

boost::asio::awaitable<server::Response> get_media_file_info(server::RequestContext& context) {
  const auto query = server::query_params<FileInfoQuery>(context);
  const auto viewer = visibility::viewer_of(context);
  auto work = [&] { return file_info(*context.state, viewer, query.path); };
  co_return server::Response::json(co_await server::run_blocking(*context.state->blocking_pool, work));
}

}  // namespace quillmarsh::routes::images

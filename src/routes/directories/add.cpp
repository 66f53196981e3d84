/*
 * Checks a request to watch a folder, resolves the folder and hands a complete description of it
 * to watch_directory. create_directory reads the HTTP body, add_directory moves the work to the
 * blocking pool, and add_directory_blocking makes the checks, so callers that skip the HTTP layer
 * pass through the same ones. Checks on the request alone come before those that need the file
 * system or a library.
 */
#include "routes/directories/add.h"

#include "routes/directories/frame.h"
#include "routes/request_steps.h"
#include "routes/settings/watched_path.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/directories/checks.h"
#include "services/directories/watch.h"
#include "util/text.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace quillmarsh::routes::directories {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using server::AppError;

fs::path canonical_folder(const std::string& sent) {
  // A NUL would cut the path short on its way to the system.
  std::error_code error;
  fs::path canonical;
  // With a NUL in the text canonical() is not called and error stays clear, so it is the empty
  // path that leads to the refusal below.
  if (sent.find('\0') == std::string::npos) canonical = fs::canonical(fs::path(sent), error);
  if (canonical.empty() || error)
    throw AppError::bad_request(fmt::format("Path does not exist: {}", util::clip_for_echo(sent)));
  // The overload with an error code returns false on failure instead of throwing, so a folder that
  // vanishes after being resolved is also answered as not a directory.
  if (!fs::is_directory(canonical, error))
    throw AppError::bad_request(fmt::format("Path is not a directory: {}", util::clip_for_echo(sent)));
  return canonical;
}

// "/srv/photos" gives "photos". The root has no last component, and a name that is not UTF-8 could
// not be written as JSON, so both become "Unknown".
std::string derived_name(const fs::path& canonical) {
  const fs::path last = canonical.filename();
  if (last.empty() || !util::is_valid_utf8(last.native())) return "Unknown";
  return last.native();
}

}  // namespace

json add_directory_blocking(const std::shared_ptr<app::AppState>& state, const DirectoryCreate& request) {
  if (!request.show_images && !request.show_videos && !request.show_music)
    throw AppError::bad_request("Select at least one media type for this directory");
  if (request.name) services::directories::check_directory_name(*request.name);
  const fs::path canonical = canonical_folder(request.path);
  // Tested on the resolved path, so a link that leads to a reserved folder is refused as well.
  settings::refuse_reserved_folder(canonical, state->data_dir());
  const auto library = request_steps::resolve_library(*state, request.library_id);
  // The text form may replace bytes that are not UTF-8, so the exact path travels beside it in
  // canonical.
  const std::string path = util::utf8_lossy(canonical.native());
  const std::string name = request.name.value_or(derived_name(canonical));

  services::directories::NewDirectory directory{.canonical = canonical,
                                                .path = path,
                                                .name = name,
                                                .recursive = request.recursive,
                                                .auto_tag = request.auto_tag,
                                                .auto_age_detect = request.auto_age_detect,
                                                .show_images = request.show_images,
                                                .show_videos = request.show_videos,
                                                .show_music = request.show_music,
                                                .added_under_family_lock = state->family_mode_locked.load()};
  const std::int64_t id = services::directories::watch_directory(*state, library, directory);
  json answer = {{"id", id}, {"message", "Directory added, initial scan queued"}, {"name", name}, {"path", path}};
  // Uses the lock value read once into the record, so the notice agrees with what was handed over
  // even if the lock changes meanwhile.
  if (directory.added_under_family_lock) {
    answer["family_safe"] = false;
    answer["notice"] = HIDDEN_UNDER_FAMILY_LOCK;
  }
  return answer;
}

boost::asio::awaitable<json> add_directory(std::shared_ptr<app::AppState> state, DirectoryCreate request) {
  auto work = [state, request = std::move(request)] { return add_directory_blocking(state, request); };
  co_return co_await server::run_blocking(*state->blocking_pool, work);
}

boost::asio::awaitable<server::Response> create_directory(server::RequestContext& context) {
  auto request = server::json_body<DirectoryCreate>(context);
  json answer = co_await add_directory(context.state, std::move(request));
  co_return server::Response::json(answer);
}

}  // namespace quillmarsh::routes::directories

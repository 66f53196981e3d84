/*
 * Answers the page's questions about a video's preview frames, with database and disk work done on
 * the blocking pool. The list route compares the caller's hash with the stored one, then either
 * hands out frame URLs or posts a generation job and answers without it. The URLs carry the same
 * three keys that the frame route demands, so that route can repeat the hash check before it
 * serves a file.
 */
#include "routes/images/preview_frames.h"

#include "routes/images/single.h"
#include "routes/request_steps.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "app/state.h"
#include "services/images/image_files.h"
#include "services/importer/media_kinds.h"
#include "services/video_preview.h"
#include "util/encoding.h"
#include "util/text.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmarsh::routes::images {
namespace {

using nlohmann::json;
using server::AppError;

// Shared by both routes, so a hash that has gone stale gets the same 404 from either.
constexpr const char* STALE = "Preview version is no longer current";

// The three keys both routes require, tested in this order.
void require_version_query(const ImageFileQuery& query) {
  // Both handlers call this before they queue their job, because the jobs dereference the three
  // optionals unchecked.
  if (!query.directory_id) throw AppError::bad_request("directory_id is required");
  if (!query.library_id) throw AppError::bad_request("library_id is required");
  if (!query.file_hash) throw AppError::bad_request("file_hash is required");
}

// Runs on the blocking pool. The order matters: the hash is compared before anything is listed or
// generated, so neither URLs nor a new set are made for an outdated version.
json frame_list(const std::shared_ptr<app::AppState>& state, const visibility::Viewer& viewer, std::int64_t image_id,
                const ImageFileQuery& query) {
  const auto library = request_steps::resolve_library(*state, *query.library_id);
  const std::int64_t directory_id = *query.directory_id;
  std::string hash;
  std::string filename;
  std::vector<std::string> paths;  // live files that curation has not discarded
  {
    // The connection lives only in this block, so it is back in the pool before the disk is
    // searched and ffmpeg is probed.
    auto connection = request_steps::connection(visible_directory_pool(*library, directory_id, viewer));
    hash = read_image_hash(*connection, image_id);
    if (hash != *query.file_hash) throw AppError::not_found(STALE);
    filename = services::images::read_image_filename(*connection, image_id);
    paths = services::images::live_file_paths(*connection, image_id, services::images::LiveFiles::Undiscarded);
  }
  if (!is_video_name(filename)) return {{"frames", json::array()}, {"is_video", false}};

  // Any non-empty result counts as a present set; the URLs are built from the fixed frame count,
  // not from the paths found.
  if (!services::video_preview::existing_preview_frames(library->root(), hash).empty()) {
    json urls = json::array();
    // For image 12 in directory 3 the first URL begins
    // /api/images/12/preview-frame/0?directory_id=3 and the last has index 7. The uuid and hash
    // are percent-encoded, since they stand in a query string.
    for (std::size_t index = 0; index < services::video_preview::PREVIEW_FRAME_COUNT; ++index)
      urls.push_back(fmt::format("/api/images/{}/preview-frame/{}?directory_id={}&library_id={}&file_hash={}", image_id,
                                 index, directory_id, util::encode_uri_component(library->uuid()),
                                 util::encode_uri_component(hash)));
    return {{"count", services::video_preview::PREVIEW_FRAME_COUNT},
            {"frames", std::move(urls)},
            {"generating", false},
            {"is_video", true}};
  }

  // Worked out before the paths are moved into the job below, which leaves the vector unusable for
  // this test. With no paths, ffmpeg is not probed at all.
  const bool generating = !paths.empty() && services::video_preview::ffmpeg_available();
  // The job may outlive this request, so it owns its paths, hash and root and refers to nothing in
  // this call.
  if (generating) {
    // Detached: the page asks again; a run already making this set turns
    // the new one away at once.
    boost::asio::post(*state->blocking_pool, [paths = std::move(paths), hash, root = library->root()] {
      services::video_preview::generate_preview_frames(paths, hash, root);
    });
  }
  return {{"count", 0}, {"frames", json::array()}, {"generating", generating}, {"is_video", true}};
}

}  // namespace

// "Clip.MP4" gives "mp4" and matches; "clip.mp4.txt" gives "txt" and does not; a bare "mov" has no
// dot, so the whole name is compared and matches.
bool is_video_name(std::string_view filename) {
  const auto dot = filename.rfind('.');
  const std::string extension = util::ascii_lower(dot == std::string_view::npos ? filename : filename.substr(dot + 1));
  for (auto known : services::importer::VIDEO_EXTENSIONS)
    if (extension == known) return true;
  return false;
}

boost::asio::awaitable<server::Response> get_preview_frames(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto query = server::query_params<ImageFileQuery>(context);
  require_version_query(query);
  const auto viewer = visibility::viewer_of(context);
  // The references outlive the job because the coroutine waits for it; the detached generation
  // takes copies instead.
  auto work = [&] { return frame_list(context.state, viewer, image_id, query); };
  co_return server::Response::json(co_await server::run_blocking(*context.state->blocking_pool, work));
}

boost::asio::awaitable<server::Response> get_preview_frame(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto frame_index = server::path_param<std::uint64_t>(context, "frame_index");
  const auto query = server::query_params<ImageFileQuery>(context);
  // The index is unsigned, so the upper bound is the only one to test.
  if (frame_index >= services::video_preview::PREVIEW_FRAME_COUNT)
    throw AppError::bad_request("Invalid frame index (must be 0-7)");
  require_version_query(query);
  const auto viewer = visibility::viewer_of(context);

  auto work = [&] {
    const auto library = request_steps::resolve_library(*context.state, *query.library_id);
    // The hash is read through the visibility check, so a directory hidden from the viewer fails
    // here before any frame is looked up.
    const std::string hash = current_image_hash(*library, *query.directory_id, image_id, viewer);
    if (hash != *query.file_hash) throw AppError::not_found(STALE);
    const auto frames = services::video_preview::existing_preview_frames(library->root(), hash);
    // An empty result fails for every index, 0 included, so this also covers a set that has not
    // been made.
    if (frame_index >= frames.size()) throw AppError::not_found("Preview frame not found");
    // Long caching fits here because the URL carries the hash, which has just been matched: new
    // content gets a new URL.
    return serve_immutable_file(frames[frame_index], "image/webp");
  };
  co_return co_await server::run_blocking(*context.state->blocking_pool, work);
}

}  // namespace quillmarsh::routes::images

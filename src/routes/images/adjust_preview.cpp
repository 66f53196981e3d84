/*
 * Renders adjusted previews into a cache folder under the library's root, serves them and removes
 * them. No record of a preview is kept here: its file name is computed from the library's uuid,
 * the directory, the image and a token of three strings, and the URL handed out by the POST
 * carries what is needed to compute that name again. Each handler resolves the image's source
 * through the same helper before it touches the cache, and database and rendering work goes to the
 * blocking pool.
 */
#include "routes/images/adjust_preview.h"

#include "app/state.h"
#include "routes/visibility.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/images/adjust_preview.h"
#include "services/images/adjust_source.h"
#include "services/importer/thumbnails.h"
#include "util/encoding.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace quillmarsh::routes::images {
namespace {

namespace fs = std::filesystem;
namespace http = server::http;
using server::AppError;
using services::images::AdjustmentSource;
using services::images::ImageAdjustmentRequest;
using services::images::PreviewToken;

ImageAdjustmentRequest values_of(const AdjustmentValues& body) { return {body.brightness, body.contrast, body.gamma}; }

// The fields are filled by position and all come from strings, so a swapped pair would still
// compile but name a different file. The POST handler fills its token in the same order.
PreviewToken token_of(const AdjustmentPreviewQuery& query) {
  return {query.adjustment_hash, query.preview_key, query.source_file_hash};
}

// The parameters are references that the job uses on a pool thread, so the caller has to keep its
// arguments alive until the await ends. The handlers do so by awaiting the call at once with their
// own locals.
boost::asio::awaitable<AdjustmentSource> load_source(server::RequestContext& context, const std::string& library_id,
                                                     std::int64_t directory_id, std::int64_t image_id) {
  const auto viewer = visibility::viewer_of(context);
  auto work = [&] {
    return services::images::load_adjustment_source(context.state->libraries, library_id, directory_id, image_id,
                                                    viewer);
  };
  co_return co_await server::run_blocking(*context.state->blocking_pool, work);
}

// Where the preview that a GET or DELETE names lies.
fs::path named_preview(const AdjustmentSource& source, const AdjustmentPreviewQuery& query, std::int64_t image_id) {
  // The uuid comes from the resolved library and not from the query's library_id, just as when the
  // POST handler built the name; both sides must use the same parts or the file is not found.
  return services::images::preview_cache_folder(source.library->root()) /
         services::images::preview_file_name(source.library->uuid(), query.directory_id, image_id, token_of(query));
}

// Takes the errno value as an argument, so callers read it right after the failed call, before
// another call can change it. EACCES, for example, gives "IO error: Permission denied".
AppError io_error(int error) {
  return AppError::internal(fmt::format("IO error: {}", std::generic_category().message(error)));
}

}  // namespace

boost::asio::awaitable<server::Response> preview_adjust(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto query = server::query_params<AdjustmentQuery>(context);
  const auto values = values_of(server::json_body<AdjustmentValues>(context));
  // Out-of-range values are refused before the source is looked up or a key is made.
  services::images::validate_adjustments(values);

  const AdjustmentSource source = co_await load_source(context, query.library_id, query.directory_id, image_id);
  // The stored hash becomes part of a file name: only a hash-shaped one may
  // (a crafted database could hold "../.." there).
  if (!services::importer::ThumbnailSpec::names_file(source.file_hash))
    throw AppError::bad_request("Invalid source file hash");
  const PreviewToken token{services::images::adjustment_hash(values), services::images::new_preview_key(),
                           source.file_hash};
  const std::string file_name =
      services::images::preview_file_name(source.library->uuid(), query.directory_id, image_id, token);
  const std::string url = fmt::format(
      "/api/images/{}/preview?library_id={}&directory_id={}&source_file_hash={}&adjustment_hash={}&preview_key={}",
      image_id, util::encode_uri_component(source.library->uuid()), query.directory_id,
      util::encode_uri_component(source.file_hash), token.adjustment_hash, token.preview_key);
  // The folder and file name are passed separately to the renderer; joined, they must equal what
  // named_preview() builds from the URL's query.
  const fs::path cache = services::images::preview_cache_folder(source.library->root());

  auto render = [&] {
    services::images::render_adjustment_preview(source.path, source.file_hash, cache, file_name, values);
  };
  // The answer is built only after this returns, so a failed rendering throws and no URL is given
  // out for it.
  co_await server::run_blocking(*context.state->blocking_pool, render);

  // Objects keep their keys in byte order: the order the answer lists them in.
  const nlohmann::json answer = {
      {"adjustment_hash", token.adjustment_hash},
      {"adjustments", {{"brightness", values.brightness}, {"contrast", values.contrast}, {"gamma", values.gamma}}},
      {"preview_key", token.preview_key},
      {"preview_url", url},
      {"source_file_hash", source.file_hash},
  };
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> get_adjustment_preview(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto query = server::query_params<AdjustmentPreviewQuery>(context);
  // These strings come from the query and end up in a file name, so they are checked before a path
  // is built from them.
  services::images::validate_preview_token(token_of(query));

  const AdjustmentSource source = co_await load_source(context, query.library_id, query.directory_id, image_id);
  // The query's hash is the one the preview was made from. If the image has since gone from hash
  // "a1" to "b2", a URL with "a1" gets a 404 even while its file is still in the cache.
  if (source.file_hash != query.source_file_hash) throw AppError::not_found("Preview source is no longer current");
  const fs::path path = named_preview(source, query, image_id);

  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) throw AppError::not_found("No matching preview found");
  // O_NONBLOCK keeps the open from waiting if the path names a FIFO by now, and O_CLOEXEC keeps
  // the descriptor out of programs the process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw io_error(errno);
  auto opened = std::make_shared<server::OpenFile>(fd);
  // Overwrites the result of the stat by path, so the size used below belongs to the file that was
  // opened.
  if (::fstat(opened->fd(), &info) != 0) throw io_error(errno);

  server::Response response;
  response.set_header(http::field::content_type, "image/webp");
  response.set_header(http::field::content_length, std::to_string(info.st_size));
  response.set_header("X-Content-Type-Options", "nosniff");
  // The body carries the open descriptor along and gets the same size as the Content-Length
  // header, so the two agree.
  response.body = server::FileBody{path, 0, static_cast<std::uint64_t>(info.st_size), std::move(opened)};
  co_return response;
}

boost::asio::awaitable<server::Response> delete_adjustment_preview(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto query = server::query_params<AdjustmentPreviewQuery>(context);
  services::images::validate_preview_token(token_of(query));

  const AdjustmentSource source = co_await load_source(context, query.library_id, query.directory_id, image_id);
  // The hash is not compared with the image's present one here, so a preview of earlier contents
  // can still be removed.
  const fs::path path = named_preview(source, query, image_id);
  int deleted = 1;
  if (::unlink(path.c_str()) != 0) {
    // A file that is already gone is no error: deleting the same preview twice answers 1 and then
    // 0.
    if (errno != ENOENT) throw io_error(errno);
    deleted = 0;
  }
  co_return server::Response::json({{"deleted", deleted}});
}

}  // namespace quillmarsh::routes::images

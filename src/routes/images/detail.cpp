/*
 * Builds the full record of one image and counts the view. With a directory in the query, that
 * directory alone can answer. Without one, the library is searched for a visible directory holding
 * the id, and library.db is tried last. A row from a directory database is completed with tags,
 * files and URLs by a helper, while a library.db row gets empty lists and plain URLs so that
 * clients find the same keys for them. All of it runs as one blocking call on the pool.
 */
#include "routes/images/detail.h"

#include "db/directory_db.h"
#include "routes/request_steps.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "services/catalog/record.h"
#include "services/images/image_detail.h"
#include "services/images/image_tags.h"
#include "util/encoding.h"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace quillmarsh::routes::images {
namespace {

using nlohmann::json;
using server::AppError;
using services::catalog::set_image_urls;

// Completes a row that was already read from `directory_db`. Since the row was read before the
// view is counted, its own count is one behind the database.
json directory_record(json record, SQLite::Database& directory_db, const db::library::Library& library,
                      std::int64_t directory_id, std::int64_t image_id) {
  services::images::count_view(directory_db, image_id);
  {
    // The inner block ends the use of the library connection as soon as the tags are loaded,
    // because the file query needs only the directory database.
    auto library_db = request_steps::connection(library.pool());
    record["tags"] = services::images::load_image_tags(directory_db, *library_db, image_id);
  }
  json files = services::images::load_image_files(directory_db, image_id);
  // The first file stands for the whole image, and no files gives "unknown". This has to be read
  // before `files` is moved into the record on the next line.
  record["file_status"] = files.empty() ? json("unknown") : files[0]["status"];
  record["files"] = std::move(files);
  record["directory_id"] = directory_id;
  record["library_id"] = library.uuid();
  // A copy, so that the hash does not refer into `record` while the URLs are being added to it. A
  // value that is not a string makes `get` throw.
  const std::string file_hash = record["file_hash"].get<std::string>();
  set_image_urls(record, image_id, directory_id, util::encode_uri_component(library.uuid()), file_hash);
  return record;
}

}  // namespace

json get_image_blocking(const app::AppState& state, const visibility::Viewer& viewer, std::int64_t image_id,
                        const ImageFileQuery& query) {
  const auto library = request_steps::resolve_library(state, query.library_id);

  // Opens a directory's pool or throws. A missing database and a hidden directory give the same
  // message, so the caller cannot tell them apart.
  auto open_directory = [&](std::int64_t directory_id) {
    const auto not_here = [&] {
      return AppError::not_found(fmt::format("Image {} not found in directory {}", image_id, directory_id));
    };
    if (!db::directory_db::directory_db_exists(library->directory_dbs().base_dir(), directory_id) ||
        !visibility::is_directory_visible(*library, directory_id, viewer))
      throw not_here();
    try {
      return library->directory_dbs().get_pool(directory_id);
    } catch (const db::directory_db::DirectoryDatabaseNotFound&) {
      throw not_here();
    } catch (const std::exception& e) {
      throw server::api_error_from_display(e);
    }
  };

  // A named directory is final: if it lacks the image the request fails, with no search elsewhere.
  if (query.directory_id) {
    const std::int64_t directory_id = *query.directory_id;
    auto connection = request_steps::connection(open_directory(directory_id));
    auto row = services::images::read_detail_row(*connection, image_id);
    if (!row) throw AppError::not_found(fmt::format("Image {} not found in directory {}", image_id, directory_id));
    return directory_record(std::move(*row), *connection, *library, directory_id, image_id);
  }
  if (const auto found = find_visible_image_directory(*library, image_id, viewer)) {
    auto connection = request_steps::connection(open_directory(*found));
    // A row that vanished since the search leaves library.db to answer.
    if (auto row = services::images::read_detail_row(*connection, image_id))
      return directory_record(std::move(*row), *connection, *library, *found, image_id);
  }

  auto connection = request_steps::connection(library->pool());
  // Visibility is settled before the row is read, and a hidden image gets the same answer as an
  // absent one.
  if (!legacy_image_visible(*connection, image_id, viewer)) throw AppError::not_found("Image not found");
  auto row = services::images::read_detail_row(*connection, image_id);
  if (!row) throw AppError::not_found("Image not found");
  services::images::count_view(*connection, image_id);
  json record = std::move(*row);
  record["tags"] = json::array();
  record["files"] = json::array();
  record["file_status"] = "unknown";
  record["thumbnail_url"] = fmt::format("/api/images/{}/thumbnail", image_id);
  record["url"] = fmt::format("/api/images/{}/file", image_id);
  return record;
}

boost::asio::awaitable<server::Response> get_image(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto query = server::query_params<ImageFileQuery>(context);
  const auto viewer = visibility::viewer_of(context);
  auto work = [&] { return get_image_blocking(*context.state, viewer, image_id, query); };
  co_return server::Response::json(co_await server::run_blocking(*context.state->blocking_pool, work));
}

}  // namespace quillmarsh::routes::images

#include "routes/images/detail.h"

#include "db/directory_db.h"
#include "routes/request_steps.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "services/catalog/record.h"
#include "services/images/image_tags.h"
#include "util/encoding.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::routes::images {
namespace {

using nlohmann::json;
using server::AppError;
using services::catalog::set_image_urls;

constexpr const char* DETAIL_COLUMNS =
    "age_detection_data, created_at, detected_ages, file_hash, file_size, filename, height, id, import_source, "
    "is_favorite, max_detected_age, min_detected_age, model_name, negative_prompt, num_faces, original_filename, "
    "prompt, rating, seed, source_url, view_count, width";

AppError unreadable(const SQLite::Column& column) {
  return AppError::internal(fmt::format("Database error: column {} holds a value of the wrong type", column.getName()));
}

json text(const SQLite::Column& column) {
  if (column.isNull()) return nullptr;
  if (!column.isText()) throw unreadable(column);
  return column.getString();
}

json required_text(const SQLite::Column& column) {
  if (!column.isText()) throw unreadable(column);
  return column.getString();
}

// The seed is shown as text whatever a writer stored it as.
json seed_text(const SQLite::Column& column) {
  if (column.isNull()) return nullptr;
  if (column.isBlob()) throw unreadable(column);
  return column.getString();
}

json integer(const SQLite::Column& column) {
  if (column.isNull()) return nullptr;
  if (!column.isInteger()) throw unreadable(column);
  return column.getInt64();
}

json integer32(const SQLite::Column& column) {
  json value = integer(column);
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max())
      throw unreadable(column);
  }
  return value;
}

// The row's own members of the record; nothing when there is no row.
std::optional<json> read_detail_row(SQLite::Database& db, std::int64_t image_id) {
  try {
    SQLite::Statement query(db, fmt::format("SELECT {} FROM images WHERE id = ?1", DETAIL_COLUMNS));
    query.bind(1, image_id);
    if (!query.executeStep()) return std::nullopt;
    json record = json::object();
    record["age_detection_data"] = text(query.getColumn(0));
    record["created_at"] = text(query.getColumn(1));
    record["detected_ages"] = text(query.getColumn(2));
    record["file_hash"] = required_text(query.getColumn(3));
    record["file_size"] = integer(query.getColumn(4));
    record["filename"] = required_text(query.getColumn(5));
    record["height"] = integer32(query.getColumn(6));
    record["id"] = query.getColumn(7).getInt64();
    record["import_source"] = text(query.getColumn(8));
    const json favorite = integer(query.getColumn(9));
    record["is_favorite"] = favorite.is_number_integer() && favorite.get<std::int64_t>() != 0;
    record["max_age"] = integer32(query.getColumn(10));
    record["min_age"] = integer32(query.getColumn(11));
    record["model_name"] = text(query.getColumn(12));
    record["negative_prompt"] = text(query.getColumn(13));
    record["num_faces"] = integer32(query.getColumn(14));
    record["original_filename"] = text(query.getColumn(15));
    record["prompt"] = text(query.getColumn(16));
    record["rating"] = text(query.getColumn(17));
    record["seed"] = seed_text(query.getColumn(18));
    record["source_url"] = text(query.getColumn(19));
    const json views = integer32(query.getColumn(20));
    record["view_count"] = views.is_null() ? json(0) : views;
    record["width"] = integer32(query.getColumn(21));
    return record;
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
}

void count_view(SQLite::Database& db, std::int64_t image_id) {
  try {
    SQLite::Statement update(db, "UPDATE images SET view_count = COALESCE(view_count, 0) + 1 WHERE id = ?1");
    update.bind(1, image_id);
    update.exec();
  } catch (const SQLite::Exception&) {
    // A view that cannot be counted (a busy or read-only database) must not
    // keep the viewer from the image.
  }
}

json load_files(SQLite::Database& db, std::int64_t image_id) {
  json files = json::array();
  std::optional<SQLite::Statement> query;
  try {
    query.emplace(db,
                  "SELECT original_path, file_exists, file_status FROM image_files WHERE image_id = ?1 ORDER BY id");
    query->bind(1, image_id);
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  try {
    while (query->executeStep()) {
      const SQLite::Column path = query->getColumn(0);
      const SQLite::Column exists = query->getColumn(1);
      const SQLite::Column status = query->getColumn(2);
      if (!path.isText() || !exists.isInteger() || !status.isText()) continue;
      files.push_back({{"exists", exists.getInt64() != 0}, {"path", path.getString()}, {"status", status.getString()}});
    }
  } catch (const SQLite::Exception&) {
    // A step that fails ends the list; the files read so far are shown.
  }
  return files;
}

json directory_record(json record, SQLite::Database& directory_db, const db::library::Library& library,
                      std::int64_t directory_id, std::int64_t image_id) {
  count_view(directory_db, image_id);
  {
    auto library_db = request_steps::connection(library.pool());
    record["tags"] = services::images::load_image_tags(directory_db, *library_db, image_id);
  }
  json files = load_files(directory_db, image_id);
  record["file_status"] = files.empty() ? json("unknown") : files[0]["status"];
  record["files"] = std::move(files);
  record["directory_id"] = directory_id;
  record["library_id"] = library.uuid();
  const std::string file_hash = record["file_hash"].get<std::string>();
  set_image_urls(record, image_id, directory_id, util::encode_uri_component(library.uuid()), file_hash);
  return record;
}

}  // namespace


json get_image_blocking(const app::AppState& state, const visibility::Viewer& viewer, std::int64_t image_id,
                        const ImageFileQuery& query) {
  const auto library = request_steps::resolve_library(state, query.library_id);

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

  if (query.directory_id) {
    const std::int64_t directory_id = *query.directory_id;
    auto connection = request_steps::connection(open_directory(directory_id));
    auto row = read_detail_row(*connection, image_id);
    if (!row) throw AppError::not_found(fmt::format("Image {} not found in directory {}", image_id, directory_id));
    return directory_record(std::move(*row), *connection, *library, directory_id, image_id);
  }
  if (const auto found = find_visible_image_directory(*library, image_id, viewer)) {
    auto connection = request_steps::connection(open_directory(*found));
    // A row that vanished since the search leaves library.db to answer.
    if (auto row = read_detail_row(*connection, image_id))
      return directory_record(std::move(*row), *connection, *library, *found, image_id);
  }

  auto connection = request_steps::connection(library->pool());
  if (!legacy_image_visible(*connection, image_id, viewer)) throw AppError::not_found("Image not found");
  auto row = read_detail_row(*connection, image_id);
  if (!row) throw AppError::not_found("Image not found");
  count_view(*connection, image_id);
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

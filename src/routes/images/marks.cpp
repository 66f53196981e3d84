#include "routes/images/marks.h"

#include "db/directory_db.h"
#include "routes/images/single.h"
#include "routes/request_steps.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "app/state.h"
#include "services/file_tracker/record_changes.h"
#include "util/text.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>

namespace quillmarsh::routes::images {

struct RatingQuery {
  std::string rating;
  std::optional<std::string> library_id;
  std::optional<std::int64_t> directory_id;
};
QUILLMARSH_RECORD(RatingQuery, REQUIRED(rating), OPTIONAL(library_id), OPTIONAL(directory_id));

namespace {

using server::AppError;

bool toggle_favorite_blocking(const app::AppState& state, const visibility::Viewer& viewer,
                              const std::string& library_id, std::int64_t directory_id, std::int64_t image_id) {
  const auto library = request_steps::resolve_library(state, library_id);
  // Before the connection: the directory's favourite counter is recounted once it is released.
  services::file_tracker::RecordChanges changes(state.events.library, *library, directory_id);
  auto connection = request_steps::connection(visible_directory_pool(*library, directory_id, viewer));
  try {
    SQLite::Statement toggle(*connection,
                             "UPDATE images SET is_favorite = CASE WHEN COALESCE(is_favorite, 0) != 0 THEN 0 ELSE 1 "
                             "END WHERE id = ?1 RETURNING is_favorite");
    toggle.bind(1, image_id);
    if (!toggle.executeStep()) throw AppError::not_found("Image not found");
    changes.counts_changed();
    return toggle.getColumn(0).getInt64() != 0;
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
}

// The number of rows the rating changed.
int set_rating(SQLite::Database& db, const std::string& rating, std::int64_t image_id) {
  try {
    SQLite::Statement update(db, "UPDATE images SET rating = ?1 WHERE id = ?2");
    update.bind(1, rating);
    update.bind(2, image_id);
    return update.exec();
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
}

db::DbPool directory_pool(const db::library::Library& library, std::int64_t directory_id) {
  try {
    return library.directory_dbs().get_pool(directory_id);
  } catch (const std::exception& e) {
    throw server::api_error_from_display(e);
  }
}

void update_rating_blocking(const app::AppState& state, const visibility::Viewer& viewer, const RatingQuery& query,
                            std::int64_t image_id) {
  const auto library = request_steps::resolve_library(state, query.library_id);
  if (query.directory_id &&
      db::directory_db::directory_db_exists(library->directory_dbs().base_dir(), *query.directory_id)) {
    // Naming a hidden directory must not turn into rating another image
    // that happens to share the id.
    if (!visibility::is_directory_visible(*library, *query.directory_id, viewer))
      throw AppError::not_found("Image not found");
    auto connection = request_steps::connection(directory_pool(*library, *query.directory_id));
    if (set_rating(*connection, query.rating, image_id) > 0) return;
  }
  if (const auto found = find_visible_image_directory(*library, image_id, viewer)) {
    auto connection = request_steps::connection(directory_pool(*library, *found));
    set_rating(*connection, query.rating, image_id);
    return;
  }
  auto connection = request_steps::connection(library->pool());
  if (!legacy_image_visible(*connection, image_id, viewer) || set_rating(*connection, query.rating, image_id) == 0)
    throw AppError::not_found("Image not found");
}

}  // namespace

bool is_valid_rating(std::string_view rating) {
  static constexpr std::array<std::string_view, 5> RATINGS = {"pg", "pg13", "r", "x", "xxx"};
  for (auto known : RATINGS)
    if (rating == known) return true;
  return false;
}

boost::asio::awaitable<server::Response> toggle_favorite(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto query = server::query_params<ImageFileQuery>(context);
  if (!query.directory_id) throw AppError::bad_request("directory_id is required");
  if (!query.library_id) throw AppError::bad_request("library_id is required");
  const auto viewer = visibility::viewer_of(context);
  auto work = [&] {
    return toggle_favorite_blocking(*context.state, viewer, *query.library_id, *query.directory_id, image_id);
  };
  const bool favorite = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return server::Response::json({{"is_favorite", favorite}});
}

boost::asio::awaitable<server::Response> update_rating(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto query = server::query_params<RatingQuery>(context);
  if (!is_valid_rating(query.rating))
    throw AppError::bad_request(fmt::format("Invalid rating: {}", util::clip_for_echo(query.rating)));
  const auto viewer = visibility::viewer_of(context);
  auto work = [&] { update_rating_blocking(*context.state, viewer, query, image_id); };
  co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return server::Response::json({{"rating", query.rating}});
}

}  // namespace quillmarsh::routes::images

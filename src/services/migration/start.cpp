// The two starts, /start and /import/start: one code path, parameterised by
// the kind of request (its mode text, its messages and how an empty list
// reads).
#include "services/migration/copy_run.h"
#include "services/migration/sources.h"

#include "server/app_error.h"
#include "server/extract.h"
#include "services/context.h"
#include "services/event_catalogue.h"
#include "services/events.h"
#include "util/log.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <utility>

namespace quillmarsh::services::migration {

namespace {

// Every watched directory's id, read on the request's own task: one short
// statement of ids.
std::vector<std::int64_t> every_watched_directory(ServiceContext& context) {
  std::optional<db::DbPool::Connection> connection;
  try {
    connection.emplace(context.libraries.primary()->pool().get());
  } catch (const std::exception& e) {
    throw server::AppError::internal(std::string("Connection pool error: ") + e.what());
  }
  std::optional<SQLite::Statement> statement;
  try {
    statement.emplace(**connection, "SELECT id FROM watch_directories");
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  return all_watch_directory_ids(*statement);
}

struct StartPlan {
  std::vector<std::int64_t> directory_ids;
  std::string event_mode;
};

StartPlan plan_start(ServiceContext& context, const SourceSelection& selection) {
  if (selection.kind == StartKind::Import) {
    auto ids = selection.directory_ids.empty() ? every_watched_directory(context) : selection.directory_ids;
    if (ids.empty()) throw server::AppError::bad_request("No directories to import");
    return {std::move(ids), "import"};
  }
  std::vector<std::int64_t> ids;
  if (selection.mode == "selective") {
    if (selection.directory_ids.empty())
      throw server::AppError::bad_request("Selective mode requires at least one directory_id");
    ids = selection.directory_ids;
  } else if (selection.mode == "full") {
    ids = every_watched_directory(context);
  } else {
    // The route's reader refuses any other mode before it gets here.
    server::extract_detail::reject_json_data("mode: unknown variant `" + selection.mode +
                                             "`, expected `full` or `selective`");
  }
  if (ids.empty()) throw server::AppError::bad_request("No directories to migrate");
  return {std::move(ids), selection.mode};
}

}  // namespace

nlohmann::json start_sources(std::shared_ptr<ServiceContext> context, std::shared_ptr<MigrationJob> job,
                             const SourceSelection& selection, const boost::asio::any_io_executor& executor) {
  // An early answer for a busy job, before the main database is asked; the
  // check that counts is begin_run's, made together with the start itself.
  if (auto refusal = job->start_refusal()) throw server::AppError::bad_request(std::move(*refusal));

  auto plan = plan_start(*context, selection);
  const auto count = static_cast<std::int64_t>(plan.directory_ids.size());
  const auto generation = job->begin_run(count);

  // Sent before the run is spawned, so that a listener sees it before any
  // event of the run.
  events::broadcast_event(context->events.migration, events::kMigrationStarted,
                          {{"directory_count", count}, {"mode", plan.event_mode}});

  boost::asio::co_spawn(executor, run_migration(context, job, std::move(plan.directory_ids), generation),
                        [](std::exception_ptr error) {
                          if (!error) return;
                          try {
                            std::rethrow_exception(error);
                          } catch (const std::exception& e) {
                            util::log::get(LOG_TARGET)->error("[Migration] Copy run failed: {}", e.what());
                          } catch (...) {
                            util::log::get(LOG_TARGET)->error("[Migration] Copy run failed");
                          }
                        });

  const bool import = selection.kind == StartKind::Import;
  return {{"message", import ? "Import started" : "Migration started"}, {"success", true}};
}

}  // namespace quillmarsh::services::migration

#include "routes/migration/router.h"

#include "app/state.h"
#include "routes/events.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "services/migration/cleanup.h"
#include "services/migration/job.h"
#include "services/migration/sources.h"
#include "util/domain_error.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// GCC 12 takes the coroutine frame's own operator delete in these functions
// for a mismatch with the frame's allocation; the frame is asio's, allocated
// and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillmarsh::routes::migration {

// The body of /validate and /start. `mode` is read as text and checked here,
// because the record reader knows no enumerations.
struct SourcesRequest {
  std::string mode;
  std::vector<std::int64_t> directory_ids;
};
QUILLMARSH_RECORD(SourcesRequest, REQUIRED(mode), DEFAULTED(directory_ids));

// The body of /import/validate and /import/start: `mode` must be there, but
// any text will do; the import does not read it.
struct ImportRequest {
  std::string mode;
  std::vector<std::int64_t> directory_ids;
};
QUILLMARSH_RECORD(ImportRequest, REQUIRED(mode), DEFAULTED(directory_ids));

// The body of /delete-source.
struct DeleteSourceRequest {
  std::string mode;
};
QUILLMARSH_RECORD(DeleteSourceRequest, REQUIRED(mode));

namespace {

namespace mig = services::migration;
using server::AppError;
using server::RequestContext;
using server::Response;

mig::MigrationJob& job_of(RequestContext& context) { return *context.state->migration_job; }

// Runs `work` on the blocking pool. The job's own refusals (AppError,
// DomainError, RequestRejection) are its answer; anything else means the job
// broke down and is answered as such.
template <class Work>
boost::asio::awaitable<nlohmann::json> run_job(RequestContext& context, Work work) {
  auto guarded = [work = std::move(work)]() -> nlohmann::json {
    try {
      return work();
    } catch (const AppError&) {
      throw;
    } catch (const util::DomainError&) {
      throw;
    } catch (const server::RequestRejection&) {
      throw;
    } catch (const std::exception& e) {
      throw AppError::internal(fmt::format("Task join error: {}", e.what()));
    }
  };
  co_return co_await server::run_blocking(*context.state->blocking_pool, guarded);
}

// The migrate pair's mode, refused in the words the record reader uses for
// a value outside an enumeration.
mig::SourceSelection migrate_selection(const SourcesRequest& body) {
  if (body.mode != "full" && body.mode != "selective") {
    server::extract_detail::reject_json_data(
        fmt::format("mode: unknown variant `{}`, expected `full` or `selective`", body.mode));
  }
  return {.kind = mig::StartKind::Migrate, .mode = body.mode, .directory_ids = body.directory_ids};
}

mig::SourceSelection import_selection(const ImportRequest& body) {
  return {.kind = mig::StartKind::Import, .mode = body.mode, .directory_ids = body.directory_ids};
}

boost::asio::awaitable<Response> migration_overview(RequestContext& context) {
  const auto folder = context.state->libraries.primary()->directory_dbs().base_dir();
  co_return Response::json(job_of(context).overview_json(folder));
}

boost::asio::awaitable<Response> migration_status(RequestContext& context) {
  co_return Response::json(job_of(context).status_json());
}

boost::asio::awaitable<Response> stop_migration(RequestContext& context) {
  job_of(context).stop(context.state->events.migration);
  co_return Response::json({{"message", "Migration cancellation requested"}, {"success", true}});
}

boost::asio::awaitable<Response> list_directories(RequestContext& context) {
  auto state = context.state;
  auto list = [state] { return mig::list_migration_directories(*state); };
  co_return Response::json(co_await run_job(context, std::move(list)));
}

boost::asio::awaitable<Response> validate_selection(RequestContext& context, mig::SourceSelection selection) {
  // Only a look: a check that passes reserves nothing for a later start.
  if (const auto refusal = job_of(context).start_refusal()) throw AppError::bad_request(*refusal);
  auto state = context.state;
  auto validate = [state, selection = std::move(selection)] { return mig::validate_sources(*state, selection); };
  co_return Response::json(co_await run_job(context, std::move(validate)));
}

boost::asio::awaitable<Response> start_selection(RequestContext& context, const mig::SourceSelection& selection) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<services::ServiceContext> services = context.state;
  co_return Response::json(mig::start_sources(services, context.state->migration_job, selection, executor));
}

boost::asio::awaitable<Response> validate_migration(RequestContext& context) {
  auto selection = migrate_selection(server::json_body<SourcesRequest>(context.request));
  co_return co_await validate_selection(context, std::move(selection));
}

boost::asio::awaitable<Response> start_migration(RequestContext& context) {
  const auto selection = migrate_selection(server::json_body<SourcesRequest>(context.request));
  co_return co_await start_selection(context, selection);
}

boost::asio::awaitable<Response> validate_import(RequestContext& context) {
  auto selection = import_selection(server::json_body<ImportRequest>(context.request));
  co_return co_await validate_selection(context, std::move(selection));
}

boost::asio::awaitable<Response> start_import(RequestContext& context) {
  const auto selection = import_selection(server::json_body<ImportRequest>(context.request));
  co_return co_await start_selection(context, selection);
}

boost::asio::awaitable<Response> verify_migration(RequestContext& context) {
  auto state = context.state;
  auto count = [state] { return mig::count_migration_rows(*state); };
  co_return Response::json(co_await run_job(context, std::move(count)));
}

boost::asio::awaitable<Response> cleanup_migration(RequestContext& context) {
  auto job = context.state->migration_job;
  // Held from the check to the end of the work: no start is accepted while
  // rows are being removed, and the reset touches only the job it checked.
  mig::MaintenanceScope scope(*job, "Cannot cleanup while migration is running");
  auto state = context.state;
  auto remove = [state, job] { return mig::remove_migrated_main_rows(*state, *job); };
  auto answer = co_await run_job(context, std::move(remove));
  scope.reset_on_exit();
  co_return Response::json(answer);
}

boost::asio::awaitable<Response> delete_source(RequestContext& context) {
  const auto body = server::json_body<DeleteSourceRequest>(context.request);
  static_cast<void>(body);  // every mode deletes what may be deleted
  auto job = context.state->migration_job;
  mig::MaintenanceScope scope(*job, "Cannot delete source data while migration is running");
  auto state = context.state;
  auto remove = [state, job] { return mig::delete_source_databases(*state, *job); };
  co_return Response::json(co_await run_job(context, std::move(remove)));
}

}  // namespace

server::SubRouter router() {
  using server::Access;
  server::SubRouter migration;
  migration.route("GET", "/", migration_overview, {.access = Access::HostArea});
  migration.route("GET", "/status", migration_status, {.access = Access::HostArea});
  migration.route("POST", "/stop", stop_migration, {.access = Access::StrictlyHostOnly});
  migration.route("GET", "/events", routes::events::migration_events, {.access = Access::HostArea});
  migration.route("GET", "/directories", list_directories, {.access = Access::HostArea});
  migration.route("POST", "/validate", validate_migration, {.access = Access::HostArea, .json_body = true});
  migration.route("POST", "/start", start_migration, {.access = Access::StrictlyHostOnly, .json_body = true});
  migration.route("POST", "/import/validate", validate_import, {.access = Access::HostArea, .json_body = true});
  migration.route("POST", "/import/start", start_import, {.access = Access::StrictlyHostOnly, .json_body = true});
  migration.route("POST", "/verify", verify_migration, {.access = Access::HostArea});
  migration.route("POST", "/cleanup", cleanup_migration, {.access = Access::StrictlyHostOnly});
  migration.route("POST", "/delete-source", delete_source,
                  {.access = Access::StrictlyHostOnly, .json_body = true});
  return migration;
}

}  // namespace quillmarsh::routes::migration

#pragma GCC diagnostic pop

/*
 * Runs one piece of blocking file work on an add-on as a coroutine and turns its result into a
 * JSON answer or a thrown AppError. The entry point spawns the run as a separate coroutine and
 * waits for it. The run claims the add-on, stops it if needed, hands the work to the blocking
 * pool, then settles the status and perhaps restarts it. The add-on's status in the shared manager
 * doubles as the claim, so the paths that end a run after the work replace it or pass it on to a
 * start.
 */
#include "routes/addons/maintenance.h"

#include "addons/catalog.h"
#include "app/state.h"
#include "server/app_error.h"
#include "util/text.h"
#include "server/blocking.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <optional>

namespace quillmarsh::routes::addons {
namespace {

namespace asio = boost::asio;
namespace manager = quillmarsh::addons::manager;
using server::AppError;

constexpr std::string_view LADA_ID = "lada";

// The work's outcome, or the reason the blocking task gave none.
struct WorkResult {
  manager::Outcome outcome;
  std::optional<std::string> join_error;
};

// The failure of a run, in the variant's words.
AppError run_failure(const MaintenanceVariant& variant, const std::string& text) {
  if (variant.every_failure.empty()) return AppError::internal(text);
  // The format is known only at run time, hence fmt::runtime. It may use one argument: "Update
  // failed: {}" with "disk full" gives "Update failed: disk full", while a second placeholder
  // would make fmt throw.
  return AppError::internal(fmt::format(fmt::runtime(variant.every_failure), text));
}

asio::awaitable<server::Response> run(std::shared_ptr<app::AppState> state, std::string id,
                                      MaintenanceVariant variant, MaintenanceWork work) {
  if (!state->addon_manager) throw AppError::internal(fmt::format("No state for addon '{}'", util::clip_for_echo(id)));
  auto addons = state->addon_manager;

  // Held until this coroutine ends, that is once the answer is built.
  std::shared_ptr<void> lada_guard;
  if (variant.lada_waits_for_guard && id == LADA_ID) lada_guard = co_await addons->lock_lada_operations();

  // May be null past the next check when the variant does not insist on a definition, so later
  // uses test it again.
  const manager::AddonDefinition* definition = manager::find_addon(id);
  if (variant.find_definition && !definition) throw AppError::not_found(fmt::format("Addon '{}' not found", util::clip_for_echo(id)));

  const auto claim = addons->mark_repairing(id);
  if (claim.error) throw run_failure(variant, *claim.error);

  // The claim has already replaced the old status, so whether the add-on was running must come
  // from the claim's own result.
  const bool stop = variant.stop == MaintenanceVariant::Stop::WhenRunning
                        ? claim.was_running
                        : (definition != nullptr && definition->requires_start());
  if (stop) {
    const auto stopped = co_await addons->stop_addon(id, true);
    if (!stopped) {
      addons->set_status(id, manager::AddonStatus::error(*stopped.error));
      throw run_failure(variant, *stopped.error);
    }
  }

  // Exceptions become a value here, so a throwing work still reaches the status update below
  // instead of leaving the coroutine early.
  auto run_work = [addons, id, work]() {
    WorkResult result;
    try {
      result.outcome = work(*addons, id);
    } catch (const std::exception& error) {
      result.join_error = error.what();
    }
    return result;
  };
  const WorkResult result = co_await server::run_blocking(*state->blocking_pool, run_work);
  if (result.join_error) {
    // Without this the repairing claim would stay for good and lock the
    // add-on against every later start, stop and run.
    const auto failure = run_failure(variant, fmt::format("Task join error: {}", *result.join_error));
    addons->set_status(id, manager::AddonStatus::error(failure.text()));
    throw failure;
  }

  const bool restart = variant.restart_when_running && claim.was_running;
  if (result.outcome) {
    if (restart) {
      const auto started = co_await addons->start_addon(id, true);
      if (!started) throw run_failure(variant, *started.error);
    } else if (addons->status(id).is(manager::AddonStatus::Kind::Repairing)) {
      // Only a status still at repairing is replaced; one that the work set itself stands.
      addons->set_status(id, manager::AddonStatus::of(manager::AddonStatus::Kind::Installed));
    }
    nlohmann::json answer{{"status", std::string(variant.word)}, {"addon_id", id}};
    if (!variant.message.empty()) answer["message"] = std::string(variant.message);
    co_return server::Response::json(answer);
  }

  // With INSTALL_RUN, id "lada" and error "disk full" this reads "Failed to install addon 'lada':
  // disk full".
  const auto failure =
      variant.every_failure.empty()
          ? AppError::internal(fmt::format(fmt::runtime(variant.failure_format), id, *result.outcome.error))
          : run_failure(variant, *result.outcome.error);
  // Set before the restart, which therefore starts from the error status and not from a held
  // claim, unlike the start after success.
  addons->set_status(id, manager::AddonStatus::error(failure.text()));
  if (restart) {
    const auto started = co_await addons->start_addon(id);
    if (!started)
      throw AppError::internal(
          fmt::format("{}; restoring the running add-on also failed: {}",
                      variant.every_failure.empty() ? failure.text() : failure.message(), *started.error));
  }
  throw failure;
}

}  // namespace

manager::Outcome install_work(manager::AddonManager& addons, const std::string& id) { return addons.install_addon(id); }

asio::awaitable<server::Response> run_maintenance(std::shared_ptr<app::AppState> state, std::string id,
                                                  const MaintenanceVariant& variant, MaintenanceWork work) {
  // A task of its own, which no cancellation of the request reaches.
  auto executor = co_await asio::this_coro::executor;
  // The variant is copied into the spawned coroutine, though its string views still point at the
  // caller's text.
  co_return co_await asio::co_spawn(executor, run(std::move(state), std::move(id), variant, std::move(work)),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace quillmarsh::routes::addons

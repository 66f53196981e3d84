// The maintenance run: the one frame in which an add-on's files change
// (install, update, uninstall) while nothing else may start or stop it.
//
//   1. claim the add-on (status repairing); a refusal answers 500 with its text
//   2. stop its sidecar as the variant says (the claim stays); a failure is
//      recorded as the error status and answers 500 with the stop's text
//   3. the variant's work on the blocking pool (the status stays repairing)
//   4. success: restart as the variant says, the claim passing straight to
//      the start, or else the status the work left (installed where it was
//      still repairing); {"status": word, "addon_id": id}
//      (and "message" when the variant has one)
//   5. failure: the error status "Internal error: <failure text>", restart as
//      the variant says, 500 with the failure text (or both texts when the
//      restart failed too)
//
// A variant that names `every_failure` answers each 500 of the run (the
// claim's refusal, a failed stop or restart, the work's failure) with its
// text put into that message instead, so that a route keeps its own wording.
//
// The run goes on to its end when the client that asked for it hangs up:
// the add-on is never left claimed, stopped or half installed by a closed
// connection. The LADA operation guard, when the variant takes it, is held
// until the answer is built.
#pragma once

#include "addons/manager.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillmarsh::app {
struct AppState;
}

namespace quillmarsh::routes::addons {

struct MaintenanceVariant {
  enum class Stop { WhenRunning, WhenRequiresStart };
  std::string_view word;            // the answer's "status"
  std::string_view failure_format;  // "... addon '{}': {}" with the id and the work's text
  // The catalogue is consulted first (404 "Addon '{}' not found").
  bool find_definition;
  // LADA waits for its operation guard before anything else.
  bool lada_waits_for_guard;
  Stop stop;
  // A sidecar that ran before the run is started again afterwards.
  bool restart_when_running;
  // The answer's "message" on success; empty: none.
  std::string_view message = {};
  // "... {}" around the text of every failure; empty: the texts as they are
  // (the work's under failure_format).
  std::string_view every_failure = {};
};

inline constexpr MaintenanceVariant INSTALL_RUN{"installed", "Failed to install addon '{}': {}", true, false,
                                                MaintenanceVariant::Stop::WhenRunning, true};
inline constexpr MaintenanceVariant UPDATE_RUN{"updated", "Failed to repair addon '{}': {}", false, false,
                                               MaintenanceVariant::Stop::WhenRunning, true};
inline constexpr MaintenanceVariant UNINSTALL_RUN{"uninstalled", "Failed to uninstall addon '{}': {}", true, true,
                                                  MaintenanceVariant::Stop::WhenRequiresStart, false};

// The file work of a run. Blocking; runs on the blocking pool.
using MaintenanceWork = std::function<quillmarsh::addons::manager::Outcome(
    quillmarsh::addons::manager::AddonManager& manager, const std::string& id)>;

// The install work: AddonManager::install_addon.
quillmarsh::addons::manager::Outcome install_work(quillmarsh::addons::manager::AddonManager& manager,
                                                  const std::string& id);

// The whole run for `id`; the answer, or a thrown AppError.
boost::asio::awaitable<server::Response> run_maintenance(std::shared_ptr<app::AppState> state, std::string id,
                                                         const MaintenanceVariant& variant, MaintenanceWork work);

}  // namespace quillmarsh::routes::addons

// The maintenance run's frame with works of the tests' own: what a failing
// or vanishing work leaves in the status and in the answer, for each
// variant. The works are what the installation and repair of add-ons plug in.
#include "support/addon_fixture.h"
#include "support/eventually.h"
#include "support/test_server.h"

#include "addons/manager.h"
#include "routes/addons/maintenance.h"
#include "server/extract.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
using addons::manager::AddonManager;
using addons::manager::Outcome;
using routes::addons::MaintenanceVariant;

// POST /{install,update,uninstall}/{ok,fail,throw}/{addon_id}: the run of
// that variant with a work that succeeds, fails with "disk full" or throws.
server::Router maintenance_router() {
  server::Router router;
  const std::pair<const char*, const MaintenanceVariant*> variants[] = {
      {"install", &routes::addons::INSTALL_RUN},
      {"update", &routes::addons::UPDATE_RUN},
      {"uninstall", &routes::addons::UNINSTALL_RUN}};
  const std::pair<const char*, routes::addons::MaintenanceWork> works[] = {
      // As the real works do, a success settles the status itself.
      {"ok",
       [](AddonManager& manager, const std::string& id) {
         manager.set_status(id, addons::manager::AddonStatus::of(addons::manager::AddonStatus::Kind::Installed));
         return Outcome::ok();
       }},
      {"fail", [](AddonManager&, const std::string&) { return Outcome::fail("disk full"); }},
      {"throw", [](AddonManager&, const std::string&) -> Outcome { throw std::runtime_error("worker lost"); }}};
  for (const auto& [variant_name, variant] : variants) {
    for (const auto& [work_name, work] : works) {
      server::Handler handler = [variant = variant, work = work](server::RequestContext& context) {
        return routes::addons::run_maintenance(context.state, server::path_param<std::string>(context, "addon_id"),
                                               *variant, work);
      };
      router.route("POST", fmt::format("/{}/{}/{{addon_id}}", variant_name, work_name), handler,
                   {.access = server::Access::Public});
    }
  }
  // Starts a sidecar on the server's own runtime, where its output pumps live.
  server::Handler start = [](server::RequestContext& context) -> boost::asio::awaitable<server::Response> {
    const auto started =
        co_await context.state->addon_manager->start_addon(server::path_param<std::string>(context, "addon_id"));
    co_return server::Response::json({{"started", static_cast<bool>(started)}, {"error", started.error.value_or("")}});
  };
  router.route("POST", "/start/{addon_id}", start, {.access = server::Access::Public});
  // Stops it and waits for its end, so the next test finds the port free.
  server::Handler stop = [](server::RequestContext& context) -> boost::asio::awaitable<server::Response> {
    const auto stopped = co_await context.state->addon_manager->stop_addon(
        server::path_param<std::string>(context, "addon_id"), false);
    co_return server::Response::json({{"stopped", static_cast<bool>(stopped)}});
  };
  router.route("POST", "/stop/{addon_id}", stop, {.access = server::Access::Public});
  return router;
}

test::TestServer::Options with_cast(nlohmann::json behaviour = nlohmann::json::object()) {
  return test::TestServer::Options{
      .prepare = [behaviour](const fs::path& data_dir) { test::make_fixture_addon(data_dir, "cast", behaviour); },
      .router = [](const std::shared_ptr<app::AppState>&) { return maintenance_router(); }};
}

nlohmann::json status_of(test::TestServer& server, const std::string& id) {
  return addons::manager::status_to_json(server.state().addon_manager->status(id));
}

TEST(AddonMaintenanceRun, AnswersAndLeavesTheStatusAsEachVariantSays) {
  struct Case {
    const char* target;
    int status;
    nlohmann::json answer;
    nlohmann::json status_after;
  };
  const Case cases[] = {
      {"/install/ok/cast", 200, {{"addon_id", "cast"}, {"status", "installed"}}, "installed"},
      {"/update/ok/cast", 200, {{"addon_id", "cast"}, {"status", "updated"}}, "installed"},
      {"/install/fail/cast", 500, {{"detail", "Failed to install addon 'cast': disk full"}},
       {{"error", "Internal error: Failed to install addon 'cast': disk full"}}},
      {"/update/fail/cast", 500, {{"detail", "Failed to repair addon 'cast': disk full"}},
       {{"error", "Internal error: Failed to repair addon 'cast': disk full"}}},
      {"/uninstall/fail/cast", 500, {{"detail", "Failed to uninstall addon 'cast': disk full"}},
       {{"error", "Internal error: Failed to uninstall addon 'cast': disk full"}}},
      {"/uninstall/throw/cast", 500, {{"detail", "Task join error: worker lost"}},
       {{"error", "Internal error: Task join error: worker lost"}}},
      {"/install/ok/nope", 404, {{"detail", "Addon 'nope' not found"}}, "not_installed"},
      {"/uninstall/ok/nope", 404, {{"detail", "Addon 'nope' not found"}}, "not_installed"},
      // The update consults no catalogue: the manager has no state for it.
      {"/update/ok/nope", 500, {{"detail", "No state for addon 'nope'"}}, "not_installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    test::TestServer server(with_cast());
    const auto answer = server.request("POST", c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.json(), c.answer);
    const std::string id = fs::path(c.target).filename();
    EXPECT_EQ(status_of(server, id), c.status_after);
  }
}

TEST(AddonMaintenanceRun, AFailedRunCanBeFollowedByAnother) {
  test::TestServer server(with_cast());
  EXPECT_EQ(server.request("POST", "/uninstall/fail/cast").status, 500);
  const auto again = server.request("POST", "/uninstall/ok/cast");
  EXPECT_EQ(again.status, 200);
}

TEST(AddonMaintenanceRunSidecarPorts, ARunningSidecarIsStoppedAndStartedAgainWhereTheVariantSays) {
  struct Case {
    const char* target;
    int status;
    nlohmann::json status_after;
  };
  const Case cases[] = {
      {"/install/fail/cast", 500, "running"},
      {"/update/ok/cast", 200, "running"},
      // The uninstall stops and never restarts.
      {"/uninstall/fail/cast", 500, {{"error", "Internal error: Failed to uninstall addon 'cast': disk full"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    test::TestServer server(with_cast());
    const auto started = server.request("POST", "/start/cast").json();
    ASSERT_EQ(started["started"], true) << started.dump();
    const auto first = addons::manager::running_sidecar_endpoint(*server.state().addon_manager, "cast");
    ASSERT_TRUE(first);
    const auto answer = server.request("POST", c.target);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(status_of(server, "cast"), c.status_after);
    // Stopped in between: a restart is a new start with a new secret.
    const auto now = addons::manager::running_sidecar_endpoint(*server.state().addon_manager, "cast");
    if (now) {
      EXPECT_NE(now->token, first->token);
    }
    server.request("POST", "/stop/cast");
  }
}

}  // namespace
}  // namespace quillmarsh

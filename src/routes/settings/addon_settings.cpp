// The add-on sections: Auto Tagger, Whisper, SVP, casting and age detection,
// and the installs of the cast service and the age detector from Settings.
// The checks and the answers' live members are services/addon_settings.h's;
// the installs are the Add-ons page's maintenance run in these routes' words.
#include "routes/settings/document.h"
#include "routes/settings/handlers.h"

#include "addons/catalog.h"
#include "addons/manager.h"
#include "app/state.h"
#include "routes/addons/maintenance.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "services/addon_settings.h"

#include <memory>
#include <string>

namespace quillmarsh::routes::settings {

using nlohmann::json;
using server::AppError;
using server::RequestContext;
using server::Response;
namespace manager = quillmarsh::addons::manager;
namespace rules = services::addon_settings;

struct AgeDetectionToggle {
  bool enabled = false;
};
QUILLMARSH_RECORD(AgeDetectionToggle, REQUIRED(enabled));

namespace {

constexpr const char* TAGGER_ID = "auto-tagger";

constexpr routes::addons::MaintenanceVariant CAST_INSTALL_RUN{
    "installed", "", true, false, routes::addons::MaintenanceVariant::Stop::WhenRunning, true,
    "Cast addon installed successfully", "Failed to install cast addon: {}"};
constexpr routes::addons::MaintenanceVariant AGE_DETECTION_INSTALL_RUN{
    "installed", "", true, false, routes::addons::MaintenanceVariant::Stop::WhenRunning, true,
    "Age detection addon installed successfully", "Failed to install age-detection addon: {}"};

// What the manager says of a catalogue add-on; both false without an entry.
// Reads its folder (is it installed?): on the blocking pool.
rules::AddonState addon_state(app::AppState& state, std::string_view id) {
  if (!state.addon_manager || !manager::find_addon(id)) return {};
  const auto info = state.addon_manager->addon_info(id);
  if (!info) return {};
  return {info->installed, info->status.is(manager::AddonStatus::Kind::Running)};
}

// The section with the add-on's state, both read on the blocking pool.
template <class View>
boost::asio::awaitable<json> section_with_state(RequestContext& context, std::string_view section,
                                               std::string_view addon_id, View view) {
  auto& state = *context.state;
  co_return co_await server::run_blocking(*state.blocking_pool, [&] {
    const auto addon = addon_state(state, addon_id);
    return view(load_settings_section(*state.settings, section), addon);
  });
}

boost::asio::awaitable<json> update_section(RequestContext& context, std::string_view section, const json& patch) {
  auto& state = *context.state;
  co_return co_await server::run_blocking(*state.blocking_pool,
                                          [&] { return update_settings_section(*state.settings, section, patch); });
}

}  // namespace

// --- Whisper, SVP, casting: an object of the section's own members -----------

boost::asio::awaitable<Response> get_whisper_settings(RequestContext& context) {
  co_return Response::json(
      co_await section_with_state(context, rules::WHISPER_SECTION, "whisper-subtitles", rules::whisper_view));
}

boost::asio::awaitable<Response> update_whisper_settings(RequestContext& context) {
  const json patch = rules::checked_whisper_update(server::json_body_value(context));
  co_return Response::json(co_await update_section(context, rules::WHISPER_SECTION, patch));
}

boost::asio::awaitable<Response> get_svp_settings(RequestContext& context) {
  co_return Response::json(co_await section_with_state(context, rules::SVP_SECTION, "svp", rules::svp_view));
}

boost::asio::awaitable<Response> update_svp_settings(RequestContext& context) {
  const json patch = rules::checked_svp_update(server::json_body_value(context));
  co_return Response::json(co_await update_section(context, rules::SVP_SECTION, patch));
}

boost::asio::awaitable<Response> get_cast_settings(RequestContext& context) {
  co_return Response::json(co_await section_with_state(context, rules::CAST_SECTION, "cast", rules::cast_view));
}

boost::asio::awaitable<Response> update_cast_settings(RequestContext& context) {
  const json patch = server::json_body_value(context);
  co_return Response::json(co_await update_section(context, rules::CAST_SECTION, patch));
}

// --- Auto Tagger --------------------------------------------------------------

boost::asio::awaitable<Response> get_auto_tagger_settings(RequestContext& context) {
  auto& state = *context.state;
  auto section = co_await server::run_blocking(
      *state.blocking_pool, [&] { return load_settings_section(*state.settings, rules::AUTO_TAGGER_SECTION); });
  co_return Response::json(section);
}

// A running tagger got its settings when it started: it is restarted so that
// the next image is tagged with the new ones. The restart is no user stop,
// so the tagger's switch stays on even when the new start fails.
boost::asio::awaitable<Response> update_auto_tagger_settings(RequestContext& context) {
  const json patch = rules::checked_auto_tagger_update(server::json_body_value(context));
  auto addons = context.state->addon_manager;
  const bool was_running = addons && addons->status(TAGGER_ID).is(manager::AddonStatus::Kind::Running);
  const json section = co_await update_section(context, rules::AUTO_TAGGER_SECTION, patch);
  if (was_running) {
    const auto restarted = co_await addons->restart_addon(TAGGER_ID);
    if (!restarted) throw AppError::internal(*restarted.error);
  }
  co_return Response::json(section);
}

// --- Age detection --------------------------------------------------------------

boost::asio::awaitable<Response> get_age_detection_status(RequestContext& context) {
  co_return Response::json(co_await section_with_state(context, rules::AGE_DETECTION_SECTION, "age-detector",
                                                       rules::age_detection_view));
}

boost::asio::awaitable<Response> toggle_age_detection(RequestContext& context) {
  const auto toggle = server::json_body<AgeDetectionToggle>(context);
  json patch = json::object();
  patch["enabled"] = toggle.enabled;
  const json section = co_await update_section(context, rules::AGE_DETECTION_SECTION, patch);
  json answer = json::object();
  answer["enabled"] = rules::enabled_flag(section);
  answer["success"] = true;
  co_return Response::json(answer);
}

// --- Installs: the Add-ons page's run, in these routes' words -------------------

boost::asio::awaitable<Response> install_cast_addon(RequestContext& context) {
  co_return co_await routes::addons::run_maintenance(context.state, "cast", CAST_INSTALL_RUN,
                                                     routes::addons::install_work);
}

boost::asio::awaitable<Response> install_age_detection_addon(RequestContext& context) {
  co_return co_await routes::addons::run_maintenance(context.state, "age-detector", AGE_DETECTION_INSTALL_RUN,
                                                     routes::addons::install_work);
}

}  // namespace quillmarsh::routes::settings

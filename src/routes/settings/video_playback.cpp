// Video playback: which desktop player plays videos (the DesktopPlayerMode
// strings "react", "native", "native_svp"), auto-advance and the two switches
// of the native video runtime, read at start. The routes only store the
// choice; switching the running player is the native video's own command.
// Both first fold the older boolean `native_video_enabled` (with the SVP
// switch) into `desktop_player_mode`, in the same write as the change.
#include "routes/settings/document.h"
#include "routes/settings/handlers.h"

#include "app/state.h"
#include "config/settings_schema.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "util/log.h"

#include <array>
#include <limits>
#include <string>
#include <string_view>

namespace quillmarsh::routes::settings {

using nlohmann::json;
using server::AppError;
using server::RequestContext;
using server::Response;

namespace {

constexpr const char* SECTION = "video_playback";
constexpr std::array<std::string_view, 3> DESKTOP_PLAYER_MODES = {"react", "native", "native_svp"};

bool is_player_mode(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (auto mode : DESKTOP_PLAYER_MODES)
    if (text == mode) return true;
  return false;
}

bool is_true(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Folds the older form of the section into the current one, in place.
void migrate_desktop_player_mode(json& document) {
  if (!document.is_object()) return;
  auto svp = document.find("svp");
  const bool svp_on = svp != document.end() && svp->is_object() && is_true(*svp, "enabled");
  auto& section = document[SECTION];
  if (section.is_null()) section = json::object();
  if (!section.is_object()) return;
  const bool native_on = is_true(section, "native_video_enabled");
  auto stored = section.find("desktop_player_mode");
  std::string mode;
  if (stored != section.end() && is_player_mode(*stored))
    mode = stored->get<std::string>();
  else
    mode = native_on ? (svp_on ? "native_svp" : "native") : "react";
  section["desktop_player_mode"] = mode;
  section.erase("native_video_enabled");
}

// The migration, and then `patch` (when given) merged into the section, in one write.
json migrate_and_update(config::SettingsStore& store, const json* patch) {
  json merged;
  write_settings_file(store, [&](json& document) {
    // A document holding `video_playback: null` keeps it: only a missing
    // section is made.
    const bool missing = !document.contains(SECTION);
    if (missing || document[SECTION].is_object()) migrate_desktop_player_mode(document);
    if (patch) {
      auto current = document.contains(SECTION) ? document[SECTION] : json::object();
      document[SECTION] = merge_settings(current, *patch);
    }
    merged = document[SECTION];
  });
  return merge_settings(default_settings()[SECTION], merged);
}

// The update as it will be stored, or the first check it fails.
json checked_update(json update) {
  if (!update.is_object()) throw AppError::bad_request("video playback update must be an object");
  if (auto mode = update.find("desktop_player_mode"); mode != update.end()) {
    if (!mode->is_string()) throw AppError::bad_request("desktop_player_mode must be a string");
    if (!is_player_mode(*mode))
      throw AppError::bad_request("desktop_player_mode must be one of: react, native, native_svp");
  }
  if (auto native = update.find("native_video_enabled"); native != update.end()) {
    if (!native->is_boolean()) throw AppError::bad_request("native_video_enabled must be a boolean");
    const bool on = native->get<bool>();
    update.erase(native);
    if (!update.contains("desktop_player_mode")) update["desktop_player_mode"] = on ? "native" : "react";
  }
  for (const char* key : {"native_video_force_copy", "native_video_diagnostics"}) {
    auto found = update.find(key);
    if (found != update.end() && !found->is_boolean())
      throw AppError::bad_request(std::string(key) + " must be a boolean");
  }
  // Only the section's own members, of their types; the delay clamped to 1-30 s.
  return config::checked_section_patch(SECTION, std::move(update));
}

}  // namespace

boost::asio::awaitable<Response> get_video_playback(RequestContext& context) {
  auto& state = *context.state;
  auto section = co_await server::run_blocking(*state.blocking_pool, [&] {
    try {
      migrate_and_update(*state.settings, nullptr);
    } catch (const AppError& error) {
      util::log::get("quillmarsh_lib::routes::settings")
          ->warn("Failed to persist desktop player migration: {}", error.message());
    } catch (const server::RequestRejection&) {
      // A document at its bound keeps its older form until it is cut down.
      util::log::get("quillmarsh_lib::routes::settings")
          ->warn("Failed to persist desktop player migration: settings are too large");
    }
    return load_settings_section(*state.settings, SECTION);
  });
  co_return Response::json(section);
}

boost::asio::awaitable<Response> update_video_playback(RequestContext& context) {
  const json update = checked_update(server::json_body_value(context));
  auto& state = *context.state;
  auto section =
      co_await server::run_blocking(*state.blocking_pool, [&] { return migrate_and_update(*state.settings, &update); });
  co_return Response::json(section);
}

}  // namespace quillmarsh::routes::settings

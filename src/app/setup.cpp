#include "app/setup.h"

#include "app/command_line.h"
#include "app/native_whisper.h"
#include "app/shutdown.h"
#include "app/startup_config.h"
#include "app/startup_services.h"
#include "app/tray.h"
#include "config/settings_store.h"
#include "config/shell_origins.h"
#include "db/resilience.h"
#include "direct_file/media_file.h"
#include "native_video/commands/hud_whisper.h"
#include "native_video/state.h"
#include "server/server.h"
#include "app/router_table.h"
#include "services/video_preview.h"
#include "svp_manager_bridge/control.h"
#include "util/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace quillmarsh::lib {
namespace {

constexpr std::size_t LOG_FILE_LIMIT = 40000;

bool is_true(const nlohmann::json& section, const char* key) {
  if (!section.is_object()) return false;
  auto found = section.find(key);
  return found != section.end() && found->is_boolean() && found->get<bool>();
}

// Tests only: reports the native renderer available with safe mode off, so
// an open takes the native path (the product's record keeps it closed).
constexpr const char* TEST_NATIVE_RENDERER_VARIABLE = "QUILLMARSH_TEST_NATIVE_RENDERER";

bool test_native_renderer() {
  const char* value = std::getenv(TEST_NATIVE_RENDERER_VARIABLE);
  if (!value || std::string_view(value) != "1") return false;
  util::log::get("quillmarsh_lib::native_video::commands")
      ->warn("[NativeVideo] {} is set: the native renderer is reported available and safe mode off",
             TEST_NATIVE_RENDERER_VARIABLE);
  return true;
}

std::shared_ptr<native_video::NativeVideoState> native_video_state(const config::SettingsStore& settings) {
  const auto playback = settings.section("video_playback");
  auto state = std::make_shared<native_video::NativeVideoState>(
      native_video::commands::registration_capabilities(test_native_renderer()));
  state->force_copy =
      is_true(playback, "native_video_force_copy") || std::getenv("QUILLMARSH_NATIVE_RUNTIME_FORCE_COPY") != nullptr;
  state->diagnostics = is_true(playback, "native_video_diagnostics");
  return state;
}

std::optional<direct_file::DirectMediaFile> startup_media_file(const CommandLineMedia& media) {
  try {
    auto record = check_media_file(*media.candidate);
    record.svp = media.svp;
    record.muted = media.muted;
    util::log::get("quillmarsh_lib")->info("[DirectFile] captured startup video {}", record.filename);
    return record;
  } catch (const direct_file::DirectFileError&) {
    // A first argument that is no media file simply opens the library.
    return std::nullopt;
  }
}

// The start-up file is checked on the blocking pool (a video is probed), so
// the window never waits for it; the page's take_startup_media_file waits
// for the outcome instead.
std::shared_ptr<direct_file::StartupMediaState> check_startup_media(const std::vector<std::string>& arguments,
                                                                   boost::asio::thread_pool& blocking_pool) {
  auto slot = std::make_shared<direct_file::StartupMediaState>();
  auto media = parse_command_line(arguments);
  if (!media.candidate) return slot;
  slot->begin_check();
  boost::asio::post(blocking_pool, [slot, media = std::move(media)] {
    std::optional<direct_file::DirectMediaFile> file;
    try {
      file = startup_media_file(media);
    } catch (const std::exception& e) {
      util::log::get("quillmarsh_lib")->warn("[DirectFile] startup media check failed: {}", e.what());
    }
    slot->settle(std::move(file));
  });
  return slot;
}

}  // namespace

std::string describe_optional_path(const std::optional<std::filesystem::path>& path) {
  if (!path) return "None";
  std::string text = "Some(\"";
  for (unsigned char c : path->native()) {
    switch (c) {
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '\t': text += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          text += fmt::format("\\u{{{:x}}}", c);
        else
          text += static_cast<char>(c);
    }
  }
  return text + "\")";
}

void setup_app(shell::Shell& shell, SetupInput input) {
  util::log::install_default_sinks(shell.log_dir() / "quillmarsh.log", LOG_FILE_LIMIT);
  util::log::set_level(spdlog::level::info);
  auto log = util::log::get("quillmarsh_lib");

  const auto data_dir = resolve_storage_dir();
  const auto resource_dir = shell.resource_dir();
  if (resource_dir) services::video_preview::set_tool_directory(*resource_dir);
  // The NVENC test encodes take up to 10 s: they run in the background now,
  // and the first transcode start waits for them if they are still going.
  services::transcode::start_hardware_caps_probe();
  const auto port = resolve_startup_port();

  if (db::resilience::check_library_database(data_dir / "library.db"))
    log->warn("[Startup] Main database sidecars were quarantined; SQLite will rebuild from the main file");

  std::shared_ptr<app::AppState> state;
  try {
    state = app::AppState::create(data_dir, port, 0, input.svp_host.snapshots->published);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to initialize app state: ") + e.what());
  }
  auto native_video = native_video_state(*state->settings);

  auto& registry = shell.state();
  registry.manage(state);
  registry.manage(std::make_shared<svp_manager_bridge::SvpHostContext>(input.svp_host));
  // SVP Manager's control socket: its requests' locked steps read and sync
  // files, so they run on the blocking pool.
  svp_manager_bridge::spawn_svp_manager_bridge(input.svp_host, shell, input.runtime, *state->blocking_pool);

  registry.manage(check_startup_media(input.arguments, *state->blocking_pool));
  registry.manage(native_video);
  // The player's "CC+" button: one Whisper job per press, on the runtime, with the program's state.
  registry.manage(std::make_shared<native_video::commands::HudWhisperStarter>(native_video::commands::HudWhisperStarter{
      [&shell, runtime = input.runtime, state](const native_video::commands::MediaForGeneration& media) {
        (void)start_native_whisper_job(runtime, native_whisper_port(shell), state,
                                       routes::settings::NativeWhisperMedia{media.path, media.generation,
                                                                            media.item_id, media.position});
      }}));

  state->asset_scope.set(shell.asset_scope());

  const auto frontend_dir = resolve_frontend_dir(resource_dir, executable_directory());
  log->info("[Startup] Data dir: {}", data_dir.string());
  log->info("[Startup] Frontend dir: {}", describe_optional_path(frontend_dir));
  if (!frontend_dir && input.embedded_page)
    log->info("[Startup] No page folder: the browser gets the page compiled into the program");

  auto listener = app::make_listener(input.runtime, state, frontend_dir, input.embedded_page);
  registry.manage(listener);
  boost::asio::co_spawn(input.runtime, listener->start(), boost::asio::detached);
  boost::asio::co_spawn(input.runtime, run_startup_services(state), boost::asio::detached);

  auto main = shell.window("main");
  if (!main) throw std::logic_error("the main window was not created");
  if (main->set_hardware_acceleration_on_demand())
    log->info("[WebView] Hardware acceleration policy set to OnDemand");

  // dbus-send can hang on a broken session bus; the window must not wait for it.
  boost::asio::post(*state->blocking_pool, load_status_notifier_watcher);

  registry.manage(std::make_shared<QuitFlag>());
  create_tray(shell, port, input.runtime);

  log->info("{} started (embedded HTTP backend)", config::PRODUCT_NAME);
}

}  // namespace quillmarsh::lib

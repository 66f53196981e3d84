/*
 * Maps each command name the page sends to a handler and turns the handler's outcome into the
 * page's answer. One table gives every name a command value and a way to run; dispatch_command
 * looks the name up, then either answers before returning or starts spawned_command on the
 * runtime. Handlers return a JSON value or throw, and the caller resolves or rejects; only dropped
 * files and native video answer with ready-made JSON text. Blocking work moves on to the app
 * state's pool. A new command needs an enum value, a table row and a case in the switch that
 * matches the row's Runs.
 */
#include "commands/dispatcher.h"

#include "app/shutdown.h"
#include "commands/arguments.h"
#include "commands/backend.h"
#include "commands/clipboard.h"
#include "commands/context_menu.h"
#include "commands/credential_store.h"
#include "commands/direct_files.h"
#include "commands/file_drops.h"
#include "commands/native_video.h"
#include "commands/remote_server.h"
#include "commands/svp_host.h"
#include "config/shell_origins.h"
#include "direct_file/media_file.h"
#include "server/blocking.h"
#include "server/server.h"
#include "routes/remote_proxy.h"
#include "app/state.h"
#include "util/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <array>
#include <string>

namespace quillmarsh::commands {
namespace {

// Selects the case in run_inline or run_spawned. Two values have no case there: ReadCreateDropFile
// and NativeVideo are split off earlier because they answer with text. NativeVideo stands for many
// names, so its handler gets the whole invocation to tell them apart.
enum class Command {
  QuitApp,
  BackendStatus,
  BackendHealthCheck,
  BackendStart,
  BackendStop,
  BackendRestart,
  BackendGetPort,
  BackendGetLocalIp,
  BackendGetNetworkSettings,
  GetAppVersion,
  ShowInFolder,
  ReadCreateDropFile,
  ShowImageContextMenu,
  PickDirectMediaFile,
  TakeStartupMediaFile,
  ReleaseDirectMediaFile,
  ReportDirectFileStage,
  LoadPairedServerCredentials,
  StorePairedServerCredentials,
  AcquireSvpVideoHostEpoch,
  UpdateSvpManagerPlayback,
  ConfigureLocalVideoResolution,
  VerifyLocalVideoResolution,
  SetRemoteProxy,
  TestRemoteServer,
  VerifyRemoteHandshake,
  CopyImageToClipboard,
  NativeVideo,   // the 14 native_video_* commands (commands/native_video.h)
};

// Inline work holds up the caller of dispatch_command until the answer is given, so it must not
// wait. Spawned work may suspend, and its answer can come after dispatch_command has returned.
enum class Runs { Inline, Spawned };

struct Entry {
  std::string_view name;
  Command command;
  Runs runs;
};

// The Runs column must agree with the switch that holds the case: get_app_version marked Spawned
// would land in run_spawned, which has no case for it, and be rejected with "get_app_version is
// not available yet". NativeVideo rows may use either value, since both paths handle it. The size
// is written out, so a 42nd row does not compile until the 41 is raised.
constexpr std::array<Entry, 41> TABLE = {{
    {"quit_app", Command::QuitApp, Runs::Spawned},
    {"backend_status", Command::BackendStatus, Runs::Spawned},
    {"backend_health_check", Command::BackendHealthCheck, Runs::Spawned},
    {"backend_start", Command::BackendStart, Runs::Spawned},
    {"backend_stop", Command::BackendStop, Runs::Spawned},
    {"backend_restart", Command::BackendRestart, Runs::Spawned},
    {"backend_get_port", Command::BackendGetPort, Runs::Spawned},
    {"backend_get_local_ip", Command::BackendGetLocalIp, Runs::Spawned},
    {"backend_get_network_settings", Command::BackendGetNetworkSettings, Runs::Spawned},
    {"get_app_version", Command::GetAppVersion, Runs::Inline},
    {"show_in_folder", Command::ShowInFolder, Runs::Spawned},
    {"set_remote_proxy", Command::SetRemoteProxy, Runs::Spawned},
    {"test_remote_server", Command::TestRemoteServer, Runs::Spawned},
    {"verify_remote_handshake", Command::VerifyRemoteHandshake, Runs::Spawned},
    {"read_create_drop_file", Command::ReadCreateDropFile, Runs::Spawned},
    {"copy_image_to_clipboard", Command::CopyImageToClipboard, Runs::Spawned},
    {"show_image_context_menu", Command::ShowImageContextMenu, Runs::Spawned},
    {"pick_direct_media_file", Command::PickDirectMediaFile, Runs::Spawned},
    {"take_startup_media_file", Command::TakeStartupMediaFile, Runs::Spawned},
    {"release_direct_media_file", Command::ReleaseDirectMediaFile, Runs::Inline},
    {"report_direct_file_stage", Command::ReportDirectFileStage, Runs::Inline},
    {"load_paired_server_credentials", Command::LoadPairedServerCredentials, Runs::Spawned},
    {"store_paired_server_credentials", Command::StorePairedServerCredentials, Runs::Spawned},
    {"acquire_svp_video_host_epoch", Command::AcquireSvpVideoHostEpoch, Runs::Inline},
    {"update_svp_manager_playback", Command::UpdateSvpManagerPlayback, Runs::Inline},
    {"configure_local_video_resolution", Command::ConfigureLocalVideoResolution, Runs::Inline},
    {"verify_local_video_resolution", Command::VerifyLocalVideoResolution, Runs::Inline},
    {"native_video_capabilities", Command::NativeVideo, Runs::Inline},
    {"native_video_open", Command::NativeVideo, Runs::Spawned},
    {"native_video_show_image", Command::NativeVideo, Runs::Inline},
    {"native_video_first_frame", Command::NativeVideo, Runs::Inline},
    {"native_video_renderer_failed", Command::NativeVideo, Runs::Inline},
    {"native_video_release_viewport", Command::NativeVideo, Runs::Spawned},
    {"native_video_set_viewport", Command::NativeVideo, Runs::Spawned},
    {"native_video_set_display_mode", Command::NativeVideo, Runs::Spawned},
    {"native_video_set_desktop_player_mode", Command::NativeVideo, Runs::Inline},
    {"native_video_set_paused", Command::NativeVideo, Runs::Inline},
    {"native_video_set_muted", Command::NativeVideo, Runs::Inline},
    {"native_video_set_volume", Command::NativeVideo, Runs::Inline},
    {"native_video_set_speed", Command::NativeVideo, Runs::Inline},
    {"native_video_set_interpolation", Command::NativeVideo, Runs::Inline},
}};

// Derived from TABLE at compile time, in the same order, so the published names cannot drift from
// the ones dispatch_command accepts.
constexpr std::array<std::string_view, TABLE.size()> NAMES = [] {
  std::array<std::string_view, TABLE.size()> names{};
  for (std::size_t i = 0; i < TABLE.size(); ++i) names[i] = TABLE[i].name;
  return names;
}();

// The shortest and longest names in TABLE: quit_app has 8 characters,
// native_video_set_desktop_player_mode has 36. A new name outside this range would never be found
// unless the bound moves with it.
constexpr std::size_t MIN_NAME_LENGTH = 8;
constexpr std::size_t MAX_NAME_LENGTH = 36;

// Returns a pointer into TABLE, which stays valid for the whole run, or nullptr for an unknown
// name. The length check turns away empty and overlong names before the linear scan.
const Entry* find_entry(std::string_view name) {
  if (name.size() < MIN_NAME_LENGTH || name.size() > MAX_NAME_LENGTH) return nullptr;
  auto found = std::find_if(TABLE.begin(), TABLE.end(), [&](const Entry& entry) { return entry.name == name; });
  return found == TABLE.end() ? nullptr : &*found;
}

// The returned value becomes the answer, with null for commands that have nothing to report. An
// exception leaves through dispatch_command, which turns it into a rejection.
nlohmann::json run_inline(shell::Shell& shell, const shell::Invocation& invocation, Command command) {
  const auto& name = invocation.command;
  switch (command) {
    case Command::GetAppVersion:
      return config::PRODUCT_VERSION;
    case Command::ReleaseDirectMediaFile: {
      auto token = required_string(invocation, "token");
      auto state = managed_state<app::AppState>(shell, "state", name);
      direct_file::release_direct_file(*state, token);
      return nullptr;
    }
    case Command::ReportDirectFileStage: {
      auto stage = required_string(invocation, "stage");
      // The page's text is passed as an argument and not as the format string, so braces in it are
      // logged as they are.
      util::log::get("quillmarsh_lib::direct_file")->info("[DirectFile] frontend {}", stage);
      return nullptr;
    }
    // The looked-up bridge is a temporary that lives until the end of this return expression,
    // which covers the whole call. Cases that suspend keep theirs in a named local instead.
    case Command::AcquireSvpVideoHostEpoch:
      return acquire_svp_video_host_epoch(*managed_state<svp_manager_bridge::SvpHostContext>(shell, "bridge", name),
                                          shell);
    case Command::UpdateSvpManagerPlayback: {
      auto bridge = managed_state<svp_manager_bridge::SvpHostContext>(shell, "bridge", name);
      return update_svp_manager_playback(*bridge, shell, decode_playback_update(invocation));
    }
    case Command::ConfigureLocalVideoResolution: {
      auto bridge = managed_state<svp_manager_bridge::SvpHostContext>(shell, "bridge", name);
      return configure_local_video_resolution(*bridge, decode_resolution_update(invocation));
    }
    case Command::VerifyLocalVideoResolution: {
      auto bridge = managed_state<svp_manager_bridge::SvpHostContext>(shell, "bridge", name);
      return verify_local_video_resolution(*bridge, decode_resolution_update(invocation));
    }
    // Reached when a row is marked Inline but has no case above. The default also quiets the
    // compiler's usual missing-case warning, so a forgotten case shows up only when the command is
    // called.
    default:
      throw CommandError(name + " is not available yet");
  }
}

// Both references must outlive the coroutine: spawned_command keeps the invocation in its own
// frame while it awaits this one. The lambdas below capture locals by reference for the same
// reason: this frame stays suspended, with its locals alive, until run_blocking has finished.
boost::asio::awaitable<nlohmann::json> run_spawned(shell::Shell& shell, const shell::Invocation& invocation,
                                                  Command command) {
  const auto& name = invocation.command;
  switch (command) {
    case Command::QuitApp:
      // The page gets its null only after the services have shut down; a failure on the way
      // rejects the command instead.
      co_await lib::shutdown_services(shell);
      co_return nullptr;
    case Command::BackendStatus:
      co_return backend_status(*managed_state<app::AppState>(shell, "state", name));
    case Command::BackendHealthCheck:
      co_return backend_health_check(*managed_state<app::AppState>(shell, "state", name));
    case Command::BackendStart:
    case Command::BackendStop:
      // The server is part of the program: it runs from start to exit.
      co_return nullptr;
    case Command::BackendRestart: {
      auto listener = managed_state<server::HttpListener>(shell, "listener", name);
      try {
        // The listener is held in a local across the suspension. A runtime_error is passed on as a
        // CommandError with its text unchanged; other exceptions go straight to spawned_command.
        co_await listener->restart();
      } catch (const std::runtime_error& e) {
        throw CommandError(e.what());
      }
      co_return nullptr;
    }
    case Command::BackendGetPort:
      co_return managed_state<app::AppState>(shell, "state", name)->port.load();
    case Command::BackendGetLocalIp:
      co_return backend_local_ip();
    case Command::BackendGetNetworkSettings:
      co_return backend_network_settings();
    case Command::ShowInFolder:
      show_in_folder(required_string(invocation, "path"));
      co_return nullptr;
    case Command::ShowImageContextMenu:
      show_image_context_menu(invocation);
      // Runs only if the menu call did not throw. When no window has that label the dismissal is
      // skipped and the command still answers null.
      if (auto window = shell.window(invocation.window_label)) window->dismiss_tooltip();
      co_return nullptr;
    case Command::TakeStartupMediaFile: {
      auto slot = managed_state<direct_file::StartupMediaState>(shell, "state", name);
      auto state = managed_state<app::AppState>(shell, "appState", name);
      // The start-up check of the file may still run (a video is probed off
      // the main thread); the wait for it belongs on the blocking pool.
      auto take = [&slot, &state] { return take_startup_media_file(*slot, *state); };
      co_return co_await server::run_blocking(*state->blocking_pool, take);
    }
    case Command::SetRemoteProxy: {
      // None of the four is required here, so a call that names none of them still reaches
      // set_remote_proxy, which decides what a missing value means.
      auto url = optional_string(invocation, "url");
      auto fallback_url = optional_string(invocation, "fallbackUrl");
      auto token = optional_string(invocation, "token");
      auto expected_url = optional_string(invocation, "expectedUrl");
      auto state = managed_state<app::AppState>(shell, "state", name);
      server::set_remote_proxy(*state, std::move(url), std::move(fallback_url), std::move(token),
                               std::move(expected_url));
      co_return nullptr;
    }
    case Command::TestRemoteServer: {
      auto url = required_string(invocation, "url");
      // Only the url is required; each credential is passed on as given, and no combination of
      // them is checked here.
      RemoteServerCredentials credentials;
      credentials.username = optional_string(invocation, "username");
      credentials.password = optional_string(invocation, "password");
      credentials.token = optional_string(invocation, "token");
      co_return co_await test_remote_server(std::move(url), std::move(credentials));
    }
    case Command::VerifyRemoteHandshake: {
      auto url = required_string(invocation, "url");
      auto nonce = required_string(invocation, "nonce");
      co_return co_await verify_remote_handshake(std::move(url), std::move(nonce));
    }
    case Command::CopyImageToClipboard: {
      auto image_url = required_string(invocation, "imageUrl");
      // The tools block until they took the image: on the blocking pool.
      auto state = shell.state().get<app::AppState>();
      // The state is allowed to be absent here: the pool pointer is then null and the copy is
      // still attempted. The local state is kept until the awaited copy ends.
      co_return co_await copy_image_to_clipboard(std::move(image_url),
                                                 state ? state->blocking_pool.get() : nullptr);
    }
    case Command::PickDirectMediaFile: {
      auto state = managed_state<app::AppState>(shell, "state", name);
      // The dialog waits for the user; that wait belongs on the blocking pool.
      // A named lambda: GCC 12 destroys temporaries inside co_await twice.
      auto pick = [&shell, &state] { return pick_direct_media_file(shell, *state); };
      co_return co_await server::run_blocking(*state->blocking_pool, pick);
    }
    // The keyring may wait for the user to unlock it: never on the window's thread.
    case Command::LoadPairedServerCredentials: {
      // Both lookups happen before the hop, so only load itself runs on the pool's thread. The app
      // state is needed just for its pool.
      auto state = managed_state<app::AppState>(shell, "state", name);
      auto credentials = paired_server_credentials(shell.state());
      auto load = [&credentials] { return credentials->load(); };
      co_return co_await server::run_blocking(*state->blocking_pool, load);
    }
    case Command::StorePairedServerCredentials: {
      // Bound and later captured by reference without a copy, which works because the invocation
      // outlives the awaited store.
      const auto& value = required_value(invocation, "credentials");
      auto state = managed_state<app::AppState>(shell, "state", name);
      auto credentials = paired_server_credentials(shell.state());
      // The lambda supplies the null answer, since the result of store is not used. If store
      // throws, the null is never reached and the page gets a rejection.
      auto store = [&credentials, &value] {
        credentials->store(value);
        return nlohmann::json(nullptr);
      };
      co_return co_await server::run_blocking(*state->blocking_pool, store);
    }
    // Reached when a row is marked Spawned but has no case above. ReadCreateDropFile and
    // NativeVideo would end here too if spawned_command did not take them out first.
    default:
      throw CommandError(name + " is not available yet");
  }
}

// Answers with JSON text written straight from the file's bytes (a 32 MiB
// image as one Json value per byte would take over half a gigabyte).
boost::asio::awaitable<void> read_create_drop_file(shell::Shell& shell, const shell::Invocation& invocation) {
  auto path = required_string(invocation, "path");
  // Checked before the registry is touched: reading takes the drop's record out, so a call from
  // another window must not use up the main window's one read.
  if (invocation.window_label != "main") throw CommandError("File drops are available only in the main window.");
  // CommandError is caught first so that its specific text survives. Any other standard exception
  // gets the general sentence: running out of memory for a large image reaches the page as "The
  // dropped file could not be read." and not as the library's own wording. The lambda owns the
  // path and has a name, so it lives across the await.
  auto read = [path = std::move(path)] {
    try {
      return dropped_file_json(read_dropped_file(path));
    } catch (const CommandError&) {
      throw;
    } catch (const std::exception&) {
      throw CommandError("The dropped file could not be read.");
    }
  };
  // Without an app state there is no pool, so the file is read directly on the runtime's thread.
  std::string text;
  if (auto state = shell.state().get<app::AppState>())
    text = co_await server::run_blocking(*state->blocking_pool, read);
  else
    text = read();
  // A byte takes up to four characters, as in 255 and its comma, so a 32 MiB image can become
  // about 128 MiB of text; hence the move.
  invocation.responder->resolve_json_text(std::move(text));
}

// Rethrows the stored exception to get at its type. The text of what() goes to the page unchanged,
// so handlers should throw messages meant for the user. The pointer must not be null, as
// rethrowing a null one is undefined; both callers pass an exception they have just caught.
void answer_failure(shell::Responder& responder, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    responder.reject(e.what());
  } catch (...) {
    responder.reject("command failed");
  }
}

// The native video commands that wait for the main thread (up to the
// helper's start): on the blocking pool, so neither the window nor the async
// runtime waits with them.
boost::asio::awaitable<void> native_video_spawned(shell::Shell& shell, const shell::Invocation& invocation) {
  // Borrows the invocation, which spawned_command keeps alive during the await. With no app state
  // the command runs on the runtime's thread instead of the pool.
  auto run = [&shell, &invocation] { return run_native_video_command(shell, invocation); };
  std::string text;
  if (auto state = shell.state().get<app::AppState>())
    text = co_await server::run_blocking(*state->blocking_pool, run);
  else
    text = run();
  invocation.responder->resolve_json_text(std::move(text));
}

// Takes the invocation by value so that it moves into the coroutine's frame; a reference would
// dangle once dispatch_command returns. The shell is only borrowed and must outlive every command
// spawned with it.
boost::asio::awaitable<void> spawned_command(shell::Shell& shell, shell::Invocation invocation, Command command) {
  // Each successful path leaves by co_return inside the try, so the code after it runs only with
  // an exception stored here.
  std::exception_ptr failure;
  try {
    // This branch and the next resolve the responder themselves, so they must return before the
    // general resolve below, or the page would be answered twice.
    if (command == Command::ReadCreateDropFile) {
      co_await read_create_drop_file(shell, invocation);
      co_return;
    }
    if (command == Command::NativeVideo) {
      co_await native_video_spawned(shell, invocation);
      co_return;
    }
    auto value = co_await run_spawned(shell, invocation, command);
    invocation.responder->resolve(std::move(value));
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  answer_failure(*invocation.responder, failure);
}

}  // namespace

// The span views static storage, so callers may keep it for as long as the program runs.
std::span<const std::string_view> command_names() { return NAMES; }

// False means only that the name is unknown. A command that fails still returns true, because its
// rejection has already been sent or will be sent by the task.
bool dispatch_command(shell::Shell& shell, shell::Invocation invocation, const boost::asio::any_io_executor& runtime) {
  const Entry* entry = find_entry(invocation.command);
  if (!entry) return false;
  if (entry->runs == Runs::Spawned) {
    // Reading entry->command beside the move is fine in either order, because entry points into
    // TABLE and not into the invocation. The detached token drops the coroutine's result and any
    // exception, so spawned_command has to report failures to the page itself.
    boost::asio::co_spawn(runtime, spawned_command(shell, std::move(invocation), entry->command),
                          boost::asio::detached);
    return true;
  }
  // An exception from an inline handler becomes a rejection here and does not travel on into the
  // shell's call.
  try {
    if (entry->command == Command::NativeVideo)
      invocation.responder->resolve_json_text(run_native_video_command(shell, invocation));
    else
      invocation.responder->resolve(run_inline(shell, invocation, entry->command));
  } catch (...) {
    answer_failure(*invocation.responder, std::current_exception());
  }
  return true;
}

}  // namespace quillmarsh::commands

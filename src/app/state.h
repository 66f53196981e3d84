// AppState: the one record the whole program shares, built once at start-up
// and handed down by shared reference. Members that later parts of the
// program own are added as those parts land. The wiring (app/, commands/)
// and the routes see it; the HTTP server below them only passes it on to
// handlers, as an opaque pointer.
#pragma once

#include "addons/manager.h"
#include "addons/svp/streams.h"
#include "addons/svp/transitions.h"
#include "server/rate_limiter.h"
#include "server/remote_proxy_config.h"
#include "services/accounts/pin_attempts.h"
#include "services/cast/session.h"
#include "services/context.h"
#include "services/migration/job.h"
#include "services/models/catalogue.h"
#include "services/share/sessions.h"
#include "services/svp/graph_snapshot.h"
#include "services/transcode/manager.h"
#include "services/web_video/downloads.h"
#include "services/video_preview.h"
#include "util/once.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// The window shell and the SVP Manager bridge stay out of sight of the routes
// that include this header: the state only holds their records.
namespace quillmarsh::services::device_pairing {
class PairingClock;
class DesktopPairingSessions;
}  // namespace quillmarsh::services::device_pairing

namespace quillmarsh::services::network {
class PairingNonces;
}

namespace quillmarsh::shell {
class AssetScope;
}

namespace quillmarsh::app {

// Settings of the shared outgoing HTTP client (calls to addon sidecars and
// other local services).
struct OutboundClientConfig {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
};

// Files opened outside the library (a dialog, the command line, a second
// start), by token. Holds at most one entry: registering a file withdraws the
// one before. The lock is held only for one map operation.
struct DirectFileTable {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, std::filesystem::path> files;
};

// The services' part (libraries, settings, events, queue controls, the
// watcher's slot, the blocking pool) is the base; what follows is the
// program's own.
struct AppState : services::ServiceContext {
  std::string jwt_secret;  // never logged
  std::shared_ptr<server::RateLimiter> rate_limiter = std::make_shared<server::RateLimiter>();
  OutboundClientConfig outbound_client;
  // The port the HTTP server serves on: settled at start-up, changed only
  // when the desktop's backend_restart binds another one.
  std::atomic<std::uint16_t> port{8790};
  std::atomic<bool> family_mode_locked{false};
  // How long one ffprobe run of a route may take (tests shorten it).
  std::atomic<std::chrono::milliseconds> probe_time_limit{services::video_preview::ROUTE_PROBE_TIME_LIMIT};
  // Wrong family-mode PINs per client, for the life of the process.
  std::shared_ptr<services::accounts::PinAttemptTracker> pin_attempts =
      std::make_shared<services::accounts::PinAttemptTracker>();
  std::atomic<bool> server_running{false};
  // Set by the desktop command set_remote_proxy; read by the /remote relay.
  server::RemoteProxySlot remote_proxy;
  // The SVP Manager graph that processing sessions run, as the bridge last
  // published it (absent until then): the same slot as the bridge's snapshot
  // store publishes into.
  std::shared_ptr<services::svp::SvpGraphSlot> svp_graph = std::make_shared<services::svp::SvpGraphSlot>();
  // How long one request to the svp sidecar's session API may take (tests
  // shorten it).
  std::atomic<std::chrono::milliseconds> svp_session_time_limit{std::chrono::seconds(30)};
  // The window shell's asset-protocol scope, filled once by the setup step.
  util::OnceSlot<shell::AssetScope> asset_scope;
  DirectFileTable direct_files;
  // The live HLS streams (<data dir>/cache/transcode); made by create().
  // Tests may put one with other limits in its place before any request.
  std::shared_ptr<services::transcode::TranscodeManager> transcode;
  // The live state of the add-ons; made by create() (tests may put one of
  // their own in its place before any request). Null: no add-on runs.
  std::shared_ptr<addons::manager::AddonManager> addon_manager;
  // The tagger and age-detection models this build knows (tests put a
  // catalogue of their own in its place before any request), and the state
  // of their downloads since the start.
  std::shared_ptr<const services::models::ModelCatalogue> model_catalogue = services::models::compiled_catalogue();
  std::shared_ptr<services::models::ModelDownloads> model_downloads =
      std::make_shared<services::models::ModelDownloads>();
  // The live share sessions and their creation limiter (tests may put one
  // with a clock of their own in its place before any request).
  std::shared_ptr<services::share::ShareSessions> share_sessions =
      std::make_shared<services::share::ShareSessions>();
  // Stands in for the lookup of this computer's network address in links
  // for other devices (routes/share/host_address.h); tests set it before
  // any request. Empty: the real lookup.
  std::function<std::optional<std::string>()> local_ip_lookup;
  // The clock of the pairing lifetimes (tests freeze and move it), the QR
  // nonces pending now and the desktop pairing sessions open now; made by
  // the constructor, never replaced.
  std::shared_ptr<services::device_pairing::PairingClock> pairing_clock;
  std::shared_ptr<services::network::PairingNonces> pairing_nonces;
  std::shared_ptr<services::device_pairing::DesktopPairingSessions> desktop_pairing_sessions;
  // The one database migration job of the process (tests may put one with
  // hooks or a shorter wait in its place before any request).
  std::shared_ptr<services::migration::MigrationJob> migration_job =
      std::make_shared<services::migration::MigrationJob>();
  // The one cast of the process (behind its own lock) and the media ids its
  // receivers fetch by (routes/cast).
  services::cast::CastSessionSlot cast_session;
  services::cast::CastMediaRegistry cast_media;
  // The one order of the players' smooth-motion starts and stops, and how
  // long each request to the SVP sidecar may take (tests shorten them before
  // any request).
  std::shared_ptr<addons::svp::SvpTransitionRegistry> svp_transitions =
      std::make_shared<addons::svp::SvpTransitionRegistry>();
  addons::svp::SvpLimits svp_limits;
  // How long one request to the Whisper sidecar may take before its answer
  // (a start of a generation loads the model first); an event stream has no
  // limit once it streams (tests shorten it).
  std::atomic<std::chrono::milliseconds> whisper_call_time_limit{std::chrono::seconds(120)};
  // How long the download of a created picture being saved may go without
  // a byte before it counts as interrupted (tests shorten it).
  std::atomic<std::chrono::milliseconds> output_download_stall_limit{std::chrono::seconds(60)};
  // The web videos fetched since the start (routes/svp_web), by download id.
  std::shared_ptr<services::web_video::WebVideoDownloads> web_video_downloads =
      std::make_shared<services::web_video::WebVideoDownloads>();
  // Runs the stop work of shutdown() at most once.
  util::AsyncOnceCell shutdown_cell;

  // Widens the window's asset-protocol scope (app::allow_asset_directory).
  void allow_asset_directory(std::string_view path) const override;

  // Creates `data_dir` when missing (mode 0700), reads its settings.json
  // into the settings store, opens the primary library there as "Local
  // Library", settles the signing secret, makes the event channels, reads
  // whether family mode starts locked and makes the transcode manager
  // (which removes the stream folders a killed process left). The blocking pool
  // gets `blocking_threads` threads (0: the processor count, at least 4).
  // `svp_graph` is the slot the SVP bridge's snapshot store publishes into
  // (a fresh one when null).
  // Throws an exception whose what() is the cause's text.
  static std::shared_ptr<AppState> create(
      const std::filesystem::path& data_dir, std::uint16_t port, std::size_t blocking_threads = 0,
      std::shared_ptr<services::svp::SvpGraphSlot> svp_graph = nullptr);

  // The orderly stop's work, at most once per process: concurrent callers
  // wait for the first and then return; later callers return at once. It
  // aborts the model downloads (without waiting for them), stops the addon
  // sidecars and then the transcode streams; everything
  // else ends with the process.
  boost::asio::awaitable<void> shutdown();

  // The record around an opened primary library and a settled secret: fresh
  // event channels, default client settings, port 8790, both flags false.
  // Without a settings store, one of the primary library's root is made.
  AppState(db::library::LibraryHandle primary, std::string secret, std::size_t blocking_threads = 0,
           std::shared_ptr<config::SettingsStore> settings = nullptr);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
};

// Where the transcode manager keeps its stream folders.
std::filesystem::path transcode_folder(const std::filesystem::path& data_dir);

// Creates `dir` with mode 0700 when it does not exist (missing parents with
// default modes); an existing directory is left as it is. Throws
// std::system_error / std::filesystem::filesystem_error.
void create_data_directory(const std::filesystem::path& dir);

// Whether family mode starts locked: the settings hold a `family_mode` object
// whose `enabled` is JSON true and whose `auto_lock_on_start` is JSON true or
// absent (any non-boolean counts as absent). A missing or unreadable file, or
// one that is not a JSON object, gives false. Never fails.
bool family_mode_locked_at_start(const config::SettingsStore& settings) noexcept;

// --- Library auto-mount and asset scope (start-up passes) --------------------
// Log target "quillmarsh_lib::server::state" (the name the logs have always used).

// Mounts every library that the primary library's mounted_libraries table
// marks with auto_mount = 1, in mount_order, and stamps last_mounted_at of
// each one mounted. A root without a regular library.db is skipped with a
// warning (nothing is created there); a failed open or a uuid that differs
// from the row is logged. Blocking. Throws (pool or SQLite error) only when
// the rows cannot be read at all.
void auto_mount_libraries(AppState& state);

// Gives the page asset access to every watched directory (enabled or not) of
// every open library. Blocking; never fails (whatever cannot be read is skipped).
void allow_all_watch_directories(const AppState& state);

// Adds one directory, recursively, to the asset-protocol scope (and its
// canonical path where that differs). Does nothing before the setup step has
// filled the scope slot. Callable from any thread.
void allow_asset_directory(const AppState& state, std::string_view path);

}  // namespace quillmarsh::app

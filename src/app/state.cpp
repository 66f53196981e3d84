#include "app/state.h"

#include "addons/lada/release.h"
#include "server/credentials.h"
#include "services/device_pairing/clock.h"
#include "services/device_pairing/desktop_sessions.h"
#include "services/directory_watcher/watcher.h"
#include "services/importer/import_batcher.h"
#include "services/libraries/manage.h"
#include "services/network/nonces.h"
#include "shell/shell.h"
#include "util/log.h"

#include <SQLiteCpp/Statement.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmarsh::app {
namespace {

constexpr std::string_view PRIMARY_LIBRARY_NAME = "Local Library";

}  // namespace

AppState::AppState(db::library::LibraryHandle primary, std::string secret, std::size_t blocking_threads,
                   std::shared_ptr<config::SettingsStore> settings)
    : ServiceContext(std::move(primary), std::move(settings), blocking_threads), jwt_secret(std::move(secret)) {
  import_batcher = std::make_shared<services::importer::ImportBatcher>(blocking_pool);
  pairing_clock = std::make_shared<services::device_pairing::PairingClock>();
  pairing_nonces = std::make_shared<services::network::PairingNonces>(pairing_clock);
  desktop_pairing_sessions = std::make_shared<services::device_pairing::DesktopPairingSessions>(pairing_clock);
}

void AppState::allow_asset_directory(std::string_view path) const { app::allow_asset_directory(*this, path); }

std::shared_ptr<AppState> AppState::create(const std::filesystem::path& data_dir, std::uint16_t port,
                                           std::size_t blocking_threads,
                                           std::shared_ptr<services::svp::SvpGraphSlot> svp_graph) {
  create_data_directory(data_dir);
  auto settings = std::make_shared<config::SettingsStore>(data_dir);
  auto primary = db::library::Library::open(data_dir, std::string(PRIMARY_LIBRARY_NAME), *settings);
  std::string secret = server::credentials::load_signing_secret(data_dir, *settings);

  auto state = std::make_shared<AppState>(std::move(primary), std::move(secret), blocking_threads, settings);
  state->outbound_client = OutboundClientConfig{};
  state->port = port;
  state->family_mode_locked = family_mode_locked_at_start(*settings);
  if (svp_graph) state->svp_graph = std::move(svp_graph);
  // LADA runs only deployments of the release compiled into this build, and
  // reads the machine's own sysfs, procfs and /dev for its accelerator.
  state->addon_manager = std::make_shared<addons::manager::AddonManager>(addons::manager::ManagerOptions{
      .data_dir = data_dir,
      .blocking_pool = state->blocking_pool,
      .settings = settings,
      .lada_release = addons::lada::compiled_trusted_release(),
      .accelerator_root = "/"});
  state->transcode = std::make_shared<services::transcode::TranscodeManager>(
      services::transcode::ManagerOptions{.folder = transcode_folder(data_dir)});
  return state;
}

boost::asio::awaitable<void> AppState::shutdown() {
  auto stop_work = [this]() -> boost::asio::awaitable<void> {
    // No scan may start from a file event once the stop has begun.
    if (auto watcher = directory_watcher.get()) watcher->shutdown();
    // Imports still waiting for their batch end now; a batch being written finishes.
    if (import_batcher) import_batcher->stop();
    // A model download gives up at once and takes its partial file away.
    if (model_downloads) model_downloads->stop();
    // Every running yt-dlp ends with its process group; a download started
    // from here on is ended as soon as its yt-dlp runs.
    if (web_video_downloads) web_video_downloads->stop();
    // Every sidecar ends with the program; none may start from here on.
    if (addon_manager) co_await addon_manager->stop_all();
    // No start may begin now; those waiting in a probe or a loudness
    // measurement give up at once, the others at their next checkpoint, and
    // once none is left every stream is stopped.
    if (transcode) co_await transcode->shut_down(*blocking_pool);
  };
  co_await shutdown_cell.get_or_fill(stop_work);
}

std::filesystem::path transcode_folder(const std::filesystem::path& data_dir) {
  return data_dir / "cache" / "transcode";
}

void create_data_directory(const std::filesystem::path& dir) {
  // "a/b/" names the directory "a/b"; mkdir must see the last real component.
  std::filesystem::path target = dir;
  if (!target.has_filename() && target.has_parent_path()) target = target.parent_path();

  std::error_code ec;
  if (std::filesystem::is_directory(target, ec)) return;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
  if (::mkdir(target.c_str(), 0700) != 0) {
    const int error = errno;
    if (error != EEXIST || !std::filesystem::is_directory(target, ec))
      throw std::system_error(error == EEXIST ? ENOTDIR : error, std::generic_category(),
                              "cannot create " + target.string());
  }
}

bool family_mode_locked_at_start(const config::SettingsStore& settings) noexcept {
  const auto family = settings.family_mode();
  return family.enabled && family.auto_lock_on_start;
}

// --- Library auto-mount and asset scope ---------------------------------------

namespace {

std::shared_ptr<spdlog::logger> state_log() { return util::log::get("quillmarsh_lib::server::state"); }

struct AutoMountRow {
  std::string uuid;
  std::string name;
  std::string path;
};

std::vector<AutoMountRow> read_auto_mount_rows(const db::library::Library& primary) {
  auto connection = primary.pool().get();
  SQLite::Statement query(*connection,
                          "SELECT uuid, name, path FROM mounted_libraries WHERE auto_mount = 1 ORDER BY mount_order");
  std::vector<AutoMountRow> rows;
  try {
    while (query.executeStep()) {
      if (!query.getColumn(0).isText() || !query.getColumn(1).isText() || !query.getColumn(2).isText()) continue;
      rows.push_back({query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getString()});
    }
  } catch (const SQLite::Exception&) {
    // A row that cannot be stepped over ends the reading; what was read is mounted.
  }
  return rows;
}

bool is_regular_database(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

void stamp_last_mounted(const db::library::Library& primary, const std::string& uuid) {
  try {
    auto connection = primary.pool().get();
    SQLite::Statement update(*connection, "UPDATE mounted_libraries SET last_mounted_at = datetime('now') WHERE uuid = ?1");
    update.bind(1, uuid);
    update.exec();
  } catch (const std::exception&) {
    // The library is mounted either way; the stamp is only informational.
  }
}

}  // namespace

void auto_mount_libraries(AppState& state) {
  const auto& primary = *state.libraries.primary();
  const auto rows = read_auto_mount_rows(primary);
  auto log = state_log();
  for (const auto& row : rows) {
    const std::filesystem::path root(row.path);
    // Opening a root without library.db would create one: a library that is
    // gone (an unplugged drive, a removed folder) must not be re-created empty.
    if (!is_regular_database(root / "library.db")) {
      log->warn("[Libraries] Skipping auto-mount for '{}' at {}: library.db is unavailable", row.name, row.path);
      continue;
    }
    db::library::LibraryHandle library;
    try {
      library = db::library::Library::open(root, row.name);
    } catch (const std::exception& e) {
      log->warn("[Libraries] Failed to auto-mount library '{}' at {}: {}", row.name, row.path, e.what());
      continue;
    }
    if (library->uuid() != row.uuid)
      log->warn("[Libraries] UUID mismatch for '{}': expected {}, got {}", row.name, row.uuid, library->uuid());
    state.libraries.register_mounted(library);
    stamp_last_mounted(primary, row.uuid);
    log->info("[Libraries] Auto-mounted library '{}' from {}", row.name, row.path);
  }
}

void allow_all_watch_directories(const AppState& state) {
  for (const auto& library : state.libraries.all_libraries()) services::libraries::allow_watched_directories(state, *library);
}

void allow_asset_directory(const AppState& state, std::string_view path) {
  auto scope = state.asset_scope.get();
  if (!scope) return;
  try {
    scope->allow_directory(std::filesystem::path(path), true);
    state_log()->debug("[AssetScope] Allowed asset access to '{}'", path);
  } catch (const std::exception& e) {
    state_log()->warn("[AssetScope] Failed to allow '{}': {}", path, e.what());
  }
}

}  // namespace quillmarsh::app

// AddonManager: the one owner of the live state of every add-on of the
// catalogue (installed? running? what went wrong last?), shared by every
// caller through the program's state.
//
// A Python sidecar is `<venv>/bin/python -m uvicorn app:app --port <port>
// --host 127.0.0.1`, run in the add-on's folder, leading a process group of
// its own, with /dev/null as input, its output lines in the log. It counts
// as running once GET /health answers 2xx (within 30 s).
//
// Each start draws a fresh secret that only the child gets
// (QUILLMARSH_SIDECAR_TOKEN) and that every request of the program to the
// sidecar carries (SIDECAR_TOKEN_HEADER): the sidecars listen on loopback
// without other checks, so nothing but the program may drive them. The
// secret never reaches the program's environment, a log line or an answer.
//
// Locks, always taken in this order: the lifecycle lock (shared by starts
// and stops, exclusive for the stop of all at exit), then one table entry at
// a time for short sections without waiting, never while a process handle's
// lock is held.
#pragma once

#include "addons/catalog.h"
#include "addons/files.h"
#include "addons/install_gate.h"
#include "addons/lada/release.h"
#include "addons/lada_install/client.h"
#include "addons/lada_install/types.h"
#include "addons/python_runtime.h"
#include "addons/status.h"
#include "server/upstream_pool.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::config {
class SettingsStore;
}

namespace quillmarsh::addons::manager {

// The header every request of the program to a sidecar carries.
inline constexpr std::string_view SIDECAR_TOKEN_HEADER = "X-Quillmarsh-Sidecar-Token";
// The child's environment variable holding the same secret.
inline constexpr std::string_view SIDECAR_TOKEN_ENV = "QUILLMARSH_SIDECAR_TOKEN";

// Success, or the one error text that the caller wraps into its own message.
struct Outcome {
  std::optional<std::string> error;
  static Outcome ok() { return {}; }
  static Outcome fail(std::string text) { return Outcome{std::move(text)}; }
  explicit operator bool() const { return !error.has_value(); }
};

// The result of mark_repairing: whether the add-on was running, or the refusal.
struct RepairClaim {
  std::optional<std::string> error;
  bool was_running = false;
};

// Where the program reaches a running sidecar, and the secret it must send.
struct SidecarEndpoint {
  std::string base_url;  // "http://127.0.0.1:<port>", no trailing "/"
  std::string token;     // the value of SIDECAR_TOKEN_HEADER
  // The kept-alive connections to this start of the sidecar; closed when
  // it stops, so that a later start never gets one.
  std::shared_ptr<server::UpstreamPool> connections;
};

struct ManagerOptions {
  std::filesystem::path data_dir;
  std::shared_ptr<boost::asio::thread_pool> blocking_pool = {};
  std::shared_ptr<const config::SettingsStore> settings = {};
  // The sidecar sources written at every start (tests hand in their own).
  SidecarFileSets sidecar_files = compiled_sidecar_files();
  // This program's executable, for port recovery; nothing: /proc/self/exe.
  std::optional<std::filesystem::path> executable = {};
  // The health probe's limit and pause (tests shorten them).
  std::chrono::milliseconds health_limit = std::chrono::seconds(30);
  std::chrono::milliseconds health_pause = std::chrono::milliseconds(250);
  // The managed Python runtime's manifest (JSON text). Only tests hand in
  // another; no setting or environment variable reaches it.
  std::string python_manifest = std::string(python_runtime::compiled_manifest());
  // The port each start of a sidecar gets; nothing: the catalogue's. Only
  // tests hand one in (ports found free, another one for a restart).
  std::function<std::uint16_t(std::string_view id)> sidecar_port = {};
  // The LADA release whose deployments may run (the compiled pins). Only
  // tests hand in another; no setting or environment variable reaches it.
  lada::LadaTrustedRelease lada_release = lada::compiled_trusted_release();
  // Where accelerator detection reads sys/, proc/ and dev/ (tests: a
  // fixture tree).
  std::filesystem::path accelerator_root = "/";
  // The bound of the probe of a staged LADA deployment (tests shorten it).
  std::chrono::milliseconds lada_install_probe_bound = std::chrono::seconds(300);
  // The LADA download client's limits and cancel tick (tests shorten them).
  lada_install::DownloadClientOptions lada_download = {};
  // Sees every LADA progress report once it is on the record (tests
  // record the sequence).
  lada_install::ProgressSink lada_progress_tap = {};
};

// The LADA record as an installation found it at its start.
struct LadaRecordSnapshot {
  std::optional<lada::LadaReadiness> readiness;
  AddonStatus status;
  bool installed = false;  // the installed test of the catalogue entry
};

class AddonManager {
 public:
  // Recovers an interrupted LADA activation (a failure is only logged),
  // makes one entry per catalogue add-on (installed or not_installed; LADA
  // with its readiness: a readable deployment waits for this session's
  // verification, anything else reads as the disk says) and logs
  // "[AddonManager] Initialized with ...".
  explicit AddonManager(ManagerOptions options);
  ~AddonManager();
  AddonManager(const AddonManager&) = delete;
  AddonManager& operator=(const AddonManager&) = delete;

  const std::filesystem::path& data_dir() const;

  // Starts the sidecar and waits until it answers its health probe; success
  // at once when it already runs. Runs on the caller's executor, which must
  // live as long as the program (the output pumps run there). With
  // `take_over_repair_claim` (the end of a maintenance run or a restart that
  // holds the add-on's repairing claim) that claim passes straight to the
  // start, so nobody sees the add-on idle between the two.
  boost::asio::awaitable<Outcome> start_addon(std::string id, bool take_over_repair_claim = false);
  // Kills the sidecar's process group and settles the status (installed or
  // not_installed; a plain stop also persists enabled=false). With
  // `allow_repairing` (inside a maintenance run) the repairing claim stays.
  boost::asio::awaitable<Outcome> stop_addon(std::string id, bool allow_repairing);
  // Stops a running sidecar and starts it again, so that it reads its
  // settings anew: claimed as repairing (refused with "Addon '{}' is already
  // changing state" while another change is under way), stopped keeping the
  // claim, then started. Nothing is persisted, so its state.json switch stays
  // on whatever the start does. Success at once when it does not run. A
  // failed stop leaves its text as the error status, a failed start its own.
  boost::asio::awaitable<Outcome> restart_addon(std::string id);
  // The stop of every sidecar at exit: no start may begin afterwards;
  // every installed add-on reads `stopped`; state.json is left alone.
  boost::asio::awaitable<void> stop_all();
  // Starts, one after the other in catalogue order, the installed Python
  // add-ons whose state.json says enabled; then verifies an installed LADA.
  boost::asio::awaitable<void> resume_enabled_addons();

  // A running add-on whose process has exited becomes the error "Addon '{}'
  // exited ({}). Start the add-on again."; never waits.
  void refresh_status(std::string_view id);
  // refresh_status, then a copy of the status (not_installed without entry).
  AddonStatus status(std::string_view id);
  void set_status(std::string_view id, AddonStatus status);
  bool is_installed(const AddonDefinition& definition) const;
  // The record of a catalogue add-on, nothing for another id.
  std::optional<AddonInfo> addon_info(std::string_view id);

  // Installs a catalogue add-on: a built-in one gets its marker; a Python
  // one its environment, requirements, files and, last, its marker. Sets
  // the status installed on success only. Blocking (minutes: downloads, pip).
  Outcome install_addon(std::string_view id);
  // Brings an installed Python add-on's environment and files up to date
  // (a missing environment means a fresh install). Blocking.
  Outcome repair_addon(std::string_view id);
  // The children of installation; the stop of all closes it first.
  InstallGate& install_gate();

  // Claims the add-on for a maintenance run (status repairing).
  RepairClaim mark_repairing(std::string_view id);
  // Removes <data>/addons/<id> (and LADA's stale staging data); the add-on
  // must not run. Blocking.
  Outcome uninstall_addon(std::string_view id);

  // LADA: one verification of the live deployment, the runtime's run bounded
  // by `limit`; the readiness it ends with, also stored on the LADA record.
  // Not stored: the refusal "Another LADA operation is already in progress"
  // (the guard is held, or the stop of all has begun), and "Application
  // shutdown is in progress" when that stop abandons a running probe (its
  // readiness.json keeps "probing"). Never fails.
  boost::asio::awaitable<lada::LadaReadiness> verify_lada(std::chrono::seconds limit);
  // LADA: one installation (or a reinstall over the live deployment); the
  // probe's readiness of the new deployment, or the failure's message.
  boost::asio::awaitable<lada_install::Result<lada::LadaReadiness>> install_lada(bool license_accepted);
  // Whether the LADA entry carries an install progress record.
  bool lada_install_in_progress();
  // Asks a running LADA installation to stop.
  void request_lada_install_cancel();
  // Waits for the LADA operation guard (the uninstall of LADA holds it);
  // the guard is released when the returned holder goes.
  boost::asio::awaitable<std::shared_ptr<void>> lock_lada_operations();

  // What a LADA installation reads and writes on the manager.
  // The guard if it is free at once (a holder as above), else nothing.
  std::shared_ptr<void> try_lock_lada_operations();
  bool shutting_down() const;
  // Set by a cancel request and by the stop of all; read by the installation.
  std::shared_ptr<std::atomic<bool>> lada_cancel_flag() const;
  lada::LadaBackend lada_configured_backend() const;
  const ManagerOptions& options() const;
  boost::asio::thread_pool& blocking_pool();
  // The LADA record's readiness and status, and the installed test; nothing
  // without a record. The installed test reads the disk.
  std::optional<LadaRecordSnapshot> lada_record_snapshot();
  // One update of the LADA record's three fields; nothing without a record.
  void write_lada_record(AddonStatus status, std::optional<lada::LadaReadiness> readiness,
                         std::optional<lada::LadaInstallProgress> progress);

  // The base address and secret of a running sidecar (refreshed first).
  std::optional<SidecarEndpoint> running_endpoint(std::string_view id);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The base address of a running sidecar, nothing when the id is unknown,
// the add-on is not running or has no port. Callers that send a request use
// running_sidecar_endpoint, which carries the secret too.
std::optional<std::string> running_addon_base_url(AddonManager& manager, std::string_view id);
std::optional<SidecarEndpoint> running_sidecar_endpoint(AddonManager& manager, std::string_view id);

// Removes every entry of the add-ons folder named ".lada-staging-..." or
// ".lada-backup-...", then syncs the folder. Blocking.
Outcome remove_stale_lada_data(const std::filesystem::path& addons_dir);
// fsync of a folder, so renames and removals in it survive a crash. Blocking.
Outcome sync_directory(const std::filesystem::path& dir);

}  // namespace quillmarsh::addons::manager

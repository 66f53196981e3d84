/*
 * Runs the add-on sidecars as child processes and keeps one table entry per add-on with its
 * status, process and LADA readiness. Starts, stops and restarts claim an entry by changing its
 * status under the table's lock, work without that lock, and look again whether the claim still
 * holds before they report success. Installing, repairing and uninstalling work on disk, where a
 * marker file or a readable LADA deployment decides what counts as installed. Starts and stops
 * share the lifecycle lock, which the final stop takes alone after setting the shutdown flag and
 * closing the install gate.
 */
#include "addons/manager.h"

#include "addons/lada.h"
#include "addons/lada_install/install.h"
#include "addons/port_recovery.h"
#include "addons/sidecar.h"
#include "config/settings_store.h"
#include "server/blocking.h"
#include "server/upstream.h"
#include "util/async_lock.h"
#include "util/log.h"
#include "util/process.h"
#include "util/text.h"
#include "util/uuid.h"
#include "util/work_files.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace quillmarsh::addons::manager {
namespace {

namespace asio = boost::asio;
using Kind = AddonStatus::Kind;

constexpr std::size_t PUMP_CHUNK = 8192;
// In bytes, the newline not counted. A line of 65540 bytes reaches the log as two entries, 65536
// bytes and then 4.
constexpr std::size_t PUMP_LINE_LIMIT = 65536;
// Counted from the SIGKILL. When it runs out the stop goes on without the child having been
// reaped, so a stuck process cannot hold the caller for longer.
constexpr std::chrono::seconds STOP_WAIT{5};
// Bounds one health request, not the whole wait for health, which runs to the manager's
// health_limit.
constexpr std::chrono::seconds PROBE_TIMEOUT{2};
constexpr std::chrono::seconds PORT_CHECK_TIMEOUT{2};
// The deadline of the LADA runtime's run when the session starts.
constexpr std::chrono::seconds LADA_PROBE_BOUND{300};
// Only returned to the caller that came second; the record keeps the text of the operation that is
// running.
constexpr std::string_view LADA_BUSY_TEXT = "Another LADA operation is already in progress";
constexpr std::string_view LADA_SCHEDULED_TEXT = "Scheduling LADA verification for this app session";

std::shared_ptr<spdlog::logger> manager_log() { return util::log::get("quillmarsh_lib::addons::manager"); }
std::shared_ptr<spdlog::logger> sidecar_log() { return util::log::get("quillmarsh_lib::addons::sidecar"); }

// The running child, shared between the table and the start that made it.
// Every use of `child` happens under `mutex`.
struct SidecarProcess {
  // Requests still under way may hold the pool: the connections they give
  // back after the sidecar went are closed.
  ~SidecarProcess() {
    // The pool pointer is still null when the spawn failed, since start_addon fills it in
    // afterwards.
    if (connections) connections->close();
  }
  // An asynchronous mutex, because stop_addon and stop_all keep it across the wait for the exit,
  // where the coroutine is suspended. It is not taken while the table's lock is held.
  util::AsyncMutex mutex;
  util::process::Child child;
  // Also the id of the child's process group, which is why the negated value is what gets
  // signalled. -1 means that nothing was spawned.
  pid_t pid = -1;
  // Port, token and connections are filled in before the table gets the pointer and do not change
  // afterwards. That is why running_endpoint may read them with the table's lock alone, without
  // this object's mutex.
  std::uint16_t port = 0;
  std::string token;
  std::shared_ptr<server::UpstreamPool> connections;
};

// One row of the table, read and written under table_mutex. The process is set from the moment a
// start registers it until a stop, a failed start or a noticed exit takes it out, so it can be
// present while the status is still starting.
struct AddonRuntime {
  std::optional<lada::LadaReadiness> readiness;
  std::optional<lada::LadaInstallProgress> installation_progress;
  AddonStatus status;
  std::shared_ptr<SidecarProcess> process;
};

// Whether the metadata of `path` can be read, links followed.
bool metadata_readable(const std::filesystem::path& path) {
  // A link whose target is gone counts as unreadable, and so does a path that may not be looked
  // at; callers treat both as absent.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string lossy_path(const std::filesystem::path& path) { return util::utf8_lossy(path.native()); }

// SIGKILL to the sidecar's whole group, then to the child itself through
// its process descriptor; both may find it gone already.
void kill_sidecar(SidecarProcess& process) {
  // The test matters: with -1 the call would signal process 1, and with 0 it would signal this
  // program's own group.
  if (process.pid > 0) ::kill(-process.pid, SIGKILL);
  process.child.kill();
}

// Waits (without blocking the thread) until the child has ended or `limit`
// has passed; true when it was reaped.
asio::awaitable<bool> wait_for_exit(SidecarProcess& process, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // Works in two phases: first one wait on the process descriptor against a timer, then a loop
  // that reaps the child or gives up. The caller must hold the process mutex, since both phases
  // use the child.
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Asking whether the child runs also collects its exit status once it has ended, so a false
  // answer means that it was reaped.
  if (!process.child.running()) co_return true;
  const int pidfd = process.child.pidfd();
  if (pidfd >= 0) {
    // The stream descriptor closes what it is given, so it gets a duplicate and the child keeps
    // its own. Close-on-exec keeps the duplicate out of programs spawned meanwhile.
    const int watched = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (watched >= 0) {
      asio::posix::stream_descriptor readable(executor, watched);
      asio::steady_timer timer(executor, deadline);
      boost::system::error_code wait_error;
      boost::system::error_code timer_error;
      // The first of the two to finish cancels the other. Errors go into variables instead of
      // being thrown, so a failed wait also ends this phase and leaves the decision to the loop
      // below.
      co_await (readable.async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, wait_error)) ||
                timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
    }
  }
  // Without a process descriptor (or after it turned readable), look in short steps.
  asio::steady_timer step(executor);
  // After the descriptor turned readable this normally ends at the first test. Without a
  // descriptor it looks about 50 times a second, so a limit of 5 seconds means at most some 250
  // looks.
  while (process.child.running()) {
    // Tested after the child itself, so one that ended right at the deadline still counts as
    // reaped.
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    step.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ignored;
    co_await step.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return true;
}

// Sidecar output may hold arbitrary bytes; they are made valid UTF-8 here, per logged line and not
// per chunk, so a character split between two reads survives.
void emit_line(const std::string& id, const char* stream_name, std::string_view line) {
  sidecar_log()->info("[Addon:{}][{}] {}", id, stream_name, util::utf8_lossy(line));
}

// Copies one piped stream of a sidecar into the log, line by line, until it
// ends. A line is cut at 64 KiB so a sidecar cannot make the program hold
// unbounded output.
asio::awaitable<void> pump_output(asio::posix::stream_descriptor stream, std::string id, const char* stream_name) {
  // Lives outside the read loop because a line may span several chunks. The coroutine runs
  // detached, so it owns the stream and the id and needs nothing from the process entry.
  std::string line;
  line.reserve(PUMP_CHUNK);
  // Remembers that the text before the current position was already logged by the length cut, so
  // that a newline directly after the cut is not taken for an empty line.
  bool after_overflow = false;
  std::array<char, PUMP_CHUNK> chunk{};
  for (;;) {
    boost::system::error_code error;
    const std::size_t read =
        co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    // The bytes are handled before the error is looked at, so whatever came with the last read is
    // not lost.
    for (std::size_t i = 0; i < read; ++i) {
      const char byte = chunk[i];
      if (byte == '\n') {
        while (!line.empty() && line.back() == '\r') line.pop_back();
        // With exactly 65536 bytes and then a newline, the cut has logged the text already and the
        // newline adds nothing. An empty line that the sidecar really wrote is still logged.
        if (!(line.empty() && after_overflow)) emit_line(id, stream_name, line);
        line.clear();
        after_overflow = false;
        continue;
      }
      line.push_back(byte);
      // Checked after each byte, so the buffer never grows beyond the limit even when no newline
      // ever comes.
      if (line.size() >= PUMP_LINE_LIMIT) {
        emit_line(id, stream_name, line);
        line.clear();
        after_overflow = true;
      }
    }
    if (error == asio::error::eof) {
      // The last line may lack its newline, as when a process dies in the middle of its output.
      if (!line.empty()) emit_line(id, stream_name, line);
      co_return;
    }
    if (error) {
      sidecar_log()->warn("[Addon:{}][{}] Failed to read sidecar output: {}", id, stream_name, error.message());
      co_return;
    }
  }
}

// "30s" for the program's own limit; tests shorten it.
std::string limit_text(std::chrono::milliseconds limit) {
  // Only whole seconds get the short form: 30000 ms gives "30s", 1500 ms gives "1500ms".
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// Whether GET /health answers 2xx within `limit`, trying every `pause`.
// Also gives up as soon as `still_ours` says the start was overtaken: the
// stop that did so has killed the sidecar, and waiting on is pointless.
template <class StillOurs>
asio::awaitable<bool> probe_health(std::uint16_t port, std::string token, std::chrono::milliseconds limit,
                                   std::chrono::milliseconds pause, StillOurs still_ours) {
  // Polls with a fresh request each time. The limit is tested only before an attempt, so the total
  // can exceed it by one attempt and one pause.
  auto executor = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  const std::string port_text = std::to_string(port);
  asio::steady_timer timer(executor);
  while (std::chrono::steady_clock::now() - started < limit) {
    // Asked before each request and not during one, so a stop is noticed after the current attempt
    // and its pause at the latest.
    if (!still_ours()) co_return false;
    server::RemoteProxyRequest request;
    request.target_url = fmt::format("http://127.0.0.1:{}/health", port);
    request.host = "127.0.0.1";
    request.port = port_text;
    request.message = server::http::request<server::http::string_body>(server::http::verb::get, "/health", 11);
    request.message.set(server::http::field::host, "127.0.0.1:" + port_text);
    // The health request carries the sidecar's token like other traffic to it, so the sidecar can
    // tell its own manager's call.
    request.message.set(SIDECAR_TOKEN_HEADER, token);
    request.message.prepare_payload();
    const auto attempt = co_await server::send_upstream(request, PROBE_TIMEOUT, false, PROBE_TIMEOUT);
    // No exchange means that no answer came, for example because the server does not listen yet.
    // That is expected while the sidecar loads and only leads to the next attempt.
    if (attempt.exchange) {
      const unsigned status = server::upstream_head(*attempt.exchange).result_int();
      // Any other status, such as 503 while a model loads, counts as not ready yet and is tried
      // again.
      if (status >= 200 && status <= 299) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        sidecar_log()->info("[Addon] Port {} healthy after {}ms", port, elapsed.count());
        co_return true;
      }
    }
    timer.expires_after(pause);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  sidecar_log()->warn("[Addon] Port {} did not become healthy within {}", port, limit_text(limit));
  co_return false;
}

// The kernel's link names the file this process runs, whatever the working directory or argv say.
// Without it start_addon does not attempt the port recovery, which needs the path.
std::optional<std::filesystem::path> own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

}  // namespace

// Held by shared pointer so that coroutines and pool tasks can copy the pointer and keep this
// state for as long as they run. Where both are needed, lada_guard is taken before lifecycle;
// table_mutex is innermost and is held only for short sections without a suspension.
struct AddonManager::Impl {
  ManagerOptions options;
  // Made only when the options bring no pool, so it is null otherwise; go through pool() instead
  // of using it directly.
  std::shared_ptr<asio::thread_pool> own_pool;

  std::mutex table_mutex;
  // Filled by the constructor, after which entries are changed but neither added nor removed. The
  // transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, AddonRuntime, std::less<>> table;

  // Set by a cancel request and by the final stop, and handed out through lada_cancel_flag, so the
  // installer can watch the same flag. Nothing here sets it back to false.
  std::shared_ptr<std::atomic<bool>> lada_install_cancel = std::make_shared<std::atomic<bool>>(false);
  // Starts and stops hold it shared and may overlap, as the status claims keep them apart per
  // add-on. stop_all holds it alone, so it begins only when none of them is in its guarded part.
  util::AsyncRwLock lifecycle;
  // Admits one LADA operation at a time. verify_lada and try_lock_lada_operations only try it,
  // while lock_lada_operations and stop_all wait.
  util::AsyncMutex lada_guard;
  // Shared with a running LADA probe, which gives up as soon as it is set.
  std::shared_ptr<std::atomic<bool>> shutting_down = std::make_shared<std::atomic<bool>>(false);
  // Child processes of an installation go through it; closing it is how stop_all ends work that
  // would otherwise take minutes.
  InstallGate install_gate;

  asio::thread_pool& pool() { return options.blocking_pool ? *options.blocking_pool : *own_pool; }

  // Runs `change` on the entry of `id` (null when there is none) under the
  // table's lock: short sections that never wait.
  template <class F>
  auto with_entry(std::string_view id, F change) {
    // The mutex is not recursive, so `change` must not call anything that comes back here, such as
    // status() or set_status(). It should return values or shared pointers, not the entry's
    // address, which is only valid to use under the lock.
    std::lock_guard hold(table_mutex);
    auto found = table.find(id);
    return change(found == table.end() ? nullptr : &found->second);
  }

  // The user's LADA backend preference, read afresh each time (auto when
  // there is no settings store).
  lada::LadaBackend lada_configured_backend() const {
    return options.settings ? lada::configured_backend(*options.settings) : lada::LadaBackend::Auto;
  }

  lada::LadaReadiness lada_not_installed() const { return lada::not_installed_readiness(lada_configured_backend()); }

  std::filesystem::path lada_dir() const { return addon_dir(options.data_dir, "lada"); }

  // Swaps the LADA record's readiness under the table's lock; nothing when
  // the table has no LADA record.
  void store_lada_readiness(const lada::LadaReadiness& readiness) {
    with_entry("lada", [&](AddonRuntime* entry) {
      if (entry) entry->readiness = readiness;
    });
  }

  // Judged from the disk alone, whatever status the table shows, so an add-on under repair can
  // still count as installed. It does file work, which is why the coroutines run it on the pool.
  bool installed(const AddonDefinition& definition) const {
    switch (definition.installation) {
      case AddonKind::PythonVenv:
        // Both: the marker is written last, so an environment that an
        // install left half-done does not count.
        return metadata_readable(addon_venv_dir(options.data_dir, definition.id)) &&
               metadata_readable(addon_marker_path(options.data_dir, definition.id));
      // A managed bundle has no marker here: it counts as installed when its deployment
      // description can be read.
      case AddonKind::ManagedBundle:
        return std::holds_alternative<lada::LadaDeployment>(lada::read_deployment(addon_dir(options.data_dir, definition.id)));
      case AddonKind::Builtin:
        return metadata_readable(addon_marker_path(options.data_dir, definition.id));
    }
    return false;
  }

  void mark_installed(std::string_view id);

  // Kills what a start spawned after it lost its claim, and reaps it when it
  // has already gone.
  static asio::awaitable<void> discard(std::shared_ptr<SidecarProcess> process) {
    // May have to wait, since a stop that took the process over holds the mutex while it waits for
    // the exit.
    auto held = co_await process->mutex.lock();
    if (process->pid > 0) ::kill(-process->pid, SIGKILL);
    process->child.running();
  }
};

AddonManager::AddonManager(ManagerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  // Two threads, so one long task such as a pip run still leaves room for another piece of file
  // work.
  if (!impl_->options.blocking_pool) impl_->own_pool = std::make_shared<asio::thread_pool>(2);
  auto log = manager_log();
  const auto addons_dir = impl_->options.data_dir / "addons";
  // Comes before the loop because the loop reads the LADA deployment from disk, and an interrupted
  // activation has to be settled by then. A failure is only logged, and the table is built from
  // what is there.
  if (auto failure = lada_install::recover_interrupted_deployment(addons_dir))
    log->error("[AddonManager] Failed to recover interrupted LADA activation: {}", *failure);
  for (const auto& definition : ADDON_CATALOG) {
    AddonRuntime runtime;
    if (definition.installation == AddonKind::ManagedBundle) {
      // A readable deployment is verified later in this session (a stored
      // verdict never carries over); without one, what the disk says.
      const auto dir = addon_dir(impl_->options.data_dir, definition.id);
      const lada::LadaBackend configured = impl_->lada_configured_backend();
      const bool readable = std::holds_alternative<lada::LadaDeployment>(lada::read_deployment(dir));
      // Installed says only that the description could be read. Whether the runtime works is told
      // by the readiness, which stays at probing until verify_lada has run.
      runtime.status = AddonStatus::of(readable ? Kind::Installed : Kind::NotInstalled);
      runtime.readiness = readable ? lada::readiness_with_status(lada::LadaReadinessStatus::Probing, configured,
                                                                 std::string(LADA_SCHEDULED_TEXT))
                                   : lada::load_readiness(dir, configured, impl_->options.lada_release);
    } else {
      runtime.status = AddonStatus::of(impl_->installed(definition) ? Kind::Installed : Kind::NotInstalled);
    }
    // Each catalogue entry gets its row here, so later a missing row can only mean an id outside
    // the catalogue.
    impl_->table.emplace(std::string(definition.id), std::move(runtime));
  }
  log->info("[AddonManager] Initialized with {} addons (data_dir: {})", impl_->table.size(),
            lossy_path(impl_->options.data_dir));
}

AddonManager::~AddonManager() = default;

const std::filesystem::path& AddonManager::data_dir() const { return impl_->options.data_dir; }

bool AddonManager::is_installed(const AddonDefinition& definition) const { return impl_->installed(definition); }

// Notices a running sidecar that ended by itself, in three steps: take the handle under the
// table's lock, ask the child under its own mutex, then write the result under the table's lock.
// It never suspends or waits for the child, so plain functions can call it too.
void AddonManager::refresh_status(std::string_view id) {
  auto process = impl_->with_entry(id, [](AddonRuntime* entry) -> std::shared_ptr<SidecarProcess> {
    // Only the running state is looked at. During a start or a stop, the coroutine that holds the
    // claim judges the exit itself.
    if (!entry || !entry->status.is(Kind::Running)) return nullptr;
    return entry->process;
  });
  if (!process) return;
  std::string description;
  {
    // Whoever holds the handle (a stop, the start) settles it; never wait here.
    auto held = process->mutex.try_lock();
    if (!held) return;
    if (process->child.running()) return;
    // Taken while the mutex is still held, since the description comes from the child.
    description = process->child.exit_description();
  }
  impl_->with_entry(id, [&](AddonRuntime* entry) {
    // Between the two locks a stop or a restart may have changed the entry. Comparing the pointer
    // as well as the status keeps a newer process from being reported as dead.
    if (!entry || entry->process != process || !entry->status.is(Kind::Running)) return;
    // The local pointer still holds the process, so its destructor does not run inside the table's
    // lock.
    entry->process.reset();
    entry->status = AddonStatus::error(fmt::format("Addon '{}' exited ({}). Start the add-on again.", id, description));
  });
}

// Refreshes first, so a sidecar that has died shows as an error on the very call that asks. An id
// without an entry reads as not installed.
AddonStatus AddonManager::status(std::string_view id) {
  refresh_status(id);
  return impl_->with_entry(id, [](AddonRuntime* entry) {
    return entry ? entry->status : AddonStatus::of(Kind::NotInstalled);
  });
}

// Writes without comparing the state before it, unlike the guarded changes in start_addon and
// stop_addon, so the caller must know that the entry is its own to change.
void AddonManager::set_status(std::string_view id, AddonStatus status) {
  impl_->with_entry(id, [&](AddonRuntime* entry) {
    if (entry) entry->status = std::move(status);
  });
}

std::optional<AddonInfo> AddonManager::addon_info(std::string_view id) {
  const AddonDefinition* definition = find_addon(id);
  if (!definition) return std::nullopt;
  // Read before the entry is visited below, because status() takes the table's lock itself.
  const AddonStatus current = status(id);
  AddonInfo info;
  info.id = std::string(definition->id);
  info.name = std::string(definition->name);
  info.description = std::string(definition->description);
  info.runtime = definition->runtime;
  info.installation = definition->installation;
  info.port = definition->port;
  info.requires_start = definition->requires_start();
  info.status = current;
  // Comes from the disk and may differ from the status next to it: a repair can show the repairing
  // status with this still true.
  info.installed = is_installed(*definition);
  // Readiness and progress are copied under one hold of the lock, so the two belong to the same
  // moment.
  impl_->with_entry(id, [&](AddonRuntime* entry) {
    if (!entry) return;
    info.readiness = entry->readiness;
    info.installation_progress = entry->installation_progress;
  });
  if (definition->installation == AddonKind::ManagedBundle) {
    info.license = std::string(LADA_LICENSE);
    // The source of what would be installed; a build without a release
    // has none to show.
    if (lada::carries_release(impl_->options.lada_release)) info.source_url = impl_->options.lada_release.source_url;
  }
  return info;
}

// Gives the address and the token only while the add-on is running, so callers cannot reach a
// sidecar that has not yet passed its health check.
std::optional<SidecarEndpoint> AddonManager::running_endpoint(std::string_view id) {
  const AddonDefinition* definition = find_addon(id);
  if (!definition || !definition->port) return std::nullopt;
  refresh_status(id);
  return impl_->with_entry(id, [&](AddonRuntime* entry) -> std::optional<SidecarEndpoint> {
    if (!entry || !entry->status.is(Kind::Running) || !entry->process) return std::nullopt;
    const auto& process = *entry->process;
    // The connection pool is shared with the caller, whose request may outlive the sidecar. The
    // destructor of the process closes the pool, but the object stays valid for as long as someone
    // holds it.
    return SidecarEndpoint{fmt::format("http://127.0.0.1:{}", process.port), process.token, process.connections};
  });
}

// Goes through claim, port check, preparation, spawn, registration and health wait. The second
// argument is for restart_addon, which already holds the entry as repairing and passes that claim
// on to this start.
asio::awaitable<Outcome> AddonManager::start_addon(std::string id, bool take_over_repair_claim) {
  auto impl = impl_;
  auto log = manager_log();
  // Held until the new process stands in the table. Up to there stop_all could not find the
  // process, so it has to wait for this lock.
  auto lifecycle = co_await impl->lifecycle.lock_shared();
  // Looked at after the lock was taken: stop_all sets the flag before it asks for the lock, so a
  // start that had to wait behind it is turned away here.
  if (impl->shutting_down->load()) co_return Outcome::fail("Application shutdown is in progress");
  const AddonDefinition* definition = find_addon(id);
  if (!definition) co_return Outcome::fail(fmt::format("Unknown addon: {}", id));
  if (definition->installation == AddonKind::ManagedBundle)
    co_return Outcome::fail(fmt::format("Addon '{}' is started only for an owned playback session", id));
  if (definition->runtime == AddonRuntimeKind::Builtin)
    co_return Outcome::fail(fmt::format("Addon '{}' does not require a sidecar", id));

  // Without this a sidecar that has crashed would still read as running, and the start would
  // answer success with nothing behind it.
  refresh_status(id);
  enum class Claim { NoEntry, NotInstalled, Busy, Running, Claimed };
  // Test and change happen under one hold of the lock. Of two starts at the same time the first
  // writes starting and goes on, and the second finds that status and gets the busy answer.
  const Claim claim = impl->with_entry(id, [take_over_repair_claim](AddonRuntime* entry) {
    if (!entry) return Claim::NoEntry;
    switch (entry->status.kind) {
      case Kind::NotInstalled:
        return Claim::NotInstalled;
      case Kind::Repairing:
        // Any caller but the restart is refused here, since a maintenance run may be rewriting the
        // environment.
        if (!take_over_repair_claim) return Claim::Busy;
        break;
      case Kind::Starting:
      case Kind::Stopping:
        return Claim::Busy;
      case Kind::Running:
        // Starting a running add-on succeeds without doing anything, so callers need not ask
        // first.
        return Claim::Running;
      case Kind::Installed:
      case Kind::Stopped:
      case Kind::Error:
        break;
    }
    entry->status = AddonStatus::of(Kind::Starting);
    return Claim::Claimed;
  });
  switch (claim) {
    case Claim::NoEntry:
      co_return Outcome::fail(fmt::format("No state for addon '{}'", id));
    case Claim::NotInstalled:
      co_return Outcome::fail(fmt::format("Addon '{}' is not installed", id));
    case Claim::Busy:
      co_return Outcome::fail(fmt::format("Addon '{}' is already changing state", id));
    case Claim::Running:
      co_return Outcome::ok();
    case Claim::Claimed:
      break;
  }

  // From here on the start owns the `starting` claim; a failure leaves its
  // message as the error status.
  auto fail_with_status = [&](std::string status_text, std::string answer) {
    // The table and the caller may get different texts. For a missing interpreter the status says
    // "venv python not found" while the answer is the longer sentence.
    set_status(id, AddonStatus::error(std::move(status_text)));
    return Outcome::fail(std::move(answer));
  };

  const auto& data_dir = impl->options.data_dir;
  const auto dir = addon_dir(data_dir, id);
  const auto venv = addon_venv_dir(data_dir, id);
  const auto python = venv_python(venv);
  // The option may map the add-on to another port; without it the catalogue's port is used, so a
  // catalogue entry with a sidecar needs one.
  const std::uint16_t port = impl->options.sidecar_port ? impl->options.sidecar_port(id) : *definition->port;

  // The port must be free; a sidecar of this installation left behind by a
  // crash is ended, anything else is left alone and explained.
  bool port_taken = false;
  {
    // Tests the port by connecting to it and not by binding, so nothing of this program occupies
    // it when the sidecar is spawned.
    boost::beast::tcp_stream probe(co_await asio::this_coro::executor);
    const auto connect_error = co_await server::connect_within(probe, "127.0.0.1", std::to_string(port), PORT_CHECK_TIMEOUT);
    // Only a connection that succeeds counts as taken. A refusal, or no answer within 2 seconds,
    // lets the start go on.
    port_taken = !connect_error;
    boost::system::error_code ignored;
    probe.socket().close(ignored);
  }
  if (port_taken) {
    // Stays empty when the port was freed; any text in it ends the start.
    std::optional<std::string> reason;
    std::optional<std::filesystem::path> executable = impl->options.executable;
    if (!executable) executable = own_executable();
    if (!executable) {
      reason = "Cannot verify current application executable";
    } else {
      // Holds copies of the paths as strings, because the recovery runs on a pool thread while
      // this coroutine is suspended.
      port_recovery::RecoveryRequest request{python.string(), dir.string(), executable->string(), port};
      auto recover = [request] { return port_recovery::recover_addon_port(request); };
      bool task_failed = false;
      try {
        reason = co_await server::run_blocking(impl->pool(), recover);
      } catch (const std::exception&) {
        task_failed = true;
      }
      if (task_failed) reason = "Installed listener recovery task failed";
    }
    if (reason) {
      std::string text = fmt::format("Addon '{}' cannot start: port {} is already in use: {}", id, port, *reason);
      co_return fail_with_status(text, text);
    }
  }

  // The sources, then the interpreter (and for the Auto Tagger its version):
  // file work and a child process, so off the runtime.
  struct Prepared {
    // At most one of the two texts is set: a deploy failure returns before the interpreter is
    // looked at, and the refusal is asked for only once the interpreter was found.
    std::optional<std::string> deploy_failure;
    bool python_found = false;
    std::optional<std::string> tagger_refusal;
  };
  const auto files = embedded_sidecar_files(id, impl->options.sidecar_files);
  std::vector<SidecarFile> file_list(files.begin(), files.end());
  const bool is_tagger = id == "auto-tagger";
  // Everything is captured by value, as the lambda runs on another thread.
  auto prepare = [impl, file_list, dir, python, id, is_tagger]() {
    Prepared prepared;
    for (const auto& file : file_list) {
      // The sources are written again at each start, so an environment made by an earlier build
      // runs the files this build carries.
      auto failure = write_sidecar_file(dir, file.name, file.contents);
      if (!failure) continue;
      // For this add-on a file that cannot be written ends the start. The others log a warning and
      // go on with whatever is already in their folder.
      if (id == "tarvo-create") {
        prepared.deploy_failure = fmt::format("Failed to deploy {}: {}", file.name, *failure);
        return prepared;
      }
      manager_log()->warn("[AddonManager] Failed to deploy {} for '{}': {}", file.name, id, *failure);
    }
    // The interpreter in a virtual environment is usually a link. The test follows it, so an
    // environment whose base interpreter was removed is reported as missing its python here and
    // not as a failed spawn.
    if (!metadata_readable(python)) return prepared;
    prepared.python_found = true;
    if (is_tagger) prepared.tagger_refusal = check_tagger_python(python, dir, impl->install_gate);
    return prepared;
  };
  const Prepared prepared = co_await server::run_blocking(impl->pool(), prepare);
  if (prepared.deploy_failure) co_return fail_with_status(*prepared.deploy_failure, *prepared.deploy_failure);
  if (!prepared.python_found)
    co_return fail_with_status("venv python not found", "Virtual environment python binary not found");
  if (prepared.tagger_refusal)
    co_return fail_with_status(*prepared.tagger_refusal,
                               fmt::format("{}; use Repair to recreate the managed environment", *prepared.tagger_refusal));

  // The Auto Tagger's inference runtime must match its requirement list
  // before it runs: pip may work here for minutes. Its children go through
  // the install gate, so the stop of all (which closes the gate before it
  // waits for this start's lifecycle claim) ends them and this start fails
  // at once instead of holding up the quit.
  std::vector<std::pair<std::string, std::string>> deployment_env;
  if (is_tagger) {
    struct Deployment {
      std::optional<std::string> failure;
      std::vector<std::pair<std::string, std::string>> env;
    };
    const auto requirements = addon_requirements(id, definition->requirements);
    const auto venv_dir = venv;
    auto reconcile = [impl, requirements, dir, venv_dir]() {
      Deployment deployment;
      // A returned text is a failure; nothing returned means that the environment now suits the
      // requirement list, and the record read next describes it.
      deployment.failure = sidecar::ensure_tagger_deployment(requirements, dir, venv_dir, impl->install_gate);
      if (deployment.failure) return deployment;
      const auto record = sidecar::read_dependency_deployment(dir);
      // The four variables are set even without a record: the installed revision and the warning
      // are then empty and the runtime is "unknown".
      deployment.env = {
          {"TAGGER_DEPLOYMENT_DESIRED", sidecar::desired_revision(requirements)},
          {"TAGGER_DEPLOYMENT_INSTALLED", record ? record->installed_revision : std::string()},
          {"TAGGER_DEPLOYMENT_RUNTIME", record ? record->runtime : std::string("unknown")},
          {"TAGGER_DEPLOYMENT_WARNING", record ? record->warning.value_or(std::string()) : std::string()},
      };
      return deployment;
    };
    std::optional<Deployment> deployment;
    // Kept apart from the deployment's own failure: this one is set when the task threw and there
    // is no result to look at. Only when it is empty may `deployment` be dereferenced.
    std::optional<std::string> task_failure;
    try {
      deployment = co_await server::run_blocking(impl->pool(), reconcile);
    } catch (const std::exception& e) {
      task_failure = e.what();
    }
    if (task_failure) {
      std::string text = fmt::format("Dependency reconciliation task failed: {}", *task_failure);
      co_return fail_with_status(text, text);
    }
    if (deployment->failure)
      co_return fail_with_status(*deployment->failure,
                                 fmt::format("Auto Tagger dependency reconciliation failed: {}", *deployment->failure));
    deployment_env = std::move(deployment->env);
  }

  // The secret goes to the child only: never into this process's
  // environment, a log line or an answer.
  std::string token = util::random_hex(32);
  util::process::Options spawn;
  // "app:app" is imported relative to the working directory set below, the add-on's own folder.
  // The loopback host keeps the sidecar off other network interfaces.
  spawn.argv = {python.string(), "-m", "uvicorn", "app:app", "--port", std::to_string(port), "--host", "127.0.0.1"};
  spawn.cwd = dir;
  spawn.stdin_mode = util::process::Input::Null;
  spawn.stdout_mode = util::process::Output::Pipe;
  spawn.stderr_mode = util::process::Output::Pipe;
  // Stops rely on this: the child leads a group whose id is its pid, so a signal to the negated
  // pid also reaches the workers it started.
  spawn.new_process_group = true;
  spawn.kill_on_drop = true;
  // This assignment replaces the whole list, so it must stay ahead of the additions below.
  // Unbuffered output lets log lines arrive as they are written instead of in blocks.
  spawn.env = {{"PYTHONUNBUFFERED", "1"}, {"QUILLMARSH_DATA_DIR", lossy_path(data_dir)}};
  if (is_tagger) {
    TaggerSettings tagger;
    // Read at each start, so a changed model, device or threshold takes effect with the next start
    // and not in a running sidecar. Without a settings store the defaults of TaggerSettings apply.
    if (impl->options.settings) tagger = read_tagger_settings(impl->options.settings->section("auto_tagger"));
    spawn.env.emplace_back("TAGGER_MODEL_DIR", lossy_path(data_dir / "models" / "tagger" / tagger.model));
    spawn.env.emplace_back("TAGGER_MODEL", tagger.model);
    spawn.env.emplace_back("TAGGER_REQUESTED_DEVICE", tagger.device);
    spawn.env.emplace_back("TAGGER_THRESHOLD", decimal_text(tagger.general_threshold));
    spawn.env.emplace_back("TAGGER_CHARACTER_THRESHOLD", decimal_text(tagger.character_threshold));
    for (auto& variable : deployment_env) spawn.env.push_back(std::move(variable));
  }
  spawn.env.emplace_back(std::string(SIDECAR_TOKEN_ENV), token);
  // The command is logged without the environment, which is where the token is.
  sidecar_log()->info("[Addon] Spawning sidecar: {} -m uvicorn app:app --port {} (cwd: {})", lossy_path(python), port,
                      lossy_path(dir));

  auto process = std::make_shared<SidecarProcess>();
  std::optional<std::string> spawn_failure;
  try {
    // No lock is needed yet, as the process object is not shared before it is registered below.
    process->child = util::process::Child::spawn(spawn);
  } catch (const std::system_error& e) {
    spawn_failure = e.code().message();
  }
  if (spawn_failure) {
    std::string text = fmt::format("Failed to spawn addon sidecar: {}", *spawn_failure);
    co_return fail_with_status(text, text);
  }
  // Kept beside the child so that the group can still be signalled after its leader has exited.
  process->pid = process->child.pid();
  process->port = port;
  process->token = std::move(token);
  process->connections = std::make_shared<server::UpstreamPool>("127.0.0.1", std::to_string(port));
  sidecar_log()->info("[Addon] Sidecar '{}' spawned with PID {}", id, process->pid);

  auto executor = co_await asio::this_coro::executor;
  // The pipes must be read from the start. A sidecar that writes more than a pipe holds would
  // otherwise block, and might never become healthy.
  util::UniqueFd out = process->child.take_stdout();
  util::UniqueFd err = process->child.take_stderr();
  if (out) {
    asio::posix::stream_descriptor stream(executor, out.release());
    asio::co_spawn(executor, pump_output(std::move(stream), id, "stdout"), asio::detached);
  }
  if (err) {
    asio::posix::stream_descriptor stream(executor, err.release());
    asio::co_spawn(executor, pump_output(std::move(stream), id, "stderr"), asio::detached);
  }

  // A stop may have taken the claim while files were prepared or pip ran. The process was not in
  // the table then, so the stop could not kill it and this start has to do it.
  const bool registered = impl->with_entry(id, [&](AddonRuntime* entry) {
    if (!entry || !entry->status.is(Kind::Starting)) return false;
    entry->process = process;
    return true;
  });
  if (!registered) {
    co_await Impl::discard(process);
    co_return Outcome::fail(fmt::format("Addon '{}' start was cancelled", id));
  }
  // The health wait can be long. The process can now be found in the table, so stop_all may take
  // the lock and kill it instead of waiting for the probe to end.
  lifecycle.release();

  // Compares the process as well as the status: after a stop and a new start the entry reads
  // starting again, but with another process, and this start must not claim that one.
  auto still_ours = [impl, id, process] {
    return impl->with_entry(id, [&](AddonRuntime* entry) {
      return entry && entry->process == process && entry->status.is(Kind::Starting);
    });
  };
  const bool healthy =
      co_await probe_health(port, process->token, impl->options.health_limit, impl->options.health_pause, still_ours);

  std::optional<std::string> exit_text;
  {
    auto held = co_await process->mutex.lock();
    // Looked at even after a healthy answer, so a sidecar that ended just after it is reported
    // with its exit and not as running. On the failure path it tells an early exit from a server
    // that was only slow.
    if (!process->child.running()) exit_text = fmt::format("sidecar exited with {}", process->child.exit_description());
  }

  if (healthy && !exit_text) {
    // The last place where a stop can win. If it changed the entry since the probe, running is not
    // written and the start answers that it was cancelled.
    const bool now_running = impl->with_entry(id, [&](AddonRuntime* entry) {
      if (!entry || entry->process != process || !entry->status.is(Kind::Starting)) return false;
      entry->status = AddonStatus::of(Kind::Running);
      return true;
    });
    if (now_running) {
      // Written only once the add-on really runs, so a start that failed does not by itself make
      // resume_enabled_addons try it in the next session.
      auto persist = [data_dir, id] { write_persisted_state(data_dir, id, true); };
      co_await server::run_blocking(impl->pool(), persist);
      log->info("[AddonManager] Addon '{}' is running on port {}", id, port);
      co_return Outcome::ok();
    }
    co_await Impl::discard(process);
    impl->with_entry(id, [&](AddonRuntime* entry) {
      if (entry && entry->process == process) entry->process.reset();
    });
    co_return Outcome::fail(fmt::format("Addon '{}' start was cancelled", id));
  }

  // The process goes before the status changes, so a caller that sees the error and starts again
  // does not meet the old listener still unsignalled on the port.
  co_await Impl::discard(process);
  const std::string message =
      exit_text ? *exit_text
                : fmt::format("Addon '{}' failed to become healthy within {}", id, limit_text(impl->options.health_limit));
  // When a stop overtook this start, the entry belongs to that stop, and an error written here
  // would hide its result.
  const bool ours = impl->with_entry(id, [&](AddonRuntime* entry) {
    if (!entry || entry->process != process || !entry->status.is(Kind::Starting)) return false;
    entry->process.reset();
    entry->status = AddonStatus::error(message);
    return true;
  });
  if (ours) co_return Outcome::fail(message);
  co_return Outcome::fail(fmt::format("Addon '{}' start was cancelled", id));
}

// Claims the entry, kills the process and settles the status from the disk. `allow_repairing` is
// for a caller that holds the repairing claim itself, as restart_addon does; others are refused in
// that state.
asio::awaitable<Outcome> AddonManager::stop_addon(std::string id, bool allow_repairing) {
  auto impl = impl_;
  auto log = manager_log();
  auto lifecycle = co_await impl->lifecycle.lock_shared();
  const AddonDefinition* definition = find_addon(id);
  if (!definition) co_return Outcome::fail(fmt::format("Unknown addon: {}", id));
  if (definition->installation == AddonKind::ManagedBundle)
    co_return Outcome::fail(fmt::format("Addon '{}' is stopped with its owned playback session", id));
  if (definition->runtime == AddonRuntimeKind::Builtin)
    co_return Outcome::fail(fmt::format("Addon '{}' does not require a sidecar", id));

  enum class Claim { NoEntry, Repairing, Stopping, Plain, RepairStop };
  std::shared_ptr<SidecarProcess> process;
  const Claim claim = impl->with_entry(id, [&](AddonRuntime* entry) {
    if (!entry) return Claim::NoEntry;
    Claim taken = Claim::Plain;
    if (entry->status.is(Kind::Repairing)) {
      if (!allow_repairing) return Claim::Repairing;
      // The status is left at repairing, so no other start or stop can get in between this stop
      // and what its caller does next.
      taken = Claim::RepairStop;
    } else if (entry->status.is(Kind::Stopping)) {
      return Claim::Stopping;
    } else {
      // Any remaining state is accepted, also one without a process. Stopping an idle add-on just
      // settles its status from the disk again and clears the stored enabled flag.
      entry->status = AddonStatus::of(Kind::Stopping);
    }
    // Taking the process out also ends a start that is waiting for health: its next ownership test
    // finds another pointer and gives up.
    process = std::move(entry->process);
    entry->process.reset();
    return taken;
  });
  switch (claim) {
    case Claim::NoEntry:
      co_return Outcome::fail(fmt::format("No state for addon '{}'", id));
    case Claim::Repairing:
      co_return Outcome::fail(fmt::format("Addon '{}' is being repaired", id));
    case Claim::Stopping:
      co_return Outcome::fail(fmt::format("Addon '{}' is already stopping", id));
    case Claim::Plain:
    case Claim::RepairStop:
      break;
  }

  if (process) {
    auto held = co_await process->mutex.lock();
    // The child may have ended by itself already; the test has then collected its status and there
    // is nothing left to signal.
    if (process->child.running()) {
      log->info("[AddonManager] Stopping addon '{}' (PID {})", id, process->pid);
      kill_sidecar(*process);
      // The result is not used: after 5 seconds the stop goes on and settles the status either
      // way.
      co_await wait_for_exit(*process, STOP_WAIT);
    }
    // The guard belongs to a mutex inside the process object, so it has to go before the pointer
    // that may be the last one.
    held.release();
    process.reset();
  }

  // A stop within a restart ends here, before the persisted state is written. The enabled flag
  // thus stays as it was, and the add-on is still resumed later if the restart is interrupted.
  if (claim == Claim::RepairStop) {
    if (!status(id).is(Kind::Repairing))
      co_return Outcome::fail(fmt::format("Addon '{}' repair stop was cancelled", id));
    log->info("[AddonManager] Addon '{}' stopped", id);
    co_return Outcome::ok();
  }

  const auto data_dir = impl->options.data_dir;
  auto venv_present = [impl, definition] { return impl->installed(*definition); };
  const bool has_venv = co_await server::run_blocking(impl->pool(), venv_present);
  // Changes the entry only if it is still stopping, so a status that another writer set meanwhile
  // is kept.
  const bool settled = impl->with_entry(id, [&](AddonRuntime* entry) {
    if (!entry || !entry->status.is(Kind::Stopping)) return false;
    entry->status = AddonStatus::of(has_venv ? Kind::Installed : Kind::NotInstalled);
    return true;
  });
  if (!settled) co_return Outcome::fail(fmt::format("Addon '{}' stop was cancelled", id));
  // A deliberate stop is remembered, and the add-on is not resumed at the next launch.
  auto persist = [data_dir, id] { write_persisted_state(data_dir, id, false); };
  co_await server::run_blocking(impl->pool(), persist);
  log->info("[AddonManager] Addon '{}' stopped", id);
  co_return Outcome::ok();
}

// Holds the entry as repairing from before the stop until start_addon turns it into starting, so
// no other start or stop can take it in between.
asio::awaitable<Outcome> AddonManager::restart_addon(std::string id) {
  refresh_status(id);
  enum class Claim { NoEntry, Busy, NotRunning, Claimed };
  const Claim claim = impl_->with_entry(id, [](AddonRuntime* entry) {
    if (!entry) return Claim::NoEntry;
    switch (entry->status.kind) {
      case Kind::Starting:
      case Kind::Stopping:
      case Kind::Repairing:
        return Claim::Busy;
      case Kind::Running:
        break;
      // An add-on that is not running is left as it is, and the answer is success: a restart does
      // not start something that was stopped.
      default:
        return Claim::NotRunning;
    }
    entry->status = AddonStatus::of(Kind::Repairing);
    return Claim::Claimed;
  });
  switch (claim) {
    case Claim::NoEntry:
      co_return Outcome::fail(fmt::format("No state for addon '{}'", id));
    case Claim::Busy:
      co_return Outcome::fail(fmt::format("Addon '{}' is already changing state", id));
    case Claim::NotRunning:
      co_return Outcome::ok();
    case Claim::Claimed:
      break;
  }
  const Outcome stopped = co_await stop_addon(id, true);
  if (!stopped) {
    // Nothing else would end the repairing claim taken above, and later starts would be refused as
    // busy.
    set_status(id, AddonStatus::error(*stopped.error));
    co_return stopped;
  }
  co_return co_await start_addon(id, true);
}

// Goes in a fixed order: raise the flags, close the gate, wait for both locks, empty the table,
// then kill. The flags must come first, because they are what makes the holders of the locks
// finish early.
asio::awaitable<void> AddonManager::stop_all() {
  auto impl = impl_;
  auto log = manager_log();
  impl->shutting_down->store(true);
  impl->lada_install_cancel->store(true);
  // Installs (pip, venv, probes, the runtime download) end now, failing
  // with the shutdown text, rather than keep the stop waiting.
  impl->install_gate.close();
  // Waits until a running LADA installation or probe has let go. The guard is then kept to the
  // end, so no other can begin meanwhile.
  auto lada_guard = co_await impl->lada_guard.lock();
  auto lifecycle = co_await impl->lifecycle.lock();
  log->info("[AddonManager] Stopping all running addons...");
  std::vector<std::pair<std::string, std::shared_ptr<SidecarProcess>>> running;
  {
    // Goes over the whole table, so it takes the mutex directly and not through with_entry. The
    // processes are only collected here, since waiting for them under this lock would block status
    // calls.
    std::lock_guard hold(impl->table_mutex);
    for (auto& [id, entry] : impl->table) {
      if (entry.process) running.emplace_back(id, std::exchange(entry.process, nullptr));
      // Also ends a start that is in its health wait, since it no longer finds the starting
      // status. The stored enabled flag is not touched, so add-ons that ran at quitting are
      // resumed next time.
      if (!entry.status.is(Kind::NotInstalled)) entry.status = AddonStatus::of(Kind::Stopped);
    }
  }
  // One after another, so children that do not end add up: two of them take about 10 seconds.
  for (auto& [id, process] : running) {
    auto held = co_await process->mutex.lock();
    if (process->child.running()) {
      log->info("[AddonManager] Killing addon '{}' (PID {})", id, process->pid);
      if (process->pid > 0) ::kill(-process->pid, SIGKILL);
      if (!process->child.kill())
        log->warn("[AddonManager] Failed to kill addon '{}': {}", id, std::error_code(errno, std::generic_category()).message());
      const bool ended = co_await wait_for_exit(*process, STOP_WAIT);
      if (!ended) log->warn("[AddonManager] Timed out waiting for addon '{}' to exit", id);
    }
  }
  running.clear();
  log->info("[AddonManager] All addons stopped");
}

// Starts the add-ons in catalogue order, each only after the one before has become healthy or
// failed, and verifies LADA last.
asio::awaitable<void> AddonManager::resume_enabled_addons() {
  auto impl = impl_;
  auto log = manager_log();
  log->info("[AddonManager] Checking for previously-enabled addons to resume...");
  std::uint32_t started = 0;
  const auto data_dir = impl->options.data_dir;
  for (const auto& definition : ADDON_CATALOG) {
    if (definition.installation != AddonKind::PythonVenv) continue;
    const std::string id(definition.id);
    auto candidate = [impl, data_dir, id, &definition] {
      // Both are needed: the flag may still be set although the environment has since been
      // removed.
      return impl->installed(definition) && read_persisted_enabled(data_dir, id);
    };
    const bool resume = co_await server::run_blocking(impl->pool(), candidate);
    if (!resume) continue;
    log->info("[AddonManager] Resuming previously-enabled addon '{}'", id);
    // A failure is logged and the next add-on is tried. start_addon leaves the stored flag alone
    // when it fails, so the add-on is tried again in the next session.
    const Outcome outcome = co_await start_addon(id);
    if (outcome) {
      ++started;
      log->info("[AddonManager] Successfully resumed addon '{}'", id);
    } else {
      log->error("[AddonManager] Failed to resume addon '{}': {}", id, *outcome.error);
    }
  }
  const AddonDefinition* lada_definition = find_addon("lada");
  auto lada_installed = [impl, lada_definition] { return lada_definition && impl->installed(*lada_definition); };
  if (co_await server::run_blocking(impl->pool(), lada_installed)) {
    const auto readiness = co_await verify_lada(LADA_PROBE_BOUND);
    log->info("[AddonManager] LADA startup verification finished with {}", lada::readiness_status_name(readiness.status));
  }
  // Counts the Python add-ons that were started; the LADA verification is not part of the number.
  log->info("[AddonManager] Addon resume complete ({} addon(s) started)", started);
}

InstallGate& AddonManager::install_gate() { return impl_->install_gate; }

namespace {

// The marker's exact bytes: a built-in add-on's whole installation, and the
// last step of a Python add-on's, so that a half-done one never counts.
constexpr std::string_view INSTALL_MARKER = "{\"installed\":true}\n";

// Replaces the marker in one rename, so it is either absent or whole.
std::optional<std::string> write_install_marker(const std::filesystem::path& marker) {
  // The temporary file lies in the marker's own folder, since a rename replaces the target in one
  // step only within one file system.
  const auto partial = marker.parent_path() / util::work_file_name(".tmp");
  if (auto failure = write_sidecar_file(partial.parent_path(), partial.filename().string(), INSTALL_MARKER))
    return failure;
  std::error_code error;
  std::filesystem::rename(partial, marker, error);
  if (error) {
    std::error_code ignored;
    // The rename's error is what gets reported; a failure to clean up goes into a separate
    // variable so that it cannot overwrite it.
    std::filesystem::remove(partial, ignored);
    return error.message();
  }
  return std::nullopt;
}

// Writes the add-on's sources; `format` names the file and the error.
std::optional<std::string> write_files(const std::filesystem::path& dir, std::span<const SidecarFile> files,
                                       std::string_view format) {
  // Stops at the first failure and leaves the files written before it. `format` needs two
  // placeholders, first the name and then the error, and is not checked at compile time because it
  // arrives as an argument.
  for (const auto& file : files) {
    if (auto failure = write_sidecar_file(dir, file.name, file.contents))
      return fmt::format(fmt::runtime(format), file.name, *failure);
  }
  return std::nullopt;
}

}  // namespace

// Under a maintenance run's repairing claim the status stays repairing: the
// run settles it when it ends (installed, started again, or its error).
void AddonManager::Impl::mark_installed(std::string_view id) {
  with_entry(id, [](AddonRuntime* entry) {
    if (entry && !entry->status.is(Kind::Repairing)) entry->status = AddonStatus::of(Kind::Installed);
  });
}

// Runs entirely on the calling thread, downloads and pip included, so call it from a thread that
// may block. The marker is written after all other files, so whatever fails earlier leaves the
// add-on not installed and a second call goes through the steps again.
Outcome AddonManager::install_addon(std::string_view id) {
  auto log = manager_log();
  const AddonDefinition* definition = find_addon(id);
  if (!definition) return Outcome::fail(fmt::format("Unknown addon: {}", id));
  if (definition->installation == AddonKind::ManagedBundle)
    return Outcome::fail(fmt::format("Addon '{}' requires its verified managed-bundle installer", id));

  auto& gate = impl_->install_gate;
  const auto& data_dir = impl_->options.data_dir;
  const auto dir = addon_dir(data_dir, id);
  const auto venv = addon_venv_dir(data_dir, id);
  const auto files = embedded_sidecar_files(id, impl_->options.sidecar_files);
  const bool is_tagger = id == "auto-tagger";

  if (impl_->installed(*definition)) {
    if (is_tagger) {
      const auto requirements = addon_requirements(id, definition->requirements);
      const auto desired = sidecar::desired_revision(requirements);
      const auto cpu_desired = sidecar::desired_revision(sidecar::cpu_runtime_requirements(requirements));
      // Either an outdated dependency record or a runtime that fails its check leads to a repair.
      // This cannot loop: repair_addon comes back here only when the environment is missing, and
      // then installed() is false.
      if (sidecar::deployment_needs_reconcile(dir, desired, cpu_desired) ||
          sidecar::verify_deployed_runtime(dir, venv, gate).error)
        return repair_addon(id);
    }
    // Installing again refreshes the sources, so this call also brings an existing add-on's files
    // up to this build.
    if (auto failure = write_files(dir, files, "Failed to write {}: {}")) return Outcome::fail(*failure);
    impl_->mark_installed(id);
    log->info("[AddonManager] Addon '{}' already installed", id);
    return Outcome::ok();
  }

  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return Outcome::fail(fmt::format("Failed to create addon directory: {}", error.message()));

  if (definition->installation == AddonKind::Builtin) {
    if (auto failure = write_install_marker(addon_marker_path(data_dir, id)))
      return Outcome::fail(fmt::format("Failed to write install marker: {}", *failure));
    impl_->mark_installed(id);
    log->info("[AddonManager] Built-in addon '{}' installed", id);
    return Outcome::ok();
  }

  // An environment left without its marker (a failed install, another
  // build) is completed in place: `-m venv` over it keeps what it holds.
  const auto base = python_runtime::ensure_python_interpreter(data_dir, id == "tarvo-create", dir, gate,
                                                              impl_->options.python_manifest);
  // A missing interpreter without an error text is answered with the shutdown text.
  if (!base.interpreter) return Outcome::fail(base.error.value_or(std::string(SHUTDOWN_TEXT)));
  if (is_tagger) {
    // The base interpreter is judged before an environment is built on it, so an unsuitable one
    // fails without leaving a new environment behind.
    if (auto refusal = check_tagger_python(*base.interpreter, dir, gate)) return Outcome::fail(*refusal);
  }
  if (auto failure = sidecar::create_venv(*base.interpreter, venv, gate)) return Outcome::fail(*failure);

  if (is_tagger) {
    const auto requirements = addon_requirements(id, definition->requirements);
    auto reconciled = sidecar::reconcile_dependency_deployment(dir, venv, requirements, true, gate);
    if (reconciled.error) return Outcome::fail(*reconciled.error);
  } else if (auto failure = sidecar::install_addon_requirements(id, definition->requirements, venv, gate)) {
    return Outcome::fail(*failure);
  }

  if (auto failure = write_files(dir, files, "Failed to write {}: {}")) return Outcome::fail(*failure);
  if (!files.empty()) log->info("[AddonManager] Deployed sources for addon '{}'", id);
  // From this rename on installed() can answer true, so the environment, the dependencies and the
  // sources must be complete before it.
  if (auto failure = write_install_marker(addon_marker_path(data_dir, id)))
    return Outcome::fail(fmt::format("Failed to write install marker: {}", *failure));
  impl_->mark_installed(id);
  log->info("[AddonManager] Addon '{}' installed successfully", id);
  return Outcome::ok();
}

// Works on the environment in place and writes the marker at the end, so it also completes one
// that an interrupted installation left without a marker.
Outcome AddonManager::repair_addon(std::string_view id) {
  const AddonDefinition* definition = find_addon(id);
  if (!definition) return Outcome::fail(fmt::format("Unknown addon: {}", id));
  if (definition->installation == AddonKind::ManagedBundle)
    return Outcome::fail(fmt::format("Addon '{}' must be repaired by its verified managed-bundle installer", id));
  if (definition->installation == AddonKind::Builtin)
    return Outcome::fail(fmt::format("Addon '{}' does not require a sidecar", id));

  auto& gate = impl_->install_gate;
  const auto& data_dir = impl_->options.data_dir;
  const auto dir = addon_dir(data_dir, id);
  const auto venv = addon_venv_dir(data_dir, id);
  const auto marker = addon_marker_path(data_dir, id);
  // There is nothing to repair without an environment, so the full installation takes over.
  if (!metadata_readable(venv)) return install_addon(id);

  if (id == "auto-tagger") {
    // A returned text means that the interpreter was refused, and only then is the environment
    // replaced. Otherwise it is kept and just its packages are brought in line.
    if (check_tagger_python(venv_python(venv), dir, gate)) {
      // The check runs through the gate and can fail just because the program is quitting. Without
      // this test such a failure would be read as a bad interpreter and cost a working
      // environment.
      if (gate.closed()) return Outcome::fail(std::string(SHUTDOWN_TEXT));
      // The new interpreter is fetched and checked before the old environment is removed, so a
      // failed download leaves the old one in place.
      const auto base = python_runtime::ensure_python_interpreter(data_dir, false, dir, gate,
                                                                  impl_->options.python_manifest);
      if (!base.interpreter) return Outcome::fail(base.error.value_or(std::string(SHUTDOWN_TEXT)));
      if (auto refusal = check_tagger_python(*base.interpreter, dir, gate)) return Outcome::fail(*refusal);
      // The add-on stops counting as installed before its environment goes,
      // so a failure from here on never leaves an empty one looking complete.
      std::error_code error;
      // Removing a marker that does not exist is not an error, so a half-done installation passes
      // as well.
      std::filesystem::remove(marker, error);
      if (!error) std::filesystem::remove_all(venv, error);
      if (error) return Outcome::fail(fmt::format("Failed to replace unsupported managed environment: {}", error.message()));
      if (auto failure = sidecar::create_venv(*base.interpreter, venv, gate)) return Outcome::fail(*failure);
    }
    const auto requirements = addon_requirements(id, definition->requirements);
    auto reconciled = sidecar::reconcile_dependency_deployment(dir, venv, requirements, true, gate);
    if (reconciled.error) return Outcome::fail(*reconciled.error);
  } else if (auto failure = sidecar::install_addon_requirements(id, definition->requirements, venv, gate)) {
    return Outcome::fail(*failure);
  }

  const auto files = embedded_sidecar_files(id, impl_->options.sidecar_files);
  if (auto failure = write_files(dir, files, "Failed to deploy {}: {}")) return Outcome::fail(*failure);
  if (auto failure = write_install_marker(marker))
    return Outcome::fail(fmt::format("Failed to write install marker: {}", *failure));
  impl_->mark_installed(id);
  manager_log()->info("[AddonManager] Addon '{}' repaired", id);
  return Outcome::ok();
}

// Claims the entry for a maintenance run. The second field tells the caller whether the add-on was
// running, because the status that said so is overwritten here. The process stays in the entry,
// and stopping it then needs allow_repairing.
RepairClaim AddonManager::mark_repairing(std::string_view id) {
  return impl_->with_entry(id, [&](AddonRuntime* entry) -> RepairClaim {
    if (!entry) return {fmt::format("No state for addon '{}'", id), false};
    switch (entry->status.kind) {
      case Kind::Starting:
      case Kind::Stopping:
      case Kind::Repairing:
        return {fmt::format("Addon '{}' is already changing state", id), false};
      default:
        break;
    }
    const bool was_running = entry->status.is(Kind::Running);
    entry->status = AddonStatus::of(Kind::Repairing);
    return {std::nullopt, was_running};
  });
}

// Refuses while a process is registered or the add-on is changing state. A repairing status
// without a process passes, so a caller that holds that claim can uninstall under it.
Outcome AddonManager::uninstall_addon(std::string_view id) {
  const AddonDefinition* definition = find_addon(id);
  if (!definition) return Outcome::fail(fmt::format("Unknown addon: {}", id));
  enum class Check { NoEntry, Busy, Free };
  const Check check = impl_->with_entry(id, [](AddonRuntime* entry) {
    if (!entry) return Check::NoEntry;
    if (entry->process || entry->status.is(Kind::Starting) || entry->status.is(Kind::Stopping) ||
        entry->status.is(Kind::Running))
      return Check::Busy;
    return Check::Free;
  });
  if (check == Check::NoEntry) return Outcome::fail(fmt::format("No state for addon '{}'", id));
  if (check == Check::Busy) return Outcome::fail(fmt::format("Addon '{}' must be stopped before uninstalling", id));

  const auto dir = addon_dir(impl_->options.data_dir, id);
  std::error_code error;
  // Looks at the path itself without following a link, unlike metadata_readable, so the two kinds
  // of removal below can be told apart.
  const auto link = std::filesystem::symlink_status(dir, error);
  if (metadata_readable(dir)) {
    // A link in the add-on's place goes itself; what it points at stays.
    if (std::filesystem::is_symlink(link)) std::filesystem::remove(dir, error);
    else std::filesystem::remove_all(dir, error);
    if (error) return Outcome::fail(fmt::format("Failed to remove addon directory: {}", error.message()));
  }
  if (definition->installation == AddonKind::ManagedBundle) {
    // Staging and backup folders lie beside the add-on's own folder, so removing that one does not
    // reach them.
    auto cleaned = remove_stale_lada_data(impl_->options.data_dir / "addons");
    if (!cleaned) return cleaned;
  }
  // Made before the table's lock is taken, because it reads the settings store.
  const auto readiness = impl_->lada_not_installed();
  impl_->with_entry(id, [&](AddonRuntime* entry) {
    if (!entry) return;
    entry->status = AddonStatus::of(Kind::NotInstalled);
    entry->installation_progress.reset();
    if (definition->installation == AddonKind::ManagedBundle) entry->readiness = readiness;
  });
  manager_log()->info("[AddonManager] Addon '{}' uninstalled", id);
  return Outcome::ok();
}

// Runs the deployed runtime under a time limit and stores its verdict. The guard is held for the
// whole call, so neither an installation nor a second probe can change the deployment during the
// run.
asio::awaitable<lada::LadaReadiness> AddonManager::verify_lada(std::chrono::seconds limit) {
  auto impl = impl_;
  const lada::LadaBackend configured = impl->lada_configured_backend();
  // Tried, never waited for: a second caller gets its answer at once, and
  // the record keeps what the running operation shows. From the start of
  // the stop of all the guard counts as the exit task's, also in the moment
  // before that task has it and after it is done.
  util::AsyncMutex::Guard guard;
  if (!impl->shutting_down->load()) guard = impl->lada_guard.try_lock();
  // The flag is read a second time, as the stop may have begun between the first test and the
  // lock.
  if (!guard || impl->shutting_down->load())
    co_return lada::readiness_with_status(lada::LadaReadinessStatus::Probing, configured, std::string(LADA_BUSY_TEXT));

  const auto lada_dir = impl->lada_dir();
  auto read = [lada_dir] { return lada::read_deployment(lada_dir); };
  auto deployment = co_await server::run_blocking(impl->pool(), read);
  if (!std::holds_alternative<lada::LadaDeployment>(deployment)) {
    // Nothing to run: the verdict of what is on disk.
    auto load = [lada_dir, configured, release = impl->options.lada_release] {
      return lada::load_readiness(lada_dir, configured, release);
    };
    auto readiness = co_await server::run_blocking(impl->pool(), load);
    impl->store_lada_readiness(readiness);
    co_return readiness;
  }

  // Stored before the run begins, so whoever asks meanwhile sees a probe in progress and not the
  // verdict of an earlier one.
  impl->store_lada_readiness(lada::readiness_with_status(lada::LadaReadinessStatus::Probing, configured,
                                                         std::string(lada::PROBING_REASON)));
  // Shares the shutdown flag with the probe, so the moment stop_all sets it the run can give up.
  // The stop waits for the guard held here, so without this it could wait for the whole limit.
  lada::ProbeOptions probe{.bound = limit,
                           .deployment_dir = lada_dir,
                           .deployment = std::move(std::get<lada::LadaDeployment>(deployment)),
                           .configured = configured,
                           .release = impl->options.lada_release,
                           .accelerator_root = impl->options.accelerator_root,
                           .abandon = impl->shutting_down};
  auto result = co_await lada::run_runtime_probe(std::move(probe), impl->pool());
  // Quitting does not wait for the runtime: it was killed, readiness.json
  // keeps "probing" for the next start, and the record stays as it is.
  if (result.abandoned)
    co_return lada::readiness_with_status(lada::LadaReadinessStatus::RuntimeFailure, configured,
                                          std::string(SHUTDOWN_TEXT));
  impl->store_lada_readiness(result.readiness);
  co_return result.readiness;
}

asio::awaitable<lada_install::Result<lada::LadaReadiness>> AddonManager::install_lada(bool license_accepted) {
  // The installation holds the manager's state while it runs.
  auto impl = impl_;
  co_return co_await lada_install::install_lada(*this, impl->options.lada_install_probe_bound, license_accepted);
}

// Hides the guard in a holder behind a void pointer: the lock lasts until the last copy of the
// pointer is gone. Null means that another operation has it.
std::shared_ptr<void> AddonManager::try_lock_lada_operations() {
  struct Holder {
    std::shared_ptr<Impl> impl;
    util::AsyncMutex::Guard guard;
  };
  auto guard = impl_->lada_guard.try_lock();
  if (!guard) return nullptr;
  return std::make_shared<Holder>(Holder{impl_, std::move(guard)});
}

bool AddonManager::shutting_down() const { return impl_->shutting_down->load(); }

std::shared_ptr<std::atomic<bool>> AddonManager::lada_cancel_flag() const { return impl_->lada_install_cancel; }

lada::LadaBackend AddonManager::lada_configured_backend() const { return impl_->lada_configured_backend(); }

const ManagerOptions& AddonManager::options() const { return impl_->options; }

asio::thread_pool& AddonManager::blocking_pool() { return impl_->pool(); }

std::optional<LadaRecordSnapshot> AddonManager::lada_record_snapshot() {
  const AddonDefinition* definition = find_addon("lada");
  // Reads the disk, so it is done before the table's lock is taken.
  const bool installed = definition && impl_->installed(*definition);
  return impl_->with_entry("lada", [&](AddonRuntime* entry) -> std::optional<LadaRecordSnapshot> {
    if (!entry) return std::nullopt;
    return LadaRecordSnapshot{entry->readiness, entry->status, installed};
  });
}

// Replaces all three fields under one hold of the lock, so a reader never sees the new status
// beside old progress. An empty optional clears its field.
void AddonManager::write_lada_record(AddonStatus status, std::optional<lada::LadaReadiness> readiness,
                                     std::optional<lada::LadaInstallProgress> progress) {
  impl_->with_entry("lada", [&](AddonRuntime* entry) {
    if (!entry) return;
    entry->status = std::move(status);
    entry->readiness = std::move(readiness);
    entry->installation_progress = std::move(progress);
  });
}

bool AddonManager::lada_install_in_progress() {
  // The presence of a progress report is what marks a running installation, so the installer must
  // clear it on every way out.
  return impl_->with_entry("lada", [](AddonRuntime* entry) { return entry && entry->installation_progress.has_value(); });
}

// Only raises the flag and returns; the installation ends when it next looks at it.
void AddonManager::request_lada_install_cancel() { impl_->lada_install_cancel->store(true); }

// The waiting counterpart of try_lock_lada_operations: it suspends until the operation before it
// is done and never returns null.
asio::awaitable<std::shared_ptr<void>> AddonManager::lock_lada_operations() {
  auto impl = impl_;
  // The holder keeps the manager's state, and so the lock, alive until it
  // releases the guard (members go in reverse order).
  struct Holder {
    std::shared_ptr<Impl> impl;
    util::AsyncMutex::Guard guard;
  };
  auto guard = co_await impl->lada_guard.lock();
  co_return std::make_shared<Holder>(Holder{impl, std::move(guard)});
}

// For callers that need just the address; the token and the connection pool are left out.
std::optional<std::string> running_addon_base_url(AddonManager& manager, std::string_view id) {
  auto endpoint = manager.running_endpoint(id);
  if (!endpoint) return std::nullopt;
  return endpoint->base_url;
}

std::optional<SidecarEndpoint> running_sidecar_endpoint(AddonManager& manager, std::string_view id) {
  return manager.running_endpoint(id);
}

// Goes by folder name alone, so it must not run beside an installation that is still using its
// staging folder.
Outcome remove_stale_lada_data(const std::filesystem::path& addons_dir) {
  std::error_code error;
  std::filesystem::directory_iterator entries(addons_dir, error);
  // A folder that cannot be listed, as before the first installation, counts as nothing to remove.
  if (error) return Outcome::ok();
  for (const auto& entry : entries) {
    const std::string name = util::utf8_lossy(entry.path().filename().native());
    if (!name.starts_with(".lada-staging-") && !name.starts_with(".lada-backup-")) continue;
    std::error_code removal;
    // Built from the entry's raw name: the lossy copy above serves only the prefix test and could
    // differ from the name on disk.
    std::filesystem::remove_all(addons_dir / entry.path().filename(), removal);
    if (removal) return Outcome::fail(fmt::format("Failed to remove stale LADA installation data: {}", removal.message()));
  }
  // Makes the removals last through a power loss, which deleting alone does not promise.
  return sync_directory(addons_dir);
}

// Flushes the directory's own entries, meaning the names created, renamed or removed in it, and
// not the contents of the files.
Outcome sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return Outcome::fail(fmt::format("Failed to sync LADA installation directory: {}",
                                     std::error_code(errno, std::generic_category()).message()));
  int result = 0;
  do {
    // A signal can interrupt the call before it is done; only that case is repeated, and other
    // errors are reported.
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  // Saved before the descriptor is closed, since close may change errno.
  const int error = result != 0 ? errno : 0;
  ::close(fd);
  if (error != 0)
    return Outcome::fail(fmt::format("Failed to sync LADA installation directory: {}",
                                     std::error_code(error, std::generic_category()).message()));
  return Outcome::ok();
}

}  // namespace quillmarsh::addons::manager

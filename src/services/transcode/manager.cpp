/*
 * Starts, tracks and stops HLS streams, each backed by an ffmpeg process and a folder of its own.
 * A start takes a ticket, retires the owner's earlier streams, probes the source, spawns ffmpeg,
 * waits for the first segment and only then registers the stream for lookup. Generation counters
 * tell a running start that a newer start or a stop has overtaken it. Locks are taken in the order
 * state_mutex_, streams_mutex_, then the stream's own mutex_. Streams are removed from the map
 * under those locks but stopped after their release, because stopping waits for a process and
 * deletes files.
 */
#include "services/transcode/manager.h"

#include "server/blocking.h"
#include "services/media_formats.h"
#include "services/video_preview.h"
#include "util/log.h"
#include "util/owner_only.h"
#include "util/text.h"
#include "util/uuid.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <system_error>

namespace quillmarsh::services::transcode {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// With READINESS_POLL this bounds each ffmpeg attempt: 200 checks of 100 ms give 20 s, so an
// encode that falls back from hardware to software may wait twice that.
constexpr int READINESS_CHECKS = 200;
constexpr std::chrono::milliseconds READINESS_POLL{100};
constexpr std::uintmax_t FIRST_SEGMENT_MIN_BYTES = 1000;
constexpr std::string_view FOLDER_PREFIX = "transcode_";

std::shared_ptr<spdlog::logger> transcode_log() { return util::log::get("quillmarsh_lib::services::transcode"); }

// The kind follows from the text: only the exact SUPERSEDED message yields Kind::Superseded, so
// that constant must be passed unchanged.
TranscodeError failed(std::string_view message) {
  const auto kind = message == SUPERSEDED ? TranscodeError::Kind::Superseded : TranscodeError::Kind::Failed;
  return {kind, std::string(message)};
}

// Serves the log line only: words that contain spaces are not quoted, so the result cannot be
// split back into arguments.
std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text.append(separator);
    text.append(word);
  }
  return text;
}

// Ready means that the playlist exists and the first segment holds more than 1000 bytes: 1000 is
// still too small, 1001 passes. A missing segment sets `ec` and counts as not ready. The segment
// name must match the kind of output ffmpeg was told to write.
bool stream_ready(const fs::path& hls_dir, const char* first_segment) {
  std::error_code ec;
  if (!fs::exists(hls_dir / "playlist.m3u8", ec)) return false;
  const auto size = fs::file_size(hls_dir / first_segment, ec);
  return !ec && size > FIRST_SEGMENT_MIN_BYTES;
}

// Wakes the readiness check as soon as ffmpeg finishes a file in the stream's
// folder, so a start does not wait out the rest of a poll; the poll stays as
// the bound, and alone where the folder cannot be watched.
class FolderNotice {
 public:
  // The folder must already exist, since the watch is placed on it here. On failure the descriptor
  // simply stays closed, which wait() takes as the sign to use the timer alone.
  FolderNotice(const boost::asio::any_io_executor& executor, const fs::path& folder) : descriptor_(executor) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    if (::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
      ::close(fd);
      return;
    }
    // From here the descriptor owns `fd` and closes it on destruction; the early returns above
    // must deal with it themselves.
    descriptor_.assign(fd);
  }

  // Until something changed in the folder or `limit` passed.
  boost::asio::awaitable<void> wait(boost::asio::steady_timer& timer, Clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    timer.expires_after(limit);
    if (!descriptor_.is_open()) {
      co_await timer.async_wait(boost::asio::use_awaitable);
      co_return;
    }
    // The first of the two waits to finish cancels the other, so neither is left pending on
    // `timer` or the descriptor when the next round begins.
    co_await (timer.async_wait(boost::asio::use_awaitable) ||
              descriptor_.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable));
    // The events only say "look again"; what they name is read from the folder.
    char events[4096];
    // Drains the queue until the non-blocking read finds nothing more. Events left unread would
    // keep the descriptor readable and turn the caller's loop into a busy one.
    while (::read(descriptor_.native_handle(), events, sizeof events) > 0) {
    }
  }

 private:
  boost::asio::posix::stream_descriptor descriptor_;
};

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A settled race between a piece of blocking work and the exit step: the
// first to settle resumes the waiting start.
template <class T>
struct Race {
  // Guards every field below, as the worker in the pool, the shutdown and the resumed start may
  // touch them from different threads.
  std::mutex mutex;
  bool settled = false;
  std::optional<T> value;
  std::exception_ptr error;
  std::function<void()> resume;

  // Needs `resume` to be set before anyone can call it. Later calls return early, so the start is
  // resumed once even when the work finishes after the shutdown woke it. The callback runs outside
  // the lock, because the resumed start locks the same mutex to read the result.
  void settle() {
    std::function<void()> waiting;
    {
      std::lock_guard lock(mutex);
      if (settled) return;
      settled = true;
      waiting = std::move(resume);
    }
    waiting();
  }
};

}  // namespace

// A quarter of the hardware threads, at least one: 16 threads allow 4 encodes, while 2 threads, or
// an unknown count reported as 0, allow 1.
std::size_t default_encoding_cap() { return std::max<std::size_t>(1, std::thread::hardware_concurrency() / 4); }

// --- TranscodeStream --------------------------------------------------------

TranscodeStream::TranscodeStream(std::optional<util::process::Child> child, std::string stream_id, fs::path hls_dir,
                                 fs::path root_dir, std::string owner, bool encoding)
    : stream_id(std::move(stream_id)),
      hls_dir(std::move(hls_dir)),
      root_dir(std::move(root_dir)),
      owner(std::move(owner)),
      encoding(encoding),
      child_(std::move(child)),
      last_access_(Clock::now().time_since_epoch().count()) {}

TranscodeStream::~TranscodeStream() { stop(); }

// Kills the whole process group and waits for the child before deleting the folder, so that ffmpeg
// cannot write into it again afterwards. `child_` stays set, which lets exit_status() and
// stderr_tail() be asked after a stop. It blocks, so coroutines send it to the pool. Deletion
// errors are dropped, as the destructor calls this too.
void TranscodeStream::stop() {
  {
    std::lock_guard lock(mutex_);
    if (child_) {
      child_->kill_group();
      child_->wait();
    }
  }
  std::error_code ec;
  if (!root_dir.empty()) fs::remove_all(root_dir, ec);
}

bool TranscodeStream::ffmpeg_running() {
  std::lock_guard lock(mutex_);
  return child_ && child_->running();
}

std::optional<std::string> TranscodeStream::exit_status() {
  std::lock_guard lock(mutex_);
  // Nothing is returned both for a stream without a child and for one still running; the readiness
  // loop reads either as "keep waiting".
  if (!child_ || child_->running()) return std::nullopt;
  if (auto code = child_->exit_code()) return fmt::format("exit status: {}", *code);
  if (auto signal = child_->exit_signal()) {
    // sigabbrev_np gives the name without its prefix, or null for an unknown number: signal 9
    // becomes "signal: 9 (SIGKILL)".
    const char* name = ::sigabbrev_np(*signal);
    return name ? fmt::format("signal: {} (SIG{})", *signal, name) : fmt::format("signal: {}", *signal);
  }
  return std::string("exit status: unknown");
}

std::string TranscodeStream::stderr_tail() {
  std::lock_guard lock(mutex_);
  return child_ ? child_->stderr_tail() : std::string();
}

// The time is kept as a bare tick count, so touch_stream can update it while holding the map's
// lock only as a reader.
void TranscodeStream::touch() { last_access_ = Clock::now().time_since_epoch().count(); }

Clock::time_point TranscodeStream::last_access() const {
  return Clock::time_point(Clock::duration(last_access_.load()));
}

// --- TranscodeManager -------------------------------------------------------

TranscodeManager::TranscodeManager(ManagerOptions options) : options_(std::move(options)) {
  const auto& folder = options_.folder;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path());
  // mkdir sets the narrow mode at creation, leaving no moment with a wider one. EEXIST is accepted
  // here, then the directory check rejects a plain file of that name, and narrow_mode covers a
  // folder that was already there.
  if (::mkdir(folder.c_str(), util::OWNER_ONLY_FOLDER_MODE) != 0 && errno != EEXIST)
    throw fs::filesystem_error("cannot create the transcode folder", folder,
                               std::error_code(errno, std::generic_category()));
  if (!fs::is_directory(folder))
    throw fs::filesystem_error("cannot create the transcode folder", folder,
                               std::make_error_code(std::errc::not_a_directory));
  util::narrow_mode(folder, util::OWNER_ONLY_FOLDER_MODE);

  // A killed process leaves its streams behind; no stream of this process
  // exists yet, so every one of them is stale.
  std::error_code ec;
  // Only entries with the stream prefix go; other content of the folder stays. Two live managers
  // must not share a folder, since the later one would delete the streams of the earlier here.
  for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
    if (!entry->path().filename().string().starts_with(FOLDER_PREFIX)) continue;
    std::error_code ignored;
    fs::remove_all(entry->path(), ignored);
  }

  sweeper_ = std::thread([this] { sweep_loop(); });
}

// The sweeper is joined first, so it no longer touches the map when the remaining streams are
// stopped. No start can be running by now, as each holds a shared pointer to the manager.
TranscodeManager::~TranscodeManager() {
  {
    std::lock_guard lock(sweep_mutex_);
    sweep_stop_ = true;
  }
  sweep_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  stop_all_streams();
}

// Looking up a stream also counts as using it: this resets the idle time that stop_idle_streams()
// compares. An unknown or already stopped id gives nothing.
std::optional<fs::path> TranscodeManager::touch_stream(std::string_view stream_id) {
  std::shared_lock lock(streams_mutex_);
  auto found = streams_.find(std::string(stream_id));
  if (found == streams_.end()) return std::nullopt;
  found->second->touch();
  return found->second->hls_dir;
}

std::vector<std::string> TranscodeManager::stream_ids() const {
  std::shared_lock lock(streams_mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, stream] : streams_) ids.push_back(id);
  return ids;
}

// The caller holds state_mutex_. `which` runs under the exclusive map lock and must not take it
// again. The streams are handed back still running, for the caller to stop once its locks are
// released.
std::vector<std::shared_ptr<TranscodeStream>> TranscodeManager::take_streams_locked(
    const std::function<bool(const TranscodeStream&)>& which) {
  std::unique_lock lock(streams_mutex_);
  std::vector<std::shared_ptr<TranscodeStream>> taken;
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (which(*it->second)) {
      taken.push_back(std::move(it->second));
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void TranscodeManager::stop_owner_streams(const std::string& owner) {
  std::vector<std::shared_ptr<TranscodeStream>> taken;
  {
    std::lock_guard lock(state_mutex_);
    // Raised even when the owner has no stream, so that a start still in progress finds its ticket
    // outdated. Doing it under the same lock as the removal keeps such a start from registering in
    // between.
    ++owner_generations_[owner];
    taken = take_streams_locked([&](const TranscodeStream& stream) { return stream.owner == owner; });
  }
  for (auto& stream : taken) stream->stop();
}

// Leaves the generations alone: a start of the same owner that is still in progress goes on. An
// unknown id is ignored.
void TranscodeManager::stop_stream(std::string_view stream_id) {
  std::shared_ptr<TranscodeStream> taken;
  {
    std::lock_guard lock(state_mutex_);
    std::unique_lock streams_lock(streams_mutex_);
    auto found = streams_.find(std::string(stream_id));
    if (found == streams_.end()) return;
    taken = std::move(found->second);
    streams_.erase(found);
  }
  taken->stop();
}

void TranscodeManager::stop_all_streams() {
  std::vector<std::shared_ptr<TranscodeStream>> taken;
  {
    std::lock_guard lock(state_mutex_);
    // Outdates the tickets of all owners at once, including starts that have no stream in the map
    // yet.
    ++global_generation_;
    taken = take_streams_locked([](const TranscodeStream&) { return true; });
  }
  for (auto& stream : taken) stream->stop();
}

void TranscodeManager::stop_idle_streams() {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<TranscodeStream>> taken;
  {
    std::lock_guard lock(state_mutex_);
    // A held stream is exempt however long it goes unused. No generation changes here, so idling
    // out one stream does not disturb a start in progress.
    taken = take_streams_locked(
        [&](const TranscodeStream& stream) { return !stream.held && now - stream.last_access() > options_.idle_limit; });
  }
  for (auto& stream : taken) {
    stream->stop();
    transcode_log()->info("[Transcode {}] Stopped: no file of it was asked for in {:.1}s", stream->stream_id,
                          std::chrono::duration<double>(options_.idle_limit).count());
  }
}

void TranscodeManager::sweep_loop() {
  // Looks four times per idle limit, but between 10 ms and 1 s apart: a limit of 2 s is checked
  // every 500 ms, one of 60 s every second rather than every 15 s.
  const auto period = std::clamp<std::chrono::milliseconds>(options_.idle_limit / 4, std::chrono::milliseconds(10),
                                                            std::chrono::seconds(1));
  std::unique_lock lock(sweep_mutex_);
  while (!sweep_cv_.wait_for(lock, period, [&] { return sweep_stop_; })) {
    // Unlocked during the sweep, so sweep_mutex_ is never held while the other locks are taken or
    // a process is waited for.
    lock.unlock();
    stop_idle_streams();
    lock.lock();
  }
}

// The order matters: the flag bars new starts and registrations, the wakers interrupt starts
// waiting on a probe or loudness pass, then all starts are waited for, and the streams registered
// before are stopped last.
boost::asio::awaitable<void> TranscodeManager::shut_down(boost::asio::thread_pool& pool) {
  std::map<std::uint64_t, std::function<void()>> wakers;
  {
    std::lock_guard lock(state_mutex_);
    shutting_down_ = true;
    // Taken under the same lock that sets the flag: a start in unless_shutdown() has either left
    // its waker here already or will see the flag itself.
    wakers.swap(shutdown_wakers_);
  }
  for (auto& [ticket, wake] : wakers) wake();
  // The blocking work is named, never a temporary in the co_await: GCC 12
  // destroys such temporaries twice.
  auto wait_for_starts = [this] {
    std::unique_lock lock(state_mutex_);
    starts_done_.wait(lock, [&] { return in_flight_.empty(); });
  };
  auto stop_all = [this] { stop_all_streams(); };
  co_await server::run_blocking(pool, wait_for_starts);
  co_await server::run_blocking(pool, stop_all);
}

// The caller holds state_mutex_. A ticket is valid only while both its generations are current: if
// a start got owner generation 3 and the owner starts again, the counter reads 4 and the first
// start is overtaken. A shutdown overtakes everyone.
bool TranscodeManager::superseded_locked(const Ticket& ticket) const {
  if (shutting_down_ || global_generation_ != ticket.global_generation) return true;
  auto found = owner_generations_.find(ticket.owner);
  return found == owner_generations_.end() || found->second != ticket.owner_generation;
}

bool TranscodeManager::superseded(const Ticket& ticket) const {
  std::lock_guard lock(state_mutex_);
  return superseded_locked(ticket);
}

// The caller holds state_mutex_. Counts encodes of other owners, both starting and running; the
// owner's own are left out because a new start replaces them. A stream whose ffmpeg has finished
// no longer counts, though its files may still be served.
std::size_t TranscodeManager::encoding_load_locked(const std::string& owner) const {
  std::size_t load = 0;
  for (const auto& [ticket, start] : in_flight_)
    if (start.encoding && start.owner != owner) ++load;
  std::shared_lock lock(streams_mutex_);
  for (const auto& [id, stream] : streams_)
    if (stream->encoding && stream->owner != owner && stream->ffmpeg_running()) ++load;
  return load;
}

void TranscodeManager::finish_start(std::uint64_t ticket) {
  std::lock_guard lock(state_mutex_);
  in_flight_.erase(ticket);
  shutdown_wakers_.erase(ticket);
  if (in_flight_.empty()) starts_done_.notify_all();
}

// Runs `work` in the pool and waits for it or the shutdown. An empty result means the shutdown
// came first, and an exception from `work` is rethrown here. After a shutdown the work may still
// be running, so it must own what it uses; `race` is shared for the same reason.
template <class T, class Work>
boost::asio::awaitable<std::optional<T>> TranscodeManager::unless_shutdown(boost::asio::thread_pool& pool,
                                                                           std::uint64_t ticket, Work work) {
  auto race = std::make_shared<Race<T>>();
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&](auto handler) {
        // The handler can only be moved while std::function needs a copyable target, hence the
        // shared pointer around it.
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        // Posting brings the start back on its own executor instead of running it on the pool
        // thread or inside shut_down().
        race->resume = [waiting] { boost::asio::post(std::move(*waiting)); };
        bool stopping = false;
        {
          std::lock_guard lock(state_mutex_);
          stopping = shutting_down_;
          if (!stopping) shutdown_wakers_[ticket] = [race] { race->settle(); };
        }
        if (stopping) {
          race->settle();
          return;
        }
        boost::asio::post(pool, [race, work = std::move(work)]() mutable {
          try {
            // Runs without the lock, so a shutdown can settle the race meanwhile. The result is
            // stored before settle(), so the resumed start finds it.
            auto value = work();
            std::lock_guard lock(race->mutex);
            race->value.emplace(std::move(value));
          } catch (...) {
            std::lock_guard lock(race->mutex);
            race->error = std::current_exception();
          }
          race->settle();
        });
      },
      boost::asio::use_awaitable);
  {
    std::lock_guard lock(state_mutex_);
    shutdown_wakers_.erase(ticket);
  }
  std::lock_guard lock(race->mutex);
  if (race->error) std::rethrow_exception(race->error);
  co_return std::move(race->value);
}

// Throws a TranscodeError when refused, overtaken or failed. The ticket is checked again after the
// long waits, and finally under the lock that registers the stream.
boost::asio::awaitable<TranscodeStart> TranscodeManager::start(boost::asio::thread_pool& pool, StartRequest request) {
  // Keeps the manager alive until this coroutine ends; `finish` below still uses it in its
  // destructor.
  auto self = shared_from_this();
  auto log = transcode_log();
  const auto& owner = request.owner;

  // Admission: the owner's earlier starts become superseded and its streams
  // are taken out; then the cap is checked against the other owners' load.
  Ticket ticket;
  std::vector<std::shared_ptr<TranscodeStream>> replaced;
  bool refused = false;
  {
    std::lock_guard lock(state_mutex_);
    if (shutting_down_) throw failed(SHUTDOWN_IN_PROGRESS);
    ticket.id = ++next_ticket_;
    ticket.owner = owner;
    ticket.owner_generation = ++owner_generations_[owner];
    ticket.global_generation = global_generation_;
    replaced = take_streams_locked([&](const TranscodeStream& stream) { return stream.owner == owner; });
    const bool encoding = !request.quality.remux;
    // With a cap of 4, three running encodes and one starting, all of other owners, refuse this
    // one. The refused start still enters in_flight_, so a shutdown waits for it, but without
    // counting as an encode.
    refused = encoding && encoding_load_locked(owner) >= options_.encoding_cap;
    in_flight_[ticket.id] = InFlight{owner, encoding && !refused};
  }
  // Takes the start off the books on every way out, exceptions included. Locals declared later are
  // destroyed earlier, so an unregistered stream is let go before shut_down() may see this start
  // as done.
  struct Finish {
    TranscodeManager& manager;
    std::uint64_t ticket;
    ~Finish() { manager.finish_start(ticket); }
  } finish{*this, ticket.id};

  // The blocking work is named, never a temporary in the co_await: GCC 12
  // destroys such temporaries twice.
  auto stop_replaced = [&replaced] {
    for (auto& stream : replaced) stream->stop();
  };
  if (!replaced.empty()) co_await server::run_blocking(pool, stop_replaced);
  replaced.clear();
  if (refused) throw TranscodeError(TranscodeError::Kind::TooManyStreams, std::string(TOO_MANY_STREAMS));

  const std::string stream_id = util::make_uuid_v4();
  const fs::path source = request.file_path;
  const auto admitted = Clock::now();

  // Named, not temporaries: GCC 12 destroys a lambda passed as a temporary
  // straight into a coroutine's parameter twice.
  const auto probe_work = [source] { return probe_transcode_source(source); };
  const auto gain_work = [source] { return detect_audio_gain(source); };
  // The loudness pass needs nothing the probe finds, so an encode begins it
  // beside the probe: the start waits for the longer of the two, not their
  // sum. The probe is still waited for on its own, so a superseded start
  // gives up as soon as the probe is done, and the exit step interrupts
  // either wait. The pass begins before the probe can tell whether there is
  // sound; for a silent file its answer is dropped. A copy needs no gain; a
  // copy that the probe turns into an encode measures it afterwards.
  std::shared_future<std::optional<double>> early_gain;
  if (!request.quality.remux) {
    std::packaged_task<std::optional<double>()> measure(gain_work);
    // Shared, because `gain_result` is a const lambda that gets copied, and a plain future can be
    // neither copied nor read through const. An exception of the measurement is kept and thrown by
    // get().
    early_gain = measure.get_future().share();
    boost::asio::post(pool, std::move(measure));
  }
  const auto gain_result = [early_gain, gain_work] { return early_gain.valid() ? early_gain.get() : gain_work(); };
  auto probed = co_await unless_shutdown<TranscodeProbe>(pool, ticket.id, probe_work);
  if (!probed) throw failed(SHUTDOWN_IN_PROGRESS);
  const TranscodeProbe probe = *probed;
  if (probe.not_a_video) throw TranscodeError(TranscodeError::Kind::NotAVideo, std::string(media_formats::NOT_A_VIDEO));
  if (probe.demuxer.empty()) throw failed(UNREADABLE_SOURCE);
  log->info("[Transcode] Detected: {}x{}, {:.1f}s, {:.2f}fps, audio={}", probe.width, probe.height, probe.duration,
            probe.fps, probe.has_audio);
  if (superseded(ticket)) throw failed(SUPERSEDED);

  // Only H.264 and HEVC copy into the remux output; anything else encodes,
  // and then counts against the cap like any encode.
  TranscodeQuality quality = request.quality;
  if (quality.remux && !can_remux_codec(probe.video_codec)) {
    quality.remux = false;
    // The check and the mark happen under one lock, so two starts cannot both take the last free
    // place.
    std::lock_guard lock(state_mutex_);
    if (encoding_load_locked(owner) >= options_.encoding_cap)
      throw TranscodeError(TranscodeError::Kind::TooManyStreams, std::string(TOO_MANY_STREAMS));
    in_flight_[ticket.id].encoding = true;
  }
  const bool remux = quality.remux;

  std::optional<double> gain;
  if (probe.has_audio && !remux) {
    // Two layers of optional: the outer one is empty when the shutdown interrupted the wait, the
    // inner one when no peak could be measured, in which case the encode goes on without gain.
    auto measured = co_await unless_shutdown<std::optional<double>>(pool, ticket.id, gain_result);
    if (!measured) throw failed(SHUTDOWN_IN_PROGRESS);
    gain = *measured;
  }
  if (superseded(ticket)) throw failed(SUPERSEDED);
  const auto learned_at = Clock::now();

  // The prefix is what the constructor looks for when it clears leftovers. The first 8 characters
  // of the id are the UUID's first group, without a dash.
  const fs::path root_dir = options_.folder / (std::string(FOLDER_PREFIX) + stream_id.substr(0, 8));
  const fs::path hls_dir = root_dir / "hls";

  const auto caps_of = options_.caps;
  auto read_caps = [caps_of] { return caps_of(); };
  const HardwareCaps caps = co_await server::run_blocking(pool, read_caps);
  std::vector<std::vector<std::string>> attempts;
  attempts.push_back(
      build_hls_ffmpeg_args(source, hls_dir, quality, request.start_position, gain, request.force_cfr, probe, caps));
  // Empty capabilities make the second word list a software encode. A copy uses no encoder, so it
  // has a single attempt.
  if (caps.nvenc && !remux)
    attempts.push_back(build_hls_ffmpeg_args(source, hls_dir, quality, request.start_position, gain, request.force_cfr,
                                             probe, HardwareCaps{}));
  const char* first_segment = remux ? "segment_0.m4s" : "segment_0.ts";
  const bool encoding = !remux;

  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  std::vector<std::string> messages;
  std::shared_ptr<TranscodeStream> ready;
  Clock::time_point spawned_at;
  for (std::size_t attempt = 0; attempt < attempts.size() && !ready; ++attempt) {
    if (attempt > 0) log->warn("[Transcode {}] Hardware startup failed; retrying software encoding", stream_id);
    if (superseded(ticket)) throw failed(SUPERSEDED);

    const auto& words = attempts[attempt];
    auto spawn = [&words, &stream_id, &owner, root_dir, hls_dir, encoding, log] {
      std::error_code ec;
      // Done for each attempt, since stopping a failed one deletes the whole stream folder.
      fs::create_directories(hls_dir, ec);
      if (ec) throw failed("Failed to create temp dir: " + ec.message());
      log->info("[Transcode {}] Starting FFmpeg: {}", stream_id, joined(words, " "));
      util::process::Options options{.argv = words,
                                     .stdin_mode = util::process::Input::Null,
                                     .stdout_mode = util::process::Output::Discard,
                                     .stderr_mode = util::process::Output::Capture};
      try {
        auto child = util::process::Child::spawn(options);
        return std::make_shared<TranscodeStream>(std::move(child), stream_id, hls_dir, root_dir, owner, encoding);
      } catch (const std::system_error& e) {
        // Nothing runs, but the folder was made for it.
        fs::remove_all(root_dir, ec);
        throw failed("Failed to spawn FFmpeg: " + e.code().message());
      }
    };
    auto stream = co_await server::run_blocking(pool, spawn);
    spawned_at = Clock::now();

    std::optional<std::string> failure;
    bool overtaken = false;
    // Set up after the folder exists and before the first check: a file finished between a check
    // and the following wait leaves an event queued, and that wait returns at once.
    FolderNotice notice(executor, hls_dir);
    const auto give_up_at = spawned_at + READINESS_CHECKS * READINESS_POLL;
    for (;;) {
      if (superseded(ticket)) {
        overtaken = true;
        break;
      }
      // Asked before the exit status, so a short source that ffmpeg has already finished counts as
      // ready and not as failed. It also precedes the time check, which gives the folder a last
      // look at the limit.
      if (stream_ready(hls_dir, first_segment)) {
        log->info("[Transcode {}] Ready after {:.1f}s", stream_id, seconds_between(spawned_at, Clock::now()));
        ready = stream;
        break;
      }
      if (auto status = stream->exit_status()) {
        failure = "FFmpeg exited before HLS became ready (" + *status + ")";
        break;
      }
      const auto now = Clock::now();
      if (now >= give_up_at) {
        failure = "Timeout waiting for HLS playlist";
        break;
      }
      // The wait is cut to the time left, so the last round does not run past the limit.
      co_await notice.wait(timer, std::min<Clock::duration>(READINESS_POLL, give_up_at - now));
    }
    auto stop_attempt = [stream] { stream->stop(); };
    // Stopped first: a killed ffmpeg closes its pipe, so its last words are in.
    // Only the reason is told, not the banner ffmpeg prints before it.
    auto stop_and_tell = [stream] {
      stream->stop();
      return video_preview::without_banner(util::utf8_lossy(stream->stderr_tail()));
    };
    if (overtaken) {
      co_await server::run_blocking(pool, stop_attempt);
      throw failed(SUPERSEDED);
    }
    if (failure) {
      const std::string tail = co_await server::run_blocking(pool, stop_and_tell);
      // ffmpeg's words name paths and this machine's build: the log keeps
      // them, the caller learns the reason alone.
      log->warn("[Transcode {}] {}{}", stream_id, *failure, tail.empty() ? std::string() : ": " + tail);
      // The loop then goes on to the software attempt if there is one. If all fail, the caller
      // gets the last reason.
      messages.push_back(*failure);
    }
  }
  if (!ready) throw failed(messages.empty() ? std::string("FFmpeg did not start") : messages.back());

  bool registered = false;
  {
    std::lock_guard lock(state_mutex_);
    // Checked under the same lock as the insertion, so a stop cannot fall between the two and miss
    // the stream.
    if (!superseded_locked(ticket)) {
      std::unique_lock streams_lock(streams_mutex_);
      // The idle time has run since the spawn, so it is reset before the sweeper can see the
      // stream; `held` is set before the insertion for the same reason.
      ready->touch();
      ready->held = request.held;
      streams_[stream_id] = ready;
      registered = true;
    }
  }
  auto stop_ready = [ready] { ready->stop(); };
  if (!registered) {
    co_await server::run_blocking(pool, stop_ready);
    throw failed(SUPERSEDED);
  }

  log->debug("[Transcode {}] Start phases: probe and loudness {:.3f} s, ffmpeg words and spawn {:.3f} s, "
             "first segment {:.3f} s",
             stream_id, seconds_between(admitted, learned_at), seconds_between(learned_at, spawned_at),
             seconds_between(spawned_at, Clock::now()));
  // The duration is that of the whole source as probed, not what remains after the start position.
  co_return TranscodeStart{.stream_id = stream_id,
                           .stream_url = "/api/settings/transcode/stream/" + stream_id + "/playlist.m3u8",
                           .duration = probe.duration,
                           .start_position = request.start_position,
                           .width = probe.width,
                           .height = probe.height};
}

boost::asio::awaitable<TranscodeStart> start_hls_transcode(std::shared_ptr<TranscodeManager> manager,
                                                           boost::asio::thread_pool& pool, StartRequest request) {
  // `manager` lives in this coroutine's frame, which keeps the object alive until start() has
  // taken its own reference.
  co_return co_await manager->start(pool, std::move(request));
}

}  // namespace quillmarsh::services::transcode

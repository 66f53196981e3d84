// The live HLS streams of library videos: ffmpeg writes a playlist and
// numbered segments into a folder of the program's own while a player
// already reads them.
//
// Streams belong to a client (the peer address of the request that started
// them). A start supersedes that client's starts still in flight and stops
// that client's streams; other clients keep theirs. Encoding is bounded: at
// most `encoding_cap` streams encode at once (stream copies, and streams
// whose ffmpeg has finished, do not count). A stream none of whose files was
// asked for within `idle_limit` is stopped, so an abandoned player does not
// leave ffmpeg encoding to the end of the file.
//
// Folders: <folder>/transcode_<first 8 characters of the stream id>/hls,
// the folder itself owner-only; start-up removes every transcode_* a killed
// process left there. A stop kills ffmpeg's process group, reaps it and
// removes the stream's folder.
#pragma once

#include "services/transcode/hls_args.h"
#include "util/process.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quillmarsh::services::transcode {

inline constexpr std::string_view TOO_MANY_STREAMS =
    "Too many transcode streams are running; try again when one has ended";
inline constexpr std::string_view SHUTDOWN_IN_PROGRESS = "Application shutdown is in progress";
inline constexpr std::string_view SUPERSEDED = "Transcode start was superseded";
inline constexpr std::string_view UNREADABLE_SOURCE = "The video could not be read";

// max(1, processors / 4).
std::size_t default_encoding_cap();

// One running (or finished) ffmpeg and its folder. Dropping it stops it.
class TranscodeStream {
 public:
  TranscodeStream(std::optional<util::process::Child> child, std::string stream_id, std::filesystem::path hls_dir,
                  std::filesystem::path root_dir, std::string owner, bool encoding);
  ~TranscodeStream();
  TranscodeStream(const TranscodeStream&) = delete;
  TranscodeStream& operator=(const TranscodeStream&) = delete;

  // SIGKILL to ffmpeg's process group, the child reaped, `root_dir` removed
  // with everything in it. Errors are ignored; a second call does nothing
  // more than the removal. Blocking.
  void stop();

  bool ffmpeg_running();
  // How ffmpeg ended ("exit status: 1", "signal: 9 (SIGKILL)"), once it has.
  std::optional<std::string> exit_status();
  // The last words ffmpeg wrote to its standard error. Blocking (up to 1 s
  // after its end, for the pipe to close).
  std::string stderr_tail();

  void touch();
  std::chrono::steady_clock::time_point last_access() const;

  const std::string stream_id;
  const std::filesystem::path hls_dir;
  const std::filesystem::path root_dir;
  const std::string owner;
  const bool encoding;  // re-encodes (counts against the cap); false for a stream copy
  bool held = false;    // set before the stream is registered, never after

 private:
  std::mutex mutex_;
  std::optional<util::process::Child> child_;
  std::atomic<std::chrono::steady_clock::rep> last_access_;
};

// A started stream, as the play route answers it.
struct TranscodeStart {
  std::string stream_id;
  std::string stream_url;  // "/api/settings/transcode/stream/{stream_id}/playlist.m3u8"
  double duration = 0;
  double start_position = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Why a start failed: the short text the play route passes on (never
// ffmpeg's output nor a path: those go to the log), and what kind of
// failure it was: the cap refused it (nothing was started then), a later
// start of the same owner took its place, or the file is not a video.
class TranscodeError : public std::runtime_error {
 public:
  enum class Kind { Failed, TooManyStreams, Superseded, NotAVideo };
  TranscodeError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct ManagerOptions {
  std::filesystem::path folder;  // <data dir>/cache/transcode
  std::size_t encoding_cap = default_encoding_cap();
  std::chrono::milliseconds idle_limit = std::chrono::seconds(120);
  // Whether this machine's NVENC really encodes (tests pretend it does).
  std::function<HardwareCaps()> caps = hardware_caps;
};

struct StartRequest {
  std::filesystem::path file_path;  // the canonical path the watched-path check returned
  TranscodeQuality quality;
  double start_position = 0;
  bool force_cfr = true;
  std::string owner;  // the starting request's peer address
  // Exempt from the idle stop until stopped by id: a cast receiver that
  // pauses for long asks for no file meanwhile, and must still resume.
  bool held = false;
};

class TranscodeManager : public std::enable_shared_from_this<TranscodeManager> {
 public:
  // Creates the folder (mode 0700) and removes every transcode_* in it.
  // Throws std::filesystem::filesystem_error when the folder cannot be made.
  explicit TranscodeManager(ManagerOptions options);
  // Stops every stream.
  ~TranscodeManager();
  TranscodeManager(const TranscodeManager&) = delete;
  TranscodeManager& operator=(const TranscodeManager&) = delete;

  const ManagerOptions& options() const { return options_; }

  // See start_hls_transcode below.
  boost::asio::awaitable<TranscodeStart> start(boost::asio::thread_pool& pool, StartRequest request);

  // The stream's hls folder, recording the request as the stream's latest
  // use; nothing for an unknown id.
  std::optional<std::filesystem::path> touch_stream(std::string_view stream_id);
  std::vector<std::string> stream_ids() const;

  // Ends one stream; an unknown id does nothing. Blocking.
  void stop_stream(std::string_view stream_id);

  // Ends `owner`'s streams and its starts in flight. Blocking.
  void stop_owner_streams(const std::string& owner);
  // Ends every stream and every start in flight. Blocking.
  void stop_all_streams();

  // The exit step: refuses new starts, wakes starts waiting in their probe
  // or loudness measurement, waits for the starts in flight to end, then
  // stops every stream. The blocking parts run on `pool`.
  boost::asio::awaitable<void> shut_down(boost::asio::thread_pool& pool);

  // Stops the streams idle for longer than the limit (the sweep thread
  // calls it; exposed for tests). Blocking.
  void stop_idle_streams();

 private:
  struct InFlight {
    std::string owner;
    bool encoding = false;
  };
  struct Ticket {
    std::uint64_t id = 0;
    std::uint64_t owner_generation = 0;
    std::uint64_t global_generation = 0;
    std::string owner;
  };

  // Under state_mutex_.
  bool superseded_locked(const Ticket& ticket) const;
  std::size_t encoding_load_locked(const std::string& owner) const;
  std::vector<std::shared_ptr<TranscodeStream>> take_streams_locked(
      const std::function<bool(const TranscodeStream&)>& which);

  void sweep_loop();
  // Runs `work` on `pool`; nothing when the exit step begins first (the work
  // then finishes unobserved: it has a time limit of its own).
  template <class T, class Work>
  boost::asio::awaitable<std::optional<T>> unless_shutdown(boost::asio::thread_pool& pool, std::uint64_t ticket,
                                                           Work work);
  bool superseded(const Ticket& ticket) const;
  void finish_start(std::uint64_t ticket);

  ManagerOptions options_;

  // Serialises the short sections: admission with its generation bump,
  // checkpoints, registration, stops. Never held across a wait.
  mutable std::mutex state_mutex_;
  std::condition_variable starts_done_;
  std::atomic<bool> shutting_down_{false};
  std::uint64_t global_generation_ = 0;
  std::unordered_map<std::string, std::uint64_t> owner_generations_;
  std::uint64_t next_ticket_ = 0;
  std::map<std::uint64_t, InFlight> in_flight_;
  // Starts waiting in their probe or measurement, woken by the exit step.
  std::map<std::uint64_t, std::function<void()>> shutdown_wakers_;

  // Taken after state_mutex_ where both are held.
  mutable std::shared_mutex streams_mutex_;
  std::unordered_map<std::string, std::shared_ptr<TranscodeStream>> streams_;

  std::mutex sweep_mutex_;
  std::condition_variable sweep_cv_;
  bool sweep_stop_ = false;
  std::thread sweeper_;
};

// Probes the source, measures its loudness, starts ffmpeg (hardware first,
// then software when the hardware attempt fails) and returns once the
// playlist and the first segment exist, with the stream registered. The
// blocking parts (probe, measurement, spawning) run on `pool`. Throws
// TranscodeError.
boost::asio::awaitable<TranscodeStart> start_hls_transcode(std::shared_ptr<TranscodeManager> manager,
                                                           boost::asio::thread_pool& pool, StartRequest request);

}  // namespace quillmarsh::services::transcode

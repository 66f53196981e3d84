/*
 * Starts, stops and restarts the helper's runtime. start_runtime finds the helper executable, runs
 * the session on its own thread, waits for the handshake, then gives the event loop a detached
 * thread and stores the runtime in the state under the runtime lock. A started runtime takes a new
 * epoch; stops and owner releases name that epoch, so a late call about an earlier runtime leaves
 * its successor alone. After a helper dies, its runtime has to leave the state before
 * recover_generation can bring up another, because start_runtime hands out whatever runtime is
 * stored without asking whether its helper still lives.
 */
#include "native_video/commands/runtime.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "native_video/commands/app_handle.h"
#include "native_video/commands/event_loop.h"
#include "native_video/commands/state.h"
#include "native_video/reply_channel.h"
#include "util/log.h"

namespace quillmarsh::native_video::commands {

namespace hp = helper_process;

namespace {

constexpr const char* NOT_RUNNING = "native video runtime is not running";

std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::native_video::commands"); }

// The error_code overload turns a missing or unreadable path into plain false instead of an
// exception.
bool regular_file_at(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);  // follows symbolic links
}

}  // namespace

void name_current_thread(const char* name) {
  // The kernel keeps 15 bytes of a thread's name; a longer one is refused whole, so it is cut to fit.
  char cut[16] = {};
  // The last byte stays zero as the terminator, so "native-video-runtime" becomes
  // "native-video-ru".
  for (std::size_t i = 0; i < sizeof cut - 1 && name[i] != '\0'; ++i) cut[i] = name[i];
  ::pthread_setname_np(::pthread_self(), cut);
}

NativeVideoRuntime::NativeVideoRuntime(Sender<RuntimeMessage> sender, std::thread thread)
    : command_sender(std::move(sender)), session_thread(std::move(thread)) {}

// The runtime held so far is shut down first, which joins its thread; assigning over a std::thread
// that is still joinable would terminate the process.
NativeVideoRuntime& NativeVideoRuntime::operator=(NativeVideoRuntime&& other) noexcept {
  if (this != &other) {
    shutdown_runtime(std::move(*this));
    command_sender = std::move(other.command_sender);
    session_thread = std::move(other.session_thread);
  }
  return *this;
}

// Shutdown goes out before the join, since the join waits for the session to end. A moved-from
// runtime skips both steps.
NativeVideoRuntime::~NativeVideoRuntime() {
  // A session that has already ended hands the message back; it is dropped here.
  if (command_sender) (void)command_sender.send(hp::session_message::Shutdown{});
  // The session bounds this wait itself: two seconds for the helper to go, then a kill.
  if (session_thread.joinable()) session_thread.join();
  command_sender.reset();
}

void shutdown_runtime(NativeVideoRuntime runtime) {
  // Leaving this function destroys `runtime`, and that is the shutdown.
  (void)runtime;
}

HelperLookup helper_lookup_for(const AppHandle& app) {
  HelperLookup lookup;
  if (const char* configured = std::getenv("QUILLMARSH_NATIVE_VIDEO_HELPER")) lookup.configured = configured;
  lookup.resource_dir = app.resource_dir();
  std::error_code error;
  // If the link cannot be read, the executable stays unset and find_helper leaves out that
  // candidate.
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) lookup.executable = std::move(executable);
#ifdef QUILLMARSH_BUILD_TREE_NATIVE_VIDEO_HELPER
  // Development builds only: an installed program never runs a file from a fixed path nobody checks.
  lookup.build_tree_helper = std::filesystem::path(QUILLMARSH_BUILD_TREE_NATIVE_VIDEO_HELPER);
#endif
  return lookup;
}

// A configured path is final: if it is no regular file the lookup fails rather than falling back.
// Without one, the first regular file in candidate order wins. With resource directory /r and
// executable /b/app the order is /r/native-video/quillmarsh-native-video,
// /r/quillmarsh-native-video, /b/quillmarsh-native-video, then the build tree's helper.
Outcome<std::filesystem::path> find_helper(const HelperLookup& lookup) {
  if (lookup.configured) {
    std::filesystem::path configured(*lookup.configured);
    if (regular_file_at(configured)) return configured;
    return Outcome<std::filesystem::path>::failure("configured native video helper is missing: " +
                                                   configured.string());
  }
  std::vector<std::filesystem::path> candidates;
  if (lookup.resource_dir) {
    candidates.push_back(*lookup.resource_dir / "native-video" / "quillmarsh-native-video");
    candidates.push_back(*lookup.resource_dir / "quillmarsh-native-video");
  }
  if (lookup.executable && lookup.executable->has_parent_path())
    candidates.push_back(lookup.executable->parent_path() / "quillmarsh-native-video");
  if (lookup.build_tree_helper) candidates.push_back(*lookup.build_tree_helper);
  for (const auto& candidate : candidates)
    if (regular_file_at(candidate)) return candidate;
  return Outcome<std::filesystem::path>::failure("native video helper executable was not found");
}

Outcome<StartedRuntime> start_runtime(NativeVideoState& state, const AppHandle& app) {
  try {
    // Held through the handshake: concurrent starts queue here and the later ones find the runtime stored.
    auto runtime = state.runtime.hold();
    // The counter moves only under this lock, and a runtime is stored before the lock is let go,
    // so the value read here is the stored runtime's epoch.
    if (*runtime) return StartedRuntime{(*runtime)->command_sender, state.runtime_epoch_counter.load()};

    auto helper = find_helper(helper_lookup_for(app));
    if (!helper) return Outcome<StartedRuntime>::failure(helper.error());
    const bool force_copy = state.force_copy;

    auto [command_sender, command_receiver] = make_channel<RuntimeMessage>();
    auto [output_sender, output_receiver] = make_channel<hp::HelperOutput>();
    auto reply = make_reply_channel();

    std::thread session;
    try {
      // The session thread takes over the reply sender, the command receiver and the output
      // sender; this function keeps the opposite ends.
      session = std::thread([reply_sender = std::move(reply.sender), commands = std::move(command_receiver),
                             outputs = std::move(output_sender), path = helper.value().string(),
                             force_copy]() mutable {
        name_current_thread("native-video-runtime");
        hp::run_helper_session(std::move(reply_sender), std::move(commands), std::move(outputs), std::move(path),
                               force_copy);
      });
    } catch (const std::system_error& e) {
      return Outcome<StartedRuntime>::failure(std::string("failed to start native video runtime: ") +
                                              e.code().message());
    }

    // Two layers can fail: no answer at all (the outer result), or an answer that carries the
    // session's own error (the inner one).
    auto answer = recv_reply(reply.receiver);
    if (!answer || !answer.value()) {
      // Both failures join before returning, because destroying a joinable std::thread terminates
      // the process.
      session.join();
      return Outcome<StartedRuntime>::failure(answer ? answer.value().error()
                                                     : std::string("native video runtime worker exited during startup"));
    }
    drop_reply_receiver(reply.receiver);

    // fetch_add returns the old value, hence the + 1: a counter at 4 gives epoch 5. A failed
    // handshake uses up no epoch, but a failure to start the notification thread below does.
    const std::uint64_t epoch = state.runtime_epoch_counter.fetch_add(1) + 1;
    std::thread notifications;
    try {
      notifications = std::thread([app, sender = command_sender, outputs = std::move(output_receiver), epoch]() mutable {
        name_current_thread("native-video-notifications");
        run_native_video_runtime(app, std::move(sender), std::move(outputs), epoch);
      });
    } catch (const std::system_error& e) {
      // The session is already running here, so it is wrapped in a runtime to be told to stop and
      // joined.
      shutdown_runtime(NativeVideoRuntime(std::move(command_sender), std::move(session)));
      return Outcome<StartedRuntime>::failure(std::string("failed to start native video notification pump: ") +
                                              e.code().message());
    }
    notifications.detach();

    // Copied before the original moves into the stored runtime, so the caller gets a handle of its
    // own.
    Sender<RuntimeMessage> handed_out = command_sender;
    *runtime = NativeVideoRuntime(std::move(command_sender), std::move(session));
    return StartedRuntime{std::move(handed_out), epoch};
  } catch (const LockBroken& e) {
    return Outcome<StartedRuntime>::failure(e.what());
  }
}

// A stale epoch does nothing: with the counter at 5, a stop for epoch 4 returns at once.
void stop_runtime_if_current(NativeVideoState& state, std::uint64_t epoch) {
  if (state.runtime_epoch_counter.load() != epoch) return;
  auto runtime = state.runtime.hold();
  if (!*runtime) return;
  NativeVideoRuntime taken = std::move(**runtime);
  // The moved-from runtime destroyed here stops nothing; the reset is what makes the next start
  // see an empty slot.
  runtime->reset();
  shutdown_runtime(std::move(taken));  // still under the lock: a start meanwhile waits for the join
}

std::optional<std::uint64_t> runtime_owner_generation(NativeVideoState& state, std::uint64_t epoch) {
  return state.runtime_owner.with([&](std::optional<RuntimeOwner>& owner) -> std::optional<std::uint64_t> {
    if (owner && owner->runtime_epoch == epoch) return owner->generation;
    return std::nullopt;
  });
}

void set_runtime_owner(NativeVideoState& state, std::uint64_t epoch, std::uint64_t generation) {
  state.runtime_owner.with([&](std::optional<RuntimeOwner>& owner) { owner = RuntimeOwner{epoch, generation}; });
}

// The owner is cleared even when its generation is no longer current. With owner {epoch 5,
// generation 12} and current generation 13, the entry goes but no snapshot comes back. A second
// call for the same epoch finds no owner and returns nothing.
std::optional<PresentationSnapshot> release_runtime_owner(NativeVideoState& state, std::uint64_t epoch) {
  auto generation = state.runtime_owner.with([&](std::optional<RuntimeOwner>& owner) -> std::optional<std::uint64_t> {
    if (!owner || owner->runtime_epoch != epoch) return std::nullopt;
    const auto taken = owner->generation;
    owner.reset();
    return taken;
  });
  if (!generation || *generation != current_generation(state)) return std::nullopt;
  return fall_back_to_web(state, *generation);
}

Status recover_generation(NativeVideoState& state, const AppHandle& app, std::uint64_t generation) {
  try {
    auto media = media_selection_for_generation(state, generation);
    if (!media) return Status::failure("native recovery generation is no longer active");
    // Test and mark happen under one lock, so two concurrent callers cannot both restart the
    // generation. A single generation is remembered; marking a new one replaces the old.
    const bool already = state.recovery_generation.with([&](std::optional<std::uint64_t>& mark) {
      if (mark == generation) return true;
      mark = generation;  // set before the attempt: a failed restart still uses up the one try
      return false;
    });
    if (already) return Status::failure("native helper restart was already attempted");
    // The last known pause state carries over, so a paused video comes back paused.
    const bool autoplay = !state.helper_paused.load();
    logger()->info("[NativeVideo] restarting generation {} at position={:.3f} autoplay={}", generation,
                   media->position, autoplay);
    auto started = start_runtime(state, app);
    if (!started) return Status::failure(started.error());
    hp::command::OpenMedia open;
    open.generation = generation;
    open.item_id = media->item_id;
    open.path = media->path;
    open.resume_position = media->position;
    open.autoplay = autoplay;
    // send hands the message back when the session has ended, so a true result means failure.
    if (started->sender.send(hp::session_message::Command{hp::HelperCommand(std::move(open))}))
      return Status::failure(NOT_RUNNING);
    // Ownership is recorded only after the open command was accepted; a failed send leaves the
    // owner as it was.
    set_runtime_owner(state, started->epoch, generation);
    return Status::success();
  } catch (const LockBroken& e) {
    return Status::failure(e.what());
  }
}

}  // namespace quillmarsh::native_video::commands

// The native video runtime: one helper process, started on demand and shared by every media the page
// opens, with its session thread ("native-video-runtime") and its event-loop thread
// ("native-video-notifications"); which media generation owns it; and the single restart a generation
// gets when its helper dies during playback.
//
// This header deliberately does not include the state: the state holds a runtime, so it includes this.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "native_video/channel.h"
#include "native_video/helper_session.h"
#include "native_video/outcome.h"

namespace quillmarsh::native_video::commands {

struct NativeVideoState;
struct AppHandle;
struct PresentationSnapshot;

using RuntimeMessage = helper_process::HelperSessionMessage;

// One running runtime. Destroying it stops its helper and joins its session thread (`shutdown_runtime`);
// a moved-from runtime holds nothing and stops nothing.
struct NativeVideoRuntime {
  Sender<RuntimeMessage> command_sender;
  std::thread session_thread;

  NativeVideoRuntime() = default;
  NativeVideoRuntime(Sender<RuntimeMessage> sender, std::thread thread);
  NativeVideoRuntime(NativeVideoRuntime&&) noexcept = default;
  NativeVideoRuntime& operator=(NativeVideoRuntime&& other) noexcept;
  NativeVideoRuntime(const NativeVideoRuntime&) = delete;
  NativeVideoRuntime& operator=(const NativeVideoRuntime&) = delete;
  ~NativeVideoRuntime();
};

// Which media generation the runtime of one epoch plays.
struct RuntimeOwner {
  std::uint64_t runtime_epoch = 0;
  std::uint64_t generation = 0;
  bool operator==(const RuntimeOwner&) const = default;
};

// What a caller of `start_runtime` gets: its own handle on the command channel and the runtime's epoch.
struct StartedRuntime {
  Sender<RuntimeMessage> sender;
  std::uint64_t epoch = 0;
};

// The inputs of the helper lookup, gathered apart from it so that the lookup itself is a pure function of
// the file system.
struct HelperLookup {
  // QUILLMARSH_NATIVE_VIDEO_HELPER, when set (the empty value included).
  std::optional<std::string> configured;
  // The window shell's resource directory, when it has one.
  std::optional<std::filesystem::path> resource_dir;
  // The running executable's path, when it can be read.
  std::optional<std::filesystem::path> executable;
  // The helper in the build tree (development builds only).
  std::optional<std::filesystem::path> build_tree_helper;
};

// The lookup inputs of this process: the environment, the shell's resource directory, /proc/self/exe and,
// in development builds, the build tree's helper.
HelperLookup helper_lookup_for(const AppHandle& app);

// The helper executable's path, or "configured native video helper is missing: {}" / "native video
// helper executable was not found".
Outcome<std::filesystem::path> find_helper(const HelperLookup& lookup);

// Starts the runtime unless one runs (then hands out that one's sender and epoch). Holds the runtime lock
// throughout, the helper's handshake included.
Outcome<StartedRuntime> start_runtime(NativeVideoState& state, const AppHandle& app);

// Stops the helper (Shutdown, then the session's own bounded wait and kill) and joins the session thread.
void shutdown_runtime(NativeVideoRuntime runtime);

// Takes the stored runtime out of the state and shuts it down, when `epoch` is the latest runtime's.
void stop_runtime_if_current(NativeVideoState& state, std::uint64_t epoch);

// The generation that owns the runtime of `epoch`, if any.
std::optional<std::uint64_t> runtime_owner_generation(NativeVideoState& state, std::uint64_t epoch);

void set_runtime_owner(NativeVideoState& state, std::uint64_t epoch, std::uint64_t generation);

// Takes the owner of `epoch`; when its generation is still current the presentation falls back to the
// page's player and the snapshot to send comes back.
std::optional<PresentationSnapshot> release_runtime_owner(NativeVideoState& state, std::uint64_t epoch);

// The one restart of the helper for generation `generation`: same media, same position, same generation.
Status recover_generation(NativeVideoState& state, const AppHandle& app, std::uint64_t generation);

}  // namespace quillmarsh::native_video::commands

// What the SVP Manager bridge, the page's video-host commands and the SVP
// sessions route share: the three runtime paths handed to the web view's
// media pipeline and the five records behind them. Built once by the process
// entry before any thread of ours exists; the paths never change afterwards.
// A copy of the context shares the records.
//
// Lock order, where two are held at once: the transition lock first; then
// the control owner, the bridge state or the video-host registry; the bridge
// state before the snapshot store and before the registry. The registry lock
// is never held while another lock is taken.
#pragma once

#include "svp_manager_bridge/poison_lock.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quillmarsh::services::svp {
class SvpGraphSlot;
}

namespace quillmarsh::svp_manager_bridge {

// A Unix socket address holds a path of at most 107 bytes.
inline constexpr std::size_t CONTROL_PATH_LIMIT = 107;
inline bool control_path_fits(const std::filesystem::path& path) { return path.native().size() <= CONTROL_PATH_LIMIT; }

// The playing media as the page last reported it, and the Manager's filter.
struct SvpBridgeState {
  std::optional<std::string> media_path;
  std::optional<std::string> media_key;
  std::optional<std::string> filter_script_path;
  double container_fps = 0;
  double duration = 0;
  double estimated_filter_fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool playback_active = false;
  bool paused = true;
  bool filter_enabled = false;
};

// Guards no data: held by whoever changes which host is active or acts for a
// control client, for the whole step.
struct SvpTransitionState {};

// The process whose control connections are open, and how many.
struct ControlOwner {
  std::int32_t pid = 0;
  std::uint64_t connections = 0;
};
using SvpControlOwner = std::optional<ControlOwner>;

inline constexpr const char* MANAGER_SNAPSHOT_KIND = "manager_snapshot";

// A frozen copy of a Manager script: "graph-<revision>-<sha256>.vpy" in the
// snapshot root, mode 0600, never rewritten.
struct ManagerSnapshot {
  std::string path;
  std::string sha256;
  std::string kind = MANAGER_SNAPSHOT_KIND;
  std::uint64_t revision = 0;
  friend bool operator==(const ManagerSnapshot&, const ManagerSnapshot&) = default;
};

struct SnapshotRecord {
  std::optional<ManagerSnapshot> current;
  std::uint64_t current_revision = 0;
  // The last revision handed out; the first snapshot gets 1.
  std::uint64_t revision_counter = 0;
};

struct SvpSnapshotStore {
  // "<temporary directory>/quillmarsh-svp-snapshots-<pid>-<uuid>", fixed at start.
  std::filesystem::path root;
  PoisonLock<SnapshotRecord> record;
  // The program's trusted graph record (the application state holds it too):
  // a commit publishes the whole snapshot there, a clear empties it, both
  // while `record` is held.
  std::shared_ptr<services::svp::SvpGraphSlot> published;
};

struct VideoResolutionBounds {
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  friend bool operator==(const VideoResolutionBounds&, const VideoResolutionBounds&) = default;
};

// Which host plays and which one owns the resolution contract. The epoch
// only grows; within an epoch the two revisions never go down.
struct VideoHostRecord {
  std::optional<std::string> active_host_id;
  std::optional<std::string> resolution_owner_id;
  std::uint64_t host_epoch = 0;
  std::uint64_t host_revision = 0;
  std::uint64_t resolution_revision = 0;
  // Set: the bounds are configured.
  std::optional<VideoResolutionBounds> bounds;
};

struct SvpVideoHostRegistry {
  // The snapshot root's "video-hosts": owned by the effective user, 0700.
  std::filesystem::path hosts_directory;
  PoisonLock<VideoHostRecord> record;
};

struct SvpHostContext {
  // Inside the video-hosts directory; published to child processes through
  // WEBKIT_GST_VIDEO_FILTER_FILE, QUILLMARSH_VS_SCRIPT_FILE and
  // QUILLMARSH_MPV_CONTROL_UPSTREAM_V2. The runtime files are written only
  // through util::write_private_file_atomic (exclusive, 0600, renamed).
  std::filesystem::path filter_file;
  std::filesystem::path script_file;
  std::filesystem::path control_path;
  std::shared_ptr<PoisonLock<SvpBridgeState>> bridge = std::make_shared<PoisonLock<SvpBridgeState>>();
  std::shared_ptr<PoisonLock<SvpTransitionState>> transition = std::make_shared<PoisonLock<SvpTransitionState>>();
  std::shared_ptr<PoisonLock<SvpControlOwner>> control_owner = std::make_shared<PoisonLock<SvpControlOwner>>();
  std::shared_ptr<SvpSnapshotStore> snapshots = std::make_shared<SvpSnapshotStore>();
  std::shared_ptr<SvpVideoHostRegistry> video_hosts = std::make_shared<SvpVideoHostRegistry>();
};

}  // namespace quillmarsh::svp_manager_bridge

// What the SVP Manager bridge and the page's video-host commands share with
// the outside video hosts (the web view's media runtime with the SVP hook):
// the per-process snapshot root and the private video-hosts directory with
// the filter file, the script file and the control socket inside it. Built
// once by the process entry before any thread of ours exists; the paths never
// change afterwards. Next to them live the records the page's video-host
// commands keep: the epoch and revisions of the current host and resolution
// owner, and the playback state mirrored for SVP.
#pragma once

#include "svp_manager_bridge/poison_lock.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quillmarsh::svp_manager_bridge {

// One per process: a fresh directory name under the system temporary
// directory, so no run reuses another's snapshots.
struct SvpSnapshotState {
  std::filesystem::path root;
};

// The host-state directory that the outside video hosts read and write:
// owned by the effective user, mode 0700.
struct VideoHostRegistry {
  std::filesystem::path directory;
};

// The largest frame a resolution owner wants.
struct VideoResolutionBounds {
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
};

// Which host and which resolution owner are current. The epoch only grows;
// within one epoch the two revisions never go down.
struct VideoHostState {
  std::uint64_t epoch = 0;
  std::uint64_t host_revision = 0;
  std::optional<std::string> active_host;
  std::optional<std::string> resolution_owner;
  std::uint64_t resize_revision = 0;
  std::optional<VideoResolutionBounds> bounds;
};

struct SvpPlaybackState {
  bool enabled = false;
  std::optional<std::string> path;
  std::optional<std::string> media_key;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;
  double duration = 0;
  bool paused = true;
  double filter_fps = 0;
  bool filter_active = false;
  std::optional<std::string> script_path;
};

// A filter change that waits for the host to take it.
struct PendingFilter {
  std::string host_id;
  std::uint64_t host_epoch = 0;
  std::uint64_t host_revision = 0;
  std::string script;
};

// The locks of the video-host records. The transition lock guards no data of
// its own: it makes the epoch, playback and resolution commands run one at a
// time. Order: transition, then the host state, released before the playback
// state is taken; the pending filter is taken alone.
struct SvpHostRecords {
  PoisonLock<bool> transition;
  PoisonLock<VideoHostState> video_host;
  PoisonLock<SvpPlaybackState> playback;
  PoisonLock<std::optional<PendingFilter>> pending_filter;
};

struct SvpHostContext {
  // Inside the video-hosts directory; published to child processes through
  // WEBKIT_GST_VIDEO_FILTER_FILE, QUILLMARSH_VS_SCRIPT_FILE and
  // QUILLMARSH_MPV_CONTROL_UPSTREAM_V2. Whoever creates them does so
  // exclusively, without following links, with mode 0600.
  std::filesystem::path filter_file;
  std::filesystem::path script_file;
  std::filesystem::path control_path;
  std::shared_ptr<const SvpSnapshotState> snapshot;
  std::shared_ptr<const VideoHostRegistry> video_hosts;
  // Shared by copies: start-up builds the context before the shell's
  // registry exists and hands it over by value.
  std::shared_ptr<SvpHostRecords> records = std::make_shared<SvpHostRecords>();
};

}  // namespace quillmarsh::svp_manager_bridge

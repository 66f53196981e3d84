// What the SVP Manager bridge and the page's video-host commands share with
// the outside video hosts (the web view's media runtime with the SVP hook):
// the per-process snapshot root and the private video-hosts directory with
// the filter file, the script file and the control socket inside it. Built
// once by the process entry before any thread of ours exists; the paths never
// change afterwards. The bridge's own records join these when it lands.
#pragma once

#include <filesystem>
#include <memory>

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
};

}  // namespace quillmarsh::svp_manager_bridge

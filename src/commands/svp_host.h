// The page's video-host commands: the epoch, the playback update mirrored for
// SVP, and the local video resolution owner. They mirror the current host
// and owner into private files of the host-state directory, where the
// outside video host and scaler read them.
#pragma once

#include "shell/shell.h"
#include "svp_manager_bridge/host_context.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quillmarsh::commands {

struct SvpPlaybackUpdate {
  bool enabled = false;
  std::optional<std::string> path;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<double> fps;
  std::optional<double> duration;
  std::optional<bool> paused;
  std::optional<std::string> media_key;
  std::optional<std::string> host_id;
  std::optional<std::uint64_t> host_epoch;
  std::optional<std::uint64_t> host_revision;
  std::optional<std::uint64_t> resize_revision;
};

struct LocalVideoResolutionUpdate {
  std::string host_id;
  std::uint64_t host_epoch = 0;
  std::uint64_t host_revision = 0;
  std::optional<svp_manager_bridge::VideoResolutionBounds> bounds;
};

// The `update` argument of `command`, as an object or as an array by
// position. Throws CommandError with the invalid-args text for `update`.
SvpPlaybackUpdate decode_playback_update(const shell::Invocation& invocation);
LocalVideoResolutionUpdate decode_resolution_update(const shell::Invocation& invocation);

// {"maxWidth","maxHeight"} or a two-element array. Throws
// std::invalid_argument with the reader's reason.
svp_manager_bridge::VideoResolutionBounds decode_video_resolution_bounds(const nlohmann::json& value);

// Each answers the command's JSON answer or throws CommandError with the
// page's text. None lets one of its own refusals mark a lock broken.
nlohmann::json acquire_svp_video_host_epoch(const svp_manager_bridge::SvpHostContext& context, shell::Shell& shell);
nlohmann::json update_svp_manager_playback(const svp_manager_bridge::SvpHostContext& context, shell::Shell& shell,
                                           const SvpPlaybackUpdate& update);
nlohmann::json configure_local_video_resolution(const svp_manager_bridge::SvpHostContext& context,
                                                const LocalVideoResolutionUpdate& update);
nlohmann::json verify_local_video_resolution(const svp_manager_bridge::SvpHostContext& context,
                                             const LocalVideoResolutionUpdate& update);

}  // namespace quillmarsh::commands

// The SVP bridge's routines over the video-host registry and the private
// host-state directory, shared by the page's video-host commands and the
// bridge itself. Files of the outside hosts are read only when they are
// small regular files of our own user, never through a link.
#pragma once

#include "svp_manager_bridge/host_context.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillmarsh::shell {
class Shell;
}

namespace quillmarsh::svp_manager_bridge {

inline constexpr std::string_view HOST_ID_PREFIX = "quillmarsh-svp-host-";
inline constexpr std::size_t HOST_ID_MAX_SUFFIX = 80;

// The prefix, then 1 to 80 ASCII letters, digits or "-".
bool is_valid_host_id(std::string_view text);
// `text` when it is a host ID, else nothing.
std::optional<std::string> valid_host_id(std::string_view text);

// The number in `directory`/`name`: a regular file (not a link) of the
// effective user, at most 16 bytes of UTF-8 holding a decimal 32-bit
// unsigned number between white space, with at most a leading "+".
std::optional<std::uint32_t> read_private_revision_file(const std::filesystem::path& directory, std::string_view name);

struct HostGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const HostGeometry&) const = default;
};

// The presented size in `host_id`'s ".geometry" file (six decimal lines:
// epoch, resolution revision, first width and height, presented width and
// height), when that host is the resolution owner of the current `epoch`
// and the file names the current epoch and revision and fits the bounds.
std::optional<HostGeometry> read_host_geometry(SvpVideoHostRegistry& registry, std::string_view host_id,
                                               std::uint64_t epoch);

struct ActiveVideoHost {
  std::string host_id;
  std::uint64_t host_epoch = 0;
  std::uint64_t host_revision = 0;
  std::uint32_t pid = 0;
  bool operator==(const ActiveVideoHost&) const = default;
};

// The active host while its PID file reads; nothing when the registry is
// broken.
std::optional<ActiveVideoHost> active_video_host(SvpVideoHostRegistry& registry);
std::optional<std::uint32_t> active_host_pid(SvpVideoHostRegistry& registry);

inline constexpr std::string_view FILTER_CHANGED_EVENT = "svp-manager-filter-changed";
inline constexpr std::string_view SET_PAUSED_EVENT = "svp-manager-set-paused";

struct FilterChange {
  std::optional<std::string> host_id;
  std::optional<std::uint64_t> host_epoch;
  std::optional<std::uint64_t> host_revision;
  bool enabled = false;
  std::optional<std::string> script_path;
  std::optional<std::uint64_t> graph_revision;
  std::optional<std::string> media_key;
};

struct PausedChange {
  std::optional<std::string> host_id;
  std::optional<std::uint64_t> host_epoch;
  std::optional<std::uint64_t> host_revision;
  bool paused = false;
  std::optional<std::string> media_key;
};

// The host fields of an event: the active host's, or all absent.
void fill_host_fields(SvpVideoHostRegistry& registry, std::optional<std::string>& host_id,
                      std::optional<std::uint64_t>& host_epoch, std::optional<std::uint64_t>& host_revision);

// Sent to every web view; absent values are null; a failed emit is dropped.
void emit_filter_changed(shell::Shell& shell, const FilterChange& change);
void emit_set_paused(shell::Shell& shell, const PausedChange& change);

// Turns the interpolation filter off when it is on: removes the runtime
// files, clears the committed (and published) snapshot, logs, and tells the
// page. Takes the bridge-state lock itself.
void disable_interpolation_filter(const SvpHostContext& context, shell::Shell& shell);

// What the resolution owner's check answers: nothing to say, a geometry, or a
// refusal text.
struct GeometryRefusal {
  std::string message;
};
using OwnerGeometry = std::variant<std::monostate, HostGeometry, GeometryRefusal>;

inline constexpr std::string_view GEOMETRY_NOT_READY_FOR_OWNER =
    "Native video geometry is not ready for this resolution owner";
inline constexpr std::string_view GEOMETRY_NOT_READY =
    "Native video geometry is not ready; matching scaler runtime is required";
inline constexpr std::string_view HOST_NOT_REGISTERED =
    "Native SVP video host is not registered; matching WebKit runtime is required";
inline constexpr std::string_view VIDEO_HOST_STATE_POISONED = "video host state poisoned";

// Whether the owner named by `host_id`, `epoch` and `revision` has the
// geometry it asked for. Takes the registry's lock; must not be called while
// it is held.
OwnerGeometry resolution_owner_geometry(SvpVideoHostRegistry& registry, const std::optional<std::string>& host_id,
                                        std::optional<std::uint64_t> epoch, std::optional<std::uint64_t> revision);

}  // namespace quillmarsh::svp_manager_bridge

#include "svp_manager_bridge/video_host.h"

#include "shell/shell.h"
#include "util/log.h"
#include "util/text.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

namespace quillmarsh::svp_manager_bridge {
namespace {

constexpr std::size_t REVISION_FILE_LIMIT = 16;
constexpr std::size_t GEOMETRY_FILE_LIMIT = 128;

bool host_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The whole of `directory`/`name` when it is a regular file of the effective
// user of at most `limit` bytes. Opened without following a link and without
// blocking (a FIFO planted there must not hang us), then checked on the
// descriptor, so the file checked is the file read.
std::optional<std::string> read_small_owned_file(const std::filesystem::path& directory, std::string_view name,
                                                 std::size_t limit) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const auto path = directory / std::string(name);
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;
  if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > limit) return std::nullopt;
  // One byte more than allowed tells a file that grew since the stat.
  std::string bytes(limit + 1, '\0');
  std::size_t used = 0;
  while (used < bytes.size()) {
    const auto got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > limit) return std::nullopt;
  bytes.resize(used);
  return bytes;
}

std::optional<std::uint32_t> geometry_dimension(const nlohmann::json& document, const char* key) {
  auto found = document.find(key);
  if (found == document.end() || !found->is_number_unsigned()) return std::nullopt;
  const auto value = found->get<std::uint64_t>();
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::optional<std::string> valid_host_id(std::string_view text) {
  if (!text.starts_with(HOST_ID_PREFIX)) return std::nullopt;
  const auto suffix = text.substr(HOST_ID_PREFIX.size());
  if (suffix.empty() || suffix.size() > HOST_ID_MAX_SUFFIX) return std::nullopt;
  for (char c : suffix)
    if (!host_id_character(c)) return std::nullopt;
  return std::string(text);
}

std::optional<std::uint32_t> read_private_revision_file(const std::filesystem::path& directory,
                                                        std::string_view name) {
  auto bytes = read_small_owned_file(directory, name, REVISION_FILE_LIMIT);
  if (!bytes || !util::is_valid_utf8(*bytes)) return std::nullopt;
  auto text = util::trim_unicode_whitespace(*bytes);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<HostGeometry> read_host_geometry(const SvpHostContext& context, std::string_view host_id,
                                               std::uint64_t epoch) {
  auto state = context.records->video_host.lock();
  if (state.poisoned() || !valid_host_id(host_id) || state->epoch != epoch || state->resolution_owner != host_id)
    return std::nullopt;
  auto bytes = read_small_owned_file(context.video_hosts->directory, std::string(host_id) + ".geometry",
                                     GEOMETRY_FILE_LIMIT);
  if (!bytes) return std::nullopt;
  auto document = nlohmann::json::parse(*bytes, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  auto width = geometry_dimension(document, "width");
  auto height = geometry_dimension(document, "height");
  if (!width || !height) return std::nullopt;
  return HostGeometry{*width, *height};
}

std::optional<ActiveFilterSnapshot> active_filter_snapshot(const SvpHostContext& context) {
  auto state = context.records->video_host.lock();
  if (state.poisoned() || !state->active_host) return std::nullopt;
  auto registration = read_private_revision_file(context.video_hosts->directory, *state->active_host);
  if (!registration) return std::nullopt;
  return ActiveFilterSnapshot{*state->active_host, state->epoch, state->host_revision, *registration};
}

void emit_filter_changed(shell::Shell& shell, const FilterChange& change) {
  shell.emit(FILTER_CHANGED_EVENT, nlohmann::json{
                                       {"hostId", or_null(change.host_id)},
                                       {"hostEpoch", or_null(change.host_epoch)},
                                       {"hostRevision", or_null(change.host_revision)},
                                       {"enabled", change.enabled},
                                       {"scriptPath", or_null(change.script_path)},
                                       {"graphRevision", or_null(change.graph_revision)},
                                       {"mediaKey", or_null(change.media_key)},
                                   });
}

void disable_interpolation_filter(const SvpHostContext& context, shell::Shell& shell) {
  auto& records = *context.records;
  {
    auto playback = records.playback.lock();
    if (playback.poisoned() || !playback->filter_active) return;
  }
  std::error_code ignored;
  std::filesystem::remove(context.filter_file, ignored);
  std::filesystem::remove(context.script_file, ignored);
  {
    auto pending = records.pending_filter.lock();
    if (!pending.poisoned()) pending->reset();
  }
  std::optional<std::string> media_key;
  {
    auto playback = records.playback.lock();
    if (!playback.poisoned()) {
      playback->filter_active = false;
      playback->script_path.reset();
      playback->filter_fps = playback->fps;
      media_key = playback->media_key;
    }
  }
  util::log::get("quillmarsh_lib::svp_manager_bridge")->info("[SVPManager] disabling interpolation filter");

  FilterChange change;
  if (auto active = active_filter_snapshot(context)) {
    change.host_id = active->host_id;
    change.host_epoch = active->host_epoch;
    change.host_revision = active->host_revision;
  }
  change.media_key = std::move(media_key);
  emit_filter_changed(shell, change);
}

OwnerGeometry resolution_owner_geometry(const SvpHostContext& context, const std::optional<std::string>& host_id,
                                        std::optional<std::uint64_t> epoch, std::optional<std::uint64_t> revision) {
  auto state = context.records->video_host.lock();
  if (state.poisoned()) return GeometryRefusal{std::string(VIDEO_HOST_STATE_POISONED)};
  if (!state->resolution_owner) return std::monostate{};
  if (host_id != state->resolution_owner || epoch != state->epoch || revision != state->resize_revision)
    return GeometryRefusal{std::string(GEOMETRY_NOT_READY_FOR_OWNER)};
  if (!state->bounds) return std::monostate{};
  const auto owner = *state->resolution_owner;
  const auto current_epoch = state->epoch;
  // The reader takes the state again.
  state.unlock();
  if (auto geometry = read_host_geometry(context, owner, current_epoch)) return *geometry;
  return GeometryRefusal{std::string(GEOMETRY_NOT_READY)};
}

}  // namespace quillmarsh::svp_manager_bridge

/*
 * Checks host IDs, reads small state files left by outside video hosts, and tells the page about
 * filter and pause changes. The readers share one path: a bounded file read, then strict parsing,
 * so a malformed file gives nothing instead of a partial value. Registry facts are taken under the
 * registry's lock, and the file is read while that lock is held. Routines that need both the
 * bridge state and the registry let go of the first lock before a helper takes the other.
 */
#include "svp_manager_bridge/video_host.h"

#include "shell/shell.h"
#include "svp_manager_bridge/snapshots.h"
#include "util/log.h"
#include "util/text.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <vector>

namespace quillmarsh::svp_manager_bridge {
namespace {

// Ten digits hold the largest 32-bit number, 4294967295, which leaves six bytes for a sign and
// white space.
constexpr std::size_t REVISION_FILE_LIMIT = 16;
// Two 20-digit numbers, four 5-digit ones and six two-byte line ends come to 72 bytes, so a valid
// file fits with room to spare.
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
  // A slash could lead out of the directory, and an empty name would mean the directory itself. A
  // name such as ".." gets past this test but fails the regular-file test below.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const auto path = directory / std::string(name);
  // O_NOFOLLOW covers the last path component only; links within `directory` are still followed.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;
  if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > limit) return std::nullopt;
  // One byte more than allowed tells a file that grew since the stat.
  std::string bytes(limit + 1, '\0');
  std::size_t used = 0;
  // A read may return fewer bytes than asked, so it repeats until the end of the file or a full
  // buffer.
  while (used < bytes.size()) {
    const auto got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  // With a limit of 16 the buffer holds 17 bytes, and a seventeenth byte read means the file is
  // too long.
  if (used > limit) return std::nullopt;
  bytes.resize(used);
  return bytes;
}

// "+"? then decimal digits, the whole text.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // A lone "+" ends here, as does an empty line of a geometry file.
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow is refused, not wrapped: 18446744073709551616 gives nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Lines ended by "\n" (a "\r" before it dropped); a final line end is
// optional and does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; "a\n\n"
  // gives "a" and an empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

constexpr std::uint64_t MIN_DIMENSION = 1;
constexpr std::uint64_t MAX_DIMENSION = 16384;

bool dimension(std::uint64_t value) { return value >= MIN_DIMENSION && value <= MAX_DIMENSION; }

// The presented size of a geometry file's text, judged against the record.
std::optional<HostGeometry> judge_geometry(std::string_view text, const VideoHostRecord& record) {
  const auto lines = split_lines(text);
  // An additional blank line at the end counts as a seventh and refuses the file.
  if (lines.size() != 6) return std::nullopt;
  std::array<std::uint64_t, 6> values{};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto value = parse_unsigned(lines[i]);
    if (!value) return std::nullopt;
    values[i] = *value;
  }
  const auto [epoch, revision, first_width, first_height, width, height] = values;
  // A file left from an earlier epoch or resolution revision is refused here, however sound its
  // sizes are.
  if (epoch != record.host_epoch || revision != record.resolution_revision) return std::nullopt;
  if (!dimension(first_width) || !dimension(first_height) || !dimension(width) || !dimension(height))
    return std::nullopt;
  // With bounds of 1920x1080, a first size of 3840x2160 presented as 1920x1080 passes, while a
  // first size of 1280x720 presented as 1920x1080 does not. Without bounds neither comparison is
  // made.
  if (record.bounds && (width > record.bounds->max_width || height > record.bounds->max_height ||
                        first_width < width || first_height < height))
    return std::nullopt;
  return HostGeometry{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// Keeps the key in the payload with a null value when there is nothing to send.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

bool is_valid_host_id(std::string_view text) {
  if (!text.starts_with(HOST_ID_PREFIX)) return false;
  const auto suffix = text.substr(HOST_ID_PREFIX.size());
  // The prefix alone is not an ID. As the suffix admits neither "/" nor ".", an accepted ID can
  // serve as a file name.
  if (suffix.empty() || suffix.size() > HOST_ID_MAX_SUFFIX) return false;
  for (char c : suffix)
    if (!host_id_character(c)) return false;
  return true;
}

std::optional<std::string> valid_host_id(std::string_view text) {
  if (!is_valid_host_id(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::uint32_t> read_private_revision_file(const std::filesystem::path& directory,
                                                        std::string_view name) {
  auto bytes = read_small_owned_file(directory, name, REVISION_FILE_LIMIT);
  if (!bytes || !util::is_valid_utf8(*bytes)) return std::nullopt;
  // White space is dropped at the ends only: " +42\n" gives 42, "4 2" gives nothing.
  auto value = parse_unsigned(util::trim_unicode_whitespace(*bytes));
  // The parser works in 64 bits, so 4294967296 gets this far and must be refused before the cast
  // would turn it into 0.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<HostGeometry> read_host_geometry(SvpVideoHostRegistry& registry, std::string_view host_id,
                                               std::uint64_t epoch) {
  // Held for the whole read, so the file is judged against the record it was
  // written for.
  auto record = registry.record.lock();
  // The poisoned test comes first, so the fields of a broken record are not consulted.
  if (record.poisoned() || !is_valid_host_id(host_id) || record->host_epoch != epoch ||
      record->resolution_owner_id != host_id)
    return std::nullopt;
  auto bytes = read_small_owned_file(registry.hosts_directory, std::string(host_id) + ".geometry",
                                     GEOMETRY_FILE_LIMIT);
  if (!bytes || !util::is_valid_utf8(*bytes)) return std::nullopt;
  return judge_geometry(*bytes, *record);
}

std::optional<ActiveVideoHost> active_video_host(SvpVideoHostRegistry& registry) {
  // Held until the return, so the PID is read for the same host whose epoch and revision are
  // reported.
  auto record = registry.record.lock();
  if (record.poisoned() || !record->active_host_id) return std::nullopt;
  // The PID file is named by the bare host ID, without an extension.
  auto pid = read_private_revision_file(registry.hosts_directory, *record->active_host_id);
  if (!pid) return std::nullopt;
  return ActiveVideoHost{*record->active_host_id, record->host_epoch, record->host_revision, *pid};
}

std::optional<std::uint32_t> active_host_pid(SvpVideoHostRegistry& registry) {
  if (auto active = active_video_host(registry)) return active->pid;
  return std::nullopt;
}

void fill_host_fields(SvpVideoHostRegistry& registry, std::optional<std::string>& host_id,
                      std::optional<std::uint64_t>& host_epoch, std::optional<std::uint64_t>& host_revision) {
  // Cleared first, so values the caller had from an earlier host do not survive when none is
  // active now.
  host_id.reset();
  host_epoch.reset();
  host_revision.reset();
  if (auto active = active_video_host(registry)) {
    host_id = std::move(active->host_id);
    host_epoch = active->host_epoch;
    host_revision = active->host_revision;
  }
}

void emit_filter_changed(shell::Shell& shell, const FilterChange& change) {
  // Building the text can throw as well as sending it: dump() does so for a string that is not
  // valid UTF-8.
  try {
    nlohmann::ordered_json payload{
        {"hostId", or_null(change.host_id)},
        {"hostEpoch", or_null(change.host_epoch)},
        {"hostRevision", or_null(change.host_revision)},
        {"enabled", change.enabled},
        {"scriptPath", or_null(change.script_path)},
        {"graphRevision", or_null(change.graph_revision)},
        {"mediaKey", or_null(change.media_key)},
    };
    shell.emit_json_text(FILTER_CHANGED_EVENT, payload.dump());
  } catch (const std::exception&) {
    // The page hears nothing; whoever changed the filter answers as before.
  }
}

void emit_set_paused(shell::Shell& shell, const PausedChange& change) {
  try {
    nlohmann::ordered_json payload{
        {"hostId", or_null(change.host_id)},
        {"hostEpoch", or_null(change.host_epoch)},
        {"hostRevision", or_null(change.host_revision)},
        {"paused", change.paused},
        {"mediaKey", or_null(change.media_key)},
    };
    shell.emit_json_text(SET_PAUSED_EVENT, payload.dump());
  } catch (const std::exception&) {
  }
}

void disable_interpolation_filter(const SvpHostContext& context, shell::Shell& shell) {
  {
    // Locked only for the test; the file removal and the snapshot clearing below run without the
    // bridge state held.
    auto bridge = context.bridge->lock();
    if (bridge.poisoned() || !bridge->filter_enabled) return;
  }
  // A file that is missing or cannot be removed does not stop the switch-off.
  std::error_code ignored;
  std::filesystem::remove(context.filter_file, ignored);
  std::filesystem::remove(context.script_file, ignored);
  clear_snapshot(*context.snapshots);

  // The defaults already describe the off state: not enabled, no script path, no graph revision.
  FilterChange change;
  {
    auto bridge = context.bridge->lock();
    // If the state broke in the meantime, it is left alone and the event still goes out, with a
    // null media key.
    if (!bridge.poisoned()) {
      bridge->filter_enabled = false;
      bridge->filter_script_path.reset();
      // Without interpolation the estimate falls back to the container's own rate.
      bridge->estimated_filter_fps = bridge->container_fps;
      change.media_key = bridge->media_key;
    }
  }
  util::log::get("quillmarsh_lib::svp_manager_bridge")->info("[SVPManager] disabling interpolation filter");
  fill_host_fields(*context.video_hosts, change.host_id, change.host_epoch, change.host_revision);
  emit_filter_changed(shell, change);
}

OwnerGeometry resolution_owner_geometry(SvpVideoHostRegistry& registry, const std::optional<std::string>& host_id,
                                        std::optional<std::uint64_t> epoch, std::optional<std::uint64_t> revision) {
  auto record = registry.record.lock();
  if (record.poisoned()) return GeometryRefusal{std::string(VIDEO_HOST_STATE_POISONED)};
  if (!record->resolution_owner_id) return std::monostate{};
  // An owner is set at this point, so an absent ID, epoch or revision counts as a mismatch.
  if (host_id != record->resolution_owner_id || epoch != record->host_epoch ||
      revision != record->resolution_revision)
    return GeometryRefusal{std::string(GEOMETRY_NOT_READY_FOR_OWNER)};
  // Without bounds no geometry file is consulted and there is nothing to report.
  if (!record->bounds) return std::monostate{};
  // Copied while locked, since the record may change after the unlock. The reader checks both
  // again, so a new owner or epoch in between ends in the not-ready refusal.
  const auto owner = *record->resolution_owner_id;
  const auto current_epoch = record->host_epoch;
  // The reader takes the registry again.
  record.unlock();
  if (auto geometry = read_host_geometry(registry, owner, current_epoch)) return *geometry;
  return GeometryRefusal{std::string(GEOMETRY_NOT_READY)};
}

}  // namespace quillmarsh::svp_manager_bridge

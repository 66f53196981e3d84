/*
 * Decodes the page's playback and resolution records and applies them to the video host registry,
 * the files in hosts_directory and the bridge's playback state. An epoch is acquired first; later
 * updates carry it with a revision, and stale ones are dropped without an error. The four commands
 * take the transition lock first, so they run one at a time, and where the registry and bridge
 * locks are both needed, the registry is released before the bridge is locked. The internal
 * functions return an Answer, and deliver turns a refusal into CommandError once their locks are
 * gone.
 */
#include "commands/svp_host.h"

#include "commands/arguments.h"
#include "svp_manager_bridge/video_host.h"
#include "util/private_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace quillmarsh::commands {
namespace {

namespace bridge = svp_manager_bridge;
using nlohmann::json;

// Both ends are allowed, for width and height alike. The check is made in configure_resolution,
// not while decoding.
constexpr std::uint32_t MIN_BOUND = 2;
constexpr std::uint32_t MAX_BOUND = 16384;

// Two separate roles: "active" describes the host that is playing, "resize-active" the one that
// owns the resolution. Each has its own ID and revision in the registry, so they can name
// different hosts.
constexpr std::string_view ACTIVE_FILE = "active";
constexpr std::string_view RESIZE_ACTIVE_FILE = "resize-active";

// ---- reading the page's records ----------------------------------------

[[noreturn]] void refuse_value(std::string reason) { throw std::invalid_argument(std::move(reason)); }

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

// Parsed JSON keeps non-negative integers unsigned; a value built in the
// program may hold them signed.
bool non_negative_integer(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::uint64_t read_u64(const json& value) {
  if (non_negative_integer(value)) return value.get<std::uint64_t>();
  if (value.is_number_integer()) refuse_value(fmt::format("invalid value: integer `{}`, expected u64", value.dump()));
  refuse_value(invalid_type(value, "u64"));
}

// The range is tested on the 64-bit value before narrowing; 4294967296 would otherwise turn into 0
// instead of being refused.
std::uint32_t read_u32(const json& value) {
  if (non_negative_integer(value) && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  if (value.is_number_integer()) refuse_value(fmt::format("invalid value: integer `{}`, expected u32", value.dump()));
  refuse_value(invalid_type(value, "u32"));
}

// Integers are accepted too, so an fps of 24 reads the same as 24.0.
double read_f64(const json& value) {
  if (value.is_number()) return value.get<double>();
  refuse_value(invalid_type(value, "f64"));
}

bool read_bool(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  refuse_value(invalid_type(value, "a boolean"));
}

std::string read_string(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  refuse_value(invalid_type(value, "a string"));
}

// Optional fields take null like a missing key.
template <class Read>
auto read_optional(const json& value, Read read) -> std::optional<decltype(read(value))> {
  if (value.is_null()) return std::nullopt;
  return read(value);
}

// A record given as an object (by key) or as an array (by position). Every
// field is visited once, with null standing in for a missing key; `set`
// stores field `index`. Required fields must be present in object form.
template <std::size_t N, class Set>
void read_record(const json& value, std::string_view record, const std::array<std::string_view, N>& keys,
                 std::size_t required, bool refuse_unknown, Set set) {
  // Static, so the null handed to set for a missing key is one shared object that outlives the
  // call.
  static const json absent;
  if (value.is_array()) {
    // The array form has to be complete: optional fields at the end must be written as null, not
    // left off. Extra elements are refused whatever refuse_unknown says.
    if (value.size() != N)
      refuse_value(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record, N));
    for (std::size_t i = 0; i < N; ++i) set(i, value[i]);
    return;
  }
  if (!value.is_object()) refuse_value(invalid_type(value, fmt::format("struct {}", record)));
  if (refuse_unknown) {
    // nlohmann::json keeps object keys sorted, so of several unknown fields the alphabetically
    // first is reported. This pass runs before any field is stored.
    for (const auto& [key, _] : value.items()) {
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      std::string expected;
      for (auto name : keys) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", name);
      refuse_value(fmt::format("unknown field `{}`, expected one of {}", key, expected));
    }
  }
  // Fields are visited in the order of keys, not of the input, which makes the first error
  // predictable. A required field given as null passes the presence test and is refused by its
  // reader as a wrong type.
  for (std::size_t i = 0; i < N; ++i) {
    auto found = value.find(std::string(keys[i]));
    if (found == value.end()) {
      if (i < required) refuse_value(fmt::format("missing field `{}`", keys[i]));
      set(i, absent);
    } else {
      set(i, *found);
    }
  }
}

// The result refers into invocation.args, so it is valid only as long as the invocation. The end()
// iterator used for a non-object is never dereferenced, because the test below rules that case out
// first.
const json& update_argument(const shell::Invocation& invocation) {
  const auto& args = invocation.args;
  auto found = args.is_object() ? args.find("update") : args.end();
  if (!args.is_object() || found == args.end())
    throw CommandError(invalid_args("update", invocation.command,
                                    fmt::format("command {} missing required key update", invocation.command)));
  return *found;
}

template <class Decode>
auto decode_update(const shell::Invocation& invocation, Decode decode) {
  // Stays outside the try, since a missing argument is already reported as a finished
  // CommandError. Only the readers' std::invalid_argument needs the argument and command names
  // added.
  const auto& value = update_argument(invocation);
  try {
    return decode(value);
  } catch (const std::invalid_argument& e) {
    throw CommandError(invalid_args("update", invocation.command, e.what()));
  }
}

// ---- answering ---------------------------------------------------------

// A refusal travels as a value while locks are held: only a failure that
// nobody foresaw may leave a lock marked broken.
struct Answer {
  // Meaningful only when refusal is empty; deliver ignores it otherwise.
  json value;
  std::optional<std::string> refusal;
};

Answer refuse(std::string_view text) { return Answer{nullptr, std::string(text)}; }

// Called on the finished return value, when the locks held as locals by the function that built it
// have been released.
json deliver(Answer answer) {
  if (answer.refusal) throw CommandError(*answer.refusal);
  return std::move(answer.value);
}

// Host-state files are written whole and private, so the outside hosts never
// read a torn or foreign-readable file. The error's text, or nothing.
std::optional<std::string> write_host_file(const bridge::SvpHostContext& context, std::string_view name,
                                           const std::string& content) {
  // Only std::system_error becomes text for the page; any other exception passes through.
  try {
    util::write_private_file_atomic(context.video_hosts->hosts_directory / std::string(name), content, true);
    return std::nullopt;
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
}

// Errors are dropped on purpose: a file that was never written is an ordinary case, and cleanup
// must not stop the command around it.
void remove_host_file(const bridge::SvpHostContext& context, const std::string& name) {
  std::error_code ignored;
  std::filesystem::remove(context.video_hosts->hosts_directory / name, ignored);
}

void remove_owner_files(const bridge::SvpHostContext& context, const std::string& owner) {
  remove_host_file(context, owner + ".resize");
  remove_host_file(context, owner + ".geometry");
}

// This text and RESOLUTION_TRANSITION_UNAVAILABLE report the same lock, context.transition; which
// one the page sees depends on whether a playback or a resolution command found it poisoned.
constexpr std::string_view TRANSITION_UNAVAILABLE = "SVP transition state unavailable";
constexpr std::string_view BRIDGE_STATE_UNAVAILABLE = "SVP state unavailable";
constexpr std::string_view RESOLUTION_TRANSITION_UNAVAILABLE = "video transition state unavailable";

// Starts a new epoch, which makes every update stamped with an earlier one stale, then clears the
// registry, the host files, the filter and the playback state in that order. The new epoch is the
// answer.
Answer acquire_epoch(const bridge::SvpHostContext& context, shell::Shell& shell) {
  auto transition = context.transition->lock();
  if (transition.poisoned()) return refuse(TRANSITION_UNAVAILABLE);

  std::uint64_t epoch = 0;
  {
    auto record = context.video_hosts->record.lock();
    if (record.poisoned()) return refuse(bridge::VIDEO_HOST_STATE_POISONED);
    // Refusing at the maximum keeps the counter from wrapping to 0, a value the update checks
    // never accept as current.
    if (record->host_epoch == std::numeric_limits<std::uint64_t>::max()) return refuse("video host epoch exhausted");
    epoch = ++record->host_epoch;
    // Revisions restart with each epoch. As no host is active now, the first enabling update needs
    // revision 1 or higher: 0 is not greater than 0.
    record->host_revision = 0;
    record->resolution_revision = 0;
    record->bounds.reset();
    record->active_host_id.reset();
    if (auto owner = std::exchange(record->resolution_owner_id, std::nullopt)) remove_owner_files(context, *owner);
    remove_host_file(context, std::string(RESIZE_ACTIVE_FILE));
    remove_host_file(context, std::string(ACTIVE_FILE));
  }
  // Runs after the block above has released the registry, for the reason given in update_playback.
  bridge::disable_interpolation_filter(context, shell);

  auto state = context.bridge->lock();
  if (state.poisoned()) return refuse(BRIDGE_STATE_UNAVAILABLE);
  state->playback_active = false;
  state->media_path.reset();
  state->media_key.reset();
  return Answer{epoch, std::nullopt};
}

// Applies one playback update in three stages: owner geometry if enabling, then the registry and
// the active file, then the bridge state. A null answer means either applied or dropped as stale,
// so the page cannot tell the two apart.
Answer update_playback(const bridge::SvpHostContext& context, shell::Shell& shell, const SvpPlaybackUpdate& update) {
  auto transition = context.transition->lock();
  if (transition.poisoned()) return refuse(TRANSITION_UNAVAILABLE);

  // Stays empty when disabling, or when the lookup yields neither a refusal nor a geometry; the
  // sizes from the update are used then. A refusal ends the command before anything has changed.
  std::optional<bridge::HostGeometry> geometry;
  if (update.enabled) {
    auto owner = bridge::resolution_owner_geometry(*context.video_hosts, update.host_id, update.host_epoch,
                                                   update.resize_revision);
    if (auto* refusal = std::get_if<bridge::GeometryRefusal>(&owner)) return refuse(refusal->message);
    if (auto* found = std::get_if<bridge::HostGeometry>(&owner)) geometry = *found;
  }

  {
    auto record = context.video_hosts->record.lock();
    if (record.poisoned()) return refuse(bridge::VIDEO_HOST_STATE_POISONED);
    // A missing epoch or revision counts as stale, and so does epoch 0, even if the registry
    // itself still holds 0. Equal revisions pass here because the active host may repeat its
    // update.
    const bool current = update.host_revision && update.host_epoch && *update.host_epoch != 0 &&
                         *update.host_epoch == record->host_epoch && *update.host_revision >= record->host_revision;
    if (!current) return Answer{nullptr, std::nullopt};
    const auto revision = *update.host_revision;

    if (!update.enabled) {
      // Disabling does not compare host IDs: any update that is current clears the active host,
      // whichever one that is.
      remove_host_file(context, std::string(ACTIVE_FILE));
      record->host_revision = revision;
      record->active_host_id.reset();
      // The registry is never held while another lock is taken, and the
      // filter's event reads it again.
      record.unlock();
      bridge::disable_interpolation_filter(context, shell);
    } else {
      // With active host A at revision 5, revision 5 from A is applied again, 5 from B is dropped
      // and 6 from B takes over. The has_value test matters because two empty optionals compare
      // equal, which would let an update without a host ID through.
      const bool activate = revision > record->host_revision ||
                            (record->active_host_id.has_value() && record->active_host_id == update.host_id);
      if (!activate) return Answer{nullptr, std::nullopt};
      auto host_id = bridge::valid_host_id(update.host_id.value_or(""));
      if (!host_id) return refuse("invalid video host ID");
      // Only a host with a readable revision file in the hosts directory can become active; the
      // process ID found there goes into the active file.
      auto pid = bridge::read_private_revision_file(context.video_hosts->hosts_directory, *host_id);
      if (!pid) return refuse(bridge::HOST_NOT_REGISTERED);
      const auto active = fmt::format("{}\n{}\n{}\n{}\n", *host_id, *pid, *update.host_epoch, revision);
      // Written before the registry changes, so a failed write leaves the previous revision and
      // active host recorded and the same update can be sent again.
      if (auto error = write_host_file(context, ACTIVE_FILE, active)) return refuse(*error);
      record->host_revision = revision;
      record->active_host_id = std::move(host_id);
    }
  }

  // The registry lock was released at the end of the block above or by the explicit unlock, so the
  // two locks are not held together.
  auto state = context.bridge->lock();
  if (state.poisoned()) return refuse(BRIDGE_STATE_UNAVAILABLE);
  state->playback_active = update.enabled;
  state->media_path = update.enabled ? update.path : std::nullopt;
  state->media_key = update.enabled ? update.media_key : std::nullopt;
  // The owner's geometry takes precedence over the size the page sent; with neither, the size is
  // 0.
  state->width = geometry ? geometry->width : update.width.value_or(0);
  state->height = geometry ? geometry->height : update.height.value_or(0);
  state->container_fps = update.fps.value_or(0);
  state->duration = update.duration.value_or(0);
  // An update that does not say whether it is paused counts as paused.
  state->paused = update.paused.value_or(true);
  // Must follow the container_fps assignment. With the filter off no frames are added: a disabling
  // update with fps 24 leaves both rates at 24, one without fps leaves both at 0.
  if (!update.enabled) state->estimated_filter_fps = state->container_fps;
  return Answer{nullptr, std::nullopt};
}

bool within_bounds(std::uint32_t value) { return value >= MIN_BOUND && value <= MAX_BOUND; }

// Makes a host the owner of the resolution and records its bounds. Answers true when taken and
// false when stale; invalid input and failed writes are refusals.
Answer configure_resolution(const bridge::SvpHostContext& context, const LocalVideoResolutionUpdate& update) {
  auto transition = context.transition->lock();
  if (transition.poisoned()) return refuse(RESOLUTION_TRANSITION_UNAVAILABLE);
  // Checked before the host ID becomes part of a file name. Absent bounds are valid, but given
  // ones need both sides in range.
  if (!bridge::is_valid_host_id(update.host_id) ||
      (update.bounds && (!within_bounds(update.bounds->max_width) || !within_bounds(update.bounds->max_height))))
    return refuse("invalid video resolution contract");

  auto record = context.video_hosts->record.lock();
  if (record.poisoned()) return refuse(bridge::VIDEO_HOST_STATE_POISONED);
  // With owner A at revision 7, A may send 7 again with other bounds, B gets false for 7, and 8
  // from B takes ownership. The comparison uses resolution_revision, so playback revisions do not
  // interfere.
  const bool taken =
      update.host_epoch != 0 && update.host_epoch == record->host_epoch &&
      (update.host_revision > record->resolution_revision ||
       (update.host_revision == record->resolution_revision && record->resolution_owner_id == update.host_id));
  if (!taken) return Answer{false, std::nullopt};

  // The file needs numbers even without bounds, so the struct's defaults are written, while the
  // registry keeps the empty optional.
  const auto bounds = update.bounds.value_or(bridge::VideoResolutionBounds{});
  const auto resize = fmt::format("{}\n{}\n{}\n{}\n", update.host_epoch, update.host_revision, bounds.max_width,
                                  bounds.max_height);
  // The host's own file is written before resize-active names that host, so a reader following the
  // name finds its bounds already in place. The registry changes only after both writes succeed.
  if (auto error = write_host_file(context, update.host_id + ".resize", resize)) return refuse(*error);
  const auto owner = fmt::format("{}\n{}\n{}\n", update.host_id, update.host_epoch, update.host_revision);
  if (auto error = write_host_file(context, RESIZE_ACTIVE_FILE, owner)) return refuse(*error);

  auto previous = std::exchange(record->resolution_owner_id, update.host_id);
  // Skipped when the owner stays the same, since that would delete the .resize file written just
  // above.
  if (previous && *previous != update.host_id) remove_owner_files(context, *previous);
  record->resolution_revision = update.host_revision;
  record->bounds = update.bounds;
  return Answer{true, std::nullopt};
}

// Changes nothing itself: it asks whether this host, epoch and revision own the resolution.
// Anything but a refusal answers true, and the geometry is not passed on.
Answer verify_resolution(const bridge::SvpHostContext& context, const LocalVideoResolutionUpdate& update) {
  auto transition = context.transition->lock();
  if (transition.poisoned()) return refuse(RESOLUTION_TRANSITION_UNAVAILABLE);
  auto owner = bridge::resolution_owner_geometry(*context.video_hosts, update.host_id, update.host_epoch,
                                                 update.host_revision);
  if (auto* refusal = std::get_if<bridge::GeometryRefusal>(&owner)) return refuse(refusal->message);
  return Answer{true, std::nullopt};
}

}  // namespace

// Unknown keys are ignored here, even inside a resolution update that refuses them at its top
// level. Bad input throws std::invalid_argument, which decode_update translates; a direct caller
// has to handle it.
svp_manager_bridge::VideoResolutionBounds decode_video_resolution_bounds(const json& value) {
  static constexpr std::array<std::string_view, 2> KEYS{"maxWidth", "maxHeight"};
  bridge::VideoResolutionBounds bounds;
  read_record(value, "VideoResolutionBounds", KEYS, KEYS.size(), false, [&](std::size_t index, const json& field) {
    (index == 0 ? bounds.max_width : bounds.max_height) = read_u32(field);
  });
  return bounds;
}

SvpPlaybackUpdate decode_playback_update(const shell::Invocation& invocation) {
  // The order is a contract: it gives the positions of the array form and the case numbers below.
  // Only the first field, enabled, is required.
  static constexpr std::array<std::string_view, 12> KEYS{
      "enabled", "path",     "width",  "height",    "fps",          "duration",
      "paused",  "mediaKey", "hostId", "hostEpoch", "hostRevision", "resizeRevision"};
  return decode_update(invocation, [](const json& value) {
    SvpPlaybackUpdate update;
    read_record(value, "SvpPlaybackUpdate", KEYS, 1, false, [&](std::size_t index, const json& field) {
      switch (index) {
        case 0: update.enabled = read_bool(field); break;
        case 1: update.path = read_optional(field, read_string); break;
        case 2: update.width = read_optional(field, read_u32); break;
        case 3: update.height = read_optional(field, read_u32); break;
        case 4: update.fps = read_optional(field, read_f64); break;
        case 5: update.duration = read_optional(field, read_f64); break;
        case 6: update.paused = read_optional(field, read_bool); break;
        case 7: update.media_key = read_optional(field, read_string); break;
        case 8: update.host_id = read_optional(field, read_string); break;
        case 9: update.host_epoch = read_optional(field, read_u64); break;
        case 10: update.host_revision = read_optional(field, read_u64); break;
        default: update.resize_revision = read_optional(field, read_u64); break;
      }
    });
    return update;
  });
}

LocalVideoResolutionUpdate decode_resolution_update(const shell::Invocation& invocation) {
  // The first three fields are required and unknown ones are refused, so a misspelt "bounds" is an
  // error instead of silently meaning no bounds.
  static constexpr std::array<std::string_view, 4> KEYS{"hostId", "hostEpoch", "hostRevision", "bounds"};
  return decode_update(invocation, [](const json& value) {
    LocalVideoResolutionUpdate update;
    read_record(value, "LocalVideoResolutionUpdate", KEYS, 3, true, [&](std::size_t index, const json& field) {
      switch (index) {
        case 0: update.host_id = read_string(field); break;
        case 1: update.host_epoch = read_u64(field); break;
        case 2: update.host_revision = read_u64(field); break;
        // A null or missing bounds leaves the optional empty; anything else must decode as a
        // complete bounds record.
        default: update.bounds = read_optional(field, decode_video_resolution_bounds); break;
      }
    });
    return update;
  });
}

json acquire_svp_video_host_epoch(const bridge::SvpHostContext& context, shell::Shell& shell) {
  return deliver(acquire_epoch(context, shell));
}

json update_svp_manager_playback(const bridge::SvpHostContext& context, shell::Shell& shell,
                                 const SvpPlaybackUpdate& update) {
  return deliver(update_playback(context, shell, update));
}

json configure_local_video_resolution(const bridge::SvpHostContext& context, const LocalVideoResolutionUpdate& update) {
  return deliver(configure_resolution(context, update));
}

json verify_local_video_resolution(const bridge::SvpHostContext& context, const LocalVideoResolutionUpdate& update) {
  return deliver(verify_resolution(context, update));
}

}  // namespace quillmarsh::commands

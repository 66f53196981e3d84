/*
 * Keeps the current cast session and the table of media ids a receiver may fetch, with the small
 * rules that turn files, URLs and control words into what a cast needs. Methods of CastSessionSlot
 * that end the session hand its media back, and the caller does the cleaning up outside the lock.
 * CastMediaRegistry has a lock of its own: add gives out an id, media_url puts it into a URL, find
 * looks it up, and release_url reads it back out of that URL to drop the entry.
 */
#include "services/cast/session.h"

#include "server/static_files.h"
#include "util/uuid.h"
#include "util/text.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace quillmarsh::services::cast {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// invalid_action_message spells the same words out in its text, so a new action has to be added in
// both places.
constexpr std::array<std::string_view, 5> ACTIONS = {"play", "resume", "pause", "seek", "volume"};

// JSON has no form for NaN or infinity, so both become null.
json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The extension as the direct road names it: after the last ".", when that
// "." is not the name's first character and something follows it.
std::optional<std::string> extension_of(const fs::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  // ".hidden" and "clip." have no extension; "a.tar.gz" has "gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

// --- CastSessionSlot --------------------------------------------------------

CastSession CastSessionSlot::copy() const {
  // A shared lock lets several readers copy at once; the copy does not follow later changes.
  std::shared_lock lock(mutex_);
  return session_;
}

std::optional<CastSessionMedia> CastSessionSlot::take_media() {
  std::unique_lock lock(mutex_);
  auto media = std::move(session_.current_media);
  // A moved-from optional still counts as holding a value, so this reset is what really empties
  // the media. Without it a second call would hand back a hollow one.
  session_ = CastSession{};
  return media;
}

// The previous session's media is dropped without being handed back, so a caller that must clean
// it up calls take_media first.
void CastSessionSlot::set(CastSession session) {
  std::unique_lock lock(mutex_);
  session_ = std::move(session);
}

// Media comes back only when the report ends the session. An unknown or missing status keeps the
// old one, though a position in the same report has been applied by then.
std::optional<CastSessionMedia> CastSessionSlot::reconcile(const json& live) {
  if (!live.is_object()) return std::nullopt;
  std::unique_lock lock(mutex_);
  // Done before the status is read, so media handed back on "stopped" carries the last reported
  // position.
  if (const auto position = live.find("position");
      position != live.end() && position->is_number() && session_.current_media)
    session_.current_media->position = position->get<double>();
  const auto status = live.find("status");
  if (status == live.end() || !status->is_string()) return std::nullopt;
  const auto& text = status->get_ref<const std::string&>();
  if (text == "playing" || text == "casting") {
    session_.status = "casting";
  } else if (text == "paused") {
    session_.status = "paused";
  } else if (text == "stopped" || text == "idle") {
    auto media = std::move(session_.current_media);
    session_ = CastSession{};
    return media;
  }
  return std::nullopt;
}

// A seek without a number or without media changes nothing. Volume has no branch because the
// session keeps no volume.
void CastSessionSlot::apply_control(std::string_view action, const json& value) {
  std::unique_lock lock(mutex_);
  if (action == "play" || action == "resume") {
    session_.status = "casting";
  } else if (action == "pause") {
    session_.status = "paused";
  } else if (action == "seek" && value.is_number() && session_.current_media) {
    session_.current_media->position = value.get<double>();
  }
}

json session_json(const CastSession& session) {
  // Both members start as null, so an idle session still shows all three keys.
  json device = nullptr;
  if (const auto& d = session.active_device)
    device = {{"device_type", d->device_type}, {"host", d->host}, {"id", d->id}, {"name", d->name}};
  json media = nullptr;
  if (const auto& m = session.current_media)
    media = {{"duration", finite_or_null(m->duration)},
             {"image_id", m->image_id},
             {"media_url", m->media_url},
             {"position", finite_or_null(m->position)},
             {"svp_stream_id", optional_text(m->svp_stream_id)},
             {"transcode_stream_id", optional_text(m->transcode_stream_id)}};
  return {{"status", session.status}, {"active_device", std::move(device)}, {"current_media", std::move(media)}};
}

// --- CastMediaRegistry ------------------------------------------------------

std::string CastMediaRegistry::add(CastMediaEntry entry) {
  // Made before the lock is taken, which keeps the locked part down to the insert.
  std::string id = util::make_uuid_v4();
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(id, std::move(entry));
  return id;
}

std::optional<CastMediaEntry> CastMediaRegistry::find(std::string_view media_id) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::string(media_id));
  if (found == entries_.end()) return std::nullopt;
  // Returned as a copy, so it stays valid when release_url erases the entry in the meantime.
  return found->second;
}

// "/api/cast-media/ab12/file/a.mp4" releases "ab12". An id that is no longer there erases nothing,
// so releasing twice does no harm.
void CastMediaRegistry::release_url(std::string_view media_url) {
  const auto at = media_url.find(CAST_MEDIA_PATH);
  if (at == std::string_view::npos) return;
  const auto rest = media_url.substr(at + CAST_MEDIA_PATH.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return;
  const std::string id(rest.substr(0, slash));
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

std::size_t CastMediaRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// --- Rules of play ----------------------------------------------------------

bool is_chromecast(std::string_view device_id) {
  // The prefix is itself 11 characters long, so a bare "chromecast-" counts as well.
  return device_id.size() >= 11 && device_id.starts_with("chromecast-");
}

std::string media_suffix(const fs::path& file) {
  const auto extension = extension_of(file);
  return extension ? "." + *extension : std::string(".mp4");
}

std::string content_type_for(const fs::path& file) { return std::string(server::mime_type_for(file)); }

std::string cast_title(const fs::path& file, std::int64_t image_id) {
  const std::string name = file.filename().string();
  if (name.empty() || name == "." || name == "..") return fmt::format("Hollowmere #{}", image_id);
  const auto dot = name.rfind('.');
  // Only the last extension goes: "clip.final.mp4" keeps "clip.final". A name whose only dot comes
  // first, such as ".hidden", is kept whole.
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  if (stem.empty()) return fmt::format("Hollowmere #{}", image_id);
  return fmt::format("Hollowmere #{} - {}", image_id, stem);
}

std::string media_url(std::string_view address, std::uint16_t port, std::string_view media_id,
                      std::string_view filename) {
  // The path constant brings its own slashes. release_url searches for the same constant and ends
  // the id at the next slash, so this layout and that search have to change together.
  return fmt::format("http://{}:{}{}{}/file/{}", address, port, CAST_MEDIA_PATH, media_id, filename);
}

// ".../svp/stream/ab/clip.m3u8?x=1" gives "ab" and "clip.m3u8".
std::optional<SvpStreamRef> parse_svp_stream_url(std::string_view stream_url) {
  constexpr std::string_view MARK = "/svp/stream/";
  const auto at = stream_url.find(MARK);
  if (at == std::string_view::npos) return std::nullopt;
  const auto rest = stream_url.substr(at + MARK.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  auto filename = rest.substr(slash + 1);
  // A query or fragment is not part of the file's name.
  filename = filename.substr(0, filename.find_first_of("?#"));
  // Tested after the cut, so "ab/?x=1" is refused for its empty name while a slash inside a query
  // does not matter. The dot names are refused because they mean folders.
  if (filename.empty() || filename.find('/') != std::string_view::npos || filename == "." || filename == "..")
    return std::nullopt;
  return SvpStreamRef{std::string(rest.substr(0, slash)), std::string(filename)};
}

std::optional<std::uint32_t> svp_target_fps(const json& section) {
  if (!section.is_object()) return std::nullopt;
  const auto found = section.find("target_fps");
  if (found == section.end()) return std::nullopt;
  // Comes first because is_number_integer also holds for unsigned values, and a large one would
  // not fit the signed read below.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  if (!found->is_string()) return std::nullopt;
  std::string_view text = found->get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  // Only digits may follow the one optional plus sign, so "+", "++5", "-5" and "59.94" all give
  // nothing.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still be too large: "4294967296" is one past the 32-bit range and gives
  // nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Letter case counts, so "Play" is refused.
bool valid_control_action(std::string_view action) {
  for (const auto known : ACTIONS)
    if (known == action) return true;
  return false;
}

std::string invalid_action_message(std::string_view action) {
  return fmt::format("Invalid action '{}'. Must be one of: play, resume, pause, seek, volume", util::clip_for_echo(action));
}

}  // namespace quillmarsh::services::cast

// The one cast of the process and the media its receiver fetches.
//
// A receiver carries no credential: it gets a URL under
// /api/cast-media/<media id>/file/<name>, where the media id (a random
// UUID v4) is the only proof. An entry names what that URL serves: a
// library file (the direct road), the hls folder of a transcode stream, or
// an SVP stream of the svp add-on. Whatever ends a cast releases the entry,
// so the URL stops answering at once.
//
// The session record is what the status stream shows and control changes;
// play, stop and the status stream take its media out under the write
// lock, so exactly one of them cleans a given media up.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmarsh::services::cast {

struct CastSessionDevice {
  std::string id;
  std::string name;
  std::string device_type;
  std::string host;
};

struct CastSessionMedia {
  std::int64_t image_id = 0;
  std::string media_url;
  std::optional<std::string> transcode_stream_id;
  std::optional<std::string> svp_stream_id;
  double position = 0;
  double duration = 0;
};

struct CastSession {
  std::string status = "idle";  // "idle", "casting" or "paused"
  std::optional<CastSessionDevice> active_device;
  std::optional<CastSessionMedia> current_media;
};

// The session behind its lock. Never held across a request or a process.
class CastSessionSlot {
 public:
  CastSession copy() const;
  // Ends the session (idle, no device) and hands back its media, if any.
  std::optional<CastSessionMedia> take_media();
  void set(CastSession session);
  // The receiver's reported state applied: "playing"/"casting" -> casting,
  // "paused" -> paused, "stopped"/"idle" -> the session ends (its media is
  // handed back); a numeric `position` updates the media first.
  std::optional<CastSessionMedia> reconcile(const nlohmann::json& live);
  // Control's effect after the sidecar answered.
  void apply_control(std::string_view action, const nlohmann::json& value);

 private:
  mutable std::shared_mutex mutex_;
  CastSession session_;
};

// {"status", "active_device", "current_media"} as the status stream shows
// them (a non-finite number as null).
nlohmann::json session_json(const CastSession& session);

struct CastMediaEntry {
  enum class Kind { File, Transcode, Svp };
  Kind kind = Kind::File;
  std::filesystem::path file;  // Kind::File: the canonical path
  std::string stream_id;       // the other kinds
};

class CastMediaRegistry {
 public:
  // A fresh media id for `entry`.
  std::string add(CastMediaEntry entry);
  std::optional<CastMediaEntry> find(std::string_view media_id) const;
  // Releases the entry a media URL names: the text after the first
  // "/api/cast-media/" up to the next "/". Nothing for any other URL.
  void release_url(std::string_view media_url);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, CastMediaEntry> entries_;
};

// --- Rules of play ----------------------------------------------------------

inline constexpr std::string_view CAST_MEDIA_PATH = "/api/cast-media/";

// An id of at least 11 characters beginning "chromecast-".
bool is_chromecast(std::string_view device_id);

// "." + the file name's extension (letter case kept), ".mp4" when it has none.
std::string media_suffix(const std::filesystem::path& file);
// The MIME type of the extension (any letter case), "application/octet-stream"
// when there is none or it is not known.
std::string content_type_for(const std::filesystem::path& file);
// "Hollowmere #<image id> - <stem>", or without " - <stem>" when there is none.
std::string cast_title(const std::filesystem::path& file, std::int64_t image_id);
// "http://<address>:<port>/api/cast-media/<id>/file/<filename>".
std::string media_url(std::string_view address, std::uint16_t port, std::string_view media_id,
                      std::string_view filename);

// The stream id and the file name of an svp `stream_url` (".../svp/stream/<id>/<file>");
// nothing when either is empty or the file name holds another "/".
struct SvpStreamRef {
  std::string stream_id;
  std::string filename;
};
std::optional<SvpStreamRef> parse_svp_stream_url(std::string_view stream_url);

// The svp section's `target_fps` as an unsigned 32-bit number (an integer, or
// a text of digits with an optional "+"); nothing otherwise.
std::optional<std::uint32_t> svp_target_fps(const nlohmann::json& section);

// Whether `action` is one control passes on.
bool valid_control_action(std::string_view action);
// "Invalid action '<action>'. Must be one of: play, resume, pause, seek, volume"
std::string invalid_action_message(std::string_view action);

}  // namespace quillmarsh::services::cast

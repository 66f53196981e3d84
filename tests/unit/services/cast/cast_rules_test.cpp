// The rules of play that need no server: names, titles, URLs, the svp
// stream's rewrite and quality, control's actions, and the session's
// reconcile with what the receiver reports.
#include "services/cast/session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::services::cast {
namespace {

using nlohmann::json;

TEST(CastRules, NamesOfTheFile) {
  struct Case {
    std::string path;
    std::string suffix;
    std::string title;
    std::string type;
  };
  // The suffix keeps the case of the path, while the content type is looked up without regard to
  // it. A name with no usable extension gets ".mp4" as suffix but a generic type. The dot that
  // opens ".hidden" belongs to the name, a dot at the end is dropped from the title, and of
  // "a.b.webm" only the last part is the extension.
  const std::vector<Case> cases = {
      {"/w/movie.MKV", ".MKV", "Hollowmere #7 - movie", "video/x-matroska"},
      {"/w/clip", ".mp4", "Hollowmere #7 - clip", "application/octet-stream"},
      {"/w/clip.", ".mp4", "Hollowmere #7 - clip", "application/octet-stream"},
      {"/w/.hidden", ".mp4", "Hollowmere #7 - .hidden", "application/octet-stream"},
      {"/w/a.b.webm", ".webm", "Hollowmere #7 - a.b", "video/webm"},
      {"/w/x.mp4", ".mp4", "Hollowmere #7 - x", "video/mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(media_suffix(c.path), c.suffix);
    EXPECT_EQ(cast_title(c.path, 7), c.title);
    EXPECT_EQ(content_type_for(c.path), c.type);
  }
}

TEST(CastRules, ChromecastIds) {
  // The hyphen is part of the prefix, and nothing needs to follow it.
  EXPECT_TRUE(is_chromecast("chromecast-"));
  EXPECT_TRUE(is_chromecast("chromecast-x"));
  EXPECT_FALSE(is_chromecast("chromecast"));
  EXPECT_FALSE(is_chromecast("dlna-uuid:abc"));
}

TEST(CastRules, SvpStreamUrls) {
  const auto good = parse_svp_stream_url("http://127.0.0.1:18008/svp/stream/abc/index.m3u8");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->stream_id, "abc");
  EXPECT_EQ(good->filename, "index.m3u8");
  // The path must be /svp/stream/, an id and one file name. These lack the prefix, the file name
  // or the id, or have a further slash in the file part.
  for (const std::string bad : {"http://h/elsewhere/abc/index.m3u8", "http://h/svp/stream/abc", "http://h/svp/stream//x",
                                "http://h/svp/stream/abc/", "http://h/svp/stream/abc/sub/index.m3u8"})
    EXPECT_FALSE(parse_svp_stream_url(bad)) << bad;
}

TEST(CastRules, SvpTargetFrameRate) {
  struct Case {
    json value;
    std::optional<std::uint32_t> fps;
  };
  // Integers and whole-number texts count, a leading plus included, but a float does not, even
  // 30.0. 4294967296 is 2^32, one more than the 32-bit result can hold, and gives nothing rather
  // than wrapping to 0.
  const std::vector<Case> cases = {{24, 24u},        {"30", 30u},       {"+30", 30u},         {30.0, std::nullopt},
                                   {-1, std::nullopt}, {"x", std::nullopt}, {4294967296LL, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(svp_target_fps(json{{"target_fps", c.value}}), c.fps);
  }
  EXPECT_FALSE(svp_target_fps(json::object()));
}

TEST(CastRules, ControlActions) {
  for (const char* action : {"play", "resume", "pause", "seek", "volume"}) EXPECT_TRUE(valid_control_action(action));
  for (const char* action : {"Pause", "stop", ""}) EXPECT_FALSE(valid_control_action(action));
  EXPECT_EQ(invalid_action_message("Pause"),
            "Invalid action 'Pause'. Must be one of: play, resume, pause, seek, volume");
}

TEST(CastRules, RegistryReleasesOnlyTheIdAUrlNames) {
  CastMediaRegistry registry;
  CastMediaEntry entry;
  entry.file = "/w/a.mp4";
  const auto first = registry.add(entry);
  // The same entry added twice gets an id of its own each time, so releasing one leaves the other
  // registered.
  const auto second = registry.add(entry);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), 36u);
  // Neither of these URLs may release the entry: one names the id under a different route, the
  // other stops at the id without the file part. Host and port play no role, as the release
  // further down shows.
  registry.release_url("http://h/api/settings/transcode/stream/" + first + "/playlist.m3u8");
  registry.release_url("http://h/api/cast-media/" + first);
  EXPECT_EQ(registry.size(), 2u);
  registry.release_url("http://h:1/api/cast-media/" + first + "/file/media.mp4");
  EXPECT_FALSE(registry.find(first));
  EXPECT_TRUE(registry.find(second));
}

TEST(CastRules, ReceiverReportsReconcileTheSession) {
  CastSessionSlot slot;
  CastSessionMedia media;
  media.media_url = "http://h/api/cast-media/x/file/media.mp4";
  slot.set(CastSession{.status = "casting", .active_device = CastSessionDevice{"dlna-a", "A", "dlna", ""},
                       .current_media = media});
  // A report that is no object changes nothing and ends nothing.
  EXPECT_FALSE(slot.reconcile(json::array({"paused"})));
  EXPECT_EQ(slot.copy().status, "casting");
  EXPECT_FALSE(slot.reconcile(json{{"status", "paused"}, {"position", 12}}));
  EXPECT_EQ(slot.copy().status, "paused");
  EXPECT_EQ(slot.copy().current_media->position, 12.0);
  // A status the session does not know leaves the last known one in place, here "paused".
  EXPECT_FALSE(slot.reconcile(json{{"status", "buffering"}}));
  EXPECT_EQ(slot.copy().status, "paused");
  // The receiver's "playing" is the session's "casting".
  EXPECT_FALSE(slot.reconcile(json{{"status", "playing"}}));
  EXPECT_EQ(slot.copy().status, "casting");
  // Only this report yields a value: "idle" ends the session and hands back the media it held,
  // which the slot itself no longer has afterwards.
  const auto ended = slot.reconcile(json{{"status", "idle"}});
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->media_url, media.media_url);
  const auto shown = session_json(slot.copy());
  EXPECT_EQ(shown, json({{"status", "idle"}, {"active_device", nullptr}, {"current_media", nullptr}}));
}

}  // namespace
}  // namespace quillmarsh::services::cast

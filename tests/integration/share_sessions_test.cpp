// Share sessions over HTTP: making a link to one item, the recipient's
// routes (info, events, playlist, media) from devices without credentials,
// who may create, sync and delete, expiry, visibility changes, the
// creation limiter and the host address report.
#include "support/eventually.h"
#include "support/image_library.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include "server/middleware/access_control.h"
#include "services/share/sessions.h"

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* LAN_PEER = "192.168.1.20";
constexpr const char* PUBLIC_PEER = "203.0.113.9";
constexpr std::int64_t CLIP = 11;      // in the open folder (lan_visible 1, public_access 1, family_safe 0)
constexpr std::int64_t PRIVATE = 22;   // in the private folder (lan_visible 0, family_safe 0)
constexpr std::size_t CLIP_BYTES = 8192;

// A clock the test moves: the limiter's window and the sessions' expiry.
struct MovableClock {
  // The clock's functions copy this pointer, so the sessions object sees each later advance() and
  // keeps the value alive by itself. It is atomic because the server's threads may read it while
  // the test moves it.
  std::shared_ptr<std::atomic<std::int64_t>> offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  // Both clocks add the same offset, so steady time and wall time move together and expiry and the
  // limiter's window stay in step.
  services::share::Clock clock() const {
    return services::share::Clock{
        .steady = [offset = offset_ms] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(*offset); },
        .wall = [offset = offset_ms] { return std::chrono::system_clock::now() + std::chrono::milliseconds(*offset); },
    };
  }
  void advance(std::chrono::milliseconds by) const { *offset_ms += by.count(); }
};

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS[.fff]+00:00".
std::int64_t epoch_seconds(const std::string& text) {
  std::tm parts{};
  std::istringstream in(text);
  in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
  EXPECT_FALSE(in.fail()) << text;
  EXPECT_TRUE(text.ends_with("+00:00")) << text;
  return static_cast<std::int64_t>(timegm(&parts));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line feed and gives no empty line after a final one, so a playlist of eight
  // lines ending in a newline counts as eight. A carriage return would stay in its line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ShareSessions : public ::testing::Test {
 protected:
  // The sessions object and the address lookup are replaced before the first request, so handlers
  // meet the test's versions from the start. The clock is movable, expired sessions are swept
  // every 50 ms, and the address no longer depends on the computer the test runs on.
  ShareSessions() {
    auto& state = server_.state();
    state.share_sessions = std::make_shared<services::share::ShareSessions>(
        services::share::ShareSessions::Options{.clock = clock_.clock(), .sweep_interval = 50ms});
    state.local_ip_lookup = [] { return std::optional<std::string>("192.168.1.77"); };
    test::ImageLibrary library(*state.libraries.primary());
    library.add_directory(1, {.name = "Open", .lan_visible = true, .public_access = true, .family_safe = false});
    library.add_directory(2, {.name = "Private", .lan_visible = false, .family_safe = false});
    std::string bytes(CLIP_BYTES, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    // Each directory watches a real folder that holds its clip: files are served only from inside one.
    const std::pair<std::int64_t, std::filesystem::path> folders[] = {{1, media_.path() / "open"},
                                                                      {2, media_.path() / "private"}};
    for (const auto& [id, folder] : folders) {
      std::filesystem::create_directories(folder);
      state.libraries.primary()->pool().get()->exec(
          fmt::format("UPDATE watch_directories SET path = '{}' WHERE id = {}", folder.string(), id));
    }
    const auto clip = media_.path() / "open" / "clip.mp4";
    const auto private_clip = media_.path() / "private" / "private.mp4";
    for (const auto& file : {clip, private_clip}) std::ofstream(file, std::ios::binary) << bytes;
    // The duration is chosen so that rounding shows: 12.3456 appears as 12.346 in the segment
    // line, as 13 in the target duration and unrounded in the session's info.
    library.add_image(1, {.id = CLIP, .duration = 12.3456, .files = {{.extension = "mp4", .path = clip.string()}}});
    library.add_image(2, {.id = PRIVATE, .duration = 95.5,
                          .files = {{.extension = "mp4", .path = private_clip.string()}}});
  }

  // A signed token of an active account that any network class may use.
  std::string token(std::int64_t user, bool can_write) {
    // can_write goes into the row and into the claims alike. INSERT OR IGNORE leaves an existing
    // row as it is, so a user id keeps the permission of its first use and a test needs different
    // ids for a reading and a writing token.
    server_.state().libraries.primary()->pool().get()->exec(
        fmt::format("INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
                    "VALUES ({0}, 'user{0}', 'x', 'public', {1})",
                    user, can_write ? 1 : 0));
    server::middleware::access_control::Claims claims{user, "user" + std::to_string(user), "public", can_write,
                                                      std::time(nullptr) + 3600, std::nullopt, std::nullopt,
                                                      std::nullopt};
    return encode_claims(claims, server_.state().jwt_secret);
  }
  static test::Headers bearer(const std::string& value) { return {{"Authorization", "Bearer " + value}}; }
  static test::Headers json_type() { return {{"Content-Type", "application/json"}}; }

  test::HttpResponse create(const std::string& body, std::optional<std::string> peer = std::nullopt,
                            test::Headers headers = json_type()) {
    return server_.request("POST", "/api/share/create", std::move(headers), body, std::move(peer));
  }
  // A session made by this machine (or `peer` with a writing token).
  std::string made(std::int64_t image, std::optional<std::string> peer = std::nullopt) {
    // No directory is named, so the server has to find it. A request from this machine needs no
    // credential, one from a peer gets the token of user 50.
    auto headers = json_type();
    if (peer) headers["Authorization"] = "Bearer " + token(50, true);
    const auto answer = create(fmt::format(R"({{"image_id":{}}})", image), peer, headers);
    // ASSERT cannot be used in a function that returns a value, so a refused create is noted and
    // "none" is returned; the caller's later requests then fail instead of the JSON lookup
    // throwing here.
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? answer.json()["token"].get<std::string>() : std::string("none");
  }

  // Writes the request by hand so that the stream stays open while the test sends other requests.
  // Connection: close makes the server end the connection after the stream, which some tests wait
  // for. peer_head must be empty or a complete header line with its \r\n, as it is placed straight
  // into the head.
  test::ClientConnection open_events(const std::string& token, const std::string& peer_head = "") {
    auto connection = server_.connect();
    connection.write_raw(fmt::format("GET /api/share/{}/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Connection: "
                                     "close\r\n\r\n",
                                     token, server_.port(), peer_head));
    return connection;
  }

  MovableClock clock_;
  test::TempDir media_;
  test::TestServer server_;
};

// The data of the first event of `type` in a stream's text.
json event_data(const std::string& text, const std::string& type) {
  for (const auto& line : lines_of(text)) {
    if (!line.starts_with("data: ")) continue;
    // Parsing without exceptions gives a discarded value for a half-received line; it is not an
    // object and is passed over. The 6 is the length of "data: ".
    const auto envelope = json::parse(line.substr(6), nullptr, false);
    if (envelope.is_object() && envelope["type"] == type) return envelope["data"];
  }
  ADD_FAILURE() << "no " << type << " in " << text;
  return nullptr;
}

TEST_F(ShareSessions, ALinkToAClipPlaysAsOneSegmentWithRangesThoughTheCreateNamedNoDirectory) {
  const auto now = std::time(nullptr);
  const auto answer = create(R"({"image_id":11,"expires_in":3600})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = answer.json();
  const auto token = body["token"].get<std::string>();
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << token;
  EXPECT_EQ(body["share_url"], "/watch/" + token);
  EXPECT_EQ(body["stream_url"], "/api/share/" + token + "/hls/playlist.m3u8");
  EXPECT_NEAR(static_cast<double>(epoch_seconds(body["expires_at"])), static_cast<double>(now + 3600), 5.0);

  const auto playlist = server_.request("GET", body["stream_url"].get<std::string>(), {}, {}, LAN_PEER);
  ASSERT_EQ(playlist.status, 200) << playlist.body;
  EXPECT_EQ(*playlist.header("content-type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(*playlist.header("cache-control"), "no-cache");
  // The target duration is 12.3456 rounded up to a whole second, and the segment length is rounded
  // to three decimals. "media" is relative to the playlist's address, so a player asks for
  // /hls/media beside it.
  EXPECT_EQ(playlist.body,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:13\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:12.346,\nmedia\n#EXT-X-ENDLIST\n");
  EXPECT_EQ(lines_of(playlist.body).size(), 8u);

  const auto media = "/api/share/" + token + "/hls/media";
  // Both ends of a byte range are included, so 0-1023 is 1024 bytes. Neither this caller nor the
  // public one below sends a credential.
  const auto part = server_.request("GET", media, {{"Range", "bytes=0-1023"}}, {}, LAN_PEER);
  ASSERT_EQ(part.status, 206) << part.body;
  EXPECT_EQ(part.body.size(), 1024u);
  EXPECT_EQ(*part.header("content-range"), fmt::format("bytes 0-1023/{}", CLIP_BYTES));
  const auto whole = server_.request("GET", media, {}, {}, PUBLIC_PEER);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), CLIP_BYTES);
  // Players ask HEAD first, also without a credential.
  EXPECT_EQ(server_.request("HEAD", media, {}, {}, LAN_PEER).status, 200);
  const auto multipart = server_.request("GET", media, {{"Range", "bytes=0-1,4-5"}}, {}, LAN_PEER);
  EXPECT_EQ(multipart.status, 416);
  EXPECT_NE(multipart.body.find("Cannot serve multipart range requests"), std::string::npos) << multipart.body;

  const auto info = server_.request("GET", "/api/share/" + token + "/info", {}, {}, LAN_PEER);
  ASSERT_EQ(info.status, 200) << info.body;
  const auto session = info.json();
  // The create left the directory out, so 1 here is what the server found for the image and kept
  // in the session.
  EXPECT_EQ(session["directory_id"], 1);
  EXPECT_EQ(session["image_id"], CLIP);
  EXPECT_EQ(session["created_by_ip"], "127.0.0.1");
  EXPECT_EQ(session["expires_at"], body["expires_at"]);
  EXPECT_EQ(session["playback_state"]["is_playing"], false);
  EXPECT_EQ(session["image"]["id"], CLIP);
  EXPECT_EQ(session["image"]["duration"], 12.3456);
  EXPECT_EQ(session["image"]["directory_id"], 1);
  const auto uuid = server_.state().libraries.primary()->uuid();
  EXPECT_EQ(session["image"]["library_id"], uuid);
  EXPECT_EQ(session["image"]["url"],
            fmt::format("/api/images/11/file?directory_id=1&library_id={}&file_hash={}", uuid,
                        session["image"]["file_hash"].get<std::string>()));
}

TEST_F(ShareSessions, PlaylistsFollowTheStoredDuration) {
  struct Case {
    const char* duration;  // SQL value written into the row, or null: the row is deleted
    const char* target;
    const char* segment;
  };
  // The target is rounded up for fractions alone: 95.5 gives 96 while 12 stays 12. An unknown
  // duration and a deleted row both fall back to 7200 seconds, so the playlist still answers 200.
  // The deleting case has to be last, because each round starts by making a session for the same
  // image.
  const Case cases[] = {{"95.5", "96", "95.500"}, {"12", "12", "12.000"}, {"NULL", "7200", "7200.000"},
                        {nullptr, "7200", "7200.000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration ? c.duration : "missing");
    // The session is made while the row is still there, since a create for an image that is not
    // found is refused. The row changes afterwards, so the playlist must use the duration stored
    // at request time and not the one at creation.
    const auto token = made(CLIP);
    {
      auto db = server_.state().libraries.primary()->directory_dbs().get_pool(1).get();
      if (c.duration)
        db->exec(fmt::format("UPDATE images SET duration = {} WHERE id = {}", c.duration, CLIP));
      else
        db->exec(fmt::format("DELETE FROM images WHERE id = {}", CLIP));
    }
    const auto playlist = server_.request("GET", "/api/share/" + token + "/hls/playlist.m3u8");
    ASSERT_EQ(playlist.status, 200);
    const auto lines = lines_of(playlist.body);
    ASSERT_EQ(lines.size(), 8u) << playlist.body;
    EXPECT_EQ(lines[2], std::string("#EXT-X-TARGETDURATION:") + c.target);
    EXPECT_EQ(lines[5], std::string("#EXTINF:") + c.segment + ",");
    EXPECT_TRUE(playlist.body.ends_with("#EXT-X-ENDLIST\n"));
    EXPECT_EQ(playlist.body.find('\r'), std::string::npos);
  }
  // With its row gone, the info of the last session shows no image.
  const auto token = made(PRIVATE);
  // The private clip is used because the last case above deleted the other row. The session
  // outlives its image: info still answers, with null in its place.
  server_.state().libraries.primary()->directory_dbs().get_pool(2).get()->exec("DELETE FROM images");
  EXPECT_EQ(server_.request("GET", "/api/share/" + token + "/info").json()["image"], nullptr);
}

TEST_F(ShareSessions, RecipientsFollowSyncsUntilTheSessionIsDeleted) {
  // Capturing starts before the session is made, or its "Created" line would be missed.
  test::LogCapture logs;
  const auto token = made(CLIP);
  auto stream = open_events(token, fmt::format("X-Quillmarsh-Test-Peer: {}\r\n", LAN_PEER));
  // The envelope's keys are in order: "type" closes it.
  const auto opened = stream.read_raw(10s, R"("type":"connected"})");
  ASSERT_NE(opened.find("200 OK"), std::string::npos) << opened;
  EXPECT_NE(opened.find("text/event-stream"), std::string::npos) << opened;
  const auto first = event_data(opened, "connected");
  EXPECT_EQ(first, json({{"current_time", 0}, {"is_playing", false}}));

  // current_time is sent as an integer and must come out as a float in the event, which needs the
  // type check below because 12 and 12.0 compare as equal.
  const auto sync = server_.request("POST", "/api/share/" + token + "/sync", json_type(),
                                    R"({"is_playing":true,"current_time":12})");
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_EQ(sync.json(), json({{"success", true}}));
  const auto data = event_data(stream.read_raw(10s, R"("type":"playback_sync"})"), "playback_sync");
  EXPECT_TRUE(data["current_time"].is_number_float()) << data;
  EXPECT_EQ(data["current_time"], 12.0);
  EXPECT_EQ(data["is_playing"], true);
  EXPECT_EQ(server_.request("GET", "/api/share/" + token + "/info").json()["playback_state"]["current_time"], 12.0);

  const auto deleted = server_.request("DELETE", "/api/share/" + token);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.json(), json({{"success", true}}));
  // The last chunk, and the connection (asked to close) ends.
  const auto rest = stream.read_raw(10s, "0\r\n\r\n");
  // A chunk of size zero ends a chunked body, so the stream was finished properly and not just cut
  // off.
  EXPECT_TRUE(rest.ends_with("0\r\n\r\n")) << rest;
  EXPECT_TRUE(stream.closed_by_server(10s));
  const auto again = server_.request("DELETE", "/api/share/" + token);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json(), json({{"detail", "Share session '" + token + "' not found"}}));

  // A token is all a recipient needs to get in, so the log shows its first eight characters and
  // the loop at the end checks that no captured line has it in full.
  const auto prefix = token.substr(0, 8);
  EXPECT_TRUE(logs.contains(fmt::format("[Share] Created session {} for image {} (from 127.0.0.1)", prefix, CLIP)));
  EXPECT_TRUE(logs.contains("[Share] Deleted session " + prefix));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find(token), std::string::npos) << line.message;
}

// The sync is sent after all 200 streams have reported "connected"; one that had not yet joined
// could miss it. 33.5 differs from the initial 0, so finding it in the text means that the sync
// itself arrived.
TEST_F(ShareSessions, TwoHundredRecipientsEachGetEverySync) {
  const auto token = made(CLIP);
  std::vector<test::ClientConnection> streams;
  for (int i = 0; i < 200; ++i) {
    streams.push_back(open_events(token));
    const auto opened = streams.back().read_raw(10s, R"("type":"connected")");
    ASSERT_NE(opened.find(R"("type":"connected")"), std::string::npos) << i << ": " << opened;
  }
  ASSERT_EQ(server_.request("POST", "/api/share/" + token + "/sync", json_type(),
                            R"({"is_playing":false,"current_time":33.5})")
                .status,
            200);
  for (auto& stream : streams) {
    const auto text = stream.read_raw(10s, R"("current_time":33.5)");
    ASSERT_NE(text.find(R"("current_time":33.5)"), std::string::npos) << text;
  }
}

TEST_F(ShareSessions, CreateRefusesBadInputWithoutUsingTheAllowance) {
  const auto lan_writer = token(60, true);
  test::Headers lan_json = json_type();
  lan_json["Authorization"] = "Bearer " + lan_writer;
  struct Case {
    std::string body;
    test::Headers headers;
    std::optional<std::string> peer;
    int status;
    std::string detail;  // a prefix of the answer's text
  };
  // These fail on the content type, the JSON syntax or the members before the request is counted.
  // With 5 cases of 30 requests, 150 go by without a single 429.
  const std::vector<Case> cases = {
      {R"({"image_id":11})", {{"Content-Type", "text/plain"}}, std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"image_id":)", json_type(), std::nullopt, 400, "Failed to parse the request body as JSON: "},
      {R"({"directory_id":1})", json_type(), std::nullopt, 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"image_id":1.5})", json_type(), std::nullopt, 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"image_id":11,"expires_in":60.5})", json_type(), std::nullopt, 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  // Thirty of each: none of them counts towards the address's thirty creates.
  for (const auto& c : cases)
    for (int i = 0; i < 30; ++i) {
      const auto answer = create(c.body, c.peer, c.headers);
      ASSERT_EQ(answer.status, c.status) << c.body << " " << answer.body;
      ASSERT_TRUE(answer.body.starts_with(c.detail)) << answer.body;
    }

  // An unknown image, an unknown directory, a directory that does not hold the image and a folder
  // hidden from the caller all answer with the same text, so the answer does not tell which it
  // was. 59 and 604801 lie just outside the allowed range, and 0 does not stand for a default.
  const std::vector<Case> refused = {
      {R"({"image_id":999})", json_type(), std::nullopt, 404, R"({"detail":"Image not found"})"},
      {R"({"image_id":11,"directory_id":9})", json_type(), std::nullopt, 404, R"({"detail":"Image not found"})"},
      {R"({"image_id":11,"directory_id":2})", json_type(), std::nullopt, 404, R"({"detail":"Image not found"})"},
      {R"({"image_id":22})", lan_json, LAN_PEER, 404, R"({"detail":"Image not found"})"},
      {R"({"image_id":22,"directory_id":2})", lan_json, LAN_PEER, 404, R"({"detail":"Image not found"})"},
      {R"({"image_id":11,"expires_in":59})", json_type(), std::nullopt, 400,
       R"({"detail":"expires_in must be between 60 and 604800 seconds"})"},
      {R"({"image_id":11,"expires_in":604801})", json_type(), std::nullopt, 400,
       R"({"detail":"expires_in must be between 60 and 604800 seconds"})"},
      {R"({"image_id":11,"expires_in":0})", json_type(), std::nullopt, 400,
       R"({"detail":"expires_in must be between 60 and 604800 seconds"})"},
  };
  for (const auto& c : refused) {
    const auto answer = create(c.body, c.peer, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.detail) << c.body;
  }
  // Asking for directory 9 must not create a database file for it.
  EXPECT_FALSE(std::filesystem::exists(server_.state().libraries.primary()->directory_dbs().database_path(9)));

  // The refusals above counted (six from this machine): 24 more creates fit.
  for (int i = 0; i < 24; ++i) ASSERT_EQ(create(R"({"image_id":11,"expires_in":604800})").status, 200) << i;
  // Six refusals and 24 creates fill the allowance of 30, so this is the 31st. The two refusals
  // sent from the other device are not counted here.
  const auto over = create(R"({"image_id":11})");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.json(), json({{"detail", "Too many share sessions created; slow down and try again shortly."}}));
  // Another address is not held back meanwhile.
  EXPECT_EQ(made(CLIP, std::string(LAN_PEER)).size(), 36u);
  // Refused requests stay counted until the window has passed.
  clock_.advance(57s);
  // At 57 seconds the earlier requests still count; 4 more make 61, and they have dropped out.
  EXPECT_EQ(create(R"({"image_id":11})").status, 429);
  clock_.advance(4s);
  EXPECT_EQ(create(R"({"image_id":11})").status, 200);
}

TEST_F(ShareSessions, UnknownRevokedExpiredAndHiddenTokensAnswerAlike) {
  const auto revoked = made(CLIP);
  ASSERT_EQ(server_.request("DELETE", "/api/share/" + revoked).status, 200);
  // 60 seconds is the shortest lifetime allowed, so moving the clock by 60 expires this session
  // while the others, made without expires_in, go on.
  const auto expiring = server_.request("POST", "/api/share/create", json_type(), R"({"image_id":11,"expires_in":60})")
                            .json()["token"]
                            .get<std::string>();
  const auto hidden = made(CLIP, std::string(LAN_PEER));  // made by a local-network device
  const auto live = made(CLIP);
  // Opened before the clock moves, as an expired token would be refused. The stream then shows
  // that the sweep acts without a request for that session.
  auto stream = open_events(expiring);
  ASSERT_NE(stream.read_raw(10s, R"("type":"connected")").find("connected"), std::string::npos);

  clock_.advance(60s);
  // The sweep ends the expired session's stream.
  // The last chunk, and the connection (asked to close) ends.
  const auto rest = stream.read_raw(10s, "0\r\n\r\n");
  EXPECT_TRUE(rest.ends_with("0\r\n\r\n")) << rest;
  EXPECT_TRUE(stream.closed_by_server(10s));
  // The open folder no longer shows to the local network.
  server_.state().libraries.primary()->pool().get()->exec("UPDATE watch_directories SET lan_visible = 0 WHERE id = 1");

  struct Route {
    const char* method;
    const char* suffix;
    const char* body;
  };
  const Route routes[] = {{"GET", "/info", ""},
                          {"GET", "/events", ""},
                          {"GET", "/hls/playlist.m3u8", ""},
                          {"GET", "/hls/media", ""},
                          {"POST", "/sync", R"({"is_playing":true,"current_time":1})"},
                          {"DELETE", "", ""}};
  // The first token has the right form but belongs to no session. The six routes must answer 404
  // in the same words for all four tokens, so a caller cannot tell a session that ended from one
  // that never was.
  for (const auto& token : {std::string("0b5f3c1e-8c1d-4d7a-9a51-3e2b1c0d9f87"), revoked, expiring, hidden}) {
    for (const auto& route : routes) {
      SCOPED_TRACE(token + " " + route.method + route.suffix);
      const auto answer = server_.request(route.method, "/api/share/" + token + route.suffix,
                                          *route.body ? json_type() : test::Headers{}, route.body);
      EXPECT_EQ(answer.status, 404);
      EXPECT_EQ(answer.body, R"({"detail":"Share session ')" + token + R"(' not found"})");
    }
  }
  // Hiding the folder from the local network does not touch this session, because the host made it
  // and the host still sees the folder.
  EXPECT_EQ(server_.request("GET", "/api/share/" + live + "/info").status, 200);
  // The two left are hidden and live. The hidden one answers 404 but is kept, and even the DELETE
  // above did not remove it; the revoked and the expired one are gone. Sweeping runs on its own
  // timing, hence the wait.
  EXPECT_TRUE(test::eventually([&] { return server_.state().share_sessions->size() == 2; }))
      << "the expired session stays in the map";
}

// Missing, null and text values are refused alike. Three of the four bodies carry is_playing true,
// so the check at the end shows that nothing of a refused body was applied.
TEST_F(ShareSessions, SyncRefusesBodiesWithoutItsTwoValues) {
  const auto token = made(CLIP);
  for (const char* body : {R"({"current_time":12})", R"({"is_playing":true,"current_time":null})",
                           R"({"is_playing":true,"current_time":"12"})", R"({"is_playing":true})"}) {
    const auto answer = server_.request("POST", "/api/share/" + token + "/sync", json_type(), body);
    EXPECT_EQ(answer.status, 422) << body << " " << answer.body;
  }
  EXPECT_EQ(server_.request("GET", "/api/share/" + token + "/info").json()["playback_state"]["is_playing"], false);
}

TEST_F(ShareSessions, OnlyTheRecipientsRoutesArePublic) {
  const auto read_only = token(70, false);
  const auto writing = token(71, true);
  enum class Kind { Recipient, Reads, Writes };
  struct Route {
    const char* method;
    const char* path;  // {} is a fresh session's token
    const char* body;
    Kind kind;
  };
  const Route routes[] = {
      {"POST", "/api/share/create", R"({"image_id":11})", Kind::Writes},
      {"GET", "/api/share/network-info", "", Kind::Reads},
      {"DELETE", "/api/share/{}", "", Kind::Writes},
      {"POST", "/api/share/{}/sync", R"({"is_playing":true,"current_time":3})", Kind::Writes},
      {"GET", "/api/share/{}/info", "", Kind::Recipient},
      {"GET", "/api/share/{}/events", "", Kind::Recipient},
      {"GET", "/api/share/{}/hls/playlist.m3u8", "", Kind::Recipient},
      {"GET", "/api/share/{}/hls/media", "", Kind::Recipient},
  };
  const std::optional<std::string> peers[] = {std::nullopt, std::string(LAN_PEER), std::string(PUBLIC_PEER)};
  const std::pair<const char*, std::string> credentials[] = {{"none", ""}, {"read-only", read_only}, {"writing", writing}};
  for (const auto& route : routes)
    for (const auto& peer : peers)
      for (const auto& [credential, bearer_token] : credentials) {
        SCOPED_TRACE(fmt::format("{} {} from {} with {}", route.method, route.path, peer.value_or("host"), credential));
        // Made directly: the host's own creates here would run into its limit.
        const auto token = server_.state()
                               .share_sessions
                               ->insert({.image_id = CLIP,
                                         .directory_id = 1,
                                         .created_by_ip = "127.0.0.1",
                                         .creator_scope = services::share::AccessScope::Localhost})
                               .token;
        // The path is picked at run time, so fmt needs runtime() to accept it; a path without {}
        // ignores the extra argument.
        const auto target = fmt::format(fmt::runtime(route.path), token);
        test::Headers headers = *route.body ? json_type() : test::Headers{};
        if (!bearer_token.empty()) headers["Authorization"] = "Bearer " + bearer_token;
        int expected = 200;
        std::string detail;
        // Just one group of combinations can be refused: another machine on a route that is not
        // for recipients. There a missing token gives 401 and a read-only one gives 403 on the
        // writing routes. This machine gets 200 even when it sends the read-only token.
        if (peer && route.kind != Kind::Recipient) {
          if (bearer_token.empty()) {
            expected = 401;
          } else if (bearer_token == read_only && route.kind == Kind::Writes) {
            expected = 403;
            detail = R"({"detail":"This credential is read-only.","error":"Write access required"})";
          }
        }
        // An event stream does not end by itself, so stream() is told to look for the first event,
        // within ten seconds, where request() would wait for the end of the body.
        const auto answer = std::string(route.path).ends_with("/events")
                                ? server_.stream(target, 10s, R"("type":"connected")", peer, headers)
                                : server_.request(route.method, target, headers, route.body, peer);
        EXPECT_EQ(answer.status, expected) << answer.body;
        if (!detail.empty()) {
          EXPECT_EQ(answer.body, detail);
        }
      }
}

TEST_F(ShareSessions, ASessionShowsOnlyWhatItsCreatorMayStillSee) {
  // The host may share the private folder: the recipient sees it through the session.
  const auto token = made(PRIVATE);
  const char* recipient_routes[] = {"/info", "/hls/playlist.m3u8", "/hls/media"};
  for (const char* suffix : recipient_routes)
    EXPECT_EQ(server_.request("GET", "/api/share/" + token + suffix, {}, {}, LAN_PEER).status, 200) << suffix;
  const auto info = server_.request("GET", "/api/share/" + token + "/info", {}, {}, LAN_PEER).json();
  EXPECT_EQ(info["directory_id"], 2);
  EXPECT_EQ(info["image"]["duration"], 95.5);

  // Locking family mode hides the folder (not family-safe) from the host too.
  server_.state().family_mode_locked = true;
  for (const char* suffix : recipient_routes)
    EXPECT_EQ(server_.request("GET", "/api/share/" + token + suffix, {}, {}, LAN_PEER).status, 404) << suffix;
  // While hidden, the session is out of reach for its creator as well: it cannot be deleted, and
  // no new one can be made for the image.
  EXPECT_EQ(server_.request("DELETE", "/api/share/" + token).status, 404);
  EXPECT_EQ(create(R"({"image_id":22})").status, 404);
  server_.state().family_mode_locked = false;
  // Unlocking brings the same token back, so hiding is checked at each request and does not end
  // the session.
  EXPECT_EQ(server_.request("GET", "/api/share/" + token + "/info", {}, {}, LAN_PEER).status, 200);
}

TEST_F(ShareSessions, NetworkInfoNamesTheAddressPortAndHostName) {
  const auto answer = server_.request("GET", "/api/share/network-info");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto info = answer.json();
  EXPECT_EQ(info["local_ip"], "192.168.1.77");
  EXPECT_EQ(info["port"], server_.port());
  ASSERT_TRUE(info.contains("hostname"));
  // A null host name is accepted, since the result depends on the computer the test runs on; a
  // name must not end in a newline.
  EXPECT_TRUE(info["hostname"].is_string() || info["hostname"].is_null());
  if (info["hostname"].is_string()) {
    const auto name = info["hostname"].get<std::string>();
    EXPECT_FALSE(name.ends_with("\n")) << name;
  }

  // The replaced lookup shows in the very next answer, so the address is looked up per request and
  // not once at the start; no address gives null.
  server_.state().local_ip_lookup = [] { return std::optional<std::string>(); };
  EXPECT_EQ(server_.request("GET", "/api/share/network-info").json()["local_ip"], nullptr);
  EXPECT_EQ(server_.request("GET", "/api/share/network-info", {}, {}, LAN_PEER).status, 401);
}

}  // namespace
}  // namespace quillmarsh

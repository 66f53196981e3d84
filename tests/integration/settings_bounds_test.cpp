// What the settings routes let into settings.json, through the real server:
// every route's known members with their types and ranges (a table of every
// section and key), unknown members, the members the program owns (the
// library's identity survives a restart), the saved-search caps and the
// bound of the whole document.
#include "support/test_server.h"

#include "server/middleware/access_control.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// post() merges this into the headers of each request, so a test passes only the headers that
// matter to it, such as a token.
const test::Headers JSON_BODY{{"Content-Type", "application/json"}};
const std::string LAN_PEER = "192.168.1.20";

// Opened in binary so that no newline translation hides a difference: the tests compare whole
// files byte for byte to prove that a refused write left settings.json alone. A file that can't be
// opened gives an empty string, which json::parse in stored() then rejects by throwing.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// GoogleTest builds a new fixture for each test, so each starts its own server and no settings
// carry over from one test to the next.
class SettingsBounds : public ::testing::Test {
 protected:
  explicit SettingsBounds(test::TestServer::Options options = {}) : server_(std::move(options)) {}

  fs::path file() const { return server_.data_dir() / "settings.json"; }
  // Reads and parses the file again on every call, so an assertion sees what reached the disk
  // rather than what the server holds in memory.
  json stored() { return json::parse(read_bytes(file())); }

  // The body goes through dump(), so a json string such as "whole" is sent as a quoted JSON
  // string: valid JSON of the wrong shape, not malformed text.
  test::HttpResponse post(const std::string& target, const json& body, test::Headers headers = {},
                          const std::optional<std::string>& peer = std::nullopt) {
    headers.insert(JSON_BODY.begin(), JSON_BODY.end());
    return server_.request("POST", target, headers, body.dump(), peer);
  }

  // Returns the header for a writer with local-network access. The row is inserted first so that
  // the claims name a user who exists, and id, name, level and write flag are the same in both. OR
  // IGNORE makes a second call harmless.
  test::Headers lan_token() {
    server_.state().libraries.primary()->pool().get()->exec(
        "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
        "VALUES (40, 'phone', 'x', 'local_network', 1)");
    // The token runs out an hour from now and is encoded with the running server's own jwt_secret,
    // so it fits only this server instance.
    server::middleware::access_control::Claims claims{
        40, "phone", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
    return {{"Authorization", "Bearer " + encode_claims(claims, server_.state().jwt_secret)}};
  }

  std::string uuid() { return server_.state().libraries.primary()->uuid(); }

  test::TestServer server_;
};

// One member of a section: a value it stores as given, values of the wrong
// type, and values out of its range with what is stored for each (the clamp),
// or nothing when the route refuses them.
struct Range {
  json sent;
  std::optional<json> stored;
};
struct Member {
  std::string section;
  std::string key;
  json good;
  std::vector<json> wrong;
  // Defaults to empty so that rows without a range, such as the booleans, can leave it out.
  std::vector<Range> out_of_range = {};
};

const std::vector<Member>& members() {
  // No row mixes the two outcomes: a member either clamps or refuses. auto_advance_delay clamps to
  // 1..30, so 45 becomes 30 and -3 becomes 1. Its last value is the largest unsigned 64-bit
  // number, which would turn into -1 and clamp to 1 if it were narrowed to a signed type first;
  // expecting 30 rules that out. Fractions sent to whole-number members count as a wrong type,
  // even 2.0 for shader, while the fractional members take whole numbers, as the 2 clamped to 1.0
  // for subtitle_bg_opacity shows.
  static const std::vector<Member> table = {
      {"video_playback", "auto_advance_delay", 7, {"str", json::array(), 1e308, 2.5, nullptr},
       {{45, 30}, {0, 1}, {-3, 1}, {18446744073709551615ULL, 30}}},
      {"video_playback", "auto_advance_enabled", true, {"yes", 1}},
      {"video_playback", "desktop_player_mode", "native", {5, nullptr}, {{"mpv", std::nullopt}}},
      {"video_playback", "native_video_diagnostics", true, {1, "true"}},
      {"video_playback", "native_video_force_copy", false, {"no"}},
      {"whisper", "auto_generate", true, {"x"}},
      {"whisper", "beam_size", 4, {"4", 1.5}, {{0, std::nullopt}, {1000, std::nullopt}}},
      {"whisper", "cache_subtitles", false, {0}},
      {"whisper", "chunk_duration", 60, {"60"}, {{0, std::nullopt}, {100000, std::nullopt}}},
      {"whisper", "compute_type", "int8", {1}, {{"int4", std::nullopt}}},
      {"whisper", "device", "cpu", {true}, {{"tpu", std::nullopt}}},
      {"whisper", "enabled", true, {"on"}},
      {"whisper", "language", "en", {5}, {{std::string(100, 'x'), std::nullopt}}},
      {"whisper", "model_size", "small", {5}, {{"huge", std::nullopt}}},
      {"whisper", "subtitle_bg_opacity", 0.5, {"half"}, {{2, 1.0}, {-1, 0.0}}},
      {"whisper", "subtitle_color", "#ff0000", {1}, {{std::string(5000, 'f'), std::nullopt}}},
      {"whisper", "subtitle_font", "Arial", {json::object()}},
      {"whisper", "subtitle_font_size", 1.5, {"big"}, {{100, std::nullopt}, {0, std::nullopt}}},
      {"whisper", "subtitle_outline_color", "#000000", {false}},
      {"whisper", "subtitle_style", "shadow", {1}, {{"neon", std::nullopt}}},
      {"whisper", "suppress_nst", false, {"no"}},
      {"whisper", "task", "transcribe", {true}, {{"summarise", std::nullopt}}},
      {"whisper", "temperature", 0.25, {"hot"}, {{3, 1.0}, {-1, 0.0}}},
      {"whisper", "vad_filter", false, {1}},
      {"svp", "artifact_masking", 50, {"50"}, {{-1, std::nullopt}}},
      {"svp", "custom_analyse", "{gpu:1}", {5}},
      {"svp", "custom_smooth", nullptr, {json::array()}},
      {"svp", "custom_super", "{pel:2}", {true}, {{std::string(10000, 'p'), std::nullopt}}},
      {"svp", "enabled", true, {"yes"}},
      {"svp", "frame_interpolation", 3, {"3"}, {{1000, std::nullopt}}},
      {"svp", "preset", "film", {1}, {{"turbo", std::nullopt}}},
      {"svp", "shader", 2, {"2", 2.0}, {{3, std::nullopt}}},
      {"svp", "target_bitrate", "8M", {8}},
      {"svp", "target_fps", 30, {"30"}, {{500, 144}, {1, 15}}},
      {"svp", "use_nvof", false, {0}},
      {"cast", "enabled", false, {"no", nullptr}},
      {"auto_tagger", "character_threshold", 0.5, {"x"}, {{3, 1.0}}},
      {"auto_tagger", "device", "cpu", {1}, {{"gpu", std::nullopt}}},
      {"auto_tagger", "general_threshold", 0.25, {true}, {{-2, 0.0}}},
      {"auto_tagger", "model", "swinv2-v3", {1}, {{"gpt", std::nullopt}}},
      {"age_detection", "enabled", true, {"yes"}},
      {"network", "allow_settings_local_network", false, {"no"}},
      {"network", "auth_required_level", "always", {1}, {{"sometimes", std::nullopt}}},
      {"network", "body_timeout_seconds", 90, {"90"}, {{0, std::nullopt}, {100000000, std::nullopt}}},
      {"network", "header_timeout_seconds", 20, {20.5}, {{-1, std::nullopt}}},
      {"network", "keep_alive_timeout_seconds", 30, {false}, {{0, std::nullopt}}},
      {"network", "local_network_enabled", false, {"false"}},
      {"network", "local_port", 8800, {"8800"}, {{70000, std::nullopt}, {0, std::nullopt}}},
      {"network", "max_connections_per_peer", 32, {"32"}, {{0, std::nullopt}}},
      {"network", "public_network_enabled", false, {0}},
      {"network", "public_port", 8801, {8801.5}, {{65536, std::nullopt}}},
      {"network", "upnp_enabled", false, {"off"}},
      {"lada", "backend", "cuda", {1}, {{"metal", std::nullopt}}},
  };
  return table;
}

// The route that changes one section, besides the whole document (none for
// the sections only the whole document writes).
std::optional<std::string> section_route(const std::string& section) {
  // Paths are spelled with hyphens and section keys with underscores, so the pairs are written out
  // rather than derived.
  if (section == "video_playback") return "/api/settings/video-playback";
  if (section == "whisper") return "/api/settings/whisper";
  if (section == "svp") return "/api/settings/svp";
  if (section == "cast") return "/api/settings/cast";
  if (section == "auto_tagger") return "/api/settings/auto-tagger";
  // Of the sections in the table, age_detection, network and lada end here and are tested through
  // the whole document alone.
  return std::nullopt;
}

// The body that sets `key` of `section` through `route`.
json body_for(const std::string& route, const std::string& section, const std::string& key, const json& value) {
  json patch = json::object();
  patch[key] = value;
  // A section route takes its members at the top level, as {"beam_size": 4}; the whole-document
  // route needs them nested, as {"whisper": {"beam_size": 4}}.
  if (route != "/api/settings") return patch;
  json document = json::object();
  document[section] = patch;
  return document;
}

// For each member and each route that can write it, a good value is stored first, then the bad
// ones are sent against that known state. Every refusal must name the key and leave the file's
// bytes as they were.
TEST_F(SettingsBounds, EveryRouteStoresOnlyKnownMembersOfTheirTypesAndRanges) {
  for (const auto& member : members()) {
    std::vector<std::string> routes = {"/api/settings"};
    if (auto route = section_route(member.section)) routes.push_back(*route);
    for (const auto& route : routes) {
      SCOPED_TRACE(route + " " + member.section + "." + member.key);
      auto good = post(route, body_for(route, member.section, member.key, member.good));
      // Stops the test on failure, because the comparisons below rely on the good value being on
      // disk.
      ASSERT_EQ(good.status, 200) << good.body;
      EXPECT_EQ(stored()[member.section][member.key], member.good);

      // Taken after the good value is stored, so it is the state every refused write must leave
      // behind.
      const std::string before = read_bytes(file());
      for (const auto& wrong : member.wrong) {
        SCOPED_TRACE("wrong type " + wrong.dump());
        auto answer = post(route, body_for(route, member.section, member.key, wrong));
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_NE(answer.json()["detail"].get<std::string>().find(member.key), std::string::npos) << answer.body;
        EXPECT_EQ(read_bytes(file()), before);
      }
      for (const auto& [sent, clamped] : member.out_of_range) {
        // Cut to 40 characters because some of the values are strings of thousands.
        SCOPED_TRACE("out of range " + sent.dump().substr(0, 40));
        auto answer = post(route, body_for(route, member.section, member.key, sent));
        if (clamped) {
          EXPECT_EQ(answer.status, 200) << answer.body;
          EXPECT_EQ(stored()[member.section][member.key], *clamped);
          // A clamped write does change the file, so the good value is put back before the next
          // value is tried.
          ASSERT_EQ(post(route, body_for(route, member.section, member.key, member.good)).status, 200);
        } else {
          EXPECT_EQ(answer.status, 400) << answer.body;
          EXPECT_NE(answer.json()["detail"].get<std::string>().find(member.key), std::string::npos) << answer.body;
          // The values refused here run up to 10000 characters; the limit shows that the message
          // doesn't repeat them in full.
          EXPECT_LT(answer.body.size(), 600u);
          EXPECT_EQ(read_bytes(file()), before);
        }
      }
    }
  }
}

TEST_F(SettingsBounds, UnknownMembersAndSectionsAreRefusedByName) {
  struct Case {
    std::string route;
    json body;
    std::string detail;
  };
  // An overlong name is shortened in the answer: of these 4000 letters the expected detail holds
  // the first 200 and then an ellipsis, written below as its three UTF-8 bytes.
  const std::string long_key(4000, 'k');
  // The details are compared in full. A member is named with its section's key, underscores
  // included, whichever route it came through; an unknown section is named alone. Arrays are
  // spelled json::array because nested braces holding name and value pairs build an object.
  const std::vector<Case> cases = {
      {"/api/settings/video-playback", {{"k1", 1}}, "Unknown setting: video_playback.k1"},
      {"/api/settings/whisper", {{"model", "x"}}, "Unknown setting: whisper.model"},
      {"/api/settings/svp", {{"presets", json::object()}}, "Unknown setting: svp.presets"},
      {"/api/settings/cast", {{"installed", true}}, "Unknown setting: cast.installed"},
      {"/api/settings/auto-tagger", {{"threshold", 0.5}}, "Unknown setting: auto_tagger.threshold"},
      {"/api/settings", {{"zeta", {{"a", 1}}}}, "Unknown setting: zeta"},
      {"/api/settings", {{"whisper", {{"colour", "red"}}}}, "Unknown setting: whisper.colour"},
      {"/api/settings", {{"network", {{"port", 1}}}}, "Unknown setting: network.port"},
      {"/api/settings", {{long_key, 1}}, "Unknown setting: " + std::string(200, 'k') + "\xE2\x80\xA6"},
      {"/api/settings/whisper", "whole", "Whisper settings must be an object"},
      {"/api/settings/svp", json::array(), "SVP settings must be an object"},
      {"/api/settings/cast", 5, "Cast settings must be an object"},
      {"/api/settings", {{"svp", 23}}, "SVP settings must be an object"},
      {"/api/settings", {{"saved_searches", json::array({1})}}, "A saved search must be an object"},
  };
  // One accepted change first, so that the refusals below have a stored setting to leave
  // untouched.
  ASSERT_EQ(post("/api/settings", {{"whisper", {{"language", "en"}}}}).status, 200);
  const std::string before = read_bytes(file());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body.dump().substr(0, 60));
    auto answer = post(c.route, c.body);
    EXPECT_EQ(answer.status, 400) << answer.body.substr(0, 300);
    EXPECT_EQ(answer.json()["detail"], c.detail);
    EXPECT_EQ(read_bytes(file()), before);
  }
}

TEST_F(SettingsBounds, SavedSearchesAreCappedInNumberAndSize) {
  auto create = [&](const std::string& name, const json& filters) {
    return post("/api/settings/saved-searches", {{"name", name}, {"filters", filters}});
  };
  // A search of close to 16 KiB is kept; one past it is refused.
  auto large = create("large", {{"tags", std::string(16000, 't')}});
  ASSERT_EQ(large.status, 200) << large.body.substr(0, 200);
  // The tags alone are 16384 characters, exactly 16 KiB, so the JSON around them takes the search
  // over the cap. The 16000 above leave 384 bytes for it.
  auto too_large = create("too large", {{"tags", std::string(16 * 1024, 't')}});
  EXPECT_EQ(too_large.status, 400);
  EXPECT_EQ(too_large.json()["detail"], "Saved search is too large (at most 16 KiB)");
  EXPECT_EQ(stored()["saved_searches"].size(), 1u);

  // Starts at 1 because "large" is already stored: 1 + 199 makes exactly the 200 allowed.
  for (int i = 1; i < 200; ++i) ASSERT_EQ(create("s" + std::to_string(i), json::object()).status, 200) << i;
  EXPECT_EQ(stored()["saved_searches"].size(), 200u);
  const std::string before = read_bytes(file());
  auto one_more = create("one more", json::object());
  EXPECT_EQ(one_more.status, 400);
  EXPECT_EQ(one_more.json()["detail"], "Too many saved searches (at most 200)");
  EXPECT_EQ(read_bytes(file()), before);

  // The whole document is held to the same caps.
  json many = json::array();
  for (int i = 0; i < 201; ++i) many.push_back({{"id", std::to_string(i)}, {"name", "n"}, {"filters", {}}});
  auto whole = post("/api/settings", {{"saved_searches", many}});
  EXPECT_EQ(whole.status, 400);
  EXPECT_EQ(whole.json()["detail"], "Too many saved searches (at most 200)");
  // This search has no name and its filters are a plain string, yet the expected answer is the one
  // about size.
  const json big_search = {{"id", "x"}, {"filters", std::string(20000, 'f')}};
  auto big = post("/api/settings", {{"saved_searches", json::array({big_search})}});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.json()["detail"], "Saved search is too large (at most 16 KiB)");
  // Still the file with 200 searches, since every post after it was read has been refused.
  EXPECT_EQ(read_bytes(file()), before);

  // Deleting one makes room again.
  const std::string id = stored()["saved_searches"][0]["id"];
  ASSERT_EQ(server_.request("DELETE", "/api/settings/saved-searches/" + id).status, 200);
  EXPECT_EQ(create("again", json::object()).status, 200);
}

TEST_F(SettingsBounds, AWriteThatWouldPassOneMebibyteIsRefusedAndChangesNothing) {
  // 15000 characters stay below the 16 KiB cap on one search, so only the bound on the whole
  // document can stop the loop.
  const json filters = {{"tags", std::string(15000, 'a')}};
  test::HttpResponse answer;
  int created = 0;
  // Each search adds about 15 KB: the bound is met well before the count cap.
  for (; created < 200; ++created) {
    answer = post("/api/settings/saved-searches", {{"name", "s"}, {"filters", filters}});
    // Leaves the refusal in answer for the checks below, and created counts only the searches that
    // were accepted.
    if (answer.status != 200) break;
  }
  ASSERT_LT(created, 200);
  // One mebibyte is 1048576 bytes, and 70 searches of 15000 would already need 1050000, so at most
  // 69 fit. More than 60 shows that the bound isn't met far too early.
  EXPECT_GT(created, 60);
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.json()["detail"], "Settings are too large");
  const std::string before = read_bytes(file());
  EXPECT_LE(before.size(), 1024u * 1024u);
  // The refused search must not be among those stored, though the file was read after the refusal.
  EXPECT_EQ(stored()["saved_searches"].size(), static_cast<std::size_t>(created));

  // Asked again, it is refused again, and nothing is written.
  auto again = post("/api/settings/saved-searches", {{"name", "s"}, {"filters", filters}});
  EXPECT_EQ(again.status, 413) << again.body;
  EXPECT_EQ(read_bytes(file()), before);
  // The document in memory must match the file too; a refused search left there could reach the
  // disk with a later write.
  EXPECT_EQ(server_.state().settings->document(), json::parse(before));

  // Shrinking is always allowed, and then there is room again.
  const std::string id = stored()["saved_searches"][0]["id"];
  ASSERT_EQ(server_.request("DELETE", "/api/settings/saved-searches/" + id).status, 200);
  EXPECT_EQ(post("/api/settings/whisper", {{"subtitle_font", "Arial"}}).status, 200);
}

TEST_F(SettingsBounds, TheLibrarysIdentityAndOtherProgramOwnedMembersCannotBeChanged) {
  const std::string identity = uuid();
  // Nothing has been posted yet, so the server itself wrote the identity into the file when it
  // started.
  ASSERT_EQ(stored()["library_uuid"], identity);
  const std::string before = read_bytes(file());
  struct Case {
    std::string route;
    json body;
    std::string detail;
  };
  // Null is refused like any other value, not taken as a removal. In that case a valid cast change
  // travels along, and the unchanged file shows that one forbidden member stops the whole post. On
  // section routes these names get their own message instead of "Unknown setting".
  const std::vector<Case> cases = {
      {"/api/settings", {{"library_uuid", "00000000-0000-4000-8000-000000000000"}}, "library_uuid cannot be changed"},
      {"/api/settings", {{"library_uuid", nullptr}, {"cast", {{"enabled", false}}}}, "library_uuid cannot be changed"},
      {"/api/settings", {{"jwt_secret", "s"}}, "jwt_secret cannot be changed"},
      {"/api/settings/video-playback", {{"library_uuid", "x"}}, "library_uuid cannot be changed"},
      {"/api/settings/whisper", {{"library_uuid", "x"}}, "library_uuid cannot be changed"},
      {"/api/settings/svp", {{"jwt_secret", "x"}}, "jwt_secret cannot be changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body.dump());
    auto answer = post(c.route, c.body);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer.json()["detail"], c.detail);
    EXPECT_EQ(read_bytes(file()), before);
  }

  // A restart on the same data directory opens the same library.
  const fs::path data = server_.data_dir();
  // The first server keeps running, and the second has its own directory. Only settings.json is
  // copied across, so the identity must come from that file.
  test::TestServer restarted(test::TestServer::Options{
      .prepare = [&](const fs::path& fresh) { fs::copy_file(data / "settings.json", fresh / "settings.json"); }});
  EXPECT_EQ(restarted.state().libraries.primary()->uuid(), identity);
  // Checked on disk as well, to show that the second server didn't write a new identity over the
  // copied one.
  EXPECT_EQ(json::parse(read_bytes(restarted.data_dir() / "settings.json"))["library_uuid"], identity);
}

// Starts the server with local-network changes to settings switched on, so that requests from
// LAN_PEER get as far as the checks on their content.
class SettingsBoundsOverLan : public SettingsBounds {
 protected:
  SettingsBoundsOverLan()
      : SettingsBounds(test::TestServer::Options{.settings_json = R"({"network":{"allow_settings_local_network":true}})"}) {}
};

TEST_F(SettingsBoundsOverLan, ALocalNetworkWriterMeetsTheSameChecks) {
  const std::string identity = uuid();
  const auto lan = lan_token();
  auto owned = post("/api/settings", {{"library_uuid", "11111111-1111-4111-8111-111111111111"}}, lan, LAN_PEER);
  EXPECT_EQ(owned.status, 400) << owned.body;
  EXPECT_EQ(owned.json()["detail"], "library_uuid cannot be changed");
  // A valid member sent with an unknown one: the request is refused as a whole, not stored in
  // part.
  auto unknown = post("/api/settings/video-playback", {{"auto_advance_delay", 3}, {"junk", "x"}}, lan, LAN_PEER);
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(unknown.json()["detail"], "Unknown setting: video_playback.junk");
  auto clamped = post("/api/settings/video-playback", {{"auto_advance_delay", 300}}, lan, LAN_PEER);
  ASSERT_EQ(clamped.status, 200) << clamped.body;
  // The answer carries the value as stored, 30, not the 300 that was sent.
  EXPECT_EQ(clamped.json()["auto_advance_delay"], 30);
  // Read after the accepted write, so neither refused value was held back and saved along with it.
  EXPECT_EQ(stored()["library_uuid"], identity);
  EXPECT_FALSE(stored()["video_playback"].contains("junk"));
}

}  // namespace

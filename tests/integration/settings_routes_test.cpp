// The settings document through the real server: what each stored state of
// settings.json reads as and what every writer does to the file, down to its
// bytes; the whole-document, video-playback and saved-search routes with
// their refusals; parallel writers; and callers from other machines.
#include "support/test_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/middleware/access_control.h"

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const test::Headers JSON_BODY{{"Content-Type", "application/json"}};

// Reads in binary mode so that comparisons are byte for byte. A missing file gives an empty
// string, just as an empty file does, so a snapshot taken before there is a file still compares.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class SettingsRoutes : public ::testing::Test {
 protected:
  fs::path file() const { return server_.data_dir() / "settings.json"; }

  // Puts `bytes` in place of settings.json (nothing: no file) as if edited beside the program.
  void store(const std::optional<std::string>& bytes) {
    // The file changes first and the reload follows, so that the running server takes up the new
    // state; without the reload a request could still be answered from what was loaded earlier.
    if (bytes)
      write_bytes(file(), *bytes);
    else
      fs::remove(file());
    server_.state().settings->reload();
  }

  test::HttpResponse post(const std::string& target, const std::string& body,
                          const std::optional<std::string>& peer = std::nullopt, test::Headers headers = {}) {
    headers.insert(JSON_BODY.begin(), JSON_BODY.end());
    return server_.request("POST", target, headers, body, peer);
  }

  // Makes an account and signs a token for it with the server's own secret, with the same name,
  // level and write permission in both. The id is fixed, 41 for "public" and 40 for other levels,
  // so INSERT OR IGNORE lets a second call for the same level pass without a duplicate-key error.
  std::string token(const std::string& level) {
    const std::int64_t user = level == "public" ? 41 : 40;
    server_.state().libraries.primary()->pool().get()->exec(
        fmt::format("INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
                    "VALUES ({0}, 'user{0}', 'x', '{1}', 1)",
                    user, level));
    server::middleware::access_control::Claims claims{
        user, "user" + std::to_string(user), level, true, std::time(nullptr) + 3600, std::nullopt, std::nullopt,
        std::nullopt};
    return encode_claims(claims, server_.state().jwt_secret);
  }

  test::TestServer server_;
};

// Stored states that do not read as a JSON object: readers see the
// defaults, and no writer replaces them.
struct Unreadable {
  const char* name;
  std::string bytes;
};

TEST_F(SettingsRoutes, AFileThatDoesNotReadAsAnObjectReadsAsDefaultsAndIsNeverReplaced) {
  // The first two are valid JSON of the wrong type, the next two fail to parse, the fifth holds a
  // byte that cannot occur in UTF-8, and the last would be a plain object without its three
  // leading bytes.
  const std::vector<Unreadable> states = {
      {"array", "[]"},
      {"string", "\"x\""},
      {"syntax error", "{\"cast\": {"},
      {"trailing text", "{\"cast\": {}} x"},
      {"invalid UTF-8", "{\"cast\": {\"name\": \"\xff\"}}"},
      {"byte-order mark", "\xEF\xBB\xBF{\"cast\": {\"enabled\": false}}"},
  };
  // Taken before anything is stored. The library_uuid is removed because a view of an unreadable
  // file has none, which the exact comparison below also checks.
  json defaults = server_.request("GET", "/api/settings").json();
  defaults.erase("library_uuid");
  for (const auto& state : states) {
    SCOPED_TRACE(state.name);
    store(state.bytes);
    auto view = server_.request("GET", "/api/settings").json();
    EXPECT_EQ(view, defaults) << "nothing of the file shows";
    EXPECT_EQ(server_.request("GET", "/api/settings/video-playback").json()["desktop_player_mode"], "react");
    EXPECT_EQ(server_.request("GET", "/api/settings/saved-searches").json(), json({{"searches", json::array()}}));

    const std::vector<std::pair<std::string, std::string>> writers = {
        {"/api/settings", R"({"whisper":{"language":"en"}})"},
        {"/api/settings/video-playback", R"({"auto_advance_enabled":true})"},
        {"/api/settings/saved-searches", R"({"name":"Beach","filters":{}})"},
        {"/api/settings/family-mode", R"({"enabled":true})"},
    };
    for (const auto& [target, body] : writers) {
      auto answer = post(target, body);
      EXPECT_EQ(answer.status, 500) << target;
      EXPECT_EQ(answer.json(), json({{"detail", "Settings file is not a JSON object"}})) << target;
      EXPECT_EQ(read_bytes(file()), state.bytes) << target;
    }
    // Deleting answers 404 and not 500: an unreadable file shows no saved searches, so the id is
    // not found and there is nothing to write back.
    auto removed = server_.request("DELETE", "/api/settings/saved-searches/abc");
    EXPECT_EQ(removed.status, 404);
    EXPECT_EQ(removed.json()["detail"], "Saved search 'abc' not found");
    EXPECT_EQ(read_bytes(file()), state.bytes);
  }
}

// Each case stores a state, sends the same whisper update and compares the entire file. The bytes
// pin down two-space indentation, sorted keys at both levels and no newline at the end.
TEST_F(SettingsRoutes, WritersStoreOnlyWhatTheyAreGivenSortedIndentedAndOwnerOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::string expected;  // after POST /api/settings {"whisper":{"language":"en"}}
  };
  // In the missing case the file holds the update alone, with no defaults and no library_uuid. A
  // null section stays null. In the last case whisper is merged, so beam_size 4 stays beside the
  // new language; zeta, which is no default section, is kept with its keys sorted; and jwt_secret
  // is dropped from the file.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "{\n  \"whisper\": {\n    \"language\": \"en\"\n  }\n}"},
      {"null section", R"({"network":null})",
       "{\n  \"network\": null,\n  \"whisper\": {\n    \"language\": \"en\"\n  }\n}"},
      {"legacy members",
       R"({"zeta":{"b":1.3,"a":5},"jwt_secret":"s","library_uuid":"u","whisper":{"beam_size":4}})",
       "{\n  \"library_uuid\": \"u\",\n  \"whisper\": {\n    \"beam_size\": 4,\n    \"language\": \"en\"\n  },\n"
       "  \"zeta\": {\n    \"a\": 5,\n    \"b\": 1.3\n  }\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.stored);
    auto view = server_.request("GET", "/api/settings").json();
    EXPECT_FALSE(view.contains("jwt_secret"));
    // An empty optional equals no string, so the missing case passes this by. A stored null shows
    // as null in the view and is not replaced by the section's defaults.
    if (c.stored == R"({"network":null})") {
      EXPECT_EQ(view["network"], nullptr);
    }
    auto answer = post("/api/settings", R"({"whisper":{"language":"en"}})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["whisper"]["language"], "en");
    EXPECT_EQ(answer.json()["whisper"]["task"], "translate");
    EXPECT_FALSE(answer.json().contains("jwt_secret"));
    EXPECT_EQ(read_bytes(file()), c.expected);
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(SettingsRoutes, AFreshDirectoryServesTheNineDefaultSections) {
  auto answer = server_.request("GET", "/api/settings");
  ASSERT_EQ(answer.status, 200);
  auto view = answer.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"age_detection", "auto_tagger", "cast", "family_mode", "library_uuid",
                                            "network", "saved_searches", "svp", "video_playback", "whisper"}));
  // The type is checked apart from the value because nlohmann treats an integer and a float of
  // equal value as equal: 8790.0 would pass the comparison on the next line.
  EXPECT_TRUE(view["network"]["local_port"].is_number_integer());
  EXPECT_EQ(view["network"]["local_port"], 8790);
  EXPECT_EQ(view["svp"]["shader"], 23);
  EXPECT_TRUE(view["whisper"]["subtitle_font_size"].is_number_float());
  // Looks at the raw text, since parsing hides how a number was printed. Had 1.3 gone through a
  // 32-bit float, it would come out as 1.2999999523162842.
  EXPECT_EQ(answer.body.find("1.3") != std::string::npos, true);
  EXPECT_EQ(view["saved_searches"], json::array());
  EXPECT_EQ(view["family_mode"]["pin_hash"], nullptr);

  const std::string uuid = view["library_uuid"];
  ASSERT_EQ(post("/api/settings", R"({"whisper":{"language":"en"}})").status, 200);
  EXPECT_EQ(read_bytes(file()), "{\n  \"library_uuid\": \"" + uuid +
                                    "\",\n  \"whisper\": {\n    \"language\": \"en\"\n  }\n}");
}

TEST_F(SettingsRoutes, TheWholeDocumentPostRefusesNonObjectsAndLeavesFamilyModeAlone) {
  store(R"({"library_uuid":"u","family_mode":{"enabled":true}})");
  const auto before = read_bytes(file());
  for (const char* body : {"[1]", "5", "null", "\"x\""}) {
    auto answer = post("/api/settings", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.json(), json({{"detail", "settings update must be an object"}})) << body;
    EXPECT_EQ(read_bytes(file()), before) << body;
  }
  // Family mode is sent as off with a pin hash, yet it stays on and the pin hash stays null in the
  // answer, while the cast section from the same body is written.
  auto answer =
      post("/api/settings", R"({"family_mode":{"enabled":false,"pin_hash":"x"},"cast":{"enabled":false}})");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json()["family_mode"]["enabled"], true);
  EXPECT_EQ(answer.json()["family_mode"]["pin_hash"], nullptr);
  EXPECT_EQ(read_bytes(file()),
            "{\n  \"cast\": {\n    \"enabled\": false\n  },\n  \"family_mode\": {\n    \"enabled\": true\n  },\n"
            "  \"library_uuid\": \"u\"\n}");
}

TEST_F(SettingsRoutes, BodiesThatDoNotDecodeAndOtherMethodsAreRefusedBeforeAnythingIsStored) {
  const auto before = read_bytes(file());
  struct Case {
    std::string method, target, content_type, body;
    int status;
    std::string starts_with;
  };
  // A wrong content type gives 415, broken syntax 400 and a wrong shape 422. A repeated key counts
  // as a wrong shape and is not settled by taking the last value. The two 405 cases give an empty
  // prefix, which any body starts with, so of the answer just the status is checked.
  const std::vector<Case> cases = {
      {"POST", "/api/settings/video-playback", "text/plain", R"({"auto_advance_delay":3})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/settings", "application/json", "{", 400, "Failed to parse the request body as JSON: "},
      {"POST", "/api/settings/family-mode/unlock", "application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", "/api/settings/saved-searches", "application/json", R"({"name":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", "/api/settings/saved-searches", "application/json", R"({"name":"a","name":"b","filters":{}})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"PUT", "/api/settings", "application/json", "{}", 405, ""},
      {"DELETE", "/api/settings/saved-searches", "", "", 405, ""},
  };
  for (const auto& c : cases) {
    test::Headers headers;
    if (!c.content_type.empty()) headers["Content-Type"] = c.content_type;
    auto answer = server_.request(c.method, c.target, headers, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_TRUE(answer.body.starts_with(c.starts_with)) << answer.body;
    EXPECT_EQ(read_bytes(file()), before) << c.target;
  }
}

// With svp enabled and the older native_video_enabled on, reading gives native_svp. The old member
// is not just translated in the answer: it is gone from the file after the read as well.
TEST_F(SettingsRoutes, VideoPlaybackMigratesTheOlderSwitchAndChecksWhatItStores) {
  store(R"({"library_uuid":"u","svp":{"enabled":true},"video_playback":{"native_video_enabled":true}})");
  auto answer = server_.request("GET", "/api/settings/video-playback");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            R"({"auto_advance_delay":5,"auto_advance_enabled":false,"desktop_player_mode":"native_svp",)"
            R"("native_video_diagnostics":false,"native_video_force_copy":false})");
  EXPECT_EQ(read_bytes(file()).find("native_video_enabled"), std::string::npos);

  struct Case {
    std::string body;
    int status;
    json expected;  // the answer's detail, or its auto_advance_delay
  };
  // Whole numbers outside 1 to 30 are moved to the nearer end and stored, so 45 becomes 30 and
  // both 0 and -3 become 1. A fraction or a string is refused instead of converted, and null is a
  // wrong type, not an absent member. The last body has two wrong members and the answer names
  // just force_copy.
  const std::vector<Case> cases = {
      {R"({"auto_advance_delay":45})", 200, 30},
      {R"({"auto_advance_delay":0})", 200, 1},
      {R"({"auto_advance_delay":-3})", 200, 1},
      {R"({"auto_advance_delay":2.5})", 400, "auto_advance_delay must be an integer"},
      {R"({"auto_advance_delay":"7"})", 400, "auto_advance_delay must be an integer"},
      {"[]", 400, "video playback update must be an object"},
      {R"({"desktop_player_mode":null})", 400, "desktop_player_mode must be a string"},
      {R"({"desktop_player_mode":"mpv"})", 400, "desktop_player_mode must be one of: react, native, native_svp"},
      {R"({"native_video_enabled":null})", 400, "native_video_enabled must be a boolean"},
      {R"({"native_video_force_copy":"yes","native_video_diagnostics":1})", 400,
       "native_video_force_copy must be a boolean"},
  };
  for (const auto& c : cases) {
    const auto before = read_bytes(file());
    auto result = post("/api/settings/video-playback", c.body);
    EXPECT_EQ(result.status, c.status) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(result.json()["auto_advance_delay"], c.expected) << c.body;
      EXPECT_EQ(json::parse(read_bytes(file()))["video_playback"]["auto_advance_delay"], c.expected);
    } else {
      EXPECT_EQ(result.json()["detail"], c.expected) << c.body;
      EXPECT_EQ(read_bytes(file()), before) << c.body;
    }
  }
  // The svp section was stored as enabled at the start, which made the migration choose
  // native_svp. Sending the same older switch in an update gives native all the same.
  auto native = post("/api/settings/video-playback", R"({"native_video_enabled":true})");
  EXPECT_EQ(native.json()["desktop_player_mode"], "native") << "the older switch never picks SVP";
}

TEST_F(SettingsRoutes, SavedSearchesAreCreatedListedAndDeletedExactly) {
  auto created = post("/api/settings/saved-searches", R"({"name":" Beach ","filters":{"tags":"sea","sort":"newest"}})");
  ASSERT_EQ(created.status, 200) << created.body;
  const auto search = created.json()["search"];
  const std::string id = search["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
  EXPECT_EQ(search["name"], " Beach ");
  EXPECT_EQ(search["filters"], json({{"sort", "newest"}, {"tags", "sea"}}));
  EXPECT_TRUE(std::regex_match(search["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3,9})?\+00:00)")));
  EXPECT_EQ(server_.request("GET", "/api/settings/saved-searches").json()["searches"], json::array({search}));

  // The escape reaches the server as a no-break space between two ordinary ones, so the check for
  // an empty name must count Unicode whitespace and not ASCII blanks alone.
  auto blank = post("/api/settings/saved-searches", R"({"name":" \u00a0 ","filters":null})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json()["detail"], "Saved search name cannot be empty");

  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id made up of digits alone has no letters to raise, and deleting its "upper" form would
  // remove the search that the steps below still need.
  if (upper != id) {
    auto miss = server_.request("DELETE", "/api/settings/saved-searches/" + upper);
    EXPECT_EQ(miss.status, 404);
    EXPECT_EQ(miss.json()["detail"], "Saved search '" + upper + "' not found");
  }
  auto removed = server_.request("DELETE", "/api/settings/saved-searches/" + id);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.json(), json({{"success", true}}));
  auto again = server_.request("DELETE", "/api/settings/saved-searches/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json(), json({{"detail", "Saved search '" + id + "' not found"}}));
  EXPECT_NE(read_bytes(file()).find("\"saved_searches\": []"), std::string::npos);
}

// Two groups of 25 writers and one more change three sections of the same file at once. A writer
// that read the file, changed it and wrote it back without holding the others off would lose some
// of their changes.
TEST_F(SettingsRoutes, ParallelWritersLoseNothing) {
  constexpr int WRITERS = 50;
  std::vector<std::thread> threads;
  // Sized beforehand, so each thread writes to an element of its own and the vector does not move
  // while they run.
  std::vector<int> statuses(WRITERS + 1);
  for (int i = 0; i < WRITERS; ++i) {
    threads.emplace_back([&, i] {
      // Even numbers set a delay of i % 30 + 1, which stays within 1 to 30 and is not clamped: 28
      // gives 29 and 30 gives 1.
      if (i % 2 == 0)
        statuses[i] = post("/api/settings/video-playback", fmt::format(R"({{"auto_advance_delay":{}}})", i % 30 + 1))
                          .status;
      else
        statuses[i] = post("/api/settings/saved-searches", fmt::format(R"({{"name":"s{}","filters":{{}}}})", i)).status;
    });
  }
  threads.emplace_back([&] { statuses[WRITERS] = post("/api/settings", R"({"whisper":{"language":"en"}})").status; });
  for (auto& thread : threads) thread.join();
  for (int status : statuses) EXPECT_EQ(status, 200);

  const json stored = json::parse(read_bytes(file()));
  EXPECT_EQ(stored["whisper"]["language"], "en");
  EXPECT_EQ(stored["saved_searches"].size(), static_cast<std::size_t>(WRITERS / 2));
  EXPECT_TRUE(stored["video_playback"]["auto_advance_delay"].is_number_integer());
  EXPECT_TRUE(stored.contains("library_uuid"));
}

// The token belongs to an account that may write, so the 403 answers come from the caller's
// address and not from missing rights. The second peer is the same address in its IPv4-mapped IPv6
// form and must be treated alike. Locking family mode is allowed from there, configuring it is
// not.
TEST_F(SettingsRoutes, OtherMachinesReachOnlyTheExemptSectionsAndNeverConfigureFamilyMode) {
  const test::Headers lan{{"Authorization", "Bearer " + token("local_network")}};
  for (const char* peer : {"192.168.1.20", "::ffff:192.168.1.20"}) {
    SCOPED_TRACE(peer);
    EXPECT_EQ(server_.request("GET", "/api/settings", lan, {}, peer).status, 403);
    EXPECT_EQ(server_.request("GET", "/api/settings/video-playback", lan, {}, peer).status, 200);
    EXPECT_EQ(server_.request("GET", "/api/settings/saved-searches", lan, {}, peer).status, 200);
    EXPECT_EQ(server_.request("GET", "/api/settings/family-mode", lan, {}, peer).status, 200);
    auto configure = post("/api/settings/family-mode", R"({"enabled":true})", peer, lan);
    EXPECT_EQ(configure.status, 403);
    EXPECT_EQ(configure.json(), json({{"detail", "Family mode configuration is only accessible from localhost"}}));
    EXPECT_EQ(post("/api/settings/family-mode/lock", "", peer, lan).status, 200);
  }
  // The exempt sections are open to other machines with a token; without one the answer is 401.
  EXPECT_EQ(server_.request("GET", "/api/settings/family-mode", {}, {}, "192.168.1.20").status, 401);
}

}  // namespace

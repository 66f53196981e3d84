// The smooth-motion player's processing sessions through the program, against
// the fixture sidecar playing the svp add-on (installed and left stopped, on
// a port found free for its start), which serves fragmented MP4 of a clip
// that ffmpeg made at test time.
#include "support/addon_fixture.h"
#include "support/eventually.h"
#include "support/library_fixture.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include "addons/manager.h"
#include "app/state.h"
#include "server/middleware/access_control.h"
#include "services/svp/graph_snapshot.h"
#include "svp_manager_bridge/snapshots.h"
#include "svp_manager_bridge/video_host.h"
#include "support/fake_shell.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using addons::manager::AddonStatus;

// Passing this as the peer makes the server treat a request as coming from the local network
// rather than from the host. Such requests need a bearer token: without one the answer is 401.
constexpr const char* LAN_PEER = "192.168.1.20";
// What follows this prefix reaches the sidecar under /svp/sessions, query included:
// /api/settings/svp/sessions/abc/events?after=5&limit=10 arrives there as
// /svp/sessions/abc/events?after=5&limit=10.
const std::string SESSIONS = "/api/settings/svp/sessions";
const std::string NO_STORE = "no-cache, no-store, must-revalidate";

// Two lowercase digits per byte, zero-padded, so a byte of 10 gives "0a" and a digest is always 64
// characters. Without the padding the text would not match the snapshot hashes it is compared
// with.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The types of an MP4 file's top-level boxes, in order; stops at a box
// whose size does not fit.
std::vector<std::string> top_level_boxes(const std::string& bytes) {
  std::vector<std::string> types;
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    // The step through unsigned char matters: where char is signed, a byte of 0x80 or more would
    // otherwise widen to a negative number and set the upper bits of the size.
    const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + k])); };
    // The size is big-endian and counts the box's own eight-byte header. Bytes 00 00 00 18 mean
    // 24, so the type is read at at + 4 and the next box begins 24 bytes on.
    const std::uint32_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    // A size of 0 would keep the loop at the same offset forever. MP4 gives the sizes 0 and 1
    // special meanings (up to the end of the file, and a 64-bit size that follows); this scan
    // simply stops at them.
    if (size < 8 || at + size > bytes.size()) break;
    types.push_back(bytes.substr(at + 4, 4));
    at += size;
  }
  return types;
}

// Joins status and detail so that one comparison covers both, as in "503 No trusted SVP Manager
// graph is available". A detail that is an object, as in the sidecar's own refusals, makes value()
// throw, and the raw body is used instead.
std::string detail_of(const test::HttpResponse& answer) {
  try {
    return std::to_string(answer.status) + " " + answer.json().value("detail", "");
  } catch (const std::exception&) {
    return std::to_string(answer.status) + " " + answer.body;
  }
}

// Each test gets a server of its own with the add-on installed but not running, and two watched
// folders: one the local network may see and one only the host may. No graph is published yet, so
// a test that opens a session has to publish one first.
class SvpSessions : public ::testing::Test {
 protected:
  SvpSessions() {
    server_ = std::make_unique<test::TestServer>(test::TestServer::Options{
        .settings_json = json{{"network", {{"local_network_enabled", true}}}}.dump(),
        .prepare = [](const fs::path& data_dir) { test::make_fixture_addon(data_dir, "svp", json{{"svp", true}}); },
        .addon_options =
            [this](addons::manager::ManagerOptions& options) {
              // Reads the port when the manager asks for it, not when the options are built. That
              // is why the port can be chosen after the server exists, as long as it is set before
              // the add-on's first start.
              options.sidecar_port = [this](std::string_view) { return svp_port_.load(); };
            }});
    svp_port_ = test::free_port();
    watched_ = media_.path() / "watched";
    hidden_ = media_.path() / "hidden";
    fs::create_directories(watched_);
    fs::create_directories(hidden_);
    add_directory(1, watched_, true);
    add_directory(2, hidden_, false);
    // This clip has to yield at least three media segments, which the playback test counts.
    test::write_video(watched_ / "clip.mp4", 3, 64, 48);
    test::write_video(hidden_ / "private.mp4", 1, 64, 48);
  }

  // Runs while server_ still exists, since members are destroyed after the destructor's body. The
  // answer is ignored because several tests never start the add-on.
  ~SvpSessions() override { server_->request("POST", "/api/addons/svp/stop"); }

  // Writes straight to the library's database instead of going through the server's routes. The
  // ids are given by the caller and must differ between folders.
  void add_directory(std::int64_t id, const fs::path& folder, bool lan_visible) {
    auto connection = server_->state().libraries.primary()->pool().get();
    SQLite::Statement insert(*connection,
                             "INSERT INTO watch_directories (id, path, name) VALUES (?1, ?2, 'Media')");
    insert.bind(1, id);
    insert.bind(2, folder.string());
    insert.exec();
    // Only a hidden folder sets the column; a visible one relies on the column's default. The id
    // is an integer, so formatting it into the statement needs no quoting.
    if (!lan_visible) connection->exec(fmt::format("UPDATE watch_directories SET lan_visible = 0 WHERE id = {}", id));
  }

  // A local-network caller's bearer token, writing or read-only.
  test::Headers lan_token(bool can_write = true) {
    // Writer and reader are separate users, so one test can hold both tokens at once.
    const std::int64_t id = can_write ? 5 : 6;
    const std::string name = can_write ? "phone" : "viewer";
    auto connection = server_->state().libraries.primary()->pool().get();
    // OR IGNORE lets a test ask for the same token repeatedly, as the refusal table does for each
    // local-network case: the second call finds the row and leaves it.
    SQLite::Statement insert(*connection,
                             "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
                             "VALUES (?1, ?2, 'x', 'local_network', ?3)");
    insert.bind(1, id);
    insert.bind(2, name);
    insert.bind(3, can_write ? 1 : 0);
    insert.exec();
    // The claims repeat the id, name, access level and write flag of the row just inserted, and
    // expire an hour from now. Keep the two in step when changing either.
    server::middleware::access_control::Claims claims{id,           name,         "local_network",
                                                      can_write,    std::time(nullptr) + 3600,
                                                      std::nullopt, std::nullopt, std::nullopt};
    // Uses the running server's own secret, so the token is valid for this server. The unqualified
    // encode_claims is found through the namespace of its Claims argument.
    return {{"Authorization", "Bearer " + encode_claims(claims, server_->state().jwt_secret)}};
  }

  // Writes a snapshot file and publishes it as the trusted graph.
  services::svp::SvpGraphSnapshot publish_graph(std::uint64_t revision) {
    // The revision is part of both the name and the contents, so publishing revision 3 again
    // rewrites the same file with the same bytes and the same hash.
    const fs::path file = snapshots_.path() / fmt::format("graph-{}.vpy", revision);
    const std::string contents = fmt::format("# SVP Manager graph {}\nvideo_in.set_output()\n", revision);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // graph naming it is published.
    std::ofstream(file, std::ios::binary) << contents;
    services::svp::SvpGraphSnapshot graph{
        .revision = revision, .snapshot_path = file.string(), .snapshot_sha256 = sha256_hex(contents)};
    server_->state().svp_graph->publish(graph);
    return graph;
  }

  test::HttpResponse send(const std::string& method, const std::string& target, const std::string& body = {},
                          test::Headers headers = {}, std::optional<std::string> peer = std::nullopt) {
    // Only a request with a body gets the default type, and a type the caller gave is kept. Tests
    // rely on both: a GET goes out without one, and acknowledgements go out as text/plain.
    if (!body.empty() && !headers.contains("Content-Type")) headers["Content-Type"] = "application/json";
    return server_->request(method, target, std::move(headers), body, std::move(peer));
  }

  // Sends the opening request and returns the answer unchecked, since some tests expect a refusal.
  // It succeeds only while a graph is published.
  test::HttpResponse open(const json& body, test::Headers headers = {},
                          std::optional<std::string> peer = std::nullopt) {
    return send("POST", SESSIONS, body.dump(), std::move(headers), std::move(peer));
  }

  // Asks the add-on manager, not the sidecar, so checking leaves no entry among the recorded
  // requests.
  bool running() { return server_->state().addon_manager->status("svp").is(AddonStatus::Kind::Running); }

  // Returns the whole history on each call, not just what is new, so expected counts add up over a
  // test. Requests outside /svp/ are dropped, which keeps them out of those counts.
  std::vector<test::RecordedRequest> sent() {
    std::vector<test::RecordedRequest> found;
    for (auto& request : test::recorded_requests(server_->data_dir(), "svp"))
      if (request.path.starts_with("/svp/")) found.push_back(std::move(request));
    return found;
  }

  // Starts the add-on without opening a session, so no graph is needed. A failed ASSERT here
  // returns from this helper only; the calling test carries on, already marked as failed.
  void start_addon() {
    const auto started = server_->request("POST", "/api/addons/svp/start");
    ASSERT_EQ(started.status, 200) << started.body;
  }

  // The token belongs to the running sidecar, so call this after the add-on has started; with no
  // endpoint the result is empty.
  std::string secret() {
    const auto endpoint = addons::manager::running_sidecar_endpoint(*server_->state().addon_manager, "svp");
    return endpoint ? endpoint->token : std::string();
  }

  std::string clip() const { return (watched_ / "clip.mp4").string(); }

  test::TempDir media_;
  test::TempDir snapshots_;
  fs::path watched_;
  fs::path hidden_;
  // Atomic because the manager's callback may read it from a thread other than the one that set
  // it.
  std::atomic<std::uint16_t> svp_port_{0};
  // Declared last and so destroyed first: the server goes away before the folders it serves and
  // before the port its callback reads through this.
  std::unique_ptr<test::TestServer> server_;
};

// The opening request starts the add-on and reaches it with the page's
// members, the canonical path and the trusted graph; the player then reads
// events from -1, fetches the init segment and every announced segment,
// acknowledges each and stops the session.
TEST_F(SvpSessions, APlayerWalksASessionOfRealFragmentedMp4) {
  const auto graph = publish_graph(3);
  ASSERT_FALSE(running());
  // Not the canonical spelling: the sidecar gets the canonical one.
  const std::string spelled = (watched_ / "." / "clip.mp4").string();
  const auto opened = open({{"file_path", spelled}, {"protocol_version", 1}, {"generation", 1}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_TRUE(running());
  EXPECT_EQ(*opened.header("Cache-Control"), NO_STORE);
  const std::string session = opened.json().at("session_id");
  // The session id comes from the answer itself, so this checks the other members and that there
  // are no more of them.
  EXPECT_EQ(opened.json(), (json{{"protocol_version", 1}, {"session_id", session}, {"generation", 1},
                                 {"state", "running"}}));

  auto requests = sent();
  // One request even though the add-on was started on the way: whatever the start itself asks lies
  // outside /svp/ and is filtered out by sent().
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].raw_target, "/svp/sessions");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("x-quillmarsh-sidecar-token"), secret());
  // The page sent no graph. The server adds this member from the published record, and the
  // comparison of whole bodies below also shows that it adds nothing else.
  const json graph_member{{"kind", "manager_snapshot"},
                          {"revision", 3},
                          {"snapshot_path", graph.snapshot_path},
                          {"snapshot_sha256", graph.snapshot_sha256}};
  EXPECT_EQ(json::parse(requests[0].body), (json{{"file_path", fs::canonical(clip()).string()},
                                                  {"protocol_version", 1},
                                                  {"generation", 1},
                                                  {"graph", graph_member}}));
  EXPECT_EQ(graph.snapshot_sha256.size(), 64u);

  // Read events until the session ended, as the player does.
  const std::string base = SESSIONS + "/" + session;
  std::vector<json> events;
  // The cursor names the last event already seen, so -1 asks for the history from its beginning.
  std::int64_t cursor = -1;
  std::string last_answer;
  // Each poll continues from the next_cursor of the one before, so the batches join without
  // repeats. A terminal error also ends the wait, so a failed session shows up at the check below
  // at once rather than after 60 seconds.
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto batch = send("GET", fmt::format("{}/events?after={}&limit=128", base, cursor));
        // Kept only for the failure message, and cut to 600 characters to keep that readable.
        last_answer = batch.body.substr(0, 600);
        if (batch.status != 200) return false;
        const json answer = batch.json();
        for (const auto& event : answer.at("events")) events.push_back(event);
        cursor = answer.at("next_cursor");
        return !events.empty() && (events.back().at("type") == "ended" || events.back().at("type") == "terminal_error");
      },
      60s))
      << last_answer << " " << json(events).dump();
  ASSERT_EQ(events.back().at("type"), "ended") << events.back();
  ASSERT_EQ(events.front().at("type"), "metadata");
  EXPECT_EQ(events.front().at("metadata").at("output_fps"), 60.0);

  // Segments are fetched only after the session has ended, so this also relies on the sidecar
  // keeping every segment that has not been acknowledged.
  std::size_t media_segments = 0;
  for (const auto& event : events) {
    const std::string type = event.at("type");
    if (type != "init_ready" && type != "segment_ready") continue;
    const json& item = type == "init_ready" ? event.at("init_segment") : event.at("segment");
    // The path takes the generation and file name from the event, not from a counter here, so it
    // names exactly what was announced.
    const auto file =
        send("GET", fmt::format("{}/segments/{}/{}", base, item.at("generation").get<int>(),
                                item.at("filename").get<std::string>()));
    ASSERT_EQ(file.status, 200) << file.body;
    EXPECT_EQ(*file.header("Content-Type"), "video/mp4");
    EXPECT_EQ(*file.header("Cache-Control"), NO_STORE);
    // header() returns a pointer that is null when the header is absent, so this asserts that no
    // cross-origin permission is sent.
    EXPECT_EQ(file.header("Access-Control-Allow-Origin"), nullptr);
    ASSERT_EQ(file.body.size(), item.at("byte_length").get<std::size_t>());
    // An init segment holds the movie header; a media segment a fragment.
    const auto boxes = top_level_boxes(file.body);
    // Looks for the box at any position. Only ftyp is tied to a place, as the first box of the
    // init segment.
    const auto holds = [&](const char* name) { return std::find(boxes.begin(), boxes.end(), name) != boxes.end(); };
    if (type == "init_ready") {
      EXPECT_TRUE(!boxes.empty() && boxes.front() == "ftyp" && holds("moov")) << item;
    } else {
      EXPECT_TRUE(holds("moof") && holds("mdat")) << item;
    }
    // The acknowledgement goes as the page sends it, as text.
    const json acknowledgement =
        type == "init_ready"
            ? json{{"protocol_version", 1}, {"generation", 1}}
            : json{{"protocol_version", 1}, {"generation", 1}, {"sequence", item.at("sequence")}};
    // The init segment has a path of its own and no sequence; media segments share one path and
    // are told apart by their sequence.
    const auto acknowledged = send("DELETE", base + (type == "init_ready" ? "/segments/init" : "/segments"),
                                   acknowledgement.dump(), {{"Content-Type", "text/plain;charset=UTF-8"}});
    ASSERT_EQ(acknowledged.status, 200) << acknowledged.body;
    if (type == "segment_ready") ++media_segments;
  }
  EXPECT_GE(media_segments, 3u);
  const auto status = send("GET", base);
  ASSERT_EQ(status.status, 200);
  // Zero because every segment was acknowledged above; one missed acknowledgement would leave its
  // bytes counted.
  EXPECT_EQ(status.json().at("buffered_bytes"), 0);

  const auto stopped = send("DELETE", base + "?expected_generation=1&protocol_version=1");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.json().at("state"), "stopped");
  // A stopped session is forgotten, not kept in a stopped state: asking again gives the same
  // refusal as an id that never existed.
  EXPECT_EQ(send("GET", base).json().at("detail"),
            (json{{"code", "session_not_found"}, {"message", "processing session not found"}}));

  // Every acknowledgement arrived as JSON with its body; the stop with its query.
  std::size_t acknowledgements = 0;
  for (const auto& request : sent()) {
    if (request.method != "DELETE") continue;
    if (request.path.ends_with("/segments") || request.path.ends_with("/segments/init")) {
      ++acknowledgements;
      EXPECT_EQ(request.header("content-type"), "application/json");
      EXPECT_EQ(json::parse(request.body).at("generation"), 1);
    } else {
      EXPECT_EQ(request.raw_target, "/svp/sessions/" + session + "?expected_generation=1&protocol_version=1");
      EXPECT_EQ(request.body, "");
      EXPECT_EQ(request.header("content-type"), "");
    }
  }
  // The one extra is the init segment's acknowledgement, which media_segments does not count.
  EXPECT_EQ(acknowledgements, media_segments + 1);
}

// Paths and queries pass as the page sent them, and the sidecar's refusals
// reach the page whole.
TEST_F(SvpSessions, RequestsAndRefusalsPassThrough) {
  // Nothing starts the add-on beforehand: this request does so itself, although it is only a read
  // for an unknown session.
  const auto events = send("GET", SESSIONS + "/abc/events?after=5&limit=10", {},
                           {{"Cookie", "session=1"}, {"Accept", "text/html"}});
  EXPECT_EQ(events.status, 404);
  EXPECT_EQ(events.json(), (json{{"detail", {{"code", "session_not_found"},
                                             {"message", "processing session not found"}}}}));
  EXPECT_EQ(*events.header("Content-Type"), "application/json");
  auto requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].raw_target, "/svp/sessions/abc/events?after=5&limit=10");
  // The caller's Cookie and Accept were sent above but must not reach the sidecar; an absent
  // header reads as empty here.
  EXPECT_EQ(requests[0].header("cookie"), "");
  EXPECT_EQ(requests[0].header("accept"), "");
  EXPECT_EQ(requests[0].header("content-type"), "");

  const json gone{{"detail", {{"code", "cursor_expired"}, {"message", "event cursor is older than retained history"}}}};
  // The second answer is bound to GET, so the PUT to the same path below still meets the sidecar's
  // own handling and gets 405.
  test::set_fixture_answers(server_->data_dir(), "svp",
                            {{.path = "/svp/sessions/abc/events", .status = 410, .json = gone},
                             {.path = "/svp/sessions", .text = std::string("plain list"), .method = "GET"}});
  const auto expired = send("GET", SESSIONS + "/abc/events?after=0");
  EXPECT_EQ(expired.status, 410);
  // The sidecar's bytes as it wrote them, not written anew.
  EXPECT_EQ(expired.body,
            R"({"detail": {"code": "cursor_expired", "message": "event cursor is older than retained history"}})");
  EXPECT_EQ(*expired.header("Content-Type"), "application/json");
  EXPECT_EQ(*expired.header("Cache-Control"), NO_STORE);
  EXPECT_EQ(expired.header("Access-Control-Allow-Origin"), nullptr);

  // The bare path passes any other method unchecked, with an empty query kept.
  const auto listed = send("GET", SESSIONS + "?");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "plain list");
  EXPECT_EQ(*listed.header("Content-Type"), "text/plain; charset=utf-8");
  // The body has a graph member, which an opening POST would be refused for; a PUT passes with its
  // body untouched. Its type does change, from text/plain to application/json.
  const auto put = send("PUT", SESSIONS, "{\"graph\":1}", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(put.status, 405) << put.body;
  requests = sent();
  // The history now holds both event reads, the listing and the PUT, so indexes 2 and 3 are the
  // last two.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].raw_target, "/svp/sessions?");
  EXPECT_EQ(requests[3].method, "PUT");
  EXPECT_EQ(requests[3].body, "{\"graph\":1}");
  EXPECT_EQ(requests[3].header("content-type"), "application/json");
}

// The table also fixes the order of the checks: the body's shape first, then the graph, then the
// path. Without a graph, a missing path still gives 400, while a path outside the folders gives
// 503 instead of 403. For a local-network caller a hidden file and a missing one beside it get the
// same text, so the answer does not tell which exists.
TEST_F(SvpSessions, OpeningRequestRefusals) {
  const std::string outside = "403 Path is not within a watched directory";
  const std::string hidden = (hidden_ / "private.mp4").string();
  const struct {
    std::string name;
    // Whether a graph is published when the request is sent.
    bool graph;
    std::string body;
    // Empty stands for application/json.
    std::string content_type;
    std::optional<std::string> peer;
    // A prefix of the status and detail, since the refusal of malformed JSON goes on with text
    // that the table does not fix.
    std::string expected;
  } cases[] = {
      {"not JSON", true, "{\"file_path\":", "application/json", {}, "400 Invalid session request: "},
      {"not JSON, as text", true, "nope", "text/plain", {}, "400 Invalid session request: "},
      {"an array", true, "[]", "application/json", {}, "400 Session request must be an object"},
      {"a graph", true, json{{"file_path", clip()}, {"graph", {{"kind", "manager_snapshot"}}}}.dump(), "", {},
       "400 SVP graph selection is owned by the desktop Manager bridge"},
      {"a null graph", true, json{{"file_path", clip()}, {"graph", nullptr}}.dump(), "", {},
       "400 SVP graph selection is owned by the desktop Manager bridge"},
      {"no path", true, json{{"protocol_version", 1}}.dump(), "", {}, "400 file_path is required"},
      {"a number", true, json{{"file_path", 5}}.dump(), "", {}, "400 file_path is required"},
      {"no path, no graph", false, json{{"generation", 1}}.dump(), "", {}, "400 file_path is required"},
      {"no graph", false, json{{"file_path", clip()}}.dump(), "", {},
       "503 No trusted SVP Manager graph is available"},
      {"outside, no graph", false, json{{"file_path", "/etc/hostname"}}.dump(), "", {},
       "503 No trusted SVP Manager graph is available"},
      {"outside", true, json{{"file_path", "/etc/hostname"}}.dump(), "", {}, outside},
      {"the data folder", true, json{{"file_path", (server_->data_dir() / "settings.json").string()}}.dump(), "",
       {}, outside},
      {"hidden from the network", true, json{{"file_path", hidden}}.dump(), "", LAN_PEER, outside},
      {"hidden, missing", true, json{{"file_path", hidden + ".absent"}}.dump(), "", LAN_PEER, outside},
      {"missing in a visible folder", true, json{{"file_path", (watched_ / "absent.mp4").string()}}.dump(), "", {},
       "400 Invalid file path"},
  };
  for (const auto& c : cases) {
    // The cases share one server, so each has to set or clear the graph itself; otherwise it would
    // run with what the previous case left.
    if (c.graph) {
      publish_graph(3);
    } else {
      server_->state().svp_graph->clear();
    }
    // A local-network case needs a valid token, or its 401 would hide the refusal under test.
    test::Headers headers = c.peer ? lan_token() : test::Headers{};
    headers["Content-Type"] = c.content_type.empty() ? "application/json" : c.content_type;
    const auto answer = send("POST", SESSIONS, c.body, headers, c.peer);
    EXPECT_TRUE(detail_of(answer).starts_with(c.expected)) << c.name << ": " << detail_of(answer);
  }
  // None of them started the add-on or reached it.
  EXPECT_FALSE(running());
  EXPECT_TRUE(sent().empty());

  // The host sees the folder the network does not.
  publish_graph(4);
  // The same file was refused to the local network in the table, so the difference lies in the
  // caller and not in the path.
  const auto host = open({{"file_path", hidden}, {"protocol_version", 1}, {"generation", 1}});
  EXPECT_EQ(host.status, 200) << host.body;
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0].body).at("file_path"), fs::canonical(hidden).string());
  EXPECT_EQ(json::parse(requests[0].body).at("graph").at("revision"), 4);
}

// The desktop bridge's snapshot store publishes into the state's own graph
// record: SVP Manager's committed graph is what a session runs, and turning
// the filter off takes it away again.
TEST_F(SvpSessions, TheBridgesCommittedGraphIsTheOneSessionsRun) {
  svp_manager_bridge::SvpHostContext context;
  context.snapshots->root = snapshots_.path() / "root";
  // Shares the server's own record instead of copying it, so a commit in the store is visible to
  // the next opening request. It must be set before the commit below.
  context.snapshots->published = server_->state().svp_graph;
  context.filter_file = snapshots_.path() / "svp-filter";
  context.script_file = snapshots_.path() / "svp-script";
  const std::string script = "core.std.BlankClip()\nrate:{num:5,den:2}\n";
  test::write_file(media_.path() / "manager.vpy", script);
  const auto prepared = svp_manager_bridge::prepare_snapshot(*context.snapshots, media_.path() / "manager.vpy");
  // The commit is what publishes; it is this store's first, hence revision 1 in the request
  // checked below.
  svp_manager_bridge::commit_snapshot(*context.snapshots, prepared.snapshot);
  // Puts the bridge in the state of a filter that is on, so that turning it off below has
  // something to undo. The lock lasts only for this statement.
  context.bridge->lock()->filter_enabled = true;

  const auto opened = open({{"file_path", clip()}, {"protocol_version", 1}, {"generation", 1}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0].body).at("graph"), (json{{"kind", "manager_snapshot"},
                                                              {"revision", 1},
                                                              {"snapshot_path", prepared.snapshot.path},
                                                              {"snapshot_sha256", sha256_hex(script)}}));

  test::FakeShell shell;
  svp_manager_bridge::disable_interpolation_filter(context, shell);
  const auto refused = open({{"file_path", clip()}, {"protocol_version", 1}, {"generation", 2}});
  EXPECT_EQ(detail_of(refused), "503 No trusted SVP Manager graph is available");
  // Still the one request from before: the refusal was made by the server, although the add-on is
  // running and could have been asked.
  EXPECT_EQ(sent().size(), 1u);
  // The file stays for the session that may still read it.
  EXPECT_TRUE(fs::exists(prepared.snapshot.path));
}

// Only the session API is reachable: anything else is refused before the
// add-on is started or asked.
TEST_F(SvpSessions, RemaindersOutsideTheSessionApiAreRefused) {
  // Several entries hide separators behind percent-encoding: abc%2Fevents%3Fafter%3D1 decodes to
  // abc/events?after=1, a valid request if written plainly. Others have empty, dot or surplus
  // segments, or an action the session API lacks.
  const std::vector<std::string> remainders = {
      "..",
      ".",
      "abc/..",
      "..%2F..%2Fsvp%2Fplay",
      "..%2F..%2Fhealth",
      "abc%2F..%2F..%2Fplay",
      "a%3Fb",
      "abc%2Fevents%3Fafter%3D1",
      "abc//events",
      "abc/",
      "abc/segments//x.m4s",
      "abc/segments/1",
      "abc/segments/1/x.m4s/more",
      "abc/play",
      "abc/events/x",
      "a%20b",
      "a%00b",
      "abc/segments/1/..",
      "abc/segments/%2E%2E/init",
  };
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    for (const auto& remainder : remainders) {
      const auto answer = send(method, SESSIONS + "/" + remainder, method == "GET" ? "" : "{}");
      EXPECT_EQ(answer.status, 400) << method << " " << remainder << ": " << answer.body;
      // Some of these are turned away earlier, with a text containing "Invalid URL"; for those
      // only the status is checked.
      if (answer.status == 400 && answer.body.find("Invalid URL") == std::string::npos) {
        EXPECT_EQ(answer.body, R"({"detail":"Invalid SVP session path"})") << method << " " << remainder;
      }
    }
  }
  EXPECT_FALSE(running());
  EXPECT_TRUE(sent().empty());
}

// The status tells how far a request got: 404 comes from the sidecar, which knows no session abc,
// while 403 is given by the server before forwarding. HEAD counts as a read.
TEST_F(SvpSessions, ReadOnlyCredentialsReadAndCommandsNeedWriteAccess) {
  start_addon();
  const auto reader = lan_token(false);
  const struct {
    std::string method;
    std::string path;
    std::string body;
    int status;
  } cases[] = {
      {"GET", "/abc", "", 404},
      {"GET", "/abc/events?after=-1", "", 404},
      {"HEAD", "/abc/segments/1/1-0-x.m4s", "", 404},
      {"POST", "/abc/pause", R"({"protocol_version":1,"generation":1})", 403},
      {"POST", "/abc/seek", "{}", 403},
      {"DELETE", "/abc/segments", "{}", 403},
      {"DELETE", "/abc?expected_generation=1", "", 403},
      {"POST", "", "{}", 403},
  };
  for (const auto& c : cases) {
    const auto answer = send(c.method, SESSIONS + c.path, c.body, reader, LAN_PEER);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << ": " << answer.body;
    if (c.status == 403) {
      EXPECT_EQ(answer.json().at("error"), "Write access required") << c.path;
    }
  }
  // With no token at all even a read is refused, and it does not count among the requests that
  // reached the sidecar.
  EXPECT_EQ(send("GET", SESSIONS + "/abc", {}, {}, LAN_PEER).status, 401);
  // A writing token may command.
  EXPECT_EQ(send("POST", SESSIONS + "/abc/pause", "{}", lan_token(), LAN_PEER).status, 404);
  std::size_t reached = 0;
  for (const auto& request : sent()) reached += request.path.starts_with("/svp/sessions/abc") ? 1 : 0;
  // The three reads of the table and the writer's pause; the refused commands and the call without
  // a token left no trace.
  EXPECT_EQ(reached, 4u);
}

// The behaviour is set before the session is opened, because opening is what starts the add-on.
// The sidecar is told to fail after one segment.
TEST_F(SvpSessions, AFailingSessionReportsItsTerminalError) {
  test::set_fixture_behaviour(
      server_->data_dir(), "svp",
      json{{"svp", true},
           {"svp_sessions",
            {{"terminal_error", {{"error_code", "fmp4_pipeline_failed"}, {"message", "encoder died"},
                                 {"after_segments", 1}}}}}});
  publish_graph(3);
  const auto opened = open({{"file_path", clip()}, {"protocol_version", 1}, {"generation", 1}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string base = SESSIONS + "/" + opened.json().at("session_id").get<std::string>();
  json last;
  ASSERT_TRUE(test::eventually(
      [&] {
        // Reads from -1 on every poll, so each batch holds the history again and its last event is
        // the newest as long as there are no more than 256.
        const auto batch = send("GET", base + "/events?after=-1&limit=256");
        if (batch.status != 200 || batch.json().at("events").empty()) return false;
        last = batch.json().at("events").back();
        return last.at("type") == "terminal_error";
      },
      60s));
  EXPECT_EQ(last.at("error_code"), "fmp4_pipeline_failed");
  EXPECT_EQ(last.at("message"), "encoder died");
  EXPECT_EQ(last.at("last_safe_position"), 0.0);
  // Unlike a stopped session, a failed one can still be asked for its state.
  EXPECT_EQ(send("GET", base).json().at("state"), "failed");
}

// Covers two ways of getting no answer: a connection closed without a reply, and a reply that
// takes longer than the session time limit. Both become a 503 with the same opening words.
TEST_F(SvpSessions, ASidecarThatDoesNotAnswer) {
  start_addon();
  test::set_fixture_behaviour(server_->data_dir(), "svp",
                              json{{"svp", true}, {"svp_sessions", {{"close", {"/svp/sessions/gone"}}}}});
  const auto closed = send("GET", SESSIONS + "/gone");
  EXPECT_EQ(closed.status, 503);
  EXPECT_TRUE(detail_of(closed).starts_with("503 Failed to reach SVP addon: ")) << detail_of(closed);

  // The limit is 1 second and the reply is delayed by 5, so an answer in under 4 seconds can only
  // come from the limit.
  server_->state().svp_session_time_limit = 1s;
  test::set_fixture_answers(server_->data_dir(), "svp",
                            {{.path = "/svp/sessions/slow/events", .json = json::object(), .delay = 5s}});
  const auto started = std::chrono::steady_clock::now();
  const auto slow = send("GET", SESSIONS + "/slow/events");
  EXPECT_EQ(slow.status, 503);
  EXPECT_EQ(slow.json().at("detail"), "Failed to reach SVP addon: no answer within 1 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// Only the manager's status is changed; the add-on's files from the constructor stay in place. The
// request tries to start the add-on, and the start's own refusal becomes the detail.
TEST_F(SvpSessions, NotInstalledAnswersWithTheStartsText) {
  server_->state().addon_manager->set_status("svp", AddonStatus::of(AddonStatus::Kind::NotInstalled));
  const auto answer = send("GET", SESSIONS + "/abc");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.json().at("detail"), "Addon 'svp' is not installed");
}

}  // namespace
}  // namespace quillmarsh

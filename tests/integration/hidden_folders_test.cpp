// Folders hidden from a caller stay out of its reach through every side door
// of the real server: thumbnails asked for by name, the queue (its lists,
// figures and bulk actions), the overview figures and the libraries list, the
// event stream while folders import and tasks run, and the host-only changes
// of which folders and libraries are served at all.
// Callers are played through the harness's peer header with signed tokens.
#include "server/middleware/access_control.h"
#include "services/events.h"
#include "services/importer/hashing.h"
#include "services/importer/import.h"
#include "services/task_queue.h"
#include "support/event_stream.h"
#include "support/image_library.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string LAN_PEER = "192.168.1.20";
const std::string PUBLIC_PEER = "203.0.113.9";

// Who asks: a peer (none: this machine), the credential it shows and
// whether family mode is locked meanwhile.
struct Caller {
  std::string name;
  std::optional<std::string> peer;
  enum class Credential { None, Bearer, Media } credential = Credential::None;
  bool family_locked = false;
};

const Caller HOST{"host", std::nullopt, Caller::Credential::None, false};
const Caller HOST_LOCKED{"host, family mode locked", std::nullopt, Caller::Credential::None, true};
const Caller LAN{"local network", LAN_PEER, Caller::Credential::Bearer, false};
const Caller LAN_MEDIA{"local network, media token", LAN_PEER, Caller::Credential::Media, false};
const Caller OUTSIDE{"public", PUBLIC_PEER, Caller::Credential::Bearer, false};

class HiddenFolders : public ::testing::Test {
 protected:
  HiddenFolders() : fixture_(library()) {}

  db::library::Library& library() { return *server_.state().libraries.primary(); }
  void library_exec(const std::string& sql) { library().pool().get()->exec(sql); }

  // A token of an account that may write, of the caller's peer class.
  std::string token(const std::optional<std::string>& peer, std::optional<std::string> scope = std::nullopt) {
    const std::string level = peer == PUBLIC_PEER ? "public" : "local_network";
    const std::int64_t user = level == "public" ? 31 : 30;
    library_exec(fmt::format("INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
                             "VALUES ({0}, 'user{0}', 'x', '{1}', 1)",
                             user, level));
    server::middleware::access_control::Claims claims{
        user, "user" + std::to_string(user), level, true, std::time(nullptr) + 3600, std::move(scope), std::nullopt,
            std::nullopt};
    return encode_claims(claims, server_.state().jwt_secret);
  }

  test::Headers credentials(const Caller& caller) {
    if (caller.credential != Caller::Credential::Bearer) return {};
    return {{"Authorization", "Bearer " + token(caller.peer)}};
  }

  test::HttpResponse call(const Caller& caller, const std::string& method, std::string target,
                          std::string body = {}) {
    server_.state().family_mode_locked = caller.family_locked;
    if (caller.credential == Caller::Credential::Media)
      target += (target.find('?') == std::string::npos ? "?token=" : "&token=") + token(caller.peer, "media");
    auto headers = credentials(caller);
    if (!body.empty()) headers["Content-Type"] = "application/json";
    return server_.request(method, target, headers, std::move(body), caller.peer);
  }
  test::HttpResponse get(const Caller& caller, const std::string& target) { return call(caller, "GET", target); }

  // The library's event stream, opened as the caller's peer with a token
  // (none: this machine), read up to its first frame.
  test::ClientConnection open_stream(const std::optional<std::string>& peer) {
    if (!peer) return test::open_event_stream(server_);
    return test::open_event_stream(
        server_, "X-Quillmarsh-Test-Peer: " + *peer + "\r\nAuthorization: Bearer " + token(peer) + "\r\n");
  }

  // A watched directory over a real folder, with its database.
  fs::path add_folder(std::int64_t id, const std::string& settings) {
    const fs::path folder = media_ / ("folder" + std::to_string(id));
    fs::create_directories(folder);
    library_exec(fmt::format("INSERT INTO watch_directories (id, path, name) VALUES ({}, '{}', 'folder{}')", id,
                             folder.string(), id));
    library_exec(fmt::format("UPDATE watch_directories SET {} WHERE id = {}", settings, id));
    library().directory_dbs().get_pool(id, db::OpenMode::OpenOrCreate);
    return folder;
  }

  // Imports a new picture into the directory and answers its content hash.
  std::string import_picture(std::int64_t directory, const fs::path& folder, const std::string& name, int shade) {
    const fs::path path = folder / name;
    test::write_picture(path, 16, 12, {static_cast<double>(shade), 60, 120}, ".png");
    const auto result = services::importer::import_file(server_.state(), library(), path.string(), directory, false);
    EXPECT_EQ(result.status, services::importer::ImportStatus::Imported) << path;
    return services::importer::compute_quick_hash(path);
  }

  test::TestServer server_;
  test::ImageLibrary fixture_;
  test::TempDir media_dir_;
  fs::path media_ = media_dir_.path();
};

TEST_F(HiddenFolders, AThumbnailIsServedOnlyWhenItsContentIsVisibleToTheCaller) {
  fixture_.add_directory(1, {.lan_visible = true, .public_access = true, .family_safe = true});
  fixture_.add_directory(2, {.lan_visible = false, .public_access = true, .family_safe = true});
  fixture_.add_directory(3, {.lan_visible = true, .public_access = false, .family_safe = true});
  fixture_.add_directory(4, {.lan_visible = true, .public_access = true, .family_safe = false});
  fixture_.add_image(1, {.file_hash = "1000000000000001"});
  fixture_.add_image(2, {.file_hash = "2000000000000002"});
  fixture_.add_image(3, {.file_hash = "3000000000000003"});
  fixture_.add_image(4, {.file_hash = "4000000000000004"});
  fixture_.add_legacy_image(2, {.file_hash = "5000000000000005"});
  // The same content in two folders, each hidden from one kind of caller.
  fixture_.add_image(2, {.file_hash = "6000000000000006"});
  fixture_.add_image(3, {.file_hash = "6000000000000006"});

  const std::vector<Caller> callers = {HOST, HOST_LOCKED, LAN, LAN_MEDIA, OUTSIDE};
  // One letter per caller, in that order: S served, N not found.
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"1000000000000001.webp", "SSSSS"},  // a folder every caller sees
      {"2000000000000002.webp", "SSNNS"},  // hidden from the local network
      {"3000000000000003.webp", "SSSSN"},  // hidden from public peers
      {"4000000000000004.webp", "SNSSS"},  // not family safe
      {"5000000000000005.webp", "SSNNS"},  // kept in library.db, its file in the LAN-hidden folder
      {"6000000000000006.webp", "SSSSS"},
      {"7000000000000007.webp", "SNNNN"},  // no image has this content
      {"notes.webp", "SNNNN"},             // no content name at all
      {"1000000000000001.png", "SNNNN"},
  };
  for (const auto& c : cases) test::write_file(server_.data_dir() / "thumbnails" / c.name, "picture " + c.name);

  for (const auto& c : cases) {
    for (std::size_t i = 0; i < callers.size(); ++i) {
      SCOPED_TRACE(c.name + " for " + callers[i].name);
      auto answer = get(callers[i], "/thumbnails/" + c.name);
      if (c.expected[i] == 'S') {
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "picture " + c.name);
      } else {
        EXPECT_EQ(answer.status, 404);
        EXPECT_TRUE(answer.body.empty()) << answer.body;
      }
    }
  }

  // A name longer than the system takes is as absent as any missing file.
  test::LogCapture logs;
  for (const auto& caller : callers) {
    SCOPED_TRACE(caller.name);
    EXPECT_EQ(get(caller, "/thumbnails/" + std::string(4000, 'a') + ".webp").status, 404);
  }
  for (const auto& line : logs.lines()) EXPECT_LT(line.level, spdlog::level::err) << line.message;
}

TEST_F(HiddenFolders, AThumbnailTheKernelHoldsIsJudgedAgainForEachRequestOfAConnection) {
  // The host's thumbnails are looked up on the network thread once the
  // kernel holds the file; what any other viewer may see still decides for
  // every request, also on the same kept-alive connection right after the
  // host was served the very same file.
  fixture_.add_directory(1, {.lan_visible = true, .public_access = true, .family_safe = true});
  fixture_.add_directory(2, {.lan_visible = false, .public_access = true, .family_safe = false});
  fixture_.add_image(1, {.file_hash = "1000000000000001"});
  fixture_.add_image(2, {.file_hash = "2000000000000002"});
  const std::string hidden = "2000000000000002.webp";
  const std::string shown = "1000000000000001.webp";
  for (const auto& name : {hidden, shown}) test::write_file(server_.data_dir() / "thumbnails" / name, "picture " + name);

  struct Step {
    const Caller& caller;
    const std::string& name;
    int status;
  };
  const Step steps[] = {
      {HOST, hidden, 200},        {HOST_LOCKED, hidden, 404}, {HOST_LOCKED, shown, 200}, {HOST, hidden, 200},
      {LAN, hidden, 404},         {HOST, hidden, 200},        {LAN_MEDIA, hidden, 404},  {HOST, hidden, 200},
      {HOST_LOCKED, hidden, 404},
  };
  auto connection = server_.connect();
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + step.name + " for " + step.caller.name);
    server_.state().family_mode_locked = step.caller.family_locked;
    std::string target = "/thumbnails/" + step.name;
    if (step.caller.credential == Caller::Credential::Media) target += "?token=" + token(step.caller.peer, "media");
    const auto answer = connection.request("GET", target, credentials(step.caller), {}, step.caller.peer);
    EXPECT_EQ(answer.status, step.status);
    EXPECT_EQ(answer.body, step.status == 200 ? "picture " + step.name : "");
  }
}

TEST_F(HiddenFolders, ListsAndFiguresCountOnlyWhatTheCallerMaySeeAndNameNoFolders) {
  fixture_.add_directory(1, {.lan_visible = true, .public_access = true});
  fixture_.add_directory(2, {.lan_visible = false, .public_access = false});
  fixture_.add_image(1, {.is_favorite = true});
  fixture_.add_image(2, {});
  fixture_.add_image(2, {.rating = "x", .tags = {"sky"}});
  library_exec("UPDATE watch_directories SET image_count = id");
  library_exec(fmt::format(
      "INSERT INTO task_queue (id, task_type, payload, status, error_message, completed_at) VALUES "
      "(1, 'scan_directory', '{{\"directory_id\":1,\"directory_path\":\"/srv/open\",\"library_id\":\"{}\"}}', "
      "'pending', NULL, NULL), "
      "(2, 'scan_directory', '{{\"directory_id\":2,\"directory_path\":\"/srv/closed\"}}', 'processing', NULL, NULL), "
      "(3, 'tag', '{{\"directory_id\":2,\"image_id\":1,\"library_id\":\"primary\"}}', 'failed', 'no tagger', "
      "datetime('now')), "
      "(4, 'tag', '{{\"image_id\":4}}', 'failed', 'no tagger', datetime('now')), "
      "(5, 'tag', '{{\"directory_id\":1,\"library_id\":\"a-library-not-mounted\"}}', 'pending', NULL, NULL), "
      "(6, 'scan_directory', 'not json', 'pending', NULL, NULL)",
      library().uuid()));

  // What each answer tells, reduced to what differs between callers.
  auto tasks = [](const json& answer) {
    std::vector<std::int64_t> ids;
    bool paths = false;
    for (const auto& task : answer["tasks"]) {
      ids.push_back(task["id"]);
      for (const auto& [key, value] : task["payload"].items()) paths = paths || key.ends_with("path");
    }
    std::sort(ids.begin(), ids.end());
    return json{{"ids", ids}, {"paths", paths}, {"total", answer["total"]}};
  };
  auto status = [](const json& answer) {
    std::vector<std::int64_t> failures;
    for (const auto& failure : answer["recent_failures"]) failures.push_back(failure["id"]);
    std::sort(failures.begin(), failures.end());
    return json{{"by_status", answer["by_status"]}, {"failures", failures}, {"open", answer["pending_by_type"]}};
  };
  auto same = [](const json& answer) { return answer; };
  auto primary = [](const json& answer) { return answer["libraries"][0]; };
  auto record = [](const json& answer) { return json{{"path", answer["path"]}, {"stats", answer["stats"]}}; };

  const json host_library = {{"path", server_.data_dir().string()},
                             {"stats", {{"directories", 2}, {"tags", 1}, {"total_images", 3}}}};
  const json lan_library = {{"path", nullptr}, {"stats", {{"directories", 1}, {"tags", 1}, {"total_images", 1}}}};
  const json host_stats = {{"by_rating", {{"pg", 2}, {"x", 1}}},
                           {"favorites", 1},
                           {"missing_files", 0},
                           {"queue", {{"pending", 3}, {"processing", 1}}},
                           {"total_images", 3},
                           {"total_tags", 1},
                           {"watch_directories", 2}};
  const json lan_stats = {{"by_rating", {{"pg", 1}}},
                          {"favorites", 1},
                          {"missing_files", 0},
                          {"queue", {{"pending", 2}, {"processing", 0}}},
                          {"total_images", 1},
                          {"total_tags", 1},
                          {"watch_directories", 1}};
  struct Case {
    std::string target;
    std::function<json(const json&)> reduce;
    json host;
    json restricted;  // the local network's and the public caller's
  };
  const Case cases[] = {
      {"/api/library/queue/tasks", tasks,
       {{"ids", json::array({1, 2, 3, 4, 5, 6})}, {"paths", true}, {"total", 6}},
       {{"ids", json::array({1, 4, 6})}, {"paths", false}, {"total", 3}}},
      {"/api/library/queue", status,
       {{"by_status", {{"failed", 2}, {"pending", 3}, {"processing", 1}}},
        {"failures", json::array({3, 4})},
        {"open", {{"scan_directory", 3}, {"tag", 1}}}},
       {{"by_status", {{"failed", 1}, {"pending", 2}}},
        {"failures", json::array({4})},
        {"open", {{"scan_directory", 2}}}}},
      {"/api/library/stats", same, host_stats, lan_stats},
      {"/api/library/untagged", same, {{"untagged_count", 2}}, {{"untagged_count", 1}}},
      {"/api/libraries", [&](const json& answer) { return record(primary(answer)); }, host_library, lan_library},
      {"/api/libraries/" + library().uuid(), record, host_library, lan_library},
  };
  for (const auto& c : cases) {
    for (const auto& caller : {HOST, LAN, OUTSIDE}) {
      SCOPED_TRACE(c.target + " for " + caller.name);
      auto answer = get(caller, c.target);
      ASSERT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(c.reduce(answer.json()), caller.peer ? c.restricted : c.host);
    }
  }

  // A task of a hidden folder cannot be cancelled by one who may not see it.
  auto refused = call(LAN, "POST", "/api/library/queue/tasks/2/cancel");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.json()["detail"], "Task 2 not found");
  EXPECT_EQ(library().pool().get()->execAndGet("SELECT status FROM task_queue WHERE id = 2").getString(),
            "processing");
  EXPECT_EQ(call(LAN, "POST", "/api/library/queue/tasks/1/cancel").status, 200);
}

TEST_F(HiddenFolders, QueueBulkActionsChangeAndCountOnlyTheTasksOfFoldersTheCallerMaySee) {
  fixture_.add_directory(1, {.lan_visible = true, .public_access = true, .family_safe = true});
  fixture_.add_directory(2, {.lan_visible = false, .public_access = false, .family_safe = false});

  // The same six tasks in each folder: ids 10 to 15 in the visible one, 20 to
  // 25 in the hidden one. Tasks 0 and 1 are twins.
  auto fill_queue = [&] {
    library_exec("DELETE FROM task_queue");
    for (const int folder : {1, 2}) {
      library_exec(fmt::format(
          "INSERT INTO task_queue (id, task_type, payload, status, attempts, error_message, completed_at) VALUES "
          "({0}0, 'tag', '{{\"directory_id\":{0},\"image_id\":1}}', 'pending', 0, NULL, NULL), "
          "({0}1, 'tag', '{{\"directory_id\":{0},\"image_id\":1}}', 'pending', 0, NULL, NULL), "
          "({0}2, 'scan_directory', '{{\"directory_id\":{0}}}', 'pending', 0, NULL, NULL), "
          "({0}3, 'tag', '{{\"directory_id\":{0},\"image_id\":3}}', 'failed', 3, 'no tagger', "
          "datetime('now', '-2 days')), "
          "({0}4, 'tag', '{{\"directory_id\":{0},\"image_id\":4}}', 'completed', 1, NULL, datetime('now', '-2 days')), "
          "({0}5, 'tag', '{{\"directory_id\":{0},\"library_id\":\"primary\",\"image_id\":5}}', 'processing', 0, NULL, "
          "NULL)",
          folder));
    }
  };
  // What the actions may change of one folder's tasks, each named by its
  // place in the folder so that both folders' states compare.
  auto tasks_of = [&](int folder) {
    std::vector<std::string> rows;
    auto connection = library().pool().get();
    SQLite::Statement query(*connection,
                            "SELECT id % 10, status, attempts, ifnull(error_message, '-'), "
                            "completed_at IS NOT NULL FROM task_queue "
                            "WHERE json_extract(payload, '$.directory_id') = ?1 ORDER BY id");
    query.bind(1, folder);
    while (query.executeStep()) {
      rows.push_back(fmt::format("{}:{}:{}:{}:{}", query.getColumn(0).getInt(), query.getColumn(1).getString(),
                                 query.getColumn(2).getInt(), query.getColumn(3).getString(),
                                 query.getColumn(4).getInt()));
    }
    return rows;
  };
  fill_queue();
  const std::map<int, std::vector<std::string>> untouched{{1, tasks_of(1)}, {2, tasks_of(2)}};
  ASSERT_EQ(untouched.at(1), untouched.at(2));
  ASSERT_EQ(untouched.at(1).size(), 6u);

  struct Case {
    std::string method;
    std::string target;
    std::string key;
    std::int64_t host;         // what the host counts
    std::int64_t restricted;   // what every other caller counts
    std::string host_changes;  // the folders whose tasks the host's action changes
  };
  const Case cases[] = {
      {"POST", "/api/library/queue/retry-failed", "retried", 2, 1, "12"},
      {"POST", "/api/library/queue/reset", "deleted", 12, 6, "12"},
      {"DELETE", "/api/library/clear-pending-tasks", "cancelled", 6, 3, "12"},
      {"DELETE", "/api/library/clear-pending-tasks?task_type=tag", "cancelled", 4, 2, "12"},
      {"DELETE", "/api/library/queue/pending", "cleared", 6, 3, "12"},
      {"POST", "/api/library/clear-duplicate-tasks", "duplicates_removed", 2, 1, "12"},
      {"DELETE", "/api/library/queue/completed", "cleared", 4, 2, "12"},
      {"DELETE", "/api/library/queue/pending/directory/1", "cleared", 2, 2, "1"},
      {"DELETE", "/api/library/queue/pending/directory/2", "cleared", 2, 0, "2"},
  };
  for (const auto& c : cases) {
    // The host first: what it leaves of the visible folder is what every other caller must leave.
    std::map<int, std::vector<std::string>> host_left;
    for (const auto& caller : {HOST, HOST_LOCKED, LAN, OUTSIDE}) {
      SCOPED_TRACE(c.method + " " + c.target + " by " + caller.name);
      fill_queue();
      const auto answer = call(caller, c.method, c.target);
      ASSERT_EQ(answer.status, 200) << answer.body;
      const bool host = caller.name == HOST.name;
      EXPECT_EQ(answer.json(), (json{{c.key, host ? c.host : c.restricted}}));
      if (host) {
        for (const int folder : {1, 2}) {
          host_left[folder] = tasks_of(folder);
          const bool changed = c.host_changes.find(std::to_string(folder)) != std::string::npos;
          EXPECT_EQ(host_left[folder] != untouched.at(folder), changed) << "folder " << folder;
        }
        if (c.host_changes == "12") {
          EXPECT_EQ(host_left[1], host_left[2]);
        }
      } else {
        EXPECT_EQ(tasks_of(1), host_left[1]);
        EXPECT_EQ(tasks_of(2), untouched.at(2));
      }
    }
  }

  // Clearing a hidden folder's tasks answers as for a folder that does not exist.
  for (const auto& caller : {HOST_LOCKED, LAN, OUTSIDE}) {
    SCOPED_TRACE(caller.name);
    fill_queue();
    const auto hidden = call(caller, "DELETE", "/api/library/queue/pending/directory/2");
    const auto missing = call(caller, "DELETE", "/api/library/queue/pending/directory/99");
    EXPECT_EQ(hidden.status, missing.status);
    EXPECT_EQ(hidden.body, missing.body);
  }
}

TEST_F(HiddenFolders, AStreamSubscriberHearsOfTheFoldersItMaySeeOnly) {
  const auto shown = add_folder(1, "lan_visible = 1");
  const auto hidden = add_folder(2, "lan_visible = 0");

  // One subscriber on the local network, one on this machine.
  auto lan = open_stream(LAN_PEER);
  auto host = open_stream(std::nullopt);

  const auto hidden_first = import_picture(2, hidden, "a.png", 10);
  const auto hidden_second = import_picture(2, hidden, "b.png", 20);
  services::events::broadcast_event(server_.state().events.library, "task_started",
                                    {{"task_id", 77}, {"task_type", "scan_directory"}});
  const auto visible = import_picture(1, shown, "c.png", 30);

  // Everything hidden was published before the visible picture, on the one
  // channel in one order: had the stream passed any of it, it would be here.
  const auto heard = lan.read_raw(10s, visible);
  ASSERT_NE(heard.find(visible), std::string::npos) << heard;
  EXPECT_EQ(heard.find(hidden_first), std::string::npos) << heard;
  EXPECT_EQ(heard.find(hidden_second), std::string::npos) << heard;
  EXPECT_EQ(heard.find(R"("directory_id":2)"), std::string::npos) << heard;
  EXPECT_NE(heard.find(R"("task_id":77)"), std::string::npos) << heard;  // names no folder

  const auto seen = host.read_raw(10s, visible);
  ASSERT_NE(seen.find(visible), std::string::npos) << seen;
  EXPECT_NE(seen.find(hidden_first), std::string::npos) << seen;
  EXPECT_NE(seen.find(hidden_second), std::string::npos) << seen;

  // Shown to the local network from now on: the open stream follows.
  ASSERT_EQ(call(HOST, "PATCH", "/api/directories/2", R"({"lan_visible":true})").status, 200);
  const auto now_shown = import_picture(2, hidden, "d.png", 40);
  const auto later = lan.read_raw(10s, now_shown);
  EXPECT_NE(later.find(now_shown), std::string::npos) << later;
}

TEST_F(HiddenFolders, AStreamSubscriberHearsOfTheStartOfTasksInFoldersItMaySeeOnly) {
  fixture_.add_directory(1, {.lan_visible = true});
  fixture_.add_directory(2, {.lan_visible = false});
  auto lan = open_stream(LAN_PEER);
  auto host = open_stream(std::nullopt);

  namespace tq = services::task_queue;
  tq::QueueOptions options;
  options.worker_count = 2;
  options.timings.idle_wait = 50ms;
  tq::start_task_queue(server_.state_ptr(), options);
  struct StopQueue {
    app::AppState& state;
    ~StopQueue() { tq::stop_task_queue(state); }
  } stop_queue{server_.state()};

  // An upload task ends at once and well. A task's start is published before
  // its end, so the first frame that names a task is its start.
  auto queue_upload = [&](std::int64_t folder) {
    return tq::enqueue_task(server_.state(), "upload", {{"directory_id", folder}, {"image_id", 5}}, 0).value();
  };
  auto names = [](std::int64_t task) { return fmt::format(R"("task_id":{},"task_type":"upload"}})", task); };
  // The stream's text up to the end of the first frame naming `task`.
  auto up_to_first = [&](test::ClientConnection& stream, std::int64_t task) {
    const auto heard = stream.read_raw(10s, names(task));
    const auto at = heard.find(names(task));
    return at == std::string::npos ? heard : heard.substr(0, heard.find("\n\n", at));
  };

  // The host hears the hidden folder's task start, named with its folder.
  const auto hidden = queue_upload(2);
  const auto seen = up_to_first(host, hidden);
  ASSERT_NE(seen.find(names(hidden)), std::string::npos) << seen;
  EXPECT_NE(seen.find(fmt::format(R"({{"directory_id":2,"library_id":null,"task_id":{},"task_type":"upload"}},)"
                                  R"("timestamp":)",
                                  hidden)),
            std::string::npos)
      << seen;
  EXPECT_TRUE(seen.ends_with(R"("type":"task_started"})")) << seen;

  // That start was on the one channel before the visible task was even
  // queued: had the local network's stream passed it, it would come first.
  const auto visible = queue_upload(1);
  const auto heard = up_to_first(lan, visible);
  ASSERT_NE(heard.find(names(visible)), std::string::npos) << heard;
  EXPECT_TRUE(heard.ends_with(R"("type":"task_started"})")) << heard;
  EXPECT_NE(heard.find(R"("directory_id":1,"library_id":null,)"), std::string::npos) << heard;
  EXPECT_EQ(heard.find(fmt::format(R"("task_id":{},)", hidden)), std::string::npos) << heard;
  EXPECT_EQ(heard.find(R"("directory_id":2)"), std::string::npos) << heard;
}

TEST_F(HiddenFolders, OnlyTheHostMachineChangesWhichFoldersAndLibrariesAreServed) {
  add_folder(1, "lan_visible = 1");
  const fs::path another = media_ / "another";
  fs::create_directories(another);
  const fs::path second_library = media_ / "second-library";

  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  const std::string new_library =
      json{{"path", second_library.string()}, {"name", "Second"}, {"create_new", true}}.dump();
  const Case host_only[] = {
      {"POST", "/api/directories", json{{"path", another.string()}}.dump()},
      {"PATCH", "/api/directories/1", R"({"lan_visible":false})"},
      {"PATCH", "/api/directories/1", R"({"public_access":true})"},
      {"PATCH", "/api/directories/1", R"({"family_safe":false,"name":"renamed"})"},
      {"POST", "/api/libraries", new_library},
  };
  for (const auto& caller : {LAN, OUTSIDE}) {
    for (const auto& c : host_only) {
      SCOPED_TRACE(caller.name + ": " + c.method + " " + c.target + " " + c.body);
      EXPECT_EQ(call(caller, c.method, c.target, c.body).status, 403);
    }
  }
  EXPECT_EQ(library().pool().get()->execAndGet("SELECT COUNT(*) FROM watch_directories").getInt(), 1);
  EXPECT_EQ(library().pool().get()->execAndGet("SELECT lan_visible || public_access || family_safe || name "
                                               "FROM watch_directories WHERE id = 1").getString(),
            "101folder1");
  EXPECT_FALSE(fs::exists(second_library));

  // What decides nothing about who sees what stays open to a writer on the local network.
  EXPECT_EQ(call(LAN, "PATCH", "/api/directories/1", R"({"name":"renamed","auto_tag":false})").status, 200);

  // The page on this machine does it all.
  auto created = call(HOST, "POST", "/api/libraries", new_library);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string uuid = created.json()["uuid"];
  const Case library_changes[] = {
      {"PATCH", "/api/libraries/" + uuid, R"({"name":"Other"})"},
      {"POST", "/api/libraries/" + uuid + "/unmount", ""},
      {"POST", "/api/libraries/" + uuid + "/mount", ""},
      {"DELETE", "/api/libraries/" + uuid, ""},
  };
  for (const auto& c : library_changes) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(call(LAN, c.method, c.target, c.body).status, 403);
  }
  EXPECT_TRUE(server_.state().libraries.is_mounted(uuid));
  for (const auto& c : library_changes) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(call(HOST, c.method, c.target, c.body).status, 200);
  }
  for (const auto& c : host_only) {
    if (c.target == "/api/libraries") continue;
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    EXPECT_EQ(call(HOST, c.method, c.target, c.body).status, 200);
  }
}

}  // namespace

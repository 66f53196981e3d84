// A hidden watched folder inside a visible one stays hidden: a path belongs
// to the deepest watched folder that covers it, so every route that takes a
// path answers a restricted caller for a file there exactly as for a file
// that is not there, and the other side doors (import into the outer folder,
// missing-file reports, thumbnail regeneration, overlap texts, collections)
// tell nothing about it either. The host still gets real answers.
// Callers are played through the harness's peer header with signed tokens.
#include "server/middleware/access_control.h"
#include "services/importer/import.h"
#include "services/importer/thumbnails.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string LAN_PEER = "192.168.1.20";

constexpr std::int64_t PUB = 1;      // visible, flat
constexpr std::int64_t PRIVATE = 2;  // hidden, inside PUB

std::string answer_of(const test::HttpResponse& response) {
  return std::to_string(response.status) + " " + response.body;
}

class NestedHiddenFolders : public ::testing::Test {
 protected:
  NestedHiddenFolders() {
    fs::create_directories(private_);
    fs::create_directories(pub_ / "loose");
    add_folder(PUB, pub_, "recursive = 0, lan_visible = 1, family_safe = 1");
    add_folder(PRIVATE, private_, "recursive = 0, lan_visible = 0, family_safe = 0");
  }

  db::library::Library& library() { return *server_.state().libraries.primary(); }
  void library_exec(const std::string& sql) { library().pool().get()->exec(sql); }

  void add_folder(std::int64_t id, const fs::path& folder, const std::string& settings) {
    library_exec(fmt::format("INSERT INTO watch_directories (id, path, name) VALUES ({}, '{}', 'folder{}')", id,
                             folder.string(), id));
    library_exec(fmt::format("UPDATE watch_directories SET {} WHERE id = {}", settings, id));
    library().directory_dbs().get_pool(id, db::OpenMode::OpenOrCreate);
  }

  std::string lan_token() {
    library_exec(
        "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
        "VALUES (30, 'phone', 'x', 'local_network', 1)");
    server::middleware::access_control::Claims claims{
        30, "phone", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
    return encode_claims(claims, server_.state().jwt_secret);
  }

  enum class Who { Host, HostLocked, Lan };

  test::HttpResponse call(Who who, const std::string& method, const std::string& target, const json& body = nullptr) {
    server_.state().family_mode_locked = who == Who::HostLocked;
    test::Headers headers;
    std::optional<std::string> peer;
    if (who == Who::Lan) {
      headers["Authorization"] = "Bearer " + lan_token();
      peer = LAN_PEER;
    }
    std::string text;
    if (!body.is_null()) {
      headers["Content-Type"] = "application/json";
      text = body.dump();
    }
    return server_.request(method, target, headers, std::move(text), peer);
  }

  // Imports a new picture into the directory and answers its image id.
  std::int64_t import_picture(std::int64_t directory, const fs::path& path, int shade) {
    test::write_picture(path, 16, 12, {static_cast<double>(shade), 60, 120}, ".png");
    const auto result = services::importer::import_file(server_.state(), library(), path.string(), directory, false);
    EXPECT_EQ(result.status, services::importer::ImportStatus::Imported) << path;
    return result.image_id.value_or(0);
  }

  std::int64_t records_in(std::int64_t directory) {
    auto connection = library().directory_dbs().get_pool(directory).get();
    return connection->execAndGet("SELECT COUNT(*) FROM image_files").getInt64();
  }

  // Each route that takes a path, asked for one file: in the query or as
  // the body's `key`.
  struct PathRoute {
    std::string method;
    std::string target;
    std::string key;
  };

  static std::vector<PathRoute> path_routes() {
    return {
        {"GET", "/api/images/media/file-info", "path"},
        {"GET", "/api/settings/util/dimensions", "file_path"},
        {"POST", "/api/settings/video-info", "file_path"},
        {"POST", "/api/settings/transcode/play", "file_path"},
        {"POST", "/api/settings/audio-gain", "file_path"},
    };
  }

  test::HttpResponse ask(Who who, const PathRoute& route, const fs::path& path) {
    if (route.method == "GET") return call(who, "GET", route.target + "?" + route.key + "=" + encoded(path.string()));
    return call(who, route.method, route.target, json{{route.key, path.string()}});
  }

  static std::string encoded(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
      if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }

  test::TestServer server_;
  test::TempDir media_dir_;
  fs::path pub_ = media_dir_.path() / "pub";
  fs::path private_ = pub_ / "private";
};

}  // namespace

TEST_F(NestedHiddenFolders, EveryPathRouteAnswersAFileOfAHiddenNestedFolderAsAMissingFile) {
  const fs::path secret = private_ / "secret.mp4";
  const fs::path shown = pub_ / "shown.mp4";
  const fs::path loose = pub_ / "loose" / "loose.mp4";
  test::write_video(secret, 1.0, 64, 48);
  fs::copy_file(secret, shown);
  fs::copy_file(secret, loose);
  // A link in the visible folder to the hidden file leads to the same owner.
  fs::create_symlink(secret, pub_ / "alias.mp4");

  for (const auto& route : path_routes()) {
    SCOPED_TRACE(route.target);
    const std::string missing = answer_of(ask(Who::Lan, route, pub_ / "gone.mp4"));
    EXPECT_EQ(answer_of(ask(Who::Lan, route, secret)), missing);
    EXPECT_EQ(answer_of(ask(Who::Lan, route, pub_ / "alias.mp4")), missing);
    // A subfolder the flat folder does not list is covered by no watched folder.
    EXPECT_EQ(answer_of(ask(Who::Lan, route, loose)), missing);
    // Under family mode the host is held to the same rule.
    EXPECT_EQ(answer_of(ask(Who::HostLocked, route, secret)), answer_of(ask(Who::HostLocked, route, pub_ / "gone.mp4")));
  }
  // The visible folder's own file is answered for real, and so is the hidden
  // one for the host.
  // (Transcoding would start a stream; a clip without sound has no gain.)
  for (const auto& route : path_routes()) {
    if (route.target.ends_with("/transcode/play") || route.target.ends_with("/audio-gain")) continue;
    SCOPED_TRACE(route.target);
    const auto visible = ask(Who::Lan, route, shown);
    EXPECT_EQ(visible.status, 200) << visible.body;
    const auto host = ask(Who::Host, route, secret);
    EXPECT_EQ(host.status, 200) << host.body;
  }
}

TEST_F(NestedHiddenFolders, ImportIntoTheOuterFolderRefusesAFileAnotherWatchedFolderOwns) {
  const fs::path picture = private_ / "hidden.png";
  import_picture(PRIVATE, picture, 40);
  const std::int64_t before = records_in(PUB);
  for (const Who who : {Who::Host, Who::Lan}) {
    const auto answer =
        call(who, "POST", "/api/library/import-file", json{{"file_path", picture.string()}, {"watch_directory_id", PUB}});
    EXPECT_EQ(answer_of(answer), answer_of(call(who, "POST", "/api/library/import-file",
                                                json{{"file_path", (media_dir_.path() / "elsewhere.png").string()},
                                                     {"watch_directory_id", PUB}})));
    EXPECT_EQ(answer.status, 400);
    EXPECT_NE(answer.body.find("Path is not within the watched directory"), std::string::npos) << answer.body;
  }
  EXPECT_EQ(records_in(PUB), before);
  // Its own folder takes it, and the outer folder takes its own files.
  const fs::path own = pub_ / "own.png";
  test::write_picture(own, 16, 12, {200, 60, 120}, ".png");
  const auto imported =
      call(Who::Host, "POST", "/api/library/import-file", json{{"file_path", own.string()}, {"watch_directory_id", PUB}});
  EXPECT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json().value("status", ""), "imported") << imported.body;
}

TEST_F(NestedHiddenFolders, AMissingFileReportNeitherTellsNorDropsAHiddenRecord) {
  const fs::path kept = private_ / "kept.png";
  const fs::path gone = private_ / "gone.png";
  import_picture(PRIVATE, kept, 50);
  import_picture(PRIVATE, gone, 60);
  fs::remove(gone);
  const std::int64_t records = records_in(PRIVATE);
  const auto nowhere = call(Who::Lan, "POST", "/api/library/file-missing",
                            json{{"file_path", (pub_ / "never-recorded.png").string()}});
  for (const Who who : {Who::Lan, Who::HostLocked})
    for (const fs::path& path : {kept, gone}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(answer_of(call(who, "POST", "/api/library/file-missing", json{{"file_path", path.string()}})),
                answer_of(nowhere));
    }
  EXPECT_EQ(records_in(PRIVATE), records);
  // The host is told, and the vanished file's record goes.
  const auto host = call(Who::Host, "POST", "/api/library/file-missing", json{{"file_path", gone.string()}});
  EXPECT_EQ(host.json().value("marked_missing", false), true) << host.body;
}

TEST_F(NestedHiddenFolders, ThumbnailRegenerationOfAHiddenFolderAnswersAsForAMissingOne) {
  import_picture(PRIVATE, private_ / "shot.png", 70);
  const fs::path thumbnails = services::importer::ThumbnailSpec::folder(library().root());
  auto wipe = [&] {
    for (const auto& entry : fs::directory_iterator(thumbnails)) fs::remove_all(entry.path());
  };
  wipe();
  const std::string missing = answer_of(call(Who::Lan, "POST", "/api/library/regenerate-thumbnails?directory_id=999"));
  EXPECT_EQ(answer_of(call(Who::Lan, "POST", "/api/library/regenerate-thumbnails?directory_id=2")), missing);
  EXPECT_EQ(answer_of(call(Who::Lan, "POST", "/api/library/regenerate-thumbnails")), missing);
  EXPECT_TRUE(fs::is_empty(thumbnails));
  const auto host = call(Who::Host, "POST", "/api/library/regenerate-thumbnails?directory_id=2");
  EXPECT_EQ(host.json().value("regenerated", 0), 1) << host.body;
}

TEST_F(NestedHiddenFolders, AnOverlapNamesTheOtherFolderOnlyToACallerWhoMaySeeIt) {
  const auto make_recursive = [&](Who who) {
    return call(who, "PATCH", "/api/directories/1", json{{"recursive", true}});
  };
  const auto locked = make_recursive(Who::HostLocked);
  EXPECT_EQ(locked.status, 400);
  EXPECT_NE(locked.body.find("Folder contains a watched folder"), std::string::npos) << locked.body;
  EXPECT_EQ(locked.body.find("private"), std::string::npos) << locked.body;
  const auto host = make_recursive(Who::Host);
  EXPECT_EQ(host.status, 400);
  EXPECT_NE(host.body.find("Folder contains the watched folder: " + private_.string()), std::string::npos) << host.body;
}

TEST_F(NestedHiddenFolders, CollectionsShowAddAndRemoveHiddenMembersAsMissingOnes) {
  const std::int64_t hidden = import_picture(PRIVATE, private_ / "member.png", 80);
  const std::string uuid = library().uuid();
  const auto created = call(Who::Host, "POST", "/api/collections", json{{"name", "trip"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::int64_t id = created.json().at("id").get<std::int64_t>();
  const std::string items = fmt::format("/api/collections/{}/items", id);
  const json hidden_member = {
      {"items", json::array({json{{"image_id", hidden}, {"directory_id", PRIVATE}, {"library_id", uuid}}})}};
  ASSERT_EQ(call(Who::Host, "POST", items, hidden_member).status, 200);

  const auto listed = [&](Who who, const std::string& query) {
    const auto answer = call(who, "GET", "/api/collections" + query);
    const json listing = answer.json();
    for (const auto& collection : listing.at("collections"))
      if (collection.at("id") == id) return collection;
    ADD_FAILURE() << answer_of(answer);
    return json::object({{"cover_image_id", "absent"}, {"item_count", -1}});
  };
  // Listed by type, each collection shows its first member as cover.
  EXPECT_TRUE(listed(Who::Lan, "?media_type=image").at("cover_image_id").is_null());
  EXPECT_EQ(listed(Who::Lan, "?media_type=image").at("item_count"), 0);
  EXPECT_EQ(listed(Who::Host, "?media_type=image").at("cover_image_id"), hidden);

  // Adding a hidden record answers as adding one that does not exist.
  const json absent_member = {
      {"items", json::array({json{{"image_id", 999}, {"directory_id", PUB}, {"library_id", uuid}}})}};
  const auto absent = call(Who::Lan, "POST", items, absent_member);
  EXPECT_EQ(answer_of(call(Who::Lan, "POST", items, hidden_member)), answer_of(absent));
  EXPECT_EQ(answer_of(call(Who::Lan, "POST", items, json{{"image_ids", json::array({hidden})}})), answer_of(absent));
  EXPECT_EQ(absent.status, 404);

  // Removing it answers as removing a member that is not there, and it stays.
  EXPECT_EQ(answer_of(call(Who::Lan, "DELETE", items, hidden_member)),
            answer_of(call(Who::Lan, "DELETE", items, absent_member)));
  EXPECT_EQ(listed(Who::Host, "?media_type=image").at("item_count"), 1);
}

// Links in watched folders against the real server: a link to a file is
// listed and served only when its target lies inside the library's watched
// folders, whether it was there at the scan, came with a watch event, or was
// put in place of a file already imported. Real links in temporary folders,
// the real queue, watcher, importer and file routes; local-network callers
// played through the peer-address seam.
#include "direct_file/media_file.h"
#include "music_media_fixture.h"
#include "server/middleware/tokens.h"
#include "services/directory_watcher/watcher.h"
#include "services/task_queue.h"
#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;
namespace tq = services::task_queue;

namespace {

const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};
const std::string LAN_PEER = "192.168.1.5";

// Puts a link to `target` at `at` in one step, replacing what is there.
void link_in_place(const fs::path& target, const fs::path& at) {
  const fs::path staged = at.parent_path() / (".staged-" + at.filename().string());
  fs::create_symlink(target, staged);
  fs::rename(staged, at);
}

class LinkedFiles : public ::testing::Test {
 protected:
  LinkedFiles() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    test::write_file(outside_ / "secret.txt", "the private key\n");
    test::write_picture(outside_ / "photo.png", 8, 8, {10, 200, 30}, ".png");
  }

  ~LinkedFiles() override {
    if (queue_running_) tq::stop_task_queue(server_.state());
    if (watcher_) watcher_->shutdown();
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    server_.state().blocking_pool->join();
  }

  void start_watcher() {
    watcher_ = test::start_watcher(server_.state_ptr(), io_.get_executor(), test::quick_watcher_timings());
  }

  // Adds `folder` as a watched folder and waits for its first scan; answers its id.
  std::int64_t watch(const fs::path& folder) {
    if (!queue_running_) {
      tq::start_task_queue(server_.state_ptr(), test::quick_queue_options());
      queue_running_ = true;
    }
    auto added = server_.request("POST", "/api/directories", JSON_TYPE, json{{"path", folder.string()}}.dump());
    EXPECT_EQ(added.status, 200) << added.body;
    const std::int64_t id = added.json().value("id", 0);
    const auto scanned = [&] {
      return library_count(fmt::format("SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory' AND "
                                       "status = 'completed' AND json_extract(payload, '$.directory_id') = {}",
                                       id)) == 1;
    };
    EXPECT_TRUE(test::eventually(scanned));
    return id;
  }

  std::int64_t library_count(const std::string& sql) {
    return server_.state().libraries.primary()->pool().get()->execAndGet(sql).getInt64();
  }

  // The file names a directory's database records.
  std::set<std::string> recorded(std::int64_t directory_id) {
    auto connection = server_.state().libraries.primary()->directory_dbs().get_pool(directory_id).get();
    SQLite::Statement query(*connection, "SELECT original_path FROM image_files");
    std::set<std::string> names;
    while (query.executeStep()) names.insert(fs::path(query.getColumn(0).getString()).filename().string());
    return names;
  }

  std::int64_t image_id(std::int64_t directory_id, const fs::path& file) {
    auto connection = server_.state().libraries.primary()->directory_dbs().get_pool(directory_id).get();
    SQLite::Statement query(*connection, "SELECT image_id FROM image_files WHERE original_path = ?1");
    query.bind(1, file.string());
    if (!query.executeStep()) {
      ADD_FAILURE() << "no record of " << file;
      return 0;
    }
    return query.getColumn(0).getInt64();
  }

  std::string file_target(std::int64_t directory_id, std::int64_t image) {
    return fmt::format("/api/images/{}/file?directory_id={}&library_id={}", image, directory_id,
                       server_.state().libraries.primary()->uuid());
  }

  // A media token of a local-network account, as the page puts it in a URL.
  std::string media_token() {
    server_.state().libraries.primary()->pool().get()->exec(
        "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
        "VALUES (7, 'lan', 'x', 'local_network', 0)");
    server::middleware::tokens::Claims claims{7,  "lan", "local_network", false, std::time(nullptr) + 3600,
                                              "media", std::nullopt, std::nullopt};
    return server::middleware::tokens::encode_claims(claims, server_.state().jwt_secret);
  }

  test::TestServer server_;
  test::TempDir media_dir_;
  fs::path media_ = fs::canonical(media_dir_.path());
  test::TempDir outside_dir_;
  fs::path outside_ = fs::canonical(outside_dir_.path());
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<services::directory_watcher::DirectoryWatcher> watcher_;
  bool queue_running_ = false;
};

// Links to files outside every watched folder are left out by the first scan
// and by the watch; links to files of the library's own folders are kept.
TEST_F(LinkedFiles, OnlyLinksIntoTheLibrarysWatchedFoldersAreListed) {
  const fs::path pics = media_ / "pics";
  const fs::path other = media_ / "other";
  fs::create_directories(pics);
  fs::create_directories(other);
  test::write_picture(pics / "a.png", 8, 8, {200, 30, 30}, ".png");
  test::write_picture(other / "b.png", 8, 8, {30, 30, 200}, ".png");
  const std::int64_t other_id = watch(other);
  fs::create_symlink(outside_ / "secret.txt", pics / "x.jpg");
  fs::create_symlink(outside_ / "photo.png", pics / "evil.png");
  fs::create_symlink(pics / "a.png", pics / "alias.png");
  fs::create_symlink(other / "b.png", pics / "from-other.png");
  fs::create_symlink(outside_ / "missing.png", pics / "dangling.png");

  const std::int64_t id = watch(pics);
  EXPECT_EQ(recorded(id), (std::set<std::string>{"a.png", "alias.png", "from-other.png"}));
  EXPECT_EQ(recorded(other_id), std::set<std::string>{"b.png"});

  // The same through the watch: a plain picture added with them is the
  // exact condition that the events were handled.
  start_watcher();
  ASSERT_TRUE(watcher_->is_watching(server_.state().libraries.primary()->uuid(), id));
  fs::create_symlink(outside_ / "photo.png", pics / "later-evil.png");
  fs::create_symlink(outside_ / "secret.txt", pics / "later.jpg");
  fs::create_symlink(pics / "a.png", pics / "later-alias.png");
  test::write_picture(pics / "later.png", 8, 8, {90, 90, 90}, ".png");
  const auto listed = [&] {
    const auto names = recorded(id);
    return names.count("later.png") == 1 && names.count("later-alias.png") == 1;
  };
  ASSERT_TRUE(test::eventually(listed));
  ASSERT_TRUE(test::eventually([&] { return watcher_->watches->shared->pending.size() == 0; }));
  EXPECT_EQ(recorded(id), (std::set<std::string>{"a.png", "alias.png", "from-other.png", "later.png",
                                                 "later-alias.png"}));
}

// A file imported while it was plain, then replaced by a link to a file
// outside: its file route answers what a missing file answers, for the host
// and for a media token alike; a link to a file inside is served.
TEST_F(LinkedFiles, AFileReplacedByALinkToOutsideIsNotServed) {
  const fs::path pics = media_ / "pics";
  fs::create_directories(pics / "sub");
  test::write_picture(pics / "a.png", 8, 8, {200, 30, 30}, ".png");
  test::write_picture(pics / "b.png", 8, 8, {30, 200, 30}, ".png");
  test::write_picture(pics / "sub" / "c.png", 8, 8, {30, 30, 200}, ".png");
  const std::int64_t id = watch(pics);
  const std::int64_t a = image_id(id, pics / "a.png");
  const std::int64_t b = image_id(id, pics / "b.png");
  const std::string token = "&token=" + media_token();
  for (const auto image : {a, b}) {
    EXPECT_EQ(server_.request("GET", file_target(id, image)).status, 200);
    EXPECT_EQ(server_.request("GET", file_target(id, image) + token, {}, {}, LAN_PEER).status, 200);
  }

  // No watcher runs: the records stay as they were while the files change.
  link_in_place(outside_ / "photo.png", pics / "a.png");
  link_in_place(pics / "sub" / "c.png", pics / "b.png");
  const std::string missing = R"({"detail":"File not found on disk"})";
  for (const auto& [target, peer] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {file_target(id, a), std::nullopt}, {file_target(id, a) + token, LAN_PEER}}) {
    SCOPED_TRACE(target);
    const auto answer = server_.request("GET", target, {{"Range", "bytes=0-3"}}, {}, peer);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, missing);
  }

  const auto inside = server_.request("GET", file_target(id, b));
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body, test::read_file(pics / "sub" / "c.png"));
}

TEST_F(LinkedFiles, ADirectFileReplacedByALinkIsNotServed) {
  test::write_file(media_ / "a.png", "the chosen picture");
  const auto token = direct_file::register_direct_file(server_.state(), media_ / "a.png");
  const std::string target = "/api/direct-files/" + token;
  EXPECT_EQ(server_.request("GET", target).body, "the chosen picture");
  link_in_place(outside_ / "secret.txt", media_ / "a.png");
  const auto answer = server_.request("GET", target);
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "");
}

class LinkedMusic : public ::testing::Test, protected test::music::MusicServer {
 protected:
  test::TempDir outside_dir_;
  fs::path outside_ = fs::canonical(outside_dir_.path());
};

// A track or a folder cover that is (or became) a link to outside the
// library's watched folders answers as an unavailable file; a link within
// the folder is served.
TEST_F(LinkedMusic, TracksAndCoversLinkedToOutsideAreNotServed) {
  const fs::path folder = add_directory(1, "Music");
  test::write_picture(outside_ / "cover.png", 24, 24, {200, 200, 10}, ".png");
  fs::create_directories(folder / "art");
  test::write_picture(folder / "art" / "front.png", 24, 24, {10, 200, 200}, ".png");
  fs::create_symlink(outside_ / "cover.png", folder / "cover.png");
  const auto id = add_track(1, folder / "song.mp3", "song.mp3", {{"title", "Song"}, {"album", "Album"}});
  const auto artwork = track_target(id, "artwork");
  const auto file = track_target(id, "file");
  ASSERT_EQ(value(fmt::format("SELECT COALESCE(t.artwork_path, a.artwork_path) FROM music_tracks t JOIN "
                              "music_albums a ON a.id = t.album_id WHERE t.id = {}",
                              id)),
            (folder / "cover.png").string());
  ASSERT_EQ(get(file).status, 200);

  const std::string unavailable = R"({"detail":"File unavailable"})";
  fs::copy_file(folder / "song.mp3", outside_ / "song.mp3");
  link_in_place(outside_ / "song.mp3", folder / "song.mp3");
  for (const auto& target : {artwork, file}) {
    SCOPED_TRACE(target);
    const auto answer = get(target);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, unavailable);
  }

  // Links that stay inside the watched folder are followed.
  link_in_place(folder / "art" / "front.png", folder / "cover.png");
  fs::copy_file(outside_ / "song.mp3", folder / "art" / "song.mp3");
  link_in_place(folder / "art" / "song.mp3", folder / "song.mp3");
  const auto cover = get(artwork);
  EXPECT_EQ(cover.status, 200);
  EXPECT_EQ(cover.body, test::read_file(folder / "art" / "front.png"));
  EXPECT_EQ(get(file).status, 200);
}

}  // namespace

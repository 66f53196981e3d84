// What an open page and the directory list learn of changes to the records:
// deletes and renames of watched files reach the event stream and the image
// routes at once, and the directory counters equal the library figures after
// imports, deletes (by the watcher and by clean-deleted) and favourite
// toggles, all against the real server, watcher and queue over a temporary
// media folder.
#include "services/directory_watcher/watcher.h"
#include "services/task_queue.h"
#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace tq = services::task_queue;

namespace {

const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};

class LibraryChanges : public ::testing::Test {
 protected:
  LibraryChanges() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    watcher_ =
        test::start_watcher(server_.state_ptr(), io_.get_executor(), test::quick_watcher_timings());
    tq::start_task_queue(server_.state_ptr(), test::quick_queue_options());
  }

  ~LibraryChanges() override {
    tq::stop_task_queue(server_.state());
    watcher_->shutdown();
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    // Work the watcher left on the pool ends (and resumes on the stopped loop) before the loop goes.
    server_.state().blocking_pool->join();
  }

  // Adds the media folder, holding `names` as small distinct pictures, and
  // waits until the gallery shows them all.
  void add_folder(const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) picture(names[i], static_cast<int>(i));
    const auto added = server_.request("POST", "/api/directories", JSON_TYPE, json{{"path", media_.string()}}.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    ASSERT_TRUE(test::eventually([&] { return total() == static_cast<int>(names.size()); })) << total();
    ASSERT_TRUE(test::eventually([&] { return watcher_->is_watching(uuid(), 1); }));
  }

  void picture(const std::string& name, int shade) {
    test::write_picture(media_ / name, 8, 8, {double(10 + 20 * shade), 90, 160}, ".png");
  }

  int total(const std::string& query = "") {
    return server_.request("GET", "/api/images" + query).json()["total"].get<int>();
  }
  std::int64_t id_of(const std::string& name) {
    const auto list = server_.request("GET", "/api/images?per_page=100").json();
    for (const auto& image : list["images"])
      if (image["file_path"] == (media_ / name).string()) return image["id"].get<std::int64_t>();
    ADD_FAILURE() << "no image for " << name << " in " << list.dump();
    return 0;
  }
  std::string uuid() { return server_.state().libraries.primary()->uuid(); }

  // "images/favourites" as the directory list shows them, and as the library statistics count them.
  std::string directory_counters() {
    const auto directory = server_.request("GET", "/api/directories").json()["directories"][0];
    return std::to_string(directory["image_count"].get<int>()) + "/" +
           std::to_string(directory["favorited_count"].get<int>());
  }
  std::string library_figures() {
    const auto stats = server_.request("GET", "/api/library/stats").json();
    return std::to_string(stats["total_images"].get<int>()) + "/" + std::to_string(stats["favorites"].get<int>());
  }

  test::TestServer server_;
  test::TempDir media_dir_;
  fs::path media_ = fs::canonical(media_dir_.path());
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<services::directory_watcher::DirectoryWatcher> watcher_;
};

TEST_F(LibraryChanges, ADeletedOrRenamedWatchedFileReachesTheOpenPageAndTheImageRoutes) {
  add_folder({"a.png", "gone.png"});
  const auto gone = id_of("gone.png");
  const auto renamed = id_of("a.png");
  auto stream = test::open_event_stream(server_);

  fs::remove(media_ / "gone.png");
  EXPECT_EQ(test::next_event(stream, "image_removed"),
            (json{{"directory_id", 1}, {"image_id", gone}, {"library_id", uuid()}}));
  EXPECT_EQ(total(), 1);

  fs::rename(media_ / "a.png", media_ / "b.png");
  EXPECT_EQ(test::next_event(stream, "image_renamed"),
            (json{{"directory_id", 1}, {"filename", "b.png"}, {"image_id", renamed}, {"library_id", uuid()}}));
  const auto found = server_.request("GET", "/api/images?filename=b.png").json();
  ASSERT_EQ(found["total"], 1) << found.dump();
  EXPECT_EQ(found["images"][0]["id"], renamed);
  EXPECT_EQ(found["images"][0]["original_filename"], "b.png");
  EXPECT_EQ(total("?filename=a.png"), 0);
  EXPECT_EQ(total("?sort=filename_asc"), 1);
  const auto detail =
      server_.request("GET", "/api/images/" + std::to_string(renamed) + "?directory_id=1&library_id=" + uuid()).json();
  EXPECT_EQ(detail["original_filename"], "b.png");
}

TEST_F(LibraryChanges, TheDirectoryCountersEqualTheLibraryFiguresAfterEveryChange) {
  add_folder({"p0.png", "p1.png", "p2.png", "p3.png"});
  const auto agree_on = [&](const std::string& expected) {
    return test::eventually([&] { return directory_counters() == expected && library_figures() == expected; });
  };
  ASSERT_TRUE(agree_on("4/0")) << directory_counters() << " " << library_figures();

  // Favourites, set and taken back: counted by the time the toggle answers.
  const auto toggle = [&](const std::string& name) {
    const auto target = "/api/images/" + std::to_string(id_of(name)) + "/favorite?directory_id=1&library_id=" + uuid();
    return server_.request("POST", target).status;
  };
  for (const auto* name : {"p0.png", "p1.png", "p2.png", "p2.png"}) ASSERT_EQ(toggle(name), 200) << name;
  EXPECT_EQ(directory_counters(), "4/2");
  EXPECT_EQ(library_figures(), "4/2");

  // The watcher: a favourite deleted, a picture added.
  fs::remove(media_ / "p0.png");
  EXPECT_TRUE(agree_on("3/1")) << directory_counters() << " " << library_figures();
  picture("p4.png", 4);
  EXPECT_TRUE(agree_on("4/1")) << directory_counters() << " " << library_figures();

  // clean-deleted, for a file deleted while nothing watched.
  watcher_->shutdown();
  fs::remove(media_ / "p1.png");
  fs::remove(media_ / "p2.png");
  const auto cleaned = server_.request("POST", "/api/directories/1/clean-deleted");
  ASSERT_EQ(cleaned.json()["removed"], 2) << cleaned.body;
  EXPECT_EQ(directory_counters(), "2/0");
  EXPECT_EQ(library_figures(), "2/0");
}

}  // namespace

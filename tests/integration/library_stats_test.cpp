// The library overview's figures: statistics summed over every directory
// database of the primary library, and the count of untagged images.
#include "support/image_library.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Asks a running test server for the stats and untagged figures over HTTP and compares them with
// rows planted in its primary library. The fixture adds directories and images, raw SQL reaches
// what it does not cover, and the JSON helpers read the result back through the public routes.
class LibraryStats : public ::testing::Test {
 protected:
  // The fixture works on the primary library of server_, so server_ must stay declared before
  // fixture_.
  LibraryStats() : fixture_(*server_.state().libraries.primary()) {}

  json stats(const std::string& query = "") { return server_.request("GET", "/api/library/stats" + query).json(); }
  json untagged() { return server_.request("GET", "/api/library/untagged").json(); }
  void library_exec(const std::string& sql) { server_.state().libraries.primary()->pool().get()->exec(sql); }

  test::TestServer server_;
  test::ImageLibrary fixture_;
};

TEST_F(LibraryStats, AnEmptyLibraryCountsNothing) {
  // Comparing dumped text works because nlohmann::json keeps object keys sorted.
  EXPECT_EQ(stats().dump(),
            R"({"by_rating":{},"favorites":0,"missing_files":0,"queue":{"pending":0,"processing":0},)"
            R"("total_images":0,"total_tags":0,"watch_directories":0})");
  EXPECT_EQ(untagged().dump(), R"({"untagged_count":0})");
}

TEST_F(LibraryStats, FiguresAreSummedOverEveryDirectoryDatabase) {
  fixture_.add_directory(1);
  fixture_.add_directory(2);
  fixture_.add_image(1, {.is_favorite = true, .tags = {"sky"}});
  fixture_.add_image(1, {.files = {{.status = "missing"}}});
  fixture_.add_image(1, {.rating = "r"});
  for (int n = 0; n < 4; ++n) fixture_.add_image(2, {.is_favorite = n == 0, .tags = {"sky", "sea"}});
  fixture_.add_image(2, {.rating = "x", .files = {{.status = "missing"}, {.status = "drive_offline"}}});
  // A disabled directory counts; files beside the databases do not.
  library_exec("UPDATE watch_directories SET enabled = 0 WHERE id = 2");
  const fs::path databases = server_.data_dir() / "directories";
  test::write_file(databases / "notes.db", "x");
  test::write_file(databases / "7.db-wal", "x");
  fs::create_directories(databases / "sub");
  library_exec("INSERT INTO task_queue (task_type, status) VALUES ('tag', 'pending'), ('tag', 'pending'), "
               "('scan_directory', 'processing'), ('tag', 'completed'), ('tag', 'failed')");

  // Three images in directory 1 and five in directory 2 make 8. Six were given no rating and count
  // as pg. The tag sky is in both databases but counts once, so total_tags is 2. The drive_offline
  // file is not among the missing, nor are completed and failed tasks in the queue.
  EXPECT_EQ(stats().dump(),
            R"({"by_rating":{"pg":6,"r":1,"x":1},"favorites":2,"missing_files":2,"queue":{"pending":2,"processing":1},)"
            R"("total_images":8,"total_tags":2,"watch_directories":2})");
  EXPECT_EQ(stats("?library_id=elsewhere"), stats());
  // Untagged are the missing and the r image of directory 1 and the x image of directory 2.
  EXPECT_EQ(untagged()["untagged_count"], 3);

  // An image whose tags are all removed counts as untagged again.
  server_.state().libraries.primary()->directory_dbs().get_pool(1).get()->exec("DELETE FROM image_tags");
  EXPECT_EQ(untagged()["untagged_count"], 4);
}

}  // namespace

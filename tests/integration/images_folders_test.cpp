// GET /api/images/folders through the real server: grouping by import
// source across directories and libraries, covers, the unfiled folder,
// filters, paging and refusals.
#include "support/image_library.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "util/encoding.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace quillmarsh;
using nlohmann::json;

namespace {

// GoogleTest builds a new instance for each test, so every case starts with its own server and
// library, and nothing a test adds is seen by the next.
class Folders : public ::testing::Test {
 protected:
  Folders() : fixture_(*server_.state().libraries.primary()) {}

  // The query must bring its own leading question mark. A status other than 200 is recorded with
  // the query and body, but the test runs on and still parses the body, so refusals have to be
  // requested through server_ directly.
  json get(const std::string& query) {
    auto answer = server_.request("GET", "/api/images/folders" + query);
    EXPECT_EQ(answer.status, 200) << query << ": " << answer.body;
    return answer.json();
  }

  static std::vector<std::string> names(const json& answer) {
    std::vector<std::string> out;
    for (const auto& folder : answer["folders"]) out.push_back(folder["name"]);
    return out;
  }

  // The source argument replaces whatever import_source the image template carries. It is moved in
  // once, before the loop, so all count images share it; std::nullopt leaves them without a
  // source.
  void add(std::int64_t directory, std::optional<std::string> source, int count, test::FixtureImage image = {}) {
    image.import_source = std::move(source);
    for (int n = 0; n < count; ++n) fixture_.add_image(directory, image);
  }

  // server_ has to stay declared before fixture_: members are built in declaration order, and the
  // constructor takes the primary library out of the running server.
  test::TestServer server_;
  test::ImageLibrary fixture_;
};

// Ten different paths and one group without a path would be too many for the total of nine: a
// folder needs two images to be listed, so /lonely with its single image is left out. /b/Trip is
// filled in two steps, 2 + 1, to show that its images are counted together.
TEST_F(Folders, GroupsByImportSourceWithCountsAndNamesInOrder) {
  fixture_.add_directory(1);
  fixture_.add_directory(2);
  add(1, "/photos/2023/Holiday/", 2);
  add(1, "/b/Trip", 2);
  add(2, "/a/Trip", 3);
  add(2, "cherry", 2);
  add(1, "apple", 2);
  add(2, "/x/Banana", 2);
  add(1, std::nullopt, 1);
  add(2, "", 1);
  add(1, "/lonely", 1);
  add(1, "..", 2);
  add(2, "/", 2);
  add(1, "/b/Trip", 1);

  auto answer = get("");
  EXPECT_EQ(answer["total"], 9);
  EXPECT_EQ(answer["page"], 1);
  EXPECT_EQ(answer["per_page"], 50);
  // Names are the last part of the path and sort without regard to case, so Banana stands between
  // apple and cherry. A trailing slash does not empty the name, and ".." and "/" stand for
  // themselves. Unfiled comes after all of them, not between Trip and the end by spelling.
  EXPECT_EQ(names(answer),
            (std::vector<std::string>{"..", "/", "apple", "Banana", "cherry", "Holiday", "Trip", "Trip", "Unfiled"}));
  const auto& folders = answer["folders"];
  // The two Trip folders have the same name and the same count, so only the path tells them apart;
  // /a/Trip is expected first.
  EXPECT_EQ(folders[6]["path"], "/a/Trip");
  EXPECT_EQ(folders[6]["count"], 3);
  EXPECT_EQ(folders[7]["path"], "/b/Trip");
  EXPECT_EQ(folders[7]["count"], 3);
  EXPECT_EQ(folders[8]["path"], nullptr);
  EXPECT_EQ(folders[8]["count"], 2);
  // The path is reported as it was stored, trailing slash included, although the name was cut from
  // it.
  EXPECT_EQ(folders[5]["path"], "/photos/2023/Holiday/");

  // The unfiled folder stays last on the last page.
  auto last = get("?per_page=4&page=3");
  // Nine folders in pages of four make 4 + 4 + 1, so the third page holds one entry.
  EXPECT_EQ(names(last), (std::vector<std::string>{"Unfiled"}));
  EXPECT_EQ(last["total"], 9);
  // A page past the end is an empty list with status 200, and page 0 is read as page 1.
  EXPECT_TRUE(get("?per_page=4&page=4")["folders"].empty());
  EXPECT_EQ(names(get("?per_page=4&page=0")), (std::vector<std::string>{"..", "/", "apple", "Banana"}));
  // per_page is brought into the range 1 to 500 instead of being refused, and the answer reports
  // the value that was used.
  auto capped = get("?per_page=1000");
  EXPECT_EQ(capped["per_page"], 500);
  EXPECT_EQ(get("?per_page=-3")["per_page"], 1);
}

// A folder spans directories, so its cover has to be chosen by comparing images from separate
// databases. The stamps are in mixed layouts to make sure instants are compared and not text.
TEST_F(Folders, TheCoverIsTheNewestImageAcrossDirectories) {
  fixture_.add_directory(1, {.name = "One"});
  fixture_.add_directory(2, {.name = "Two"});
  fixture_.add_image(1, {.import_source = "/shared", .file_modified_at = "2024-01-01T00:00:00+00:00"});
  fixture_.add_image(1, {.import_source = "/shared", .file_modified_at = "2024-03-01T00:00:00+00:00"});
  fixture_.add_image(2, {.import_source = "/other"});
  // Written in SQLite's own layout: half an hour after the one above,
  // although its text sorts before it.
  const auto newest = fixture_.add_image(2, {.file_hash = "ab cd/ef",
                                             .width = 300,
                                             .height = 200,
                                             .import_source = "/shared",
                                             .file_modified_at = "2024-03-01 00:30:00"});
  // The same instant in another zone: ties go to the higher id.
  const auto tied = fixture_.add_image(2, {.file_hash = "tied0001",
                                           .width = 30,
                                           .height = 20,
                                           .import_source = "/shared",
                                           .file_modified_at = "2024-03-01T02:30:00+02:00"});
  // The tie rule is only put to the test if the second image of the pair really has the higher id.
  ASSERT_GT(tied, newest);

  auto answer = get("");
  // /other holds a single image and so forms no folder, which leaves /shared alone.
  ASSERT_EQ(answer["folders"].size(), 1u);
  const auto& folder = answer["folders"][0];
  EXPECT_EQ(folder["count"], 4);
  EXPECT_EQ(folder["name"], "shared");
  EXPECT_EQ(folder["width"], 30);
  EXPECT_EQ(folder["height"], 20);
  const std::string uuid = server_.state().libraries.primary()->uuid();
  // The link names directory and library beside the image id, because ids are counted per
  // directory and repeat between them.
  EXPECT_EQ(folder["thumbnail_url"],
            fmt::format("/api/images/{}/thumbnail?directory_id=2&library_id={}&file_hash=tied0001", tied,
                        util::encode_uri_component(uuid)));

  // Without the tie, the half-past image wins and its hash is encoded.
  server_.state().libraries.primary()->directory_dbs().get_pool(2).get()->exec(
      fmt::format("DELETE FROM images WHERE id = {}", tied));
  // Taken as a copy on purpose: get returns a temporary, and a reference into it would dangle
  // after this statement.
  const json cover = get("")["folders"][0];
  EXPECT_EQ(cover["thumbnail_url"],
            fmt::format("/api/images/{}/thumbnail?directory_id=2&library_id={}&file_hash=ab%20cd%2Fef", newest,
                        util::encode_uri_component(uuid)));
  EXPECT_EQ(cover["width"], 300);
  EXPECT_EQ(cover["count"], 3);
}

// Each folder holds two images that pass or fail a filter together, so a folder is either listed
// whole or gone.
TEST_F(Folders, FiltersApplyBeforeGrouping) {
  fixture_.add_directory(1);
  add(1, "/wide", 2, {.width = 1920, .height = 1080, .rating = "pg", .tags = {"blue_sky", "red"}});
  add(1, "/tall", 2, {.width = 1080, .height = 1920, .rating = "x", .is_favorite = true, .tags = {"blue_sky"}});
  add(1, "/clips", 2, {.duration = 4.0, .files = {{.extension = "mp4"}}});
  add(1, "/unsized", 2, {});
  // The two hashes differ in case. Both must match the filename search, since a single hit would
  // leave /names below the two images a folder needs.
  fixture_.add_image(1, {.file_hash = "o'brien01", .import_source = "/names"});
  fixture_.add_image(1, {.file_hash = "O'BRIEN02", .import_source = "/names"});

  // The answer is kept in a named variable so that it outlives the loop over its folders. All
  // images here have a source; a null path could not be converted to a string.
  auto paths = [&](const std::string& query) {
    std::vector<std::string> out;
    const json answer = get(query);
    for (const auto& folder : answer["folders"]) out.push_back(folder["path"]);
    return out;
  };
  using Paths = std::vector<std::string>;
  // Tags are trimmed, lowercased and joined with underscores, empty entries are skipped, and all
  // of them must be present. A rating list hides only images with another rating: unrated ones
  // stay, and a list of unknown names filters nothing. Unknown orientations and timeframes are
  // ignored. Numeric bounds drop images without the value, even for min_height=0 or
  // min_duration=-5. In filename, % and _ are plain characters. exclude_tags has no effect on
  // folders, so /wide remains in the last case.
  const std::vector<std::pair<std::string, Paths>> cases = {
      {"", {"/clips", "/names", "/tall", "/unsized", "/wide"}},
      {"?tags=%20Blue%20Sky%20,,RED", {"/wide"}},
      {"?tags=blue_sky", {"/tall", "/wide"}},
      {"?tags=blue_sky,missing", {}},
      {"?rating=pg,PG,foo", {"/clips", "/names", "/unsized", "/wide"}},
      {"?rating=foo", {"/clips", "/names", "/tall", "/unsized", "/wide"}},
      {"?favorites_only=true", {"/tall"}},
      {"?media_type=video", {"/clips"}},
      {"?min_height=0", {"/tall", "/wide"}},
      {"?min_height=1081", {}},
      {"?orientation=portrait", {"/tall"}},
      {"?orientation=wide", {"/clips", "/names", "/tall", "/unsized", "/wide"}},
      {"?min_duration=-5", {"/clips"}},
      {"?max_duration=3", {}},
      {"?filename=O'Brien", {"/names"}},
      {"?filename=%25", {}},
      {"?filename=brien0_", {}},
      {"?filename=brien0", {"/names"}},
      {"?timeframe=decade", {"/clips", "/names", "/tall", "/unsized", "/wide"}},
      {"?timeframe=today", {}},
      {"?sort=newest&exclude_tags=red", {"/clips", "/names", "/tall", "/unsized", "/wide"}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(paths(query), expected) << query;
}

TEST_F(Folders, RefusalsAndEmptyAnswers) {
  fixture_.add_directory(1, {.lan_visible = false});
  add(1, "/a", 2);
  // Values are matched exactly, so Image with a capital is refused like a missing value; a page
  // that is no number and a repeated key are refused too.
  for (const char* query : {"?media_type=Image", "?media_type=", "?watched_status=", "?page=x", "?tags=a&tags=b"})
    EXPECT_EQ(server_.request("GET", std::string("/api/images/folders") + query).status, 400) << query;
  EXPECT_EQ(server_.request("GET", "/api/images/folders?media_type=audio").json(),
            (json{{"detail", "media_type must be image or video"}}));
  auto unknown = server_.request("GET", "/api/images/folders?library_id=nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json(), (json{{"detail", "Library 'nope' not found or not mounted"}}));

  // An unknown directory id is no error: get still insists on status 200, and only the total drops
  // to 0.
  EXPECT_EQ(get("?directory_id=1")["total"], 1);
  EXPECT_EQ(get("?directory_id=9")["total"], 0);
  // Directory 1 was only hidden from the local network, which family mode does not look at, so its
  // folder is still listed.
  server_.state().family_mode_locked = true;
  EXPECT_EQ(get("")["total"], 1);
}

// The same path in two libraries becomes one folder: one image in the primary plus two in the
// second gives a count of 3.
TEST_F(Folders, EveryMountedLibraryJoinsWithoutALibraryId) {
  fixture_.add_directory(1);
  add(1, "/shared", 1);
  test::TempDir other_root;
  auto other = db::library::Library::open(other_root.path(), "Second");
  server_.state().libraries.register_mounted(other);
  test::ImageLibrary second(*other);
  second.add_directory(1);
  for (int n = 0; n < 2; ++n) second.add_image(1, {.import_source = "/shared"});

  auto all = get("");
  ASSERT_EQ(all["folders"].size(), 1u);
  EXPECT_EQ(all["folders"][0]["count"], 3);
  // Limited to the primary library, /shared has only one image left and falls below the two
  // needed; the second library has two and keeps its folder.
  EXPECT_EQ(get("?library_id=primary")["total"], 0);
  EXPECT_EQ(get("?library_id=" + other->uuid())["total"], 1);
}

}  // namespace

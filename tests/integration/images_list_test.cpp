// GET /api/images through the real server: merging and paging across
// directory databases, the filters and sort orders as a client sees them,
// refusals, visibility for local-network callers, and libraries that still
// keep their images in library.db.
#include "server/middleware/access_control.h"
#include "support/image_library.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>

using namespace quillmarsh;
using nlohmann::json;

namespace {

// Handed to request as the peer, this makes a call come from the local network. Calls without a
// peer are let in without a token.
const std::string LAN_PEER = "192.168.1.20";

// All fields are padded to two digits, so these stamps sort as text in the order of their times.
// Nothing checks the ranges; callers keep to real days and hours.
std::string stamp(int day, int hour, int minute = 0) {
  return fmt::format("2024-03-{:02}T{:02}:{:02}:00+00:00", day, hour, minute);
}

// Ids repeat between directories, so a bare id identifies an image only when the test fills one
// directory or expects records from one.
std::vector<std::int64_t> ids_of(const json& answer) {
  std::vector<std::int64_t> ids;
  for (const auto& image : answer["images"]) ids.push_back(image["id"].get<std::int64_t>());
  return ids;
}

// The pair of directory and id is what identifies an image within a library. Not for records from
// library.db: their directory_id is null, and get<std::int64_t>() throws on that.
std::vector<std::pair<std::int64_t, std::int64_t>> keys_of(const json& answer) {
  std::vector<std::pair<std::int64_t, std::int64_t>> keys;
  for (const auto& image : answer["images"])
    keys.emplace_back(image["directory_id"].get<std::int64_t>(), image["id"].get<std::int64_t>());
  return keys;
}

// Each test gets its own server and an empty primary library, filled through fixture_ and read
// back through get.
class ImageList : public ::testing::Test {
 protected:
  ImageList() : fixture_(*server_.state().libraries.primary()) {}

  // The query brings its own question mark. Leaving out peer and headers gives the unrestricted
  // caller; tests for local-network callers pass both. A status other than 200 is recorded but
  // does not stop the test, so expected refusals go through server_.request.
  json get(const std::string& query, std::optional<std::string> peer = std::nullopt, test::Headers headers = {}) {
    auto answer = server_.request("GET", "/api/images" + query, std::move(headers), {}, std::move(peer));
    EXPECT_EQ(answer.status, 200) << query << ": " << answer.body;
    return answer.json();
  }

  // Two directories of 30 images each; image n of directory d was modified
  // at minute 2n + d of one day, so the newest-first order alternates.
  void two_directories_of_thirty() {
    fixture_.add_directory(1, {.name = "One"});
    fixture_.add_directory(2, {.name = "Two"});
    // n runs from 0 while ids start at 1, so the image added for n has id n + 1. The last stamp is
    // minute 2 * 29 + 2 = 60, which is why the value is split into hours and minutes: it becomes
    // 01:00. All 60 stamps differ, so no order built on them depends on a tie rule.
    for (int n = 0; n < 30; ++n)
      for (int d = 1; d <= 2; ++d)
        fixture_.add_image(d, {.file_modified_at =
                                   fmt::format("2024-03-01T{:02}:{:02}:00+00:00", (2 * n + d) / 60, (2 * n + d) % 60)});
  }

  // Declared before fixture_, which is built from this server's primary library.
  test::TestServer server_;
  test::ImageLibrary fixture_;
};

// Pages are cut from the merged order of both directories, so a page must mix them and the totals
// must cover both.
TEST_F(ImageList, MergesTwoDirectoriesNewestFirstAndPages) {
  two_directories_of_thirty();

  auto first = get("?per_page=50");
  EXPECT_EQ(first["total"], 60);
  EXPECT_EQ(first["total_pages"], 2);
  EXPECT_EQ(first["page"], 1);
  EXPECT_EQ(first["per_page"], 50);
  ASSERT_EQ(first["images"].size(), 50u);
  // Newest: image 30 of directory 2, then image 30 of directory 1, ...
  const auto keys = keys_of(first);
  // Even positions belong to directory 2 and odd ones to directory 1, and the id falls by one
  // every two positions. For k = 3 that is directory 1 and id 30 - 1 = 29.
  for (std::size_t k = 0; k < keys.size(); ++k) {
    EXPECT_EQ(keys[k].first, k % 2 == 0 ? 2 : 1) << k;
    EXPECT_EQ(keys[k].second, 30 - static_cast<std::int64_t>(k / 2)) << k;
  }

  auto second = get("?per_page=50&page=2");
  ASSERT_EQ(second["images"].size(), 10u);
  // The oldest image of all is the first of directory 1, at minute 1, so it closes the last page.
  EXPECT_EQ(keys_of(second).back(), (std::pair<std::int64_t, std::int64_t>{1, 1}));
  EXPECT_TRUE(get("?per_page=50&page=3")["images"].empty());

  // Page numbers below 1 are read as page 1, and a page past the end is empty without being an
  // error.
  EXPECT_EQ(keys_of(get("?per_page=50&page=0")), keys);
  EXPECT_EQ(keys_of(get("?per_page=50&page=-5")), keys);
  // per_page is held between 1 and 400. The total of 60 fits under the cap, so the capped request
  // returns everything, while 0 becomes 1 and gives 60 pages of one image.
  auto capped = get("?per_page=1000");
  EXPECT_EQ(capped["per_page"], 400);
  EXPECT_EQ(capped["images"].size(), 60u);
  auto single = get("?per_page=0");
  EXPECT_EQ(single["per_page"], 1);
  EXPECT_EQ(single["total_pages"], 60);
  EXPECT_EQ(single["images"].size(), 1u);
}

// With a single directory nothing has to be merged, but paging and totals must follow the same
// rules as in the merged list.
TEST_F(ImageList, PagesOfOneDirectoryArePagedByItsDatabase) {
  two_directories_of_thirty();
  auto page = get("?directory_id=2&per_page=7&page=3");
  EXPECT_EQ(page["total"], 30);
  EXPECT_EQ(page["total_pages"], 5);
  // Two pages of 7 skip ids 30 to 17, so the third runs from 16 down to 10. Thirty images in
  // sevens need 5 pages, the last one holding 2.
  EXPECT_EQ(ids_of(page), (std::vector<std::int64_t>{16, 15, 14, 13, 12, 11, 10}));
  auto past = get("?directory_id=2&per_page=7&page=9");
  EXPECT_TRUE(past["images"].empty());
  // The total is still counted when the page itself lies past the end.
  EXPECT_EQ(past["total"], 30);
}

TEST_F(ImageList, AnEmptyLibraryAnswersAnEmptyPage) {
  auto answer = get("");
  // The whole answer is compared, so an extra member would fail here as well. total_pages is 0 for
  // an empty library, although page is still 1.
  EXPECT_EQ(answer, (json{{"images", json::array()}, {"page", 1}, {"per_page", 50}, {"total", 0}, {"total_pages", 0}}));
}

TEST_F(ImageList, RecordsCarryTheirUrlsFilesAndTags) {
  fixture_.add_directory(4, {.name = "Holiday"});
  const auto id = fixture_.add_image(4, {.original_filename = "beach.png",
                                         .file_hash = "00aa11bb22cc33dd",
                                         .width = 640,
                                         .height = 480,
                                         .import_source = "/photos/holiday",
                                         .prompt = "sea",
                                         .files = {{.extension = "png", .path = "/photos/holiday/beach.png"}},
                                         .tags = {"sea", "sky"}});
  const auto answer = get("");
  ASSERT_EQ(answer["images"].size(), 1u);
  const auto& record = answer["images"][0];
  const std::string uuid = server_.state().libraries.primary()->uuid();
  // The exact number of members is pinned, so adding or dropping one in the record fails here
  // until the test is changed with it.
  EXPECT_EQ(record.size(), 31u);
  EXPECT_EQ(record["id"], id);
  EXPECT_EQ(record["directory_id"], 4);
  EXPECT_EQ(record["directory_name"], "Holiday");
  EXPECT_EQ(record["library_id"], uuid);
  EXPECT_EQ(record["file_path"], "/photos/holiday/beach.png");
  EXPECT_EQ(record["file_status"], "available");
  EXPECT_EQ(record["url"],
            fmt::format("/api/images/{}/file?directory_id=4&library_id={}&file_hash=00aa11bb22cc33dd", id, uuid));
  EXPECT_EQ(record["thumbnail_url"],
            fmt::format("/api/images/{}/thumbnail?directory_id=4&library_id={}&file_hash=00aa11bb22cc33dd", id, uuid));
  // Tags come back as objects with category and name; the fixture gave only names, and the
  // category general is expected for both.
  EXPECT_EQ(record["tags"],
            (json{{{"category", "general"}, {"name", "sea"}}, {{"category", "general"}, {"name", "sky"}}}));
  EXPECT_EQ(record["is_favorite"], false);
  EXPECT_EQ(record["duration"], nullptr);
  // Members on the wire in byte order of their names.
  const std::string body = server_.request("GET", "/api/images").body;
  // The raw body is searched because nlohmann::json sorts the keys of its objects itself, which
  // would hide the order the server wrote.
  EXPECT_LT(body.find("\"cfg_scale\""), body.find("\"created_at\""));
  EXPECT_LT(body.find("\"thumbnail_url\""), body.find("\"width\""));
}

// Two kinds of refusal are told apart: those of the endpoint, with a JSON detail, and those of the
// query decoder, which come earlier as plain text.
TEST_F(ImageList, BadQueriesAreRefusedBeforeAnyDatabaseWork) {
  struct Case {
    std::string query;
    int status;
    std::string detail;  // empty: a plain-text refusal of the decoder
  };
  // When media_type and watched_status are both wrong, media_type is the one reported. A page that
  // is no number, a repeated key, an age too large for 32 bits and a flag other than true or false
  // fail in the decoder.
  const std::vector<Case> cases = {
      {"?media_type=audio", 400, "media_type must be image or video"},
      {"?media_type=Image", 400, "media_type must be image or video"},
      {"?watched_status=seen", 400, "watched_status must be unwatched, in_progress, or watched"},
      {"?media_type=audio&watched_status=seen", 400, "media_type must be image or video"},
      {"?favorites_only=true&exclude_favorites=true", 400, "favorites_only and exclude_favorites cannot both be true"},
      {"?library_id=x", 404, "Library 'x' not found or not mounted"},
      {"?page=abc", 400, ""},
      {"?page=1&page=2", 400, ""},
      {"?min_age=99999999999", 400, ""},
      {"?favorites_only=yes", 400, ""},
  };
  for (const auto& c : cases) {
    auto answer = server_.request("GET", "/api/images" + c.query);
    EXPECT_EQ(answer.status, c.status) << c.query;
    // For the decoder only a fixed part of the message is checked, as the rest depends on the
    // field that failed.
    if (!c.detail.empty())
      EXPECT_EQ(answer.json(), (json{{"detail", c.detail}})) << c.query;
    else
      EXPECT_NE(answer.body.find("Failed to deserialize query string"), std::string::npos) << c.query;
  }
}

// Sort names are matched exactly, and anything unknown falls back to newest without a refusal.
// Case, a trailing space and one extra letter are each enough to make a name unknown.
TEST_F(ImageList, UnknownSortNamesOrderAsNewest) {
  two_directories_of_thirty();
  const auto newest = keys_of(get("?per_page=60"));
  for (const char* sort : {"Newest", "FILENAME_ASC", "newest%20", "filename_ascc", "", "oldest%20"})
    EXPECT_EQ(keys_of(get(fmt::format("?per_page=60&sort={}", sort))), newest) << sort;
  // Reversing is a fair comparison only because all 60 stamps differ and per_page=60 brings the
  // whole list on one page.
  auto oldest = keys_of(get("?per_page=60&sort=oldest"));
  std::reverse(oldest.begin(), oldest.end());
  EXPECT_EQ(oldest, newest);
}

// One directory holds images that each stand out in one or two properties, so that every filter
// has something to keep and something to drop.
TEST_F(ImageList, FiltersNarrowTheList) {
  fixture_.add_directory(1);
  const auto landscape = fixture_.add_image(
      1, {.width = 1920, .height = 1080, .rating = "pg", .import_source = "/a", .tags = {"blue_sky", "red"}});
  const auto portrait =
      fixture_.add_image(1, {.width = 1080, .height = 1920, .rating = "x", .is_favorite = true, .tags = {"blue_sky"}});
  const auto short_side = fixture_.add_image(1, {.width = 1920, .height = 1000, .rating = "r", .import_source = ""});
  const auto video = fixture_.add_image(
      1, {.width = 640, .height = 360, .duration = 12.5, .num_faces = 2, .files = {{.extension = "mp4"}}});
  const auto missing = fixture_.add_image(1, {.files = {{.status = "missing"}}});
  const auto discarded = fixture_.add_image(1, {.files = {{.discarded = true}}});
  // One available file is enough to list an image, even when its other file is missing.
  const auto two_files = fixture_.add_image(1, {.files = {{.status = "missing"}, {.extension = "jpg"}}});
  const auto aged = fixture_.add_image(1, {.min_age = 20, .max_age = 40, .files = {{.path = "/x/O'Brien 50%.png"}}});
  const auto tiff = fixture_.add_image(1, {.files = {{.extension = "tiff"}}});
  const auto without_files = fixture_.add_image(1, {});
  // The file rows are deleted afterwards to get an image that has none at all, which is a
  // different case from a missing or discarded file.
  server_.state().libraries.primary()->directory_dbs().get_pool(1).get()->exec(
      "DELETE FROM image_files WHERE image_id = " + std::to_string(without_files));

  // Results are compared as sets because order is tested elsewhere; per_page=100 keeps all images
  // on one page.
  auto ids = [&](const std::string& query) {
    auto list = ids_of(get("?per_page=100&sort=oldest&" + query));
    return std::set<std::int64_t>(list.begin(), list.end());
  };
  using Ids = std::set<std::int64_t>;
  const Ids everything = {landscape, portrait, short_side, video, two_files, aged, tiff};
  EXPECT_EQ(ids(""), everything);  // missing and discarded files are never listed
  EXPECT_FALSE(ids("").contains(missing));
  EXPECT_FALSE(ids("").contains(discarded));
  EXPECT_FALSE(ids("").contains(without_files));

  // tags needs every name, while exclude_tags drops an image for any one of them. Ratings are not
  // trimmed: " x" is unknown, so portrait is hidden and only pg and unrated images stay. An age
  // filter asks whether the ranges overlap: 20 to 40 reaches 30, so min_age=30 keeps it, but it
  // starts above max_age=10. Images without a height or duration fail any bound on it. The
  // filename search covers the path, ignores case, and takes % and _ literally. Unknown values and
  // unknown parameters such as min_width change nothing.
  const std::vector<std::pair<std::string, Ids>> cases = {
      {"tags=%20Blue%20Sky%20,,RED", {landscape}},
      {"tags=blue_sky", {landscape, portrait}},
      {"tags=blue_sky,nothing", {}},
      {"exclude_tags=red,nothing", {portrait, short_side, video, two_files, aged, tiff}},
      {"rating=pg,%20x", {landscape, video, two_files, aged, tiff}},
      {"rating=PG", everything},
      {"min_height=1080", {landscape, portrait}},
      {"min_height=0", {landscape, portrait, short_side, video}},
      {"orientation=portrait", {portrait}},
      {"orientation=LANDSCAPE", everything},
      {"favorites_only=true", {portrait}},
      {"exclude_favorites=true", {landscape, short_side, video, two_files, aged, tiff}},
      {"media_type=video", {video}},
      {"media_type=image", {landscape, portrait, short_side, two_files, aged, tiff}},
      {"min_duration=10", {video}},
      {"max_duration=10", {}},
      {"has_faces=true", {video}},
      {"has_faces=false", {landscape, portrait, short_side, two_files, aged, tiff}},
      {"min_age=30", {aged}},
      {"max_age=10", {}},
      {"import_source=__unfiled__", {portrait, video, two_files, aged, tiff}},
      {"import_source=", {short_side}},
      {"import_source=/a", {landscape}},
      {"filename=o'brien", {aged}},
      {"filename=brien%2050%25", {aged}},
      {"filename=o_brien", {}},
      {"filename=%25", {aged}},
      {"filename=_", {}},
      {"filename=.TIFF", {tiff}},
      {"min_width=5000", everything},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(ids(query), expected) << query;
}

// Four videos cover the states of the watch history: finished, partly watched, opened without
// progress, and never recorded.
TEST_F(ImageList, WatchedStatusReadsThisLibrarysHistory) {
  fixture_.add_directory(1);
  const auto done = fixture_.add_image(1, {.files = {{.extension = "mp4"}}});
  const auto started = fixture_.add_image(1, {.files = {{.extension = "mp4"}}});
  const auto opened = fixture_.add_image(1, {.files = {{.extension = "mp4"}}});
  const auto fresh = fixture_.add_image(1, {.files = {{.extension = "mp4"}}});
  fixture_.add_watch(1, done, 100, true);
  fixture_.add_watch(1, started, 12, false);
  // An unfinished entry at 0 falls between the states. It has no progress, so it is not
  // in_progress, and it has an entry, so it is not unwatched; none of the three lists below
  // contains it.
  fixture_.add_watch(1, opened, 0, false);
  auto ids = [&](const std::string& status) {
    auto list = ids_of(get("?sort=oldest&watched_status=" + status));
    return std::vector<std::int64_t>(list.begin(), list.end());
  };
  EXPECT_EQ(ids("watched"), (std::vector<std::int64_t>{done}));
  EXPECT_EQ(ids("in_progress"), (std::vector<std::int64_t>{started}));
  EXPECT_EQ(ids("unwatched"), (std::vector<std::int64_t>{fresh}));
}

// The images alternate between two directories, so every order has to hold across the merge and
// not just inside one database.
TEST_F(ImageList, SortOrdersFollowTheirKeys) {
  fixture_.add_directory(1);
  fixture_.add_directory(2);
  struct Named {
    std::int64_t directory;
    std::optional<std::string> name;
    std::optional<std::string> folder;
    std::optional<double> duration;
  };
  // Ids count per directory: in directory 1 img9.png, a.png and c.png are 1, 2 and 3, and in
  // directory 2 img10.png, B.png and zebra.png are. The tie rules below depend on this sequence.
  const std::vector<Named> images = {
      {1, "img9.png", "beta", 12.5}, {2, "img10.png", "Alpha", std::nullopt}, {1, "a.png", std::nullopt, 0.0},
      {2, "B.png", "alpha", 3.0},    {1, "c.png", "Äpfel", std::nullopt},     {2, "zebra.png", "Zebra", 30.0},
  };
  for (const auto& image : images)
    fixture_.add_image(image.directory,
                       {.original_filename = image.name, .duration = image.duration, .import_source = image.folder});

  // The JSON is kept in a local so that it outlives the loop. Every image here has a name, as a
  // null one could not be converted to a string.
  auto names_in = [&](const std::string& sort) {
    std::vector<std::string> out;
    const json answer = get("?sort=" + sort);
    for (const auto& image : answer["images"]) out.push_back(image["original_filename"]);
    return out;
  };
  // Case is ignored, but digits are compared one by one and not as numbers: img10.png comes before
  // img9.png because 1 sorts before 9.
  EXPECT_EQ(names_in("filename_asc"),
            (std::vector<std::string>{"a.png", "B.png", "c.png", "img10.png", "img9.png", "zebra.png"}));
  EXPECT_EQ(names_in("filename_desc"),
            (std::vector<std::string>{"zebra.png", "img9.png", "img10.png", "c.png", "B.png", "a.png"}));
  // NULL folder first, then without regard to case (Alpha and alpha by
  // their ids), Äpfel after Zebra.
  EXPECT_EQ(names_in("folder_asc"),
            (std::vector<std::string>{"a.png", "img10.png", "B.png", "img9.png", "zebra.png", "c.png"}));
  // A duration of 0.0 is a real value here and comes first, while images without a duration go
  // last, with the lower id leading: img10.png is 1 and c.png is 3.
  EXPECT_EQ(names_in("duration_shortest"),
            (std::vector<std::string>{"a.png", "B.png", "img9.png", "zebra.png", "img10.png", "c.png"}));
  // This is not the reverse of duration_shortest. Going down, 0.0 and no duration count as equal,
  // and ties go to the higher id: c.png is 3, a.png is 2 and img10.png is 1.
  EXPECT_EQ(names_in("duration_longest"),
            (std::vector<std::string>{"zebra.png", "img9.png", "B.png", "c.png", "a.png", "img10.png"}));
}

// Text order would fail here, as the layouts differ in separator, zone and fraction.
TEST_F(ImageList, NewestComparesInstantsWhateverTheLayout) {
  fixture_.add_directory(1);
  fixture_.add_directory(2);
  // 10:00 UTC written three ways, and neighbours one minute either side.
  const auto utc = fixture_.add_image(1, {.file_modified_at = "2024-05-01T10:00:00+00:00"});
  const auto plain = fixture_.add_image(2, {.file_modified_at = "2024-05-01 09:59:00"});
  // 12:01 at two hours ahead of UTC is 10:01 UTC, which makes this the newest of all.
  const auto offset = fixture_.add_image(1, {.file_modified_at = "2024-05-01T12:01:00+02:00"});
  const auto zulu = fixture_.add_image(2, {.file_modified_at = "2024-05-01T09:58:30.500Z"});
  // Without a file_modified_at the created_at stamp takes its place, here putting the image half a
  // minute after the 10:00 one.
  const auto created_only = fixture_.add_image(1, {.created_at = "2024-05-01 10:00:30"});
  const auto unreadable = fixture_.add_image(2, {.file_modified_at = ""});
  auto order = keys_of(get("?sort=newest"));
  EXPECT_EQ(order, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                       {1, offset}, {1, created_only}, {1, utc}, {2, plain}, {2, zulu}, {2, unreadable}}));
}

// Paging through a random order only works if each request rebuilds the same permutation; the seed
// is what ties the pages together.
TEST_F(ImageList, ASeedMakesRandomPagesOnePermutation) {
  two_directories_of_thirty();
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  // Nine pages of 7 have room for 63, so the last one holds the remaining 4 images.
  for (int page = 1; page <= 9; ++page) {
    auto keys = keys_of(get(fmt::format("?sort=random&seed=42&per_page=7&page={}", page)));
    seen.insert(seen.end(), keys.begin(), keys.end());
  }
  EXPECT_EQ(seen.size(), 60u);
  // As many distinct pairs as entries means no image was repeated on a later page, and with 60 of
  // them none was skipped.
  EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 60u);
  // The same seed gives the same order in one large page, so the order must not depend on
  // per_page.
  EXPECT_EQ(keys_of(get("?sort=random&seed=42&per_page=60")), seen);
  EXPECT_NE(keys_of(get("?sort=random&seed=43&per_page=60")), seen);
  // Without a seed every page is drawn afresh, but a page is always full.
  EXPECT_EQ(get("?sort=random&per_page=25&page=2")["images"].size(), 25u);
  // Directory 1 alone has 30 images, so a second page of 25 has only 5 left to show.
  EXPECT_EQ(get("?sort=random&directory_id=1&per_page=25&page=2")["images"].size(), 5u);
}

TEST_F(ImageList, AnUnseededRandomPageDrawsEveryImageAlike) {
  // Two images beside two hundred: a page of two picks one of the two about
  // once in fifty pages, not in every other one.
  fixture_.add_directory(1);
  fixture_.add_directory(2);
  for (int n = 0; n < 2; ++n) fixture_.add_image(1, {});
  for (int n = 0; n < 200; ++n) fixture_.add_image(2, {});
  // Each of the two slots on a page falls to the small directory with a chance of 2 in 202, so 300
  // pages give 300 * 2 * 2 / 202, or about 5.9. The limit of 40 is far above that to allow for
  // chance, yet far below what equal weights would give.
  int from_small = 0;
  for (int page = 0; page < 300; ++page) {
    const auto keys = keys_of(get("?sort=random&per_page=2"));
    // These are ASSERTs because the lines after them read both entries, which a short page would
    // not have.
    ASSERT_EQ(keys.size(), 2u);
    ASSERT_NE(keys[0], keys[1]);
    from_small += static_cast<int>(std::count_if(keys.begin(), keys.end(), [](const auto& key) { return key.first == 1; }));
  }
  // About 6 expected; a draw that gave each directory the same weight makes about 300.
  EXPECT_LT(from_small, 40);
}

// The day border depends on the zone of the server process, so the test changes TZ for the whole
// process and has to put it back afterwards.
TEST_F(ImageList, TodayStartsAtLocalMidnightInEveryZone) {
  const char* previous = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = previous ? previous : "";
  for (const char* zone : {"Asia/Tokyo", "America/Los_Angeles", "UTC"}) {
    setenv("TZ", zone, 1);
    // localtime_r is not required to look at TZ again by itself, so the new zone is loaded
    // explicitly.
    tzset();
    // A server and library of its own for each zone keeps the images of the previous round out of
    // the counts.
    test::TestServer server;
    test::ImageLibrary fixture(*server.state().libraries.primary());
    fixture.add_directory(1);
    // Local midnight today, as UTC text in the importer's layout.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // -1 lets mktime work out whether daylight saving time applies at midnight. The flag taken
    // over from the current time would be an hour off on a day when the clocks change.
    local.tm_isdst = -1;
    const std::time_t midnight = std::mktime(&local);
    auto utc_text = [](std::time_t when) {
      std::tm utc{};
      gmtime_r(&when, &utc);
      char text[40];
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
      return std::string(text);
    };
    // One image lies half an hour after local midnight and one half an hour before. A border drawn
    // at UTC midnight would sort them wrongly in Tokyo or Los Angeles, whose midnights lie hours
    // away from it.
    const auto early_today = fixture.add_image(1, {.created_at = utc_text(midnight + 30 * 60)});
    fixture.add_image(1, {.created_at = utc_text(midnight - 30 * 60)});
    auto answer = server.request("GET", "/api/images?timeframe=today").json();
    EXPECT_EQ(ids_of(answer), (std::vector<std::int64_t>{early_today})) << zone;
    EXPECT_EQ(server.request("GET", "/api/images?timeframe=year").json()["total"], 2) << zone;
    EXPECT_EQ(server.request("GET", "/api/images?timeframe=Week").json()["total"], 2) << zone;
  }
  // An unset TZ is removed again and not set to an empty value, which would mean something else.
  // The checks in the loop are EXPECTs, so a failed one does not return before this point.
  if (previous)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// The same data is read twice, without a peer and as a signed-in local-network user, to show that
// the difference comes from the caller.
TEST_F(ImageList, LocalNetworkCallersSeeOnlyTheirDirectories) {
  fixture_.add_directory(1, {.name = "Shared"});
  fixture_.add_directory(2, {.name = "Private", .lan_visible = false});
  // Three images per directory also put both sources over the two images a folder needs, which the
  // folder checks below rely on.
  for (int n = 0; n < 3; ++n) {
    fixture_.add_image(1, {.import_source = "/shared"});
    fixture_.add_image(2, {.import_source = "/private"});
  }
  // The token names user 5, so a matching row with the same name and access level is put into the
  // library's users table first.
  auto connection = server_.state().libraries.primary()->pool().get();
  connection->exec(
      "INSERT INTO users (id, username, password_hash, access_level) VALUES (5, 'phone', 'x', 'local_network')");
  // The members are filled by position, so their order here must follow the struct. The time is
  // set an hour ahead to keep the token valid during the test.
  server::middleware::access_control::Claims claims{
      5, "phone", "local_network", false, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
  // The token has to be made with the secret of this very server. encode_claims needs no qualifier
  // because it is found through the namespace of its argument.
  const test::Headers token = {{"Authorization", "Bearer " + encode_claims(claims, server_.state().jwt_secret)}};

  EXPECT_EQ(get("")["total"], 6);
  auto lan = get("", LAN_PEER, token);
  EXPECT_EQ(lan["total"], 3);
  for (const auto& image : lan["images"]) EXPECT_EQ(image["directory_id"], 1);
  // Asking for the hidden directory by id gives an empty list with status 200, the same as for a
  // directory with no images.
  auto hidden = get("?directory_id=2", LAN_PEER, token);
  EXPECT_EQ(hidden["total"], 0);
  EXPECT_TRUE(hidden["images"].empty());

  auto folders = server_.request("GET", "/api/images/folders", token, {}, LAN_PEER).json();
  ASSERT_EQ(folders["folders"].size(), 1u);
  EXPECT_EQ(folders["folders"][0]["path"], "/shared");
  EXPECT_EQ(server_.request("GET", "/api/images/folders").json()["total"], 2);

  // From the same peer without a token the call is refused outright, and not answered with a
  // reduced list.
  EXPECT_EQ(server_.request("GET", "/api/images", {}, {}, LAN_PEER).status, 401);
}

// The same two images are counted before and after the lock is set. Naming the unsafe directory by
// id does not get around it.
TEST_F(ImageList, FamilyModeHidesDirectoriesThatAreNotFamilySafe) {
  fixture_.add_directory(1);
  fixture_.add_directory(2, {.family_safe = false});
  fixture_.add_image(1, {});
  fixture_.add_image(2, {});
  EXPECT_EQ(get("")["total"], 2);
  // The flag is set straight in the server's state, and the next request already has to follow it.
  server_.state().family_mode_locked = true;
  EXPECT_EQ(get("")["total"], 1);
  EXPECT_EQ(get("?directory_id=2")["total"], 0);
}

// One unreadable directory must not take the others down with it, but it must not be counted
// either, or the total would promise images that no page delivers.
TEST_F(ImageList, ABrokenDirectoryIsLoggedAndLeftOutOfPageAndTotal) {
  // The first breaks the candidate query, the second only the page's rows.
  for (const char* damage : {"DROP TABLE image_files", "ALTER TABLE images RENAME COLUMN rating TO rating_gone"}) {
    // The damage lasts, so each round works on a new server and library and leaves the fixture's
    // own alone.
    test::TestServer server;
    test::ImageLibrary fixture(*server.state().libraries.primary());
    fixture.add_directory(1);
    fixture.add_directory(2);
    for (int n = 0; n < 30; ++n)
      for (int d = 1; d <= 2; ++d) fixture.add_image(d, {.file_modified_at = stamp(1 + n % 28, d)});
    server.state().libraries.primary()->directory_dbs().get_pool(2).get()->exec(damage);

    // Capturing starts after the damage is done, so that the log holds what the request wrote and
    // not the setup.
    test::LogCapture log;
    auto answer = server.request("GET", "/api/images?per_page=100").json();
    // With the renamed column the candidates can still be found and would count 60. The total has
    // to be corrected once loading the rows fails.
    EXPECT_EQ(answer["total"], 30) << damage;
    EXPECT_EQ(answer["images"].size(), 30u) << damage;
    for (const auto& image : answer["images"]) EXPECT_EQ(image["directory_id"], 1) << damage;
    EXPECT_TRUE(log.contains("[Images] Error querying directory 2: ")) << damage;

    // With only the broken directory asked for, there is nothing left to answer with, so the
    // failure is reported as a 500 and not as an empty list.
    auto alone = server.request("GET", "/api/images?directory_id=2");
    EXPECT_EQ(alone.status, 500) << damage;
    // rfind with position 0 tests for a prefix; the text after it comes from the database and
    // differs between the two kinds of damage.
    EXPECT_EQ(alone.json()["detail"].get<std::string>().rfind("Database error: ", 0), 0u) << alone.body;
  }
}

// Only a directory row is added, no directory database, which is what sends the request to
// library.db.
TEST_F(ImageList, ALibraryWithoutDirectoryDatabasesAnswersFromLibraryDb) {
  fixture_.add_directory_row(3, {.name = "Old"});
  const auto first = fixture_.add_legacy_image(
      3, {.original_filename = "old.png", .file_modified_at = stamp(1, 8), .tags = {"vintage"}});
  // This image has only a created_at, one day after the other's file_modified_at, so it leads the
  // list by the fallback stamp.
  const auto second = fixture_.add_legacy_image(3, {.original_filename = "older.png", .created_at = stamp(2, 8)});
  auto answer = get("");
  EXPECT_EQ(answer["total"], 2);
  ASSERT_EQ(answer["images"].size(), 2u);
  const auto& record = answer["images"][1];
  EXPECT_EQ(answer["images"][0]["id"], second);
  EXPECT_EQ(record["id"], first);
  // Links for these records carry no directory, library or hash, as the id alone is enough within
  // library.db.
  EXPECT_EQ(record["url"], fmt::format("/api/images/{}/file", first));
  EXPECT_EQ(record["thumbnail_url"], fmt::format("/api/images/{}/thumbnail", first));
  EXPECT_EQ(record["directory_id"], nullptr);
  EXPECT_EQ(record["directory_name"], "Old");
  // These members are absent altogether, unlike directory_id, which is present and null.
  EXPECT_FALSE(record.contains("library_id"));
  EXPECT_FALSE(record.contains("file_modified_at"));
  EXPECT_EQ(record["tags"], (json{{{"category", "general"}, {"name", "vintage"}}}));
  // Filtering by directory still works although the records do not give the directory's id.
  EXPECT_EQ(ids_of(get("?directory_id=3")), (std::vector<std::int64_t>{second, first}));
}

// The primary library has a directory database and the second only library.db, so the answer
// depends on whether the library is named.
TEST_F(ImageList, ANamedLegacyLibraryAnswersFromItsOwnDatabase) {
  fixture_.add_directory(1);
  fixture_.add_image(1, {.original_filename = "primary.png"});
  test::TempDir other_root;
  auto other = db::library::Library::open(other_root.path(), "Archive");
  server_.state().libraries.register_mounted(other);
  test::ImageLibrary archive(*other);
  archive.add_directory_row(1, {.name = "Archive"});
  archive.add_legacy_image(1, {.original_filename = "archived.png"});

  auto named = get("?library_id=" + other->uuid());
  ASSERT_EQ(named["images"].size(), 1u);
  EXPECT_EQ(named["images"][0]["original_filename"], "archived.png");
  // All libraries: the primary one has directory databases, so only those answer.
  auto all = get("");
  ASSERT_EQ(all["images"].size(), 1u);
  EXPECT_EQ(all["images"][0]["original_filename"], "primary.png");
}

// The image in the second library is a day newer, so it must come first although the primary was
// filled before it.
TEST_F(ImageList, MountedLibrariesMergeWithThePrimary) {
  fixture_.add_directory(1);
  fixture_.add_image(1, {.file_modified_at = stamp(1, 9)});
  test::TempDir other_root;
  auto other = db::library::Library::open(other_root.path(), "Second");
  server_.state().libraries.register_mounted(other);
  test::ImageLibrary second(*other);
  second.add_directory(1);
  second.add_image(1, {.file_modified_at = stamp(2, 9)});

  auto all = get("");
  ASSERT_EQ(all["images"].size(), 2u);
  // Both libraries use directory 1 here, so library_id is what tells the two records apart.
  EXPECT_EQ(all["images"][0]["library_id"], other->uuid());
  EXPECT_EQ(all["images"][1]["library_id"], server_.state().libraries.primary()->uuid());
  // The word primary and the library's own uuid select the same library.
  EXPECT_EQ(get("?library_id=primary")["total"], 1);
  EXPECT_EQ(get("?library_id=" + server_.state().libraries.primary()->uuid())["total"], 1);
}

// The expected order is worked out here by a full sort, independent of the server, and compared
// with what 15 separate page requests return.
TEST_F(ImageList, DeepPagesMatchAFullSortOfEveryDirectory) {
  // Five directories whose newest-first lists interleave unevenly.
  std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>> all;
  for (int d = 1; d <= 5; ++d) {
    fixture_.add_directory(d);
    for (int n = 0; n < 40; ++n) {
      // The factors scatter the stamps but keep directories on separate days, so ties occur only
      // inside one directory. In directory 5 the images for n = 0 and n = 24 both get 05:00 on day
      // 16, which brings the id rule into play.
      const std::string when =
          fmt::format("2024-02-{:02}T{:02}:{:02}:00+00:00", 1 + (n * 7 + d * 3) % 28, (n * 5 + d) % 24, (n * d) % 60);
      const auto id = fixture_.add_image(d, {.file_modified_at = when});
      all.push_back({when, {d, id}});
    }
  }
  // Comparing the stamps as text is enough because all share one layout. Equal stamps go to the
  // higher id, and the directory need not be compared, since no tie crosses directories.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.second > b.second.second;
  });
  std::vector<std::pair<std::int64_t, std::int64_t>> paged;
  // 200 images in pages of 14 fill 14 pages and leave 4 for the fifteenth.
  for (int page = 1; page <= 15; ++page) {
    auto keys = keys_of(get(fmt::format("?per_page=14&page={}", page)));
    paged.insert(paged.end(), keys.begin(), keys.end());
  }
  // The sizes must agree before the loop reads paged by the positions of all.
  ASSERT_EQ(paged.size(), all.size());
  for (std::size_t k = 0; k < all.size(); ++k) EXPECT_EQ(paged[k], all[k].second) << k;
}

}  // namespace

// Acting on many images at once through the real server: which image each
// requested entry names (items against bare ids, colliding ids of several
// directory databases, the legacy tables of library.db, what a restricted
// caller may see), batch delete, queued background work, and moving files
// into another watched folder without ever losing or replacing one.
#include "services/curation/batch.h"
#include "server/middleware/access_control.h"
#include "services/file_tracker/file_move.h"
#include "services/images/image_lock.h"
#include "services/importer/hashing.h"
#include "services/importer/import.h"
#include "services/importer/thumbnails.h"
#include "services/task_queue.h"
#include "support/eventually.h"
#include "support/file_systems.h"
#include "support/image_library.h"
#include "support/library_fixture.h"
#include "support/media_fixtures.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>
#include <fstream>

using namespace quillmarsh;
namespace fs = std::filesystem;
using nlohmann::json;
using services::importer::ThumbnailSpec;
using ::testing::HasSubstr;

namespace {

// Passed as the peer of a request to make it come from the local network. It goes together with
// lan_token(), whose claims carry the matching access level.
const std::string LAN_PEER = "192.168.1.20";
// Last path segments of the routes that take image_ids. The test of bad bodies loops over them, so
// a route added here gets the same 422 and 415 checks.
const std::vector<std::string> BATCH_ROUTES = {"delete", "retag", "age-detect", "extract-metadata", "move"};

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened gives
// an empty string, so comparing it with real content fails as well.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Three watched directories whose databases all number their images from 1.
class BatchImages : public ::testing::Test {
 protected:
  // The ids 1, 2 and 3 are fixed here because the tests write them as literals in requests, SQL
  // and expected answers.
  BatchImages() {
    add_directory(1, media / "one");
    add_directory(2, media / "two");
    add_directory(3, media / "three");
  }

  db::library::Library& library() { return *server.state().libraries.primary(); }

  // The caller chooses the id instead of leaving it to the database. Tests that add more
  // directories must pick ids that are still free in the fixture they use.
  void add_directory(std::int64_t id, const fs::path& folder, const std::string& settings = "") {
    test::add_watch_directory(library(), folder, settings, id);
  }

  // A picture imported by the program, with a thumbnail for its content.
  std::int64_t picture(const fs::path& path, int shade, std::int64_t directory) {
    // The shade is the red value of a plain picture. Equal shades give equal content and so equal
    // hashes, which the shared thumbnail test uses on purpose; elsewhere each picture needs its
    // own shade.
    test::write_picture(path, 48, 32, {static_cast<double>(shade), 90, 40}, ".png");
    auto result = services::importer::import_file(server.state(), library(), path.string(), directory, false);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and this method has to
    // return the id.
    EXPECT_EQ(result.status, services::importer::ImportStatus::Imported) << path;
    const auto hash = hash_of(*result.image_id, directory);
    // The tests ask just whether the thumbnail exists, so placeholder bytes will do when the
    // import left none at that path.
    if (!fs::exists(thumbnail(hash))) test::write_file(thumbnail(hash), "webp");
    return result.image_id.value_or(0);
  }

  // The path follows from the library root and the content hash alone. Images of different
  // directories with the same content therefore share one thumbnail file.
  fs::path thumbnail(const std::string& hash) { return ThumbnailSpec::path(library().root(), hash); }

  // Directory 0 stands for library.db; another number selects the database of that watched
  // directory. value() follows the same convention.
  void exec(std::int64_t directory, const std::string& sql) {
    auto connection = directory == 0 ? library().pool().get() : library().directory_dbs().get_pool(directory).get();
    connection->exec(sql);
  }

  // Returns the first column of the first row as text, so a count comes back as "0". A missing row
  // and a NULL get different marks, which lets a test tell a deleted record from an empty column.
  std::string value(std::int64_t directory, const std::string& sql) {
    auto connection = directory == 0 ? library().pool().get() : library().directory_dbs().get_pool(directory).get();
    SQLite::Statement query(*connection, sql);
    if (!query.executeStep()) return "<no row>";
    return query.getColumn(0).isNull() ? "<null>" : query.getColumn(0).getString();
  }

  // Gives "<no row>" once the image is deleted. Tests that expect 16 characters thereby check that
  // the record is still there, since that mark has only 8.
  std::string hash_of(std::int64_t image, std::int64_t directory) {
    return value(directory, "SELECT file_hash FROM images WHERE id = " + std::to_string(image));
  }
  // Joins the recorded paths with '|' in the order of their rows, so one comparison covers both
  // the paths and their number. An image without file rows gives "<null>", because group_concat
  // over nothing is NULL.
  std::string paths_of(std::int64_t image, std::int64_t directory) {
    return value(directory, "SELECT group_concat(original_path, '|') FROM (SELECT original_path FROM image_files "
                            "WHERE image_id = " + std::to_string(image) + " ORDER BY id)");
  }
  // The counter is a column of the directory's row in library.db, not of the directory's own
  // database, hence the 0.
  std::string image_count(std::int64_t directory) {
    return value(0, "SELECT image_count FROM watch_directories WHERE id = " + std::to_string(directory));
  }

  // Adds the JSON content type to whatever headers the caller gives. A test about a missing
  // content type therefore has to call server.request itself.
  test::HttpResponse post(const std::string& route, const json& body, test::Headers headers = {},
                          std::optional<std::string> peer = std::nullopt) {
    headers.emplace("Content-Type", "application/json");
    return server.request("POST", "/api/images/batch/" + route, std::move(headers), body.dump(), std::move(peer));
  }

  // Creates the user and signs claims that agree with its row in id, name, access level and write
  // permission. INSERT OR IGNORE allows a second call in the same test.
  test::Headers lan_token() {
    library().pool().get()->exec(
        "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
        "VALUES (5, 'phone', 'x', 'local_network', 1)");
    // The token expires 3600 seconds from now, far beyond the length of a test.
    server::middleware::access_control::Claims claims{
        5, "phone", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
    return {{"Authorization", "Bearer " + encode_claims(claims, server.state().jwt_secret)}};
  }

  static json item(std::int64_t image, std::int64_t directory) { return {{"image_id", image}, {"directory_id", directory}}; }

  // Reads the queue of the primary library in the order the tasks were added. Task types differ
  // from route names: retag queues "tag" and age-detect queues "age_detect".
  std::vector<json> task_payloads(const std::string& type) {
    std::vector<json> payloads;
    auto connection = library().pool().get();
    SQLite::Statement query(*connection, "SELECT payload FROM task_queue WHERE task_type = ?1 ORDER BY id");
    query.bind(1, type);
    while (query.executeStep()) payloads.push_back(json::parse(query.getColumn(0).getString()));
    return payloads;
  }

  test::TestServer server;
  test::TempDir media_dir;
  // Initialized from media_dir and so declared after it. The constructor bodies of this class and
  // of BatchFixture rely on it being set.
  fs::path media = media_dir.path();
};

// The fixture of colliding ids: image 1 in every directory, image 2 in one
// and three, image 3 only in one; one image recorded at two paths; one image
// of the legacy tables.
class BatchFixture : public BatchImages {
 protected:
  // The order of the imports decides the ids, as each directory database counts from 1. Each
  // expected id is checked here because the tests below use these numbers directly.
  BatchFixture() {
    EXPECT_EQ(picture(media / "one" / "a.png", 10, 1), 1);
    EXPECT_EQ(picture(media / "one" / "b.png", 11, 1), 2);
    EXPECT_EQ(picture(media / "one" / "c.png", 12, 1), 3);
    EXPECT_EQ(picture(media / "two" / "x.png", 20, 2), 1);
    EXPECT_EQ(picture(media / "three" / "y.png", 30, 3), 1);
    EXPECT_EQ(picture(media / "three" / "z.png", 31, 3), 2);
    // Image 1 of directory one, recorded a second time.
    fs::create_directories(media / "one" / "sub");
    // A byte for byte copy, so the one file_hash of image 1 fits both of its files.
    fs::copy_file(media / "one" / "a.png", media / "one" / "sub" / "a.png");
    // The row is written directly and gets a higher id than the one from the import, so
    // paths_of(1, 1) lists one/a.png first and one/sub/a.png second.
    exec(1, fmt::format("INSERT INTO image_files (image_id, original_path, file_extension) VALUES (1, '{}', 'png')",
                        (media / "one" / "sub" / "a.png").string()));
    // A picture of the legacy layout, its file in directory one.
    legacy_path = media / "one" / "legacy.png";
    test::write_picture(legacy_path, 20, 20, {200, 10, 10}, ".png");
    // Computed with the importer's own function, so that the legacy row, the file and the
    // thumbnail path agree on the content.
    legacy_hash = services::importer::compute_quick_hash(legacy_path);
    test::ImageLibrary legacy(library());
    // The id 500 lies far from the ids 1 to 3 of the directory databases, so the bare id 500 can
    // mean the legacy image alone.
    EXPECT_EQ(legacy.add_legacy_image(1, {.id = 500, .file_hash = legacy_hash,
                                          .files = {test::FixtureFile{.path = legacy_path.string()}}}),
              500);
    test::write_file(thumbnail(legacy_hash), "webp");
  }

  fs::path legacy_path;
  std::string legacy_hash;
};

}  // namespace

// Goes from the outside in: first the shape of the body on every route, then the target folder of
// a move, and last a valid request with nothing to do.
TEST_F(BatchFixture, BadBodiesAreRefusedBeforeAnyWork) {
  for (const auto& route : BATCH_ROUTES) {
    // The message names image_ids although bodies with just items are accepted in later tests;
    // with neither key present, the list of bare ids is the one reported missing.
    const auto empty = post(route, json::object());
    EXPECT_EQ(empty.status, 422) << route;
    EXPECT_EQ(empty.body, "Failed to deserialize the JSON body into the target type: missing field `image_ids`")
        << route;
    // Sent without post(), which would add the header. The body itself is well formed, so the 415
    // can come from nothing but the missing content type.
    const auto plain = server.request("POST", "/api/images/batch/" + route, {}, R"({"image_ids":[1]})");
    EXPECT_EQ(plain.status, 415) << route;
    EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`") << route;
    // An id of the wrong type refuses the whole request with 422 and does not become an entry in
    // the errors list.
    EXPECT_EQ(post(route, {{"image_ids", {"a"}}}).status, 422) << route;
  }
  // The ids are valid here, so what remains to complain about is the target, a field that move
  // requires.
  EXPECT_THAT(post("move", {{"image_ids", {3}}}).body, HasSubstr("missing field `target_directory_id`"));

  // Directory 7 keeps its row but loses its folder, and the path of directory 8 becomes a regular
  // file. Both must count as a target that does not exist on disk.
  fs::create_directories(media / "gone");
  add_directory(7, media / "gone");
  fs::remove(media / "gone");
  add_directory(8, media / "folder");
  fs::remove(media / "folder");
  test::write_file(media / "folder", "a file now");
  // An unknown target id is 404, while a known one without a folder is 400. The empty list in the
  // second case shows that the target is checked even when there is no image to move.
  const struct {
    json body;
    std::string expected;
  } cases[] = {
      {{{"image_ids", {3}}, {"target_directory_id", 99}}, R"(404 {"detail":"Target directory not found"})"},
      {{{"image_ids", json::array()}, {"target_directory_id", 7}},
       R"(400 {"detail":"Target directory path does not exist on disk"})"},
      {{{"items", {item(3, 1)}}, {"target_directory_id", 8}},
       R"(400 {"detail":"Target directory path does not exist on disk"})"},
  };
  // Status and body are joined into one string, so a failure prints both at once.
  for (const auto& c : cases) {
    const auto answer = post("move", c.body);
    EXPECT_EQ(std::to_string(answer.status) + " " + answer.body, c.expected) << c.body;
  }
  // Image 3 was named in the requests refused above and must still be recorded at its old path.
  EXPECT_EQ(paths_of(3, 1), (media / "one" / "c.png").string());
  // With a usable target an empty list is no error: the answer is a normal one with zero counts.
  EXPECT_EQ(post("move", {{"image_ids", json::array()}, {"target_directory_id", 2}}).body,
            R"({"errors":[],"moved":0,"total_requested":0})");
}

TEST_F(BatchFixture, ItemsNameOneImageAndBareIdsOnlyWhenTheyAreUnique) {
  const auto one = media / "one";
  // Each case gives a body, the errors it should produce in request order, and the payloads of the
  // tasks it should queue. In the last case the errors of the items come before those of the bare
  // ids. The alias "primary" and the library's uuid lead to the same payload without a library_id,
  // whereas "Primary" is taken as the name of an unknown library, so the alias is case sensitive.
  const struct {
    json body;
    json errors;
    std::vector<json> payloads;
  } cases[] = {
      // Items: exact, whatever other databases hold.
      {{{"items", {item(1, 2)}}}, json::array(), {{{"directory_id", 2}, {"image_id", 1},
                                                   {"image_path", (media / "two" / "x.png").string()}}}},
      {{{"items", {{{"image_id", 2}, {"directory_id", 3}, {"library_id", "primary"}}}}},
       json::array(),
       {{{"directory_id", 3}, {"image_id", 2}, {"image_path", (media / "three" / "z.png").string()}}}},
      {{{"items", {{{"image_id", 2}, {"directory_id", 3}, {"library_id", library().uuid()}}}}},
       json::array(),
       {{{"directory_id", 3}, {"image_id", 2}, {"image_path", (media / "three" / "z.png").string()}}}},
      // A bare id held by one database only, and one of the legacy tables.
      {{{"image_ids", {3}}}, json::array(),
       {{{"directory_id", 1}, {"image_id", 3}, {"image_path", (one / "c.png").string()}}}},
      {{{"image_ids", {500}}}, json::array(),
       {{{"directory_id", nullptr}, {"image_id", 500}, {"image_path", legacy_path.string()}}}},
      // Refused entries.
      {{{"image_ids", {1, 2}}},
       {{{"error", "Bad request: Ambiguous image id; give directory_id"}, {"id", 1}},
        {{"error", "Bad request: Ambiguous image id; give directory_id"}, {"id", 2}}},
       {}},
      {{{"items", {item(1, 9), item(3, 2), {{"image_id", 1}, {"directory_id", 1}, {"library_id", "Primary"}}}},
        {"image_ids", {999999}}},
       {{{"directory_id", 9}, {"error", "Not found: Image not found"}, {"id", 1}},
        {{"directory_id", 2}, {"error", "Not found: Image not found"}, {"id", 3}},
        {{"directory_id", 1},
         {"error", "Not found: Library 'Primary' not found or not mounted"},
         {"id", 1},
         {"library_id", "Primary"}},
        {{"error", "Not found: Image not found"}, {"id", 999999}}},
       {}},
  };
  for (const auto& c : cases) {
    // The second and third case expect the same single payload. Without emptying the queue, tasks
    // of an earlier case would show up in the comparison of the next.
    services::task_queue::delete_all_tasks(server.state());
    const auto answer = post("age-detect", c.body);
    // A refused entry does not fail the request: the status stays 200 and the problem is reported
    // in the errors list.
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["errors"], c.errors) << c.body;
    EXPECT_EQ(answer.json()["queued"], c.payloads.size()) << c.body;
    EXPECT_EQ(task_payloads("age_detect"), c.payloads) << c.body;
  }
  // Move takes the primary library only, and no legacy image.
  const auto moved = post("move", {{"items", {{{"image_id", 1}, {"directory_id", 1}, {"library_id", "other"}}}},
                                   {"image_ids", {500}},
                                   {"target_directory_id", 2}});
  // The library "other" is not mounted, yet the answer is the rule about the primary library and
  // not "not found". Image 500, which age-detect accepted above, is unknown to move. Refused
  // entries still count in total_requested.
  EXPECT_EQ(moved.body,
            json({{"errors",
                   {{{"directory_id", 1},
                     {"error", "Bad request: Batch move works within the primary library"},
                     {"id", 1},
                     {"library_id", "other"}},
                    {{"error", "Not found: Image not found"}, {"id", 500}}}},
                  {"moved", 0},
                  {"total_requested", 2}})
                .dump());
  // The target, directory 2, was valid, so these files stayed because their entries were refused.
  EXPECT_TRUE(fs::exists(one / "a.png"));
  EXPECT_TRUE(fs::exists(legacy_path));
}

TEST_F(BatchFixture, ARestrictedCallerSeesOnlyVisibleDirectories) {
  // Hides directories 2 and 3 from callers on the local network and leaves directory 1 visible.
  exec(0, "UPDATE watch_directories SET lan_visible = 0 WHERE id IN (2, 3)");
  const auto token = lan_token();
  // Bare id 1 is only ambiguous among the directories the caller may see.
  auto answer = post("retag", {{"items", {item(1, 2)}}, {"image_ids", {1}}}, token, LAN_PEER);
  // An image in a hidden directory gets the same answer as one that does not exist, so the caller
  // learns nothing about it. Bare id 1 is left with directory 1 alone, which makes one task for
  // two requested entries.
  EXPECT_EQ(answer.body, json({{"errors", {{{"directory_id", 2}, {"error", "Not found: Image not found"}, {"id", 1}}}},
                               {"queued", 1},
                               {"success", true},
                               {"total_requested", 2}})
                             .dump());
  EXPECT_EQ(task_payloads("tag").at(0)["directory_id"], 1);
  // The image is visible but the target is not. The answer equals that for an unknown directory
  // id.
  answer = post("move", {{"items", {item(2, 1)}}, {"target_directory_id", 3}}, token, LAN_PEER);
  EXPECT_EQ(std::to_string(answer.status) + " " + answer.body, R"(404 {"detail":"Target directory not found"})");
  // Even with delete_files set, a hidden image must keep both its file and its record, as the
  // checks below show.
  answer = post("delete", {{"items", {item(1, 3)}}, {"delete_files", true}}, token, LAN_PEER);
  EXPECT_EQ(answer.json()["deleted"], 0);
  EXPECT_TRUE(fs::exists(media / "three" / "y.png"));
  EXPECT_EQ(hash_of(1, 3).size(), 16u);
}

TEST_F(BatchFixture, DeleteTakesTheNamedImageWithItsFilesAndKeepsSharedThumbnails) {
  // Directory three shows the same content as image 2 of directory one.
  fs::copy_file(media / "one" / "b.png", media / "three" / "b-copy.png");
  // Shade 11 is that of b.png, and directory three has its own database, so the same content is
  // imported there as a new image. The assertion on the hashes below guards this premise.
  const auto copy = picture(media / "three" / "b-copy.png", 11, 3);
  const auto shared = hash_of(2, 1);
  ASSERT_EQ(hash_of(copy, 3), shared);
  // A number unlike the real count on purpose: the later 4 shows that the delete subtracts one
  // from the stored counter and does not count the rows again.
  exec(0, "UPDATE watch_directories SET image_count = 5 WHERE id = 1");

  auto answer = post("delete", {{"items", {item(2, 1)}}, {"image_ids", {999999}}, {"delete_files", true}});
  // The unknown bare id is reported without holding back the delete of the other entry.
  EXPECT_EQ(answer.body, R"({"deleted":1,"errors":[{"error":"Not found: Image not found","id":999999}],"total_requested":2})");
  EXPECT_FALSE(fs::exists(media / "one" / "b.png"));
  EXPECT_EQ(hash_of(2, 1), "<no row>");
  EXPECT_EQ(value(1, "SELECT COUNT(*) FROM image_files WHERE image_id = 2"), "0");
  EXPECT_EQ(image_count(1), "4");
  // The copy in directory three still has this hash, so the thumbnail has to outlive image 2 of
  // directory one.
  EXPECT_TRUE(fs::exists(thumbnail(shared)));
  // The other images numbered 2 are untouched.
  EXPECT_TRUE(fs::exists(media / "three" / "z.png"));
  EXPECT_EQ(hash_of(2, 3).size(), 16u);

  // Without delete_files the record goes and the file stays. This was the last image with the
  // shared hash, so now the thumbnail goes too.
  answer = post("delete", {{"items", {item(copy, 3)}}});
  EXPECT_EQ(answer.body, R"({"deleted":1,"errors":[],"total_requested":1})");
  EXPECT_TRUE(fs::exists(media / "three" / "b-copy.png"));  // without delete_files
  EXPECT_FALSE(fs::exists(thumbnail(shared)));

  // An image recorded at two paths loses both files; a legacy image its file and rows.
  answer = post("delete", {{"items", {item(1, 1)}}, {"image_ids", {500}}, {"delete_files", true}});
  // The answer counts images and not files: two images are deleted, and three files go with them.
  EXPECT_EQ(answer.body, R"({"deleted":2,"errors":[],"total_requested":2})");
  EXPECT_FALSE(fs::exists(media / "one" / "a.png"));
  EXPECT_FALSE(fs::exists(media / "one" / "sub" / "a.png"));
  EXPECT_FALSE(fs::exists(legacy_path));
  // Legacy images have their rows in library.db, so both tables are checked there.
  EXPECT_EQ(value(0, "SELECT COUNT(*) FROM images WHERE id = 500"), "0");
  EXPECT_EQ(value(0, "SELECT COUNT(*) FROM image_files WHERE image_id = 500"), "0");
  EXPECT_FALSE(fs::exists(thumbnail(legacy_hash)));
  // Once the requests are answered, the table of image locks must be empty again. A remaining
  // entry would mean that a delete kept its lock entry after finishing.
  EXPECT_EQ(services::images::image_lock_entries(), 0u);
}

TEST_F(BatchFixture, ALegacyFileWithoutAWatchedDirectoryStays) {
  // Cuts the link between the legacy file and its watched directory. The delete still removes the
  // record and counts it, but without that link delete_files does not reach the file.
  exec(0, "UPDATE image_files SET watch_directory_id = NULL WHERE image_id = 500");
  EXPECT_EQ(post("delete", {{"image_ids", {500}}, {"delete_files", true}}).body,
            R"({"deleted":1,"errors":[],"total_requested":1})");
  EXPECT_TRUE(fs::exists(legacy_path));
  EXPECT_EQ(value(0, "SELECT COUNT(*) FROM images WHERE id = 500"), "0");
}

TEST_F(BatchFixture, TasksAreQueuedOncePerImageAndRunToTheQueuesAnswer) {
  // The same image twice is no error: total_requested counts the entries, 2, while queued counts
  // the tasks, 1.
  auto answer = post("retag", {{"items", {item(3, 1), item(3, 1)}}});
  EXPECT_EQ(answer.body, R"({"errors":[],"queued":1,"success":true,"total_requested":2})");
  const auto payloads = task_payloads("tag");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], json({{"directory_id", 1}, {"image_id", 3}, {"image_path", (media / "one" / "c.png").string()}}));
  EXPECT_EQ(value(0, "SELECT status || '|' || priority FROM task_queue WHERE task_type = 'tag'"), "pending|0");

  answer = post("extract-metadata", {{"items", {item(3, 1)}}});
  // This answer has no "success" key, unlike those of retag and age-detect.
  EXPECT_EQ(answer.body, R"({"errors":[],"queued":1,"total_requested":1})");

  // The files stay on disk and just the flag in the rows changes, so the errors below come from
  // the record. The directory image is found but has no usable path, while the legacy image is
  // reported as not found.
  exec(3, "UPDATE image_files SET file_exists = 0 WHERE image_id = 2");
  exec(0, "UPDATE image_files SET file_exists = 0 WHERE image_id = 500");
  answer = post("age-detect", {{"items", {item(2, 3)}}, {"image_ids", {500}}});
  EXPECT_EQ(answer.body, json({{"errors",
                                {{{"directory_id", 3}, {"error", "Not found: No file path found for image"}, {"id", 2}},
                                 {{"error", "Not found: Image not found"}, {"id", 500}}}},
                               {"queued", 0},
                               {"success", true},
                               {"total_requested", 2}})
                             .dump());

  // Short times keep the test quick, and a retry delay of zero lets a repeated attempt follow at
  // once. One worker handles the tasks one after another.
  services::task_queue::QueueOptions options;
  options.timings.retry_base_delay = std::chrono::seconds(0);
  options.timings.paused_poll = std::chrono::milliseconds(20);
  options.timings.idle_wait = std::chrono::milliseconds(50);
  options.timings.error_pause = std::chrono::milliseconds(20);
  options.timings.finish_retry_delay = std::chrono::milliseconds(5);
  options.worker_count = 1;
  options.bodies.extract_metadata = nullptr;
  services::task_queue::start_task_queue(server.state_ptr(), options);
  // COALESCE is needed because joining text with NULL gives NULL in SQL, so a task without an
  // error message would read as "<null>" instead of showing its status.
  const auto status = [&] {
    return value(0, "SELECT status || '|' || COALESCE(error_message, '') FROM task_queue WHERE task_type = 'tag'");
  };
  EXPECT_TRUE(test::eventually_is(status, [](const std::string& s) { return s.rfind("failed|", 0) == 0; },
                                  std::chrono::seconds(60)));
  // The queue is stopped before the final comparison, so no worker can change the row any more.
  services::task_queue::stop_task_queue(server.state());
  EXPECT_EQ(status(), "failed|Internal error: tag tasks are not available yet");
}

TEST_F(BatchImages, MoveGivesClashingNamesTheNextFreeSuffixAndKeepsEveryRecord) {
  // The whole scenario runs once for each kind of target folder. Between two file systems a plain
  // rename is impossible, so the second kind can take a different path through the move with the
  // same expected result.
  for (const auto& kind : {"disk", "tmpfs"}) {
    SCOPED_TRACE(kind);
    test::FileSystemFolder elsewhere(kind);
    // A skip leaves the whole test, not just this round. The disk round comes first, so a missing
    // tmpfs does not prevent it.
    if (!elsewhere.skip_reason().empty()) GTEST_SKIP() << elsewhere.skip_reason();
    const auto source = media / (std::string("source-") + kind);
    const auto target = elsewhere.path() / "target";
    // Both rounds share one library, so each needs its own pair of ids: 10 and 11 for disk, 20 and
    // 21 for tmpfs, all clear of the fixture's 1 to 3.
    const std::int64_t a = kind == std::string("disk") ? 10 : 20;
    add_directory(a, source);
    add_directory(a + 1, target);
    const auto first = picture(source / "a.png", 40, a);
    const auto second = picture(source / "b.png", 41, a);
    const auto third = picture(source / "c.png", 42, a);
    // The rating, the favorite mark and the tag are not part of the picture file. They survive if
    // the move keeps the record, and would be lost if it deleted the image and imported it again.
    exec(a, "UPDATE images SET rating = 'r', is_favorite = 1 WHERE id = " + std::to_string(first));
    exec(a, "INSERT INTO image_tags (image_id, tag_id) VALUES (" + std::to_string(first) + ", 7)");
    // Same name as the first source picture but other content, so the move meets a real clash.
    const auto own = picture(target / "a.png", 43, a + 1);
    ASSERT_EQ(own, 1);
    const auto own_bytes = read_all(target / "a.png");

    const auto answer = post("move", {{"items", {item(first, a), item(second, a), item(third, a)}},
                                      {"target_directory_id", a + 1}});
    EXPECT_EQ(answer.body, R"({"errors":[],"moved":3,"total_requested":3})");
    // The picture that already had the name keeps it, with its bytes unchanged; the newcomer takes
    // the suffix.
    EXPECT_EQ(read_all(target / "a.png"), own_bytes);
    // The record stays in the database of the source directory, where just the path changes. The
    // name a.png is taken, so the first free one is a_1.png; b.png and c.png have no clash and
    // keep theirs.
    EXPECT_EQ(paths_of(first, a), (target / "a_1.png").string());
    EXPECT_EQ(paths_of(second, a), (target / "b.png").string());
    EXPECT_EQ(paths_of(third, a), (target / "c.png").string());
    EXPECT_TRUE(fs::is_empty(source));
    EXPECT_EQ(hash_of(first, a), services::importer::compute_quick_hash(target / "a_1.png"));
    // The original file name stays a.png although the file is now called a_1.png.
    EXPECT_EQ(value(a, "SELECT original_filename || '|' || rating || '|' || is_favorite FROM images WHERE id = " +
                           std::to_string(first)),
              "a.png|r|1");
    EXPECT_EQ(value(a, "SELECT COUNT(*) FROM image_tags WHERE image_id = " + std::to_string(first)), "1");
    EXPECT_EQ(paths_of(own, a + 1), (target / "a.png").string());
    // Moved again into the folder it lies in, twice in one request: it has
    // arrived already, and keeps its name.
    EXPECT_EQ(post("move", {{"items", {item(first, a), item(first, a)}}, {"target_directory_id", a + 1}}).body,
              R"({"errors":[],"moved":2,"total_requested":2})");
    // Both entries of the repeated move count as moved although nothing changed on disk, unlike
    // the queue routes, which count a repeated image once.
    EXPECT_EQ(paths_of(first, a), (target / "a_1.png").string());
    EXPECT_EQ(hash_of(first, a), services::importer::compute_quick_hash(target / "a_1.png"));
    // This name would appear if the image's own file counted as a clash with itself.
    EXPECT_FALSE(fs::exists(target / "a_1_1.png"));
    EXPECT_EQ(services::images::image_lock_entries(), 0u);
  }
}

TEST_F(BatchFixture, AFailedFileSendsItsImagesFilesBackAndIsReported) {
  // Image 1 of directory one has two files; a name of 255 bytes already taken
  // in the target cannot take a suffix, so its second file fails.
  const std::string long_name = std::string(251, 'n') + ".png";
  // The name has 251 + 4 = 255 bytes, the usual limit for one file name on Linux. Adding "_1"
  // would make 257, so no free name can be formed.
  const auto long_path = media / "one" / "sub" / long_name;
  fs::rename(media / "one" / "sub" / "a.png", long_path);
  // The row has to follow the rename above, so that record and disk agree before the move. The
  // pattern ends in /sub/a.png and leaves the row of one/a.png alone.
  exec(1, fmt::format("UPDATE image_files SET original_path = '{}' WHERE original_path LIKE '%/sub/a.png'",
                      long_path.string()));
  test::write_file(media / "two" / long_name, "taken");
  const auto before = paths_of(1, 1);

  // Image 3 is in the same request to show that the failure of image 1 does not stop the images
  // after it.
  const auto answer = post("move", {{"items", {item(1, 1), item(3, 1)}}, {"target_directory_id", 2}});
  EXPECT_EQ(answer.json()["moved"], 1);
  ASSERT_EQ(answer.json()["errors"].size(), 1u) << answer.body;
  const auto entry = answer.json()["errors"][0];
  EXPECT_EQ(entry["id"], 1);
  EXPECT_EQ(entry["directory_id"], 1);
  EXPECT_THAT(entry["error"].get<std::string>(), HasSubstr("Internal error: Failed to move file: "));
  // Uses the system's own text for the error, so the check shows that the real cause reaches the
  // caller.
  EXPECT_THAT(entry["error"].get<std::string>(), HasSubstr(std::strerror(ENAMETOOLONG)));
  // Both files of image 1 are where its rows say: back at their old paths.
  EXPECT_EQ(paths_of(1, 1), before);
  EXPECT_TRUE(fs::exists(media / "one" / "a.png"));
  EXPECT_TRUE(fs::exists(long_path));
  // The first file of image 1 had a free name in the target. None of it may remain there once the
  // second file has failed.
  EXPECT_FALSE(fs::exists(media / "two" / "a.png"));
  EXPECT_EQ(read_all(media / "two" / long_name), "taken");
  EXPECT_EQ(paths_of(3, 1), (media / "two" / "c.png").string());
}

TEST_F(BatchFixture, MissingFilesAndGarbageDatabasesAreTheirOwnImagesConcern) {
  // A file deleted behind the route's back: nothing to move, the row stays.
  fs::remove(media / "one" / "c.png");
  // A directory database replaced by garbage bytes.
  library().directory_dbs().delete_database(3);
  // These bytes lack the header that an SQLite file starts with, so reading them as a database
  // fails.
  test::write_file(library().directory_dbs().database_path(3), std::string(4096, 'x'));
  // One entry has no file, one has no readable database and one is sound. Each must get its own
  // result.
  const auto answer = post("move", {{"items", {item(3, 1), item(2, 3), item(2, 1)}}, {"target_directory_id", 2}});
  ASSERT_EQ(answer.status, 200);
  // The image whose file is missing counts as moved and gives no error, although its row keeps the
  // old path. With image 2 of directory one that makes 2.
  EXPECT_EQ(answer.json()["moved"], 2);
  ASSERT_EQ(answer.json()["errors"].size(), 1u) << answer.body;
  EXPECT_EQ(answer.json()["errors"][0]["id"], 2);
  EXPECT_EQ(answer.json()["errors"][0]["directory_id"], 3);
  // Just the prefix is compared, as the rest of the message depends on what the database reports.
  EXPECT_THAT(answer.json()["errors"][0]["error"].get<std::string>(), HasSubstr("Internal error: "));
  EXPECT_EQ(paths_of(3, 1), (media / "one" / "c.png").string());
  EXPECT_EQ(paths_of(2, 1), (media / "two" / "b.png").string());
}

TEST_F(BatchFixture, AFailedCommitSendsTheGroupsFilesBack) {
  // Both images belong to directory one, so their new paths are written to the same database. The
  // refused commit must fail them together, which gives two errors and no moved image.
  services::curation::batch_move_test_hooks().fail_commits = 1;
  const auto answer = post("move", {{"items", {item(2, 1), item(3, 1)}}, {"target_directory_id", 2}});
  // The hook is not part of the fixture. It is cleared before the first ASSERT, which could
  // otherwise leave the test with commits still refused.
  services::curation::batch_move_test_hooks().fail_commits = 0;
  EXPECT_EQ(answer.json()["moved"], 0);
  ASSERT_EQ(answer.json()["errors"].size(), 2u) << answer.body;
  EXPECT_EQ(answer.json()["errors"][0]["error"], "Internal error: Database error: commit refused by a test");
  // Rows and files are checked as a pair: after a refused commit both must name the old folder,
  // and the target must hold neither file.
  EXPECT_EQ(paths_of(2, 1), (media / "one" / "b.png").string());
  EXPECT_EQ(paths_of(3, 1), (media / "one" / "c.png").string());
  EXPECT_TRUE(fs::exists(media / "one" / "b.png"));
  EXPECT_TRUE(fs::exists(media / "one" / "c.png"));
  EXPECT_FALSE(fs::exists(media / "two" / "b.png"));
  EXPECT_FALSE(fs::exists(media / "two" / "c.png"));
}

TEST_F(BatchFixture, ASourceThatCannotBeRemovedAcrossFileSystemsLeavesNoCopy) {
  test::FileSystemFolder elsewhere("tmpfs");
  if (!elsewhere.skip_reason().empty()) GTEST_SKIP() << elsewhere.skip_reason();
  add_directory(4, elsewhere.path() / "target");
  // Between file systems a file is moved by copying it and then removing the source. The hook
  // makes that second step fail, when a complete copy already exists in the target.
  auto& hook = services::file_tracker::file_move_test_hooks().fail_source_removal;
  // The plus turns the lambda into a plain function pointer, the same kind of value the next test
  // assigns with &only_the_first_removal.
  hook = +[](const fs::path&) { return EBUSY; };
  const auto answer = post("move", {{"items", {item(3, 1)}}, {"target_directory_id", 4}});
  hook = nullptr;
  EXPECT_EQ(answer.json()["moved"], 0);
  ASSERT_EQ(answer.json()["errors"].size(), 1u) << answer.body;
  EXPECT_THAT(answer.json()["errors"][0]["error"].get<std::string>(),
              HasSubstr("Internal error: Failed to move file: "));
  EXPECT_TRUE(fs::exists(media / "one" / "c.png"));
  // With the source still in place, the copy has to go, or the picture would exist twice.
  EXPECT_TRUE(fs::is_empty(elsewhere.path() / "target"));
  EXPECT_EQ(paths_of(3, 1), (media / "one" / "c.png").string());
}

namespace {
// Atomic because the hook is called while the server handles the request, which may happen on
// another thread than the test's.
std::atomic<int> removals{0};
// The first removal of a source succeeds; every later one fails.
int only_the_first_removal(const fs::path&) { return removals.fetch_add(1) == 0 ? 0 : EBUSY; }
}  // namespace

TEST_F(BatchFixture, AFileThatCannotGoBackStaysWhereItIsAndItsRowFollowsIt) {
  test::FileSystemFolder elsewhere("tmpfs");
  if (!elsewhere.skip_reason().empty()) GTEST_SKIP() << elsewhere.skip_reason();
  const auto target = elsewhere.path() / "target";
  add_directory(4, target);
  // Image 1 of directory one: its first file crosses over, its second cannot
  // leave its source, and the first cannot come back either.
  removals = 0;
  // Removal 1 lets a.png cross to the target. Removal 2 fails, so sub/a.png stays and its copy
  // goes. Bringing a.png back needs removal 3, which fails as well, so a.png remains in the target
  // and the copy made in the old folder goes.
  services::file_tracker::file_move_test_hooks().fail_source_removal = &only_the_first_removal;
  const auto answer = post("move", {{"items", {item(1, 1)}}, {"target_directory_id", 4}});
  services::file_tracker::file_move_test_hooks().fail_source_removal = nullptr;
  // The image is reported as failed although one of its files now lies in the target: an image
  // counts as moved when all its files have arrived.
  EXPECT_EQ(answer.json()["moved"], 0);
  ASSERT_EQ(answer.json()["errors"].size(), 1u) << answer.body;
  EXPECT_THAT(answer.json()["errors"][0]["error"].get<std::string>(),
              HasSubstr("Internal error: Failed to move file: "));
  // Every row names a path where its file is, and no file lies at two paths.
  EXPECT_EQ(paths_of(1, 1), (target / "a.png").string() + "|" + (media / "one" / "sub" / "a.png").string());
  EXPECT_TRUE(fs::exists(target / "a.png"));
  EXPECT_FALSE(fs::exists(media / "one" / "a.png"));
  EXPECT_TRUE(fs::exists(media / "one" / "sub" / "a.png"));
  // The second file is also called a.png, so this is the name its copy would have in the target.
  EXPECT_FALSE(fs::exists(target / "a_1.png"));
  // Counts the entries of the target folder. Exactly one means that no temporary or half finished
  // file was left next to a.png.
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
}

TEST_F(BatchFixture, AnItemOfAMountedLibraryIsThatLibrarysImage) {
  // Declared before the library that is opened in it, so the folder is removed after the local
  // handle is gone.
  test::TempDir other_root;
  auto other = db::library::Library::open(other_root.path(), "Other");
  server.state().libraries.register_mounted(other);
  const auto folder = media / "mounted";
  fs::create_directories(folder);
  // The directory gets id 1 on purpose, like directory one of the primary library.
  other->pool().get()->exec(
      fmt::format("INSERT INTO watch_directories (id, path, name) VALUES (1, '{}', 'Mounted')", folder.string()));
  // Creates the database of this directory, which the import below writes to.
  other->directory_dbs().get_pool(1, db::OpenMode::OpenOrCreate);
  const auto path = folder / "m.png";
  test::write_picture(path, 30, 30, {5, 200, 5}, ".png");
  const auto imported = services::importer::import_file(server.state(), *other, path.string(), 1, false);
  // Image 1 of directory 1 now exists in both libraries, so the library_id in the item is all that
  // tells them apart.
  ASSERT_EQ(imported.image_id, 1);
  const auto hash = services::importer::compute_quick_hash(path);
  const auto other_thumbnail = ThumbnailSpec::path(other->root(), hash);
  if (!fs::exists(other_thumbnail)) test::write_file(other_thumbnail, "webp");
  const json mounted_item = {{"image_id", 1}, {"directory_id", 1}, {"library_id", other->uuid()}};

  auto answer = post("retag", {{"items", {mounted_item}}});
  EXPECT_EQ(answer.json()["queued"], 1) << answer.body;
  // The task lies in the primary library's queue, and its payload carries the uuid of the mounted
  // library. Payloads for primary images have no such key.
  EXPECT_EQ(task_payloads("tag"),
            std::vector<json>({{{"directory_id", 1}, {"image_id", 1}, {"image_path", path.string()},
                                {"library_id", other->uuid()}}}));

  answer = post("move", {{"items", {mounted_item}}, {"target_directory_id", 2}});
  // Mounted or not, another library is refused by move with the same message.
  EXPECT_EQ(answer.json()["errors"][0]["error"], "Bad request: Batch move works within the primary library");
  EXPECT_TRUE(fs::exists(path));

  // Unlike move, delete works inside the mounted library and removes the file, the record's entry
  // and the thumbnail under that library's own root.
  answer = post("delete", {{"items", {mounted_item}}, {"delete_files", true}});
  EXPECT_EQ(answer.body, R"({"deleted":1,"errors":[],"total_requested":1})");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(other_thumbnail));
  // The primary library's image 1 of directory 1 is untouched.
  EXPECT_TRUE(fs::exists(media / "one" / "a.png"));
  EXPECT_EQ(hash_of(1, 1).size(), 16u);
  // The server outlives the locals of this test, so the library is taken out of its list before
  // the folder it lives in is deleted.
  server.state().libraries.unregister_mounted(other->uuid());
}

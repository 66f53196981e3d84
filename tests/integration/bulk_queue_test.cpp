// Queueing tagging and age detection for many images over HTTP against the
// real server: which images get tasks (untagged ones, videos included; every
// image for ages), the rows written (type, priority 5, payload), duplicates
// of waiting work, directories without a database or hidden from the caller,
// a directory whose statement fails part-way through the walk, the query's
// refusals, and one task_queued event per request, also for the batch routes
// that queue item by item.
#include "server/middleware/access_control.h"
#include "services/events.h"
#include "services/importer/import.h"
#include "support/event_stream.h"
#include "support/image_library.h"
#include "support/library_fixture.h"
#include "support/media.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A private, non-loopback address. Passed as the peer together with the token from lan_token(), it
// makes a request come from another machine on the network, while requests that leave the peer out
// act as this machine.
const std::string LAN_PEER = "192.168.1.20";

// The events a subscriber that read nothing meanwhile holds, in order.
struct Received {
  // Whole messages as parsed, with "type" and "data" at the top level; of_type() hands out just
  // the data part.
  std::vector<json> envelopes;
  // Sum of the counts in the Lagged results. A test that expects 0 here proves that its event
  // counts are complete.
  std::uint64_t lost = 0;

  // Copies the data objects in order of arrival. Comparing the result with a one-element vector
  // therefore checks both the content and that the event came exactly once.
  std::vector<json> of_type(const std::string& type) const {
    std::vector<json> found;
    for (const auto& envelope : envelopes)
      if (envelope["type"] == type) found.push_back(envelope["data"]);
    return found;
  }
};

// Reads without waiting until the receiver has nothing more to give, so call it after the
// request's answer has arrived. Draining consumes: a second call on the same receiver returns just
// what was sent since the first.
Received drain(services::events::EventReceiver& receiver) {
  Received received;
  for (;;) {
    auto result = receiver.try_receive();
    // A lag report is not the end of the queue: messages that survived may follow it, so the loop
    // counts the loss and reads on.
    if (result.kind == services::events::ReceiveResult::Kind::Lagged) {
      received.lost += result.lost;
      continue;
    }
    if (result.kind != services::events::ReceiveResult::Kind::Message) break;
    std::string text = *result.message;
    // The channel carries text already framed for the event stream. The six characters of "data: "
    // must go before parsing; line breaks left at the end are whitespace to the JSON parser.
    if (text.starts_with("data: ")) text = text.substr(6);
    received.envelopes.push_back(json::parse(text));
  }
  return received;
}

// Gives each test a real server of its own and helpers that reach it from two sides: post() goes
// over HTTP, while import(), count() and tasks() work directly on the primary library to arrange
// data and inspect the queue.
class BulkQueue : public ::testing::Test {
 protected:
  // Runs before the members are destroyed. media_dir is declared after server and so is removed
  // first; joining the pool here ends background work before its files disappear.
  ~BulkQueue() override { server.state().blocking_pool->join(); }

  // Dereferences without a check, so it relies on the server having a primary library open.
  db::library::Library& library() { return *server.state().libraries.primary(); }

  // The test picks the id itself, so it can write the same number into expected payloads, queries
  // and file names.
  void add_directory(std::int64_t id, const fs::path& folder, const std::string& settings = "") {
    test::add_watch_directory(library(), folder, settings, id);
  }

  // Calls the importer directly instead of a route. A failure is recorded but does not stop the
  // test; the 0 returned then also shows up as a wrong image_id in later payload comparisons.
  std::int64_t import(const fs::path& path, std::int64_t directory) {
    auto result = services::importer::import_file(server.state(), library(), path.string(), directory, false);
    EXPECT_EQ(result.status, services::importer::ImportStatus::Imported) << path;
    return result.image_id.value_or(0);
  }

  // Sends an empty body, as the bulk routes take their one option from the query string in the
  // target.
  test::HttpResponse post(const std::string& target, std::optional<std::string> peer = std::nullopt,
                          test::Headers headers = {}) {
    return server.request("POST", target, std::move(headers), {}, std::move(peer));
  }

  // Meant for statements that yield one row, such as COUNT(*): the result of executeStep() is not
  // looked at, and reading a column without a row throws. It queries the library's main database,
  // which holds task_queue, not the per-directory ones.
  std::int64_t count(const std::string& sql) {
    auto connection = library().pool().get();
    SQLite::Statement query(*connection, sql);
    query.executeStep();
    return query.getColumn(0).getInt64();
  }

  struct Row {
    std::string type;
    std::int64_t priority = 0;
    std::string payload;
    std::string status;
  };
  // Ordering by id returns the rows as they were inserted, which lets tests match row k with the
  // k-th expected image.
  std::vector<Row> tasks(const std::string& type) {
    std::vector<Row> rows;
    auto connection = library().pool().get();
    SQLite::Statement query(*connection,
                            "SELECT task_type, priority, payload, status FROM task_queue WHERE task_type = ?1 ORDER BY id");
    // SQLite counts bind parameters from 1 but result columns from 0, hence the 1 here and 0 to 3
    // below.
    query.bind(1, type);
    while (query.executeStep())
      rows.push_back({query.getColumn(0).getString(), query.getColumn(1).getInt64(), query.getColumn(2).getString(),
                      query.getColumn(3).getString()});
    return rows;
  }

  // Creates user 5 and signs a matching token with the server's own secret. OR IGNORE makes a
  // second call in the same test harmless, since the row already exists.
  test::Headers lan_token() {
    library().pool().get()->exec(
        "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
        "VALUES (5, 'phone', 'x', 'local_network', 1)");
    // Id, name, access level and write flag repeat the row inserted above, so token and database
    // agree. The token stays valid for 3600 seconds, far longer than a test runs.
    server::middleware::access_control::Claims claims{
        5, "phone", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
    return {{"Authorization", "Bearer " + encode_claims(claims, server.state().jwt_secret)}};
  }

  test::TestServer server;
  test::TempDir media_dir;
  // Resolved to a path without symbolic links. It reads media_dir, so it must stay declared after
  // it.
  fs::path media = fs::canonical(media_dir.path());
};

// Sets up six images: four untagged pictures, one tagged picture and one untagged video. Tagging
// must therefore queue 5 and age detection 6.
TEST_F(BulkQueue, AFolderOfUntaggedPicturesAndAVideoIsQueuedOnceAndAnnouncedOnce) {
  add_directory(1, media / "pics");
  std::vector<std::int64_t> untagged;
  for (int k = 0; k < 4; ++k) {
    const fs::path path = media / "pics" / fmt::format("p{}.png", k);
    // Red takes the values 0, 40, 80 and 120, so the four files differ in content and importing
    // them does not depend on how duplicates are treated.
    test::write_picture(path, 8, 8, {double(40 * k), 90, 160}, ".png");
    untagged.push_back(import(path, 1));
  }
  const fs::path tagged_path = media / "pics" / "tagged.png";
  test::write_picture(tagged_path, 8, 8, {200, 10, 10}, ".png");
  const auto tagged = import(tagged_path, 1);
  const fs::path video_path = media / "pics" / "clip.mp4";
  test::make_test_video(video_path);
  // Joins the list after the four pictures, with the tagged image left out, so the list stays in
  // import order for the comparison with the rows below.
  untagged.push_back(import(video_path, 1));
  // The tag itself lives in the library's main database, while the link between image and tag goes
  // into directory 1's own database, hence two connections.
  library().pool().get()->exec("INSERT INTO tags (id, name, category) VALUES (900, 'sky', 'general')");
  library().directory_dbs().get_pool(1).get()->exec(
      fmt::format("INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES ({}, 900, 1)", tagged));
  // With the queue paused, no worker picks up the tasks. The rows stay "pending", and the repeated
  // requests below still find them waiting.
  ASSERT_EQ(post("/api/library/queue/pause").status, 200);

  // Both listeners, one over HTTP and one inside the process, are opened before the request,
  // because an event sent earlier would not reach them.
  auto stream = test::open_event_stream(server);
  auto receiver = server.state().events.library.subscribe();
  auto first = post("/api/library/tag-untagged");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"queued":5})");

  const auto rows = tasks("tag");
  ASSERT_EQ(rows.size(), 5u);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    EXPECT_EQ(rows[k].priority, 5);
    EXPECT_EQ(rows[k].status, "pending");
    // Compared as text, so key order and the missing spaces count too. Row k belongs to
    // untagged[k], which also checks that images are queued in import order. Doubled braces are
    // fmt's way of writing one brace.
    EXPECT_EQ(rows[k].payload, fmt::format(R"({{"directory_id":1,"image_id":{}}})", untagged[k]));
  }
  const auto announced = test::next_event(stream, "task_queued");
  EXPECT_EQ(announced, json({{"count", 5}, {"task_types", {"tag"}}}));
  const auto received = drain(receiver);
  EXPECT_EQ(received.lost, 0u);
  // The subscriber inside the process must hold exactly the one event that the HTTP stream
  // delivered, not one for each task.
  EXPECT_EQ(received.of_type("task_queued"), std::vector<json>{announced});

  // Everything waits already: nothing new, and nothing announced.
  auto second = post("/api/library/tag-untagged");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.body, R"({"queued":0})");
  // Naming the directory must find the same waiting tasks as the walk over the whole library does.
  EXPECT_EQ(post("/api/library/tag-untagged?directory_id=1").body, R"({"queued":0})");
  EXPECT_TRUE(drain(receiver).of_type("task_queued").empty());

  // A directory without a database queues nothing and gets none.
  auto absent = post("/api/library/tag-untagged?directory_id=987654");
  ASSERT_EQ(absent.status, 200) << absent.body;
  EXPECT_EQ(absent.body, R"({"queued":0})");
  // Looking up an unknown id must not create an empty database file as a side effect.
  EXPECT_FALSE(fs::exists(server.data_dir() / "directories" / "987654.db"));

  // Ages for every image, the tagged one and the video included.
  auto ages = post("/api/library/detect-ages");
  ASSERT_EQ(ages.status, 200) << ages.body;
  // Four pictures, the tagged one and the video make 6. The tag tasks still waiting for the same
  // images do not count as duplicates, since their type differs.
  EXPECT_EQ(ages.body, R"({"queued":6})");
  const auto age_rows = tasks("age_detect");
  ASSERT_EQ(age_rows.size(), 6u);
  for (const auto& row : age_rows) EXPECT_EQ(row.priority, 5);
  // Earlier drains have emptied the receiver, so this holds just the events of the age request.
  const auto age_events = drain(receiver).of_type("task_queued");
  EXPECT_EQ(age_events, std::vector<json>{json({{"count", 6}, {"task_types", {"age_detect"}}})});
}

// Goes through three kinds of emptiness: no directory at all, a directory without images, and a
// missing directories folder. Each must answer 0 rather than an error.
TEST_F(BulkQueue, AnEmptyLibraryQueuesNothing) {
  EXPECT_EQ(post("/api/library/tag-untagged").body, R"({"queued":0})");
  EXPECT_EQ(post("/api/library/detect-ages").body, R"({"queued":0})");
  // A directory whose database holds no images.
  add_directory(4, media / "empty");
  EXPECT_EQ(post("/api/library/tag-untagged?directory_id=4").body, R"({"queued":0})");
  EXPECT_EQ(post("/api/library/tag-untagged").body, R"({"queued":0})");
  // No directories folder at all.
  library().directory_dbs().delete_database(4);
  fs::remove_all(server.data_dir() / "directories");
  EXPECT_EQ(post("/api/library/tag-untagged").body, R"({"queued":0})");
  EXPECT_EQ(post("/api/library/detect-ages").body, R"({"queued":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue"), 0);
}

TEST_F(BulkQueue, AgesAreQueuedAgainOnceEarlierTasksHaveEnded) {
  test::ImageLibrary fixture(library());
  fixture.add_directory(1);
  fixture.add_image(1, {});
  fixture.add_image(1, {.tags = {"sky"}});
  // Both images count, the tagged one too, because age detection does not look at tags.
  EXPECT_EQ(post("/api/library/detect-ages").body, R"({"queued":2})");
  EXPECT_EQ(post("/api/library/detect-ages").body, R"({"queued":0})");
  // Ends the tasks by hand instead of running a worker. Completed rows no longer block new ones,
  // so the next request queues both images again.
  library().pool().get()->exec("UPDATE task_queue SET status = 'completed'");
  EXPECT_EQ(post("/api/library/detect-ages").body, R"({"queued":2})");
}

// Each directory gets an untagged picture, a tagged picture and an untagged video: 2 tag tasks
// each make 6, and 3 age tasks each make 9.
TEST_F(BulkQueue, AWalkOverThreeDirectoriesIsAnnouncedOnce) {
  test::ImageLibrary fixture(library());
  for (std::int64_t id : {1, 2, 3}) {
    fixture.add_directory(id);
    fixture.add_image(id, {});
    fixture.add_image(id, {.tags = {"sky"}});
    fixture.add_image(id, {.files = {test::FixtureFile{.extension = "mp4"}}});
  }
  auto receiver = server.state().events.library.subscribe();
  EXPECT_EQ(post("/api/library/tag-untagged").body, R"({"queued":6})");
  EXPECT_EQ(post("/api/library/detect-ages").body, R"({"queued":9})");
  const auto received = drain(receiver);
  EXPECT_EQ(received.lost, 0u);
  // Comparing the whole list proves one event per request, in the order of the requests, rather
  // than one per directory.
  EXPECT_EQ(received.of_type("task_queued"),
            (std::vector<json>{json({{"count", 6}, {"task_types", {"tag"}}}),
                               json({{"count", 9}, {"task_types", {"age_detect"}}})}));
  for (std::int64_t id : {1, 2, 3})
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM task_queue WHERE task_type = 'tag' AND "
                                "json_extract(payload, '$.directory_id') = {}", id)),
              2);
}

// Two untagged images per directory, with the last directory of the walk broken: the request
// fails, yet the four tasks queued before the failure must stay and be announced.
TEST_F(BulkQueue, AStatementFailingOnTheThirdDirectoryKeepsTheFirstTwoAndAnnouncesThem) {
  test::ImageLibrary fixture(library());
  for (std::int64_t id : {1, 2, 3}) {
    fixture.add_directory(id);
    fixture.add_image(id, {});
    fixture.add_image(id, {});
  }
  // The walk follows the folder's order: break whichever directory comes third.
  const auto order = db::directory_db::list_directory_db_ids(library().directory_dbs().base_dir());
  ASSERT_EQ(order.size(), 3u);
  // Without this table the search for untagged images cannot run in that directory, while the
  // other two stay intact.
  library().directory_dbs().get_pool(order[2]).get()->exec("DROP TABLE image_tags");

  auto receiver = server.state().events.library.subscribe();
  auto answer = post("/api/library/tag-untagged");
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(answer.json()["detail"].get<std::string>().starts_with("Database error: ")) << answer.body;

  const auto rows = tasks("tag");
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const auto payload = json::parse(rows[k].payload);
    // Integer division maps rows 0 and 1 to the first directory and rows 2 and 3 to the second.
    EXPECT_EQ(payload["directory_id"], order[k / 2]);
    EXPECT_EQ(rows[k].status, "pending");
  }
  // The event counts the rows that were kept, although the caller got a 500.
  EXPECT_EQ(drain(receiver).of_type("task_queued"),
            std::vector<json>{json({{"count", 4}, {"task_types", {"tag"}}})});
}

// One untagged image is present throughout, so a refused request that queued work anyway would
// show up in the row count.
TEST_F(BulkQueue, BadInputIsRefusedAndQueuesNothing) {
  test::ImageLibrary fixture(library());
  fixture.add_directory(1);
  fixture.add_image(1, {});

  auto not_number = post("/api/library/tag-untagged?directory_id=abc");
  EXPECT_EQ(not_number.status, 400);
  // The refusal is plain text, not the JSON object with "detail" that a database error gives.
  EXPECT_TRUE(not_number.body.starts_with("Failed to deserialize query string")) << not_number.body;
  const auto* type = not_number.header("content-type");
  ASSERT_NE(type, nullptr);
  EXPECT_TRUE(type->starts_with("text/plain")) << *type;

  // Both values are valid numbers; the repetition alone is refused, and neither value is picked.
  auto twice = post("/api/library/tag-untagged?directory_id=1&directory_id=2");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `directory_id`");

  for (const std::string route : {"/api/library/tag-untagged", "/api/library/detect-ages"}) {
    auto get = server.request("GET", route);
    EXPECT_EQ(get.status, 405) << route;
    ASSERT_NE(get.header("allow"), nullptr) << route;
    EXPECT_EQ(*get.header("allow"), "POST") << route;
  }
  // Counted before the age request below, which does queue a task.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue"), 0);

  // Detect-ages reads neither its query nor its body.
  auto ages = server.request("POST", "/api/library/detect-ages?directory_id=abc&x=1",
                             {{"Content-Type", "application/json"}}, "not json");
  EXPECT_EQ(ages.status, 200) << ages.body;
  EXPECT_EQ(ages.body, R"({"queued":1})");
}

// Directory 1 holds one image and is visible to the network; directory 2 holds two and is not. The
// counts 1 and 2 thus tell which directory was reached.
TEST_F(BulkQueue, ARestrictedCallerQueuesOnlyInDirectoriesItMaySee) {
  test::ImageLibrary fixture(library());
  fixture.add_directory(1, {.lan_visible = true});
  fixture.add_directory(2, {.lan_visible = false});
  fixture.add_image(1, {});
  fixture.add_image(2, {});
  fixture.add_image(2, {});
  const auto token = lan_token();

  // A hidden directory answers 200 with 0, the same as an id that does not exist, so the answer
  // does not reveal that it is there.
  auto hidden = post("/api/library/tag-untagged?directory_id=2", LAN_PEER, token);
  ASSERT_EQ(hidden.status, 200) << hidden.body;
  EXPECT_EQ(hidden.body, R"({"queued":0})");
  EXPECT_EQ(post("/api/library/tag-untagged", LAN_PEER, token).body, R"({"queued":1})");
  EXPECT_EQ(post("/api/library/detect-ages", LAN_PEER, token).body, R"({"queued":1})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue WHERE json_extract(payload, '$.directory_id') = 2"), 0);

  // The family-mode lock restricts this machine too: directory 2 is not family-safe.
  library().pool().get()->exec("UPDATE watch_directories SET family_safe = 0 WHERE id = 2");
  // Directory 1's image already has both tasks waiting from the requests above, so a total of 0
  // means directory 2 was passed over.
  server.state().family_mode_locked = true;
  EXPECT_EQ(post("/api/library/tag-untagged?directory_id=2").body, R"({"queued":0})");
  EXPECT_EQ(post("/api/library/detect-ages").body, R"({"queued":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue WHERE json_extract(payload, '$.directory_id') = 2"), 0);

  // Unlocked, this machine reaches every directory, as before.
  server.state().family_mode_locked = false;
  // The 2 are directory 2's images; directory 1's tasks are still waiting and count as duplicates.
  EXPECT_EQ(post("/api/library/tag-untagged").body, R"({"queued":2})");
  EXPECT_EQ(post("/api/library/detect-ages").body, R"({"queued":2})");
}

TEST_F(BulkQueue, ABatchRetagOfManyItemsIsAnnouncedOnceAndCrowdsOutNoOtherEvent) {
  test::ImageLibrary fixture(library());
  fixture.add_directory(1);
  fixture.add_directory(2);
  json items = json::array();
  for (int k = 0; k < 400; ++k) {
    // Alternates between directories 1 and 2, giving each 200 images, so the single event must
    // also span directories.
    const std::int64_t directory = k % 2 + 1;
    items.push_back({{"image_id", fixture.add_image(directory, {})}, {"directory_id", directory}});
  }
  items.push_back({{"image_id", 99999}, {"directory_id", 1}});  // fails alone

  auto receiver = server.state().events.library.subscribe();
  // This event and the image_removed one after the batch act as markers. One event per item would
  // push hundreds of messages between them and could make the receiver lag.
  services::events::broadcast_event(server.state().events.library, "image_added", {{"id", 1}});
  auto answer = server.request("POST", "/api/images/batch/retag", {{"Content-Type", "application/json"}},
                               json({{"items", items}}).dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = answer.json();
  EXPECT_EQ(body["queued"], 400);
  // Counts the failing item as well: 400 queued plus 1 error.
  EXPECT_EQ(body["total_requested"], 401);
  EXPECT_EQ(body["errors"].size(), 1u);
  services::events::broadcast_event(server.state().events.library, "image_removed", {{"id", 2}});

  const auto received = drain(receiver);
  EXPECT_EQ(received.lost, 0u);
  // Two markers with a single task_queued between them, and nothing else.
  ASSERT_EQ(received.envelopes.size(), 3u) << json(received.envelopes).dump();
  EXPECT_EQ(received.envelopes[0]["type"], "image_added");
  EXPECT_EQ(received.envelopes[1]["type"], "task_queued");
  EXPECT_EQ(received.envelopes[1]["data"], json({{"count", 400}, {"task_types", {"tag"}}}));
  EXPECT_EQ(received.envelopes[2]["type"], "image_removed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue WHERE task_type = 'tag'"), 400);

  // The same again: every item a duplicate, nothing announced.
  auto again = server.request("POST", "/api/images/batch/retag", {{"Content-Type", "application/json"}},
                              json({{"items", items}}).dump());
  ASSERT_EQ(again.status, 200) << again.body;
  // The 400 tag tasks are still waiting, so the route answers 200 but has nothing to add.
  EXPECT_EQ(again.json()["queued"], 0);
  EXPECT_TRUE(drain(receiver).of_type("task_queued").empty());

  // Age detection and metadata extraction alike.
  for (const std::string route : {"age-detect", "extract-metadata"}) {
    // Sends the same items again. They are queued despite the waiting tag tasks, because
    // duplicates are judged per task type.
    auto batch = server.request("POST", "/api/images/batch/" + route, {{"Content-Type", "application/json"}},
                                json({{"items", items}}).dump());
    ASSERT_EQ(batch.status, 200) << batch.body;
    const auto events = drain(receiver).of_type("task_queued");
    ASSERT_EQ(events.size(), 1u) << route;
    EXPECT_EQ(events[0]["count"], 400) << route;
    // The route's name and the task type differ in spelling: age-detect queues age_detect,
    // extract-metadata queues extract_metadata.
    EXPECT_EQ(events[0]["task_types"],
              json::array({route == "age-detect" ? "age_detect" : "extract_metadata"}));
  }
}

}  // namespace

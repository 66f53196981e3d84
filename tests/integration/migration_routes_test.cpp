// The migration panel's routes through the real server: the overview, the
// directory list, both pairs of checks, the answers to bad bodies, the stop,
// and who may call the routes that change something.
#include "db/directory_db.h"
#include "server/middleware/tokens.h"
#include "services/event_catalogue.h"
#include "services/events.h"
#include "services/migration/job.h"
#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/migration_fixture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
namespace fixture = test::migration_fixture;
using namespace std::chrono_literals;
using nlohmann::json;

const test::Headers JSON_BODY{{"Content-Type", "application/json"}};

test::HttpResponse post(test::TestServer& server, const std::string& path, const std::string& body) {
  return server.request("POST", "/api/settings/migration" + path, JSON_BODY, body);
}

// Asked of the running server, so that a database written here as 10.db is the one the routes find
// for directory 10.
fs::path directories_folder(test::TestServer& server) {
  return server.state().libraries.primary()->directory_dbs().base_dir();
}

// The stream is a temporary, closed at the end of its statement, so the one-byte file is complete
// when touch() returns.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

// A small per-directory database of the current schema, for the checks'
// tables: the checks read only counts, sizes and recorded paths.
struct SmallImage {
  std::string hash;
  std::optional<std::int64_t> size;
  std::vector<fixture::SourceFile> files;
};

// Gives a new, empty file the current schema, then one images row per entry and one image_files
// row per path. SQLite hands out the image ids, so the tests tell images apart by hash. The
// connection closes on return, before the server is asked about the file.
void write_small_db(const fs::path& file, const std::vector<SmallImage>& images) {
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db::directory_db::init_directory_schema(db);
  for (const auto& image : images) {
    // ?1 stands twice, so the hash serves as the filename too. ?2 stays NULL unless a size is
    // bound, since SQLite treats an unbound parameter as NULL.
    SQLite::Statement insert(db, "INSERT INTO images (filename, file_hash, file_size) VALUES (?1, ?1, ?2)");
    insert.bind(1, image.hash);
    if (image.size) insert.bind(2, *image.size);
    insert.exec();
    // Kept before the file rows go in, because each of those inserts moves the last rowid on.
    const auto image_id = db.getLastInsertRowid();
    for (const auto& source : image.files) {
      SQLite::Statement file_row(db, "INSERT INTO image_files (image_id, original_path, file_exists) VALUES (?1, ?2, ?3)");
      file_row.bind(1, image_id);
      file_row.bind(2, source.path);
      file_row.bind(3, source.file_exists ? 1 : 0);
      file_row.exec();
    }
  }
}

// Only inserts the row: no folder is made and no database opened, so a test can watch a path that
// is missing or a directory without a database. Without a name the column is left unbound, and the
// routes have to derive one from the path.
void watch(test::TestServer& server, std::int64_t id, const std::string& path, const std::optional<std::string>& name) {
  auto connection = server.state().libraries.primary()->pool().get();
  SQLite::Statement insert(*connection, "INSERT INTO watch_directories (id, path, name) VALUES (?1, ?2, ?3)");
  insert.bind(1, id);
  insert.bind(2, path);
  if (name) insert.bind(3, *name);
  insert.exec();
}

// Opens the migration event stream and reads up to its first frame, so that
// events sent from now on reach the connection.
test::ClientConnection open_migration_stream(test::TestServer& server) {
  auto connection = server.connect();
  connection.write_raw("GET /api/settings/migration/events HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(server.port()) + "\r\n\r\n");
  const auto opened = connection.read_raw(10s, R"("type":"connected")");
  // EXPECT rather than ASSERT, since ASSERT returns from the function without a value and does not
  // compile here. A stream that never opens is reported with what was read.
  EXPECT_NE(opened.find(R"("type":"connected")"), std::string::npos) << opened;
  return connection;
}

// ---------------------------------------------------------------------------
// The acceptance layout

class MigrationRoutesAcceptance : public ::testing::Test {
 protected:
  // Members are built in the order they stand, and the initialiser of layout uses both server and
  // base, so layout must stay last.
  test::TestServer server;
  test::TempDir base;
  fixture::AcceptanceLayout layout = fixture::make_acceptance_layout(server.state(), base.path());
};

TEST_F(MigrationRoutesAcceptance, OverviewOfAFreshJob) {
  const auto answer = server.request("GET", "/api/settings/migration");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The whole object is compared, so the null fields must be present, not left out; the order of
  // the keys does not matter.
  EXPECT_EQ(answer.json(), json::parse(R"({"completed_at":null,"current_mode":"per_directory","direction":"to_main_db",
                                           "errors":[],"progress":null,"started_at":null,"status":"idle"})"));

  const auto status = server.request("GET", "/api/settings/migration/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json(), json::parse(R"({"completed":0,"completed_at":null,"current_directory":null,
                                           "current_directory_id":null,"directories_completed":0,
                                           "directories_total":0,"errors":[],"started_at":null,"status":"idle",
                                           "total":0})"));
}

TEST_F(MigrationRoutesAcceptance, DirectoriesListedWithoutCreatingADatabase) {
  const auto answer = server.request("GET", "/api/settings/migration/directories");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto b = (layout.base / "b").string();
  const auto c = (layout.base / "c").string();
  // Only the third row names total_file_size, exactly 0 without a database. The loop below goes
  // through the expected keys, so the other two sizes are not compared there.
  const json expected = {
      {"directories",
       {
           {{"db_exists", true}, {"id", 1}, {"image_count", 3}, {"name", "A"},
            {"path", (layout.base / "a").string()}, {"path_exists", true}},
           {{"db_exists", true}, {"id", 2}, {"image_count", 2}, {"name", "b"}, {"path", b}, {"path_exists", true}},
           {{"db_exists", false}, {"id", 3}, {"image_count", 0}, {"name", "c"}, {"path", c}, {"path_exists", true},
            {"total_file_size", 0}},
       }}};
  const auto listed = answer.json();
  ASSERT_EQ(listed["directories"].size(), 3u) << listed;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    for (const auto& [key, value] : expected["directories"][i].items()) EXPECT_EQ(listed["directories"][i][key], value) << key;
  }
  // The sizes of the two databases are what their rows sum to.
  EXPECT_GT(listed["directories"][0]["total_file_size"].get<std::int64_t>(), 0);
  // Opening a missing file with the create flag would leave 3.db behind; the list has to report
  // directory 3 without doing so.
  EXPECT_FALSE(fs::exists(layout.directories / "3.db"));
  EXPECT_FALSE(fs::exists(layout.directories / "3.db-wal"));
}

TEST_F(MigrationRoutesAcceptance, ValidateReportsWhatStandsInTheWay) {
  const auto c = (layout.base / "c").string();
  const auto first = post(server, "/validate", R"({"mode":"full"})");
  ASSERT_EQ(first.status, 200) << first.body;
  auto report = first.json();
  EXPECT_EQ(report["directory_count"], 3);
  EXPECT_EQ(report["image_count"], 5);
  EXPECT_EQ(report["errors"], json::array({fmt::format("Directory '{}' (id=3) has no per-directory database", c)}));
  EXPECT_EQ(report["valid"], false);

  // One of A's three files goes, so the sample finds 1 of 3 missing. The error for A must come
  // before the one for c, because JSON arrays are compared in order and the errors follow the
  // order of the directories.
  fs::remove(layout.a_files.at(0));
  const auto second = post(server, "/validate", R"({"mode":"full"})");
  ASSERT_EQ(second.status, 200) << second.body;
  report = second.json();
  EXPECT_EQ(report["errors"], json::array({"Directory 'A': 1 of 3 sampled files are inaccessible",
                                           fmt::format("Directory '{}' (id=3) has no per-directory database", c)}));
  EXPECT_FALSE(fs::exists(layout.directories / "3.db"));

  // The import's check samples no files: the missing one does not count.
  const auto import = post(server, "/import/validate", R"({"mode":"x","directory_ids":[1,2]})");
  // Leaving directory 3 out of the ids removes the missing-database error as well, so the report
  // is valid. The import takes any string as its mode, here x.
  ASSERT_EQ(import.status, 200) << import.body;
  report = import.json();
  EXPECT_EQ(report["valid"], true) << report;
  EXPECT_EQ(report["directory_count"], 2);
  EXPECT_EQ(report["image_count"], 5);
  EXPECT_EQ(report["errors"], json::array());
}

// ---------------------------------------------------------------------------
// The checks' edge cases, on a layout of their own

class MigrationRoutesChecks : public ::testing::Test {
 protected:
  // Four watched directories, each with a different trouble. The totals in the tables below are
  // sums over them: 3 + 1 + 0 + 8 = 12 images and 600 + 50 = 650 bytes.
  void SetUp() override {
    const auto folder = directories_folder(server);
    // 10 "Photos": three present files, two of them gone from disk, and a
    // fourth recorded as absent that is never sampled.
    const auto photos = base / "photos";
    fs::create_directories(photos);
    touch(photos / "kept.png");
    watch(server, 10, photos.string(), "Photos");
    write_small_db(folder / "10.db", {{"p1", 100, {{(photos / "kept.png").string(), true}}},
                                      {"p2", 200, {{(photos / "gone1.png").string(), true}}},
                                      {"p3", 300, {{(photos / "gone2.png").string(), true},
                                                   {(photos / "absent.png").string(), false}}}});
    // 11 unnamed, its folder gone, its database still there.
    missing = (base / "x" / "photos").string();
    // The file recorded for directory 11 does exist, so the missing folder is the only error that
    // directory can give.
    touch(base / "elsewhere.png");
    watch(server, 11, missing, std::nullopt);
    write_small_db(folder / "11.db", {{"m1", 50, {{(base / "elsewhere.png").string(), true}}}});
    // 12 unnamed at the root, without a database.
    watch(server, 12, "/", std::nullopt);
    // 13 eight present files, none on disk: five are sampled.
    watch(server, 13, photos.string() + "/eight", "Eight");
    fs::create_directories(photos / "eight");
    std::vector<SmallImage> eight;
    // No size is recorded, so these eight images add to the image count but nothing to the
    // estimated size.
    for (int i = 0; i < 8; ++i) eight.push_back({fmt::format("e{}", i), std::nullopt, {{fmt::format("/nowhere/{}.png", i), true}}});
    write_small_db(folder / "13.db", eight);
  }

  test::TestServer server;
  test::TempDir base;
  std::string missing;
};

struct CheckCase {
  const char* name;
  const char* route;
  const char* body;
  std::int64_t directory_count;
  std::int64_t image_count;
  std::int64_t estimated_size;
  std::vector<std::string> errors;  // "{missing}" stands for directory 11's path
};

TEST_F(MigrationRoutesChecks, ReportsAsTable) {
  // Of the four files recorded for Photos the one marked absent is skipped, which leaves three;
  // kept.png is found, gone1.png and gone2.png are not, hence 2 of 3.
  const std::string photos_line = "Directory 'Photos': 2 of 3 sampled files are inaccessible";
  // The two routes name an unnamed directory differently: /validate by its whole path, the import
  // by the last component. The root has no last component, so both call it "/".
  const std::string missing_whole = "Directory '{missing}' path does not exist: {missing}";
  const std::string missing_last = "Directory 'photos' path does not exist: {missing}";
  const std::string root_line = "Directory '/' (id=12) has no per-directory database";
  const std::string eight_line = "Directory 'Eight': 5 of 5 sampled files are inaccessible";
  // Ids are taken as given: [10,10] reports 2 directories, 6 images and 1200 bytes, and the
  // unknown 42 still counts as a directory but adds no images. Full mode and an empty import list
  // both cover all four directories, but the import, which samples no files, reports only two
  // errors where /validate reports four.
  const std::vector<CheckCase> cases = {
      {"sampled files of a named directory", "/validate", R"({"mode":"selective","directory_ids":[10]})", 1, 3, 600,
       {photos_line}},
      {"an id given twice is examined twice", "/validate", R"({"mode":"selective","directory_ids":[10,10]})", 2, 6,
       1200, {photos_line, photos_line}},
      {"a missing folder is named by its whole path and still counted", "/validate",
       R"({"mode":"selective","directory_ids":[11]})", 1, 1, 50, {missing_whole}},
      {"the root keeps its name", "/validate", R"({"mode":"selective","directory_ids":[12]})", 1, 0, 0, {root_line}},
      {"an id without a row", "/validate", R"({"mode":"selective","directory_ids":[42,10]})", 2, 3, 600,
       {"Directory ID 42 not found in database", photos_line}},
      {"at most five files are sampled", "/validate", R"({"mode":"selective","directory_ids":[13]})", 1, 8, 0,
       {eight_line}},
      {"full mode ignores the listed ids", "/validate", R"({"mode":"full","directory_ids":[42]})", 4, 12, 650,
       {photos_line, missing_whole, root_line, eight_line}},
      {"the import samples no files", "/import/validate", R"({"mode":"x","directory_ids":[10]})", 1, 3, 600, {}},
      {"the import names a missing folder by its last component", "/import/validate",
       R"({"mode":"x","directory_ids":[11]})", 1, 1, 50, {missing_last}},
      {"the import keeps the root's name", "/import/validate", R"({"mode":"","directory_ids":[12]})", 1, 0, 0,
       {root_line}},
      {"the import counts a repeated id twice", "/import/validate", R"({"mode":"x","directory_ids":[11,11]})", 2, 2,
       100, {missing_last, missing_last}},
      {"an empty import list takes every directory", "/import/validate", R"({"mode":"x"})", 4, 12, 650,
       {missing_last, root_line}},
      {"an id without a row in the import", "/import/validate", R"({"mode":"x","directory_ids":[42]})", 1, 0, 0,
       {"Directory ID 42 not found in database"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = post(server, c.route, c.body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    json errors = json::array();
    for (auto line : c.errors) {
      // The search starts over after each replacement, since one line can hold the placeholder
      // twice. 9 is the length of {missing}; the loop ends because the path put in does not
      // contain it.
      for (auto at = line.find("{missing}"); at != std::string::npos; at = line.find("{missing}"))
        line.replace(at, 9, missing);
      errors.push_back(line);
    }
    EXPECT_EQ(answer.json(), json({{"directory_count", c.directory_count},
                                   {"errors", errors},
                                   {"estimated_size", c.estimated_size},
                                   {"image_count", c.image_count},
                                   {"valid", errors.empty()}}));
  }
  EXPECT_FALSE(fs::exists(directories_folder(server) / "12.db"));
  EXPECT_FALSE(fs::exists(directories_folder(server) / "42.db"));
}

TEST_F(MigrationRoutesChecks, DirectoryNamesAndPresence) {
  const auto answer = server.request("GET", "/api/settings/migration/directories");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto listed = answer.json()["directories"];
  ASSERT_EQ(listed.size(), 4u) << listed;
  struct Row {
    std::int64_t id;
    const char* name;
    bool path_exists;
    bool db_exists;
    std::int64_t image_count;
    std::int64_t total_file_size;
  };
  // Rows come in id order. An unnamed directory is listed by its last component, photos for 11,
  // while the root keeps its slash.
  const std::vector<Row> rows = {{10, "Photos", true, true, 3, 600},
                                 {11, "photos", false, true, 1, 50},
                                 {12, "/", true, false, 0, 0},
                                 {13, "Eight", true, true, 8, 0}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(listed[i]["id"], rows[i].id);
    EXPECT_EQ(listed[i]["name"], rows[i].name);
    EXPECT_EQ(listed[i]["path_exists"], rows[i].path_exists);
    EXPECT_EQ(listed[i]["db_exists"], rows[i].db_exists);
    EXPECT_EQ(listed[i]["image_count"], rows[i].image_count);
    EXPECT_EQ(listed[i]["total_file_size"], rows[i].total_file_size);
  }
  EXPECT_EQ(listed[1]["path"], missing);
  EXPECT_FALSE(fs::exists(directories_folder(server) / "12.db"));
}

// ---------------------------------------------------------------------------
// Bad input, with no watched directory at all

struct BadInputCase {
  const char* route;
  std::optional<std::string> content_type;  // nothing: no Content-Type header
  const char* body;
  int status;
  // The plain-text answer exactly, or its beginning when `prefix`.
  std::string text;
  bool prefix = false;
  // Or a JSON answer.
  std::optional<json> answer = std::nullopt;
};

// The server has no watched directory, so even a well-formed request for a full run finds nothing
// to work on and ends at one of the "No directories" answers.
TEST(MigrationRoutesBadInput, AnswersAsTable) {
  test::TestServer server;
  const std::string json_type = "application/json";
  // Three kinds of refusal: 422 with this text for JSON that does not fit the expected type, 400
  // with the next one for text that is not JSON, and 415 when the content type is missing or
  // another.
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string no_json = "Expected request with `Content-Type: application/json`";
  const auto detail = [](const char* text) { return json{{"detail", text}}; };
  // The early report has no directory_count, and since whole objects are compared, the route must
  // leave that key out.
  const auto early = [](const char* text) {
    return json{{"errors", {text}}, {"estimated_size", 0}, {"image_count", 0}, {"valid", false}};
  };
  std::vector<BadInputCase> cases;
  // Both routes take the same body, so both must refuse the same ones. directory_ids may be left
  // out, as a later case shows, but null is refused; so is a key given twice, although the text is
  // otherwise readable JSON.
  for (const char* route : {"/validate", "/start"}) {
    cases.push_back({route, json_type, R"({"mode":"partial"})", 422,
                     data + "mode: unknown variant `partial`, expected `full` or `selective`"});
    cases.push_back({route, json_type, R"({"mode":"full","directory_ids":null})", 422, data + "directory_ids", true});
    cases.push_back({route, json_type, R"({"mode":"full","directory_ids":["1"]})", 422, data + "directory_ids", true});
    cases.push_back({route, json_type, R"({"mode":"full","mode":"full"})", 422, data, true});
    cases.push_back({route, json_type, R"({"directory_ids":[1]})", 422, data, true});
    cases.push_back({route, json_type, R"({"mode":"full")", 400, parse, true});
    cases.push_back({route, std::nullopt, R"({"mode":"full"})", 415, no_json});
    cases.push_back({route, "text/plain", R"({"mode":"full"})", 415, no_json});
  }
  // There is no unknown-variant case here because the import accepts any string as mode; only a
  // missing one or another type, such as 5, is refused.
  for (const char* route : {"/import/validate", "/import/start"}) {
    cases.push_back({route, json_type, R"({"directory_ids":[1]})", 422, data, true});
    cases.push_back({route, json_type, R"({"mode":"x","directory_ids":null})", 422, data + "directory_ids", true});
    cases.push_back({route, json_type, R"({"mode":5})", 422, data + "mode", true});
    cases.push_back({route, json_type, R"({"mode":"x")", 400, parse, true});
    cases.push_back({route, std::nullopt, R"({"mode":"x"})", 415, no_json});
  }
  // The next bodies are well formed. The same problem is reported in two ways: /validate answers
  // 200 with valid false and the reason among the errors, /start answers 400 with a detail.
  cases.push_back({"/validate", json_type, R"({"mode":"selective","directory_ids":[]})", 200, "", false,
                   early("Selective mode requires at least one directory_id")});
  cases.push_back({"/validate", json_type, R"({"mode":"selective"})", 200, "", false,
                   early("Selective mode requires at least one directory_id")});
  cases.push_back({"/start", json_type, R"({"mode":"selective","directory_ids":[]})", 400, "", false,
                   detail("Selective mode requires at least one directory_id")});
  cases.push_back({"/validate", json_type, R"({"mode":"full"})", 200, "", false, early("No directories found to migrate")});
  cases.push_back({"/start", json_type, R"({"mode":"full"})", 400, "", false, detail("No directories to migrate")});
  cases.push_back({"/import/validate", json_type, R"({"mode":"x"})", 200, "", false,
                   early("No directories found to import")});
  cases.push_back({"/import/start", json_type, R"({"mode":"x"})", 400, "", false, detail("No directories to import")});
  cases.push_back({"/import/start", json_type, R"({"mode":"x","directory_ids":[]})", 400, "", false,
                   detail("No directories to import")});
  cases.push_back({"/stop", std::nullopt, "", 400, "", false, detail("No migration is currently running")});
  cases.push_back({"/delete-source", json_type, "{}", 422, data, true});
  cases.push_back({"/delete-source", json_type, R"({"mode":5})", 422, data + "mode", true});
  cases.push_back({"/delete-source", std::nullopt, R"({"mode":"all"})", 415, no_json});

  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} ({})", c.route, c.body, c.content_type.value_or("no content type")));
    test::Headers headers;
    if (c.content_type) headers["Content-Type"] = *c.content_type;
    const auto answer = server.request("POST", std::string("/api/settings/migration") + c.route, headers, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.answer) {
      EXPECT_EQ(answer.json(), *c.answer) << answer.body;
      continue;
    }
    const auto* type = answer.header("content-type");
    ASSERT_NE(type, nullptr);
    EXPECT_TRUE(type->starts_with("text/plain")) << *type;
    if (c.prefix) {
      EXPECT_TRUE(answer.body.starts_with(c.text)) << answer.body;
      // The fixed beginning alone is not enough: a reason has to follow it, though its wording is
      // left open.
      EXPECT_GT(answer.body.size(), c.text.size()) << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.text);
    }
  }
  // None of them started anything.
  EXPECT_EQ(server.request("GET", "/api/settings/migration/status").json()["status"], "idle");
}

TEST(MigrationRoutesBadInput, StopWithNothingRunningSendsNoEvent) {
  test::TestServer server;
  auto stream = open_migration_stream(server);
  const auto answer = post(server, "/stop", "");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.json(), json({{"detail", "No migration is currently running"}}));
  // The channel keeps its order: whatever the stop had sent would come
  // before this marker.
  services::events::broadcast_event(server.state().events.migration, "test_marker", json::object());
  const auto seen = stream.read_raw(10s, R"("type":"test_marker")");
  EXPECT_NE(seen.find("test_marker"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(services::events::kMigrationError), std::string::npos) << seen;
}

// ---------------------------------------------------------------------------
// A run held at its first image: the stop and the refusals while it runs

// Holds the copy at the first image it is about to write until release().
// The hook owns what it waits on, so a run that outlives the test's object
// still finds it (released).
class HeldCopy {
 public:
  void install(services::migration::MigrationJob& job) {
    // Called before each image is copied. The first call marks the gate reached and blocks; once
    // released, later calls pass straight through, because the condition is already true.
    job.hooks.before_copy_image = [gate = gate_](std::int64_t, std::int64_t) {
      std::unique_lock lock(gate->mutex);
      gate->reached = true;
      // wait() gives up the mutex while it blocks, so reached() and release() can still take it.
      // The condition guards against spurious wake-ups and against a release that came first.
      gate->changed.wait(lock, [&] { return gate->released; });
    };
  }
  bool reached() const {
    std::lock_guard lock(gate_->mutex);
    return gate_->reached;
  }
  // One way only: released is not set back, so a second call, as from the destructor after a
  // test's own, does no harm.
  void release() {
    std::lock_guard lock(gate_->mutex);
    gate_->released = true;
    gate_->changed.notify_all();
  }
  // A failed ASSERT leaves the test early; without this the copy would wait for ever.
  ~HeldCopy() { release(); }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool released = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST(MigrationRoutesStop, StopsARunningJobOnce) {
  test::TestServer server;
  test::TempDir base;
  // Declared after server, so it is destroyed first and the copy is let go before the server shuts
  // down.
  HeldCopy held;
  auto job = std::make_shared<services::migration::MigrationJob>();
  // The hook goes in before the job is handed to the server, so no run can begin without it. The
  // test keeps its own pointer to ask the job at the end.
  held.install(*job);
  server.state().migration_job = job;

  const auto folder = base.path() / "d";
  fs::create_directories(folder);
  watch(server, 1, folder.string(), "D");
  write_small_db(directories_folder(server) / "1.db", {{"d1", 10, {{(folder / "1.png").string(), true}}}});

  auto stream = open_migration_stream(server);
  const auto started = post(server, "/start", R"({"mode":"full"})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json(), json({{"message", "Migration started"}, {"success", true}}));
  // /start does not wait for the copy, so the test has to: from here until release() the run is
  // held in the hook.
  ASSERT_TRUE(test::eventually([&] { return held.reached(); })) << "the copy never reached its first image";

  // While it runs, the checks and a second start are refused.
  for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
           {"/validate", R"({"mode":"full"})"},
           {"/import/validate", R"({"mode":"x"})"},
           {"/start", R"({"mode":"full"})"},
           {"/import/start", R"({"mode":"x"})"}}) {
    // Each body is one its route would take with nothing running, so the 400 comes from the job in
    // progress.
    SCOPED_TRACE(route);
    const auto refused = post(server, route, body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json(), json({{"detail", "A migration is already in progress"}}));
  }

  const auto stopped = post(server, "/stop", "");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.json(), json({{"message", "Migration cancellation requested"}, {"success", true}}));
  // The copy is still blocked in the hook, so this event and the cancelled status come with the
  // stop request itself, not from the run noticing it.
  EXPECT_EQ(test::next_event(stream, std::string(services::events::kMigrationError)),
            json({{"error", "Migration cancelled by user"}}));
  EXPECT_EQ(server.request("GET", "/api/settings/migration/status").json()["status"], "cancelled");

  // The second stop is refused although the run has not ended: after the first, the job is
  // cancelled and no longer counts as running.
  const auto again = post(server, "/stop", "");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json(), json({{"detail", "No migration is currently running"}}));

  // The stopped run still holds the job until it has ended.
  EXPECT_EQ(post(server, "/start", R"({"mode":"full"})").status, 400);
  // Until here /start is refused although the status says cancelled. start_refusal() gives nothing
  // once the run has ended, and for that the hook must let it go on.
  held.release();
  ASSERT_TRUE(test::eventually([&] { return !job->start_refusal(); })) << "the stopped run never ended";
}

// ---------------------------------------------------------------------------
// From another device on the local network

TEST(MigrationRoutesAccess, ChangingRoutesStayOnThisComputer) {
  // The setting opens the settings to the local network, so a refusal below cannot come from its
  // being off.
  test::TestServer server(test::TestServer::Options{
      .settings_json = R"({"network":{"allow_settings_local_network":true}})"});
  {
    auto connection = server.state().libraries.primary()->pool().get();
    connection->exec(
        "INSERT INTO users (id, username, password_hash, access_level, can_write) VALUES "
        "(41, 'writer', 'x', 'local_network', 1)");
  }
  const auto exp = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
  // The first four claims repeat the row inserted above, and the expiry lies an hour ahead, so the
  // token itself gives no ground for a refusal.
  const auto token = server::middleware::tokens::encode_claims({41, "writer", "local_network", true, exp, {}, {}, {}},
                                                               server.state().jwt_secret);
  const std::string peer = "10.1.2.3";
  test::Headers headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};

  for (const char* route : {"/start", "/import/start", "/stop", "/cleanup", "/delete-source"}) {
    SCOPED_TRACE(route);
    // This body would be a 422 for /start, which knows only full and selective as modes. Getting
    // 403 there shows that the caller is judged before the body.
    const auto answer =
        server.request("POST", std::string("/api/settings/migration") + route, headers, R"({"mode":"all"})", peer);
    EXPECT_EQ(answer.status, 403) << answer.body;
    EXPECT_NE(answer.body.find("This endpoint is only accessible from localhost"), std::string::npos) << answer.body;
  }
  // The same token from the same address may read the overview, so the refusals are about the
  // routes. The idle status shows that none of them started a run.
  const auto overview = server.request("GET", "/api/settings/migration", headers, {}, peer);
  EXPECT_EQ(overview.status, 200) << overview.body;
  EXPECT_EQ(overview.json()["status"], "idle");
}

}  // namespace
}  // namespace quillmarsh

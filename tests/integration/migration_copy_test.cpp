// The copy of per-directory databases into library.db and the two starts
// that begin it: the live copy as the page follows it, reruns, every column
// of a wide layout, and the races a held copy makes deterministic.
#include "db/migrations.h"
#include "services/context.h"
#include "services/event_catalogue.h"
#include "services/events.h"
#include "services/migration/copy_run.h"
#include "services/migration/job.h"
#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/migration_fixture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fixture = migration_fixture;
namespace migration = services::migration;
namespace fs = std::filesystem;

// Sent with each POST that goes through post(), including calls that keep the default body.
const Headers JSON_HEADERS{{"Content-Type", "application/json"}};

// The path is appended to the migration prefix, so "/import/start" becomes
// "/api/settings/migration/import/start". The default "{}" keeps the body valid JSON for calls
// such as "/stop" that have nothing to say.
HttpResponse post(TestServer& server, const std::string& path, const std::string& body = "{}") {
  return server.request("POST", "/api/settings/migration" + path, JSON_HEADERS, body);
}

json get_status(TestServer& server) { return server.request("GET", "/api/settings/migration/status").json(); }

// The events of the migration stream, in order, up to and including the
// first of `last_type` (or the test's own marker, see send_marker).
std::vector<json> events_until(ClientConnection& stream, const std::string& last_type) {
  // The search runs over the raw stream text, not over parsed events, so it needs the envelope
  // written without a space after the colon: for migration_completed it looks for
  // "type":"migration_completed", quotes included.
  const std::string marker = R"("type":")" + last_type + R"(")";
  std::string text = stream.read_raw(20s, marker);
  const auto at = text.find(marker);
  // The read may stop right after the marker, in the middle of its data line. Reading on to the
  // next newline completes the JSON; a cut line would fail to parse and the awaited event would be
  // missing from the result. The position in `at` stays valid because text is added at the end.
  if (at != std::string::npos && text.find('\n', at) == std::string::npos) text += stream.read_raw(10s, "\n");
  EXPECT_NE(at, std::string::npos) << "no " << last_type << " in " << text;
  std::vector<json> events;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("data: ")) continue;
    // Six is the length of "data: ". With exceptions off, a malformed line gives a discarded
    // value, which is not an object, so the next line drops it instead of ending the test.
    auto envelope = json::parse(line.substr(6), nullptr, false);
    if (envelope.is_object()) events.push_back(std::move(envelope));
  }
  return events;
}

std::vector<std::string> types_of(const std::vector<json>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(event["type"].get<std::string>());
  return types;
}

// An event the run never sends, put on the migration channel by the test
// once the run has ended: everything the run sent is in the stream before it.
constexpr const char* MARKER = "test_marker";
void send_marker(TestServer& server) {
  services::events::broadcast_event(server.state().events.migration, MARKER, json::object());
}

// Holds the copy before one chosen image until the test lets it go.
class Gate {
 public:
  Gate(std::int64_t directory_id, std::int64_t index) : directory_id_(directory_id), index_(index) {}

  // Runs on the copying thread. A pair that does not match returns without taking the lock, which
  // works because both ids are set in the constructor and not written again. A matching pair
  // blocks here, and with it the copy, until open() is called.
  void at(std::int64_t directory_id, std::int64_t index) {
    if (directory_id != directory_id_ || index != index_) return;
    std::unique_lock lock(mutex_);
    ++arrivals_;
    // The mutex is still held at this point, so a thread woken in reached() goes on once the wait
    // below has released it.
    changed_.notify_all();
    // The predicate makes the order of calls irrelevant: if open() came first, the copy passes
    // straight through. It also absorbs spurious wakeups.
    changed_.wait(lock, [&] { return open_; });
  }
  // Gives false after the timeout instead of hanging when the copy never gets here. Since
  // arrivals_ never goes down, it stays true after the gate has been opened.
  bool reached(std::chrono::milliseconds within = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return arrivals_ > 0; });
  }
  // Can be called again without effect, which is needed: tests open the gate themselves and
  // GateRelease opens it once more at the end of the scope. Nothing closes it again, so a later
  // run passes the same hook without stopping.
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::int64_t directory_id_;
  std::int64_t index_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrivals_ = 0;
  bool open_ = false;
};

// Declared after the server: lets a held copy go before the server stops,
// also when the test failed on the way.
struct GateRelease {
  std::shared_ptr<Gate> gate;
  // Opens the gate without a null check, so a GateRelease must be built with a gate, as hold_copy
  // does.
  ~GateRelease() { gate->open(); }
};

// Call this before the start request, so that the hook is in place when the copy reaches the
// chosen image. Index 0 stops before the first image of the directory, when none of it has been
// copied. The gate comes back through the last parameter so the test can wait on it.
GateRelease hold_copy(TestServer& server, std::int64_t directory_id, std::int64_t index, std::shared_ptr<Gate>& gate) {
  gate = std::make_shared<Gate>(directory_id, index);
  // The capture copies the shared_ptr, so the Gate lives as long as the hook does, even if the
  // test's own pointers are gone.
  server.state().migration_job->hooks.before_copy_image = [gate](std::int64_t d, std::int64_t i) { gate->at(d, i); };
  // Returned as a temporary, the object is built directly in the caller's variable and its
  // destructor runs once, at the end of the caller's scope. A destructor run any earlier would
  // open the gate before the test could use it.
  return GateRelease{gate};
}

// library.db read with the test's own connection.
struct LibraryReader {
  // Read-only, so a check cannot change the database it is checking.
  explicit LibraryReader(const fs::path& file) : db(file.string(), SQLite::OPEN_READONLY) {}
  // Returns the first column of the first row, which also serves for queries such as SELECT id.
  // With no row it gives -1, so an absent row is not mistaken for a count of zero.
  std::int64_t count(const std::string& sql) {
    SQLite::Statement statement(db, sql);
    return statement.executeStep() ? statement.getColumn(0).getInt64() : -1;
  }
  // Binds the text to ?1 instead of splicing it into the SQL, so file paths need no quoting.
  std::int64_t count(const std::string& sql, const std::string& text) {
    SQLite::Statement statement(db, sql);
    statement.bind(1, text);
    return statement.executeStep() ? statement.getColumn(0).getInt64() : -1;
  }
  // Public because image_rows, file_rows and tag_pairs read through the same connection.
  SQLite::Database db;
};

fs::path library_file(TestServer& server) { return server.data_dir() / "library.db"; }

// Asks whether the job would refuse a new start instead of reading the status. The status is no
// substitute: after a stop it already says "cancelled" while the run is still copying and starts
// are still refused.
bool run_has_ended(TestServer& server) {
  return !server.state().migration_job->start_refusal().has_value();
}

// A value of any storage type as comparable text ("NULL", "I:5", "R:0.5", "T:x").
std::string cell(const SQLite::Column& column) {
  // The prefix keeps storage types apart that would otherwise print alike: integer 1 is "I:1",
  // real 1.0 is "R:1" and text '1' is "T:1". A copy that changed a column's type therefore fails
  // the comparison.
  if (column.isNull()) return "NULL";
  if (column.isInteger()) return "I:" + std::to_string(column.getInt64());
  if (column.isFloat()) {
    std::ostringstream out;
    // Seventeen significant digits are enough to tell any two different doubles apart, so equal
    // text means equal values.
    out.precision(17);
    out << column.getDouble();
    return "R:" + out.str();
  }
  // Blobs end up here too, so a blob and a text with the same bytes compare as equal.
  return "T:" + column.getString();
}

// The order matters as well as the names: file_hash at index 2 is the key in image_rows, and
// is_favorite at index 22 is how the wide test spots the unreadable row. Adding or moving a column
// means changing those indexes and the count of 29.
constexpr const char* COPIED_COLUMNS =
    "filename, original_filename, file_hash, perceptual_hash, width, height, file_size, duration, rating, prompt, "
    "negative_prompt, model_name, sampler, seed, steps, cfg_scale, source_url, num_faces, min_detected_age, "
    "max_detected_age, detected_ages, age_detection_data, is_favorite, import_source, view_count, created_at, "
    "updated_at, file_created_at, file_modified_at";

// hash -> the 29 copied columns, of every image row of `db`.
std::map<std::string, std::vector<std::string>> image_rows(SQLite::Database& db) {
  std::map<std::string, std::vector<std::string>> rows;
  SQLite::Statement statement(db, std::string("SELECT ") + COPIED_COLUMNS + ", id FROM images");
  while (statement.executeStep()) {
    std::vector<std::string> row;
    // The id after the 29 columns stays out of the row, because a source and library.db may number
    // the same image differently.
    for (int i = 0; i < 29; ++i) row.push_back(cell(statement.getColumn(i)));
    // A second row with the same hash would replace the first, so the map's size equals the number
    // of images only while hashes are unique within a database.
    rows[statement.getColumn(2).getString()] = row;
  }
  return rows;
}

// Names its image by hash, since image ids cannot be compared across databases. Rows read from
// library.db carry a sixth field, the watch_directory_id.
struct SourceFileRow {
  std::string hash;
  std::vector<std::string> fields;  // original_path, file_exists, file_status, last_verified_at, created_at
};
// With `main` set, it reads library.db: seven columns and no filter. Otherwise it reads a source:
// six columns, without the files of images whose is_favorite is not an integer.
std::vector<SourceFileRow> file_rows(SQLite::Database& db, bool main) {
  std::vector<SourceFileRow> rows;
  SQLite::Statement statement(
      db, std::string("SELECT i.file_hash, f.original_path, f.file_exists, f.file_status, f.last_verified_at, "
                      "f.created_at") +
              (main ? ", f.watch_directory_id" : "") + " FROM image_files f JOIN images i ON i.id = f.image_id" +
              // A source image the copy cannot read takes its files with it.
              (main ? "" : " WHERE typeof(i.is_favorite) = 'integer'"));
  while (statement.executeStep()) {
    SourceFileRow row{statement.getColumn(0).getString(), {}};
    // Column 0 is the hash, stored apart, so the fields start at column 1: five for a source row,
    // six for a library.db row.
    for (int i = 1; i < (main ? 7 : 6); ++i) row.fields.push_back(cell(statement.getColumn(i)));
    rows.push_back(row);
  }
  return rows;
}

// Pairs the image's hash with the tag id, so the sets from a source and from library.db can be
// compared directly. Images whose is_favorite is not an integer are left out, as in file_rows.
std::set<std::pair<std::string, std::int64_t>> tag_pairs(SQLite::Database& db) {
  std::set<std::pair<std::string, std::int64_t>> pairs;
  SQLite::Statement statement(db, "SELECT i.file_hash, t.tag_id FROM image_tags t JOIN images i ON i.id = t.image_id "
                                  "WHERE typeof(i.is_favorite) = 'integer'");
  while (statement.executeStep()) pairs.emplace(statement.getColumn(0).getString(), statement.getColumn(1).getInt64());
  return pairs;
}

// An entry has to equal the whole text; a message that merely contains it does not count.
bool contains(const json& list, const std::string& text) {
  return std::find(list.begin(), list.end(), json(text)) != list.end();
}

// ---------------------------------------------------------------------------

TEST(MigrationCopyDisplayName, NameThenLastComponentThenWholePath) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
    std::string expected;
  };
  // A trailing slash or "/." is looked through, so both forms give "photos". Where no usable last
  // component remains, as for "/" and "/media/..", or where it is not valid UTF-8, the whole path
  // is shown. The last case sets an empty name apart from a missing one: it is returned as it is,
  // with no fallback to the path.
  const std::vector<Case> cases = {
      {"/media/photos", "Holiday", "Holiday"},
      {"/media/photos", std::nullopt, "photos"},
      {"/media/photos/2024", std::nullopt, "2024"},
      {"/media/photos/", std::nullopt, "photos"},
      {"/media/photos/.", std::nullopt, "photos"},
      {"/", std::nullopt, "/"},
      {"/media/..", std::nullopt, "/media/.."},
      {"", std::nullopt, ""},
      {"relative", std::nullopt, "relative"},
      {"/media/\xff\xfe", std::nullopt, "/media/\xff\xfe"},
      {"/media/photos", std::string(""), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(migration::directory_display_name(c.path, c.name), c.expected) << c.path;
  }
}

// The layout gives A three images (h1, h2, h3) and b two, one of them h3 again. library.db already
// holds h1, so five images are handled, three inserted and two skipped, and the library ends with
// 1 + 3 = 4 images.
TEST(MigrationCopyLive, SelectiveCopyShowsItsProgressAndMergesIntoTheImageLibraryHeld) {
  TestServer server;
  TempDir base;
  const auto layout = fixture::make_acceptance_layout(server.state(), base.path());
  LibraryReader before(library_file(server));
  const auto legacy_files_before = before.count("SELECT COUNT(*) FROM image_files WHERE image_id = " +
                                                std::to_string(layout.legacy_image_id));

  // Opened before the start request, so that migration_started cannot be missed.
  auto stream = open_migration_event_stream(server);
  const auto started = post(server, "/start", R"({"mode":"selective","directory_ids":[1,2]})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json(), json({{"message", "Migration started"}, {"success", true}}));

  const auto events = events_until(stream, std::string(services::events::kMigrationCompleted));
  ASSERT_EQ(types_of(events), (std::vector<std::string>{"migration_started", "migration_progress",
                                                        "migration_progress", "migration_completed"}));
  EXPECT_EQ(events[0]["data"], json({{"directory_count", 2}, {"mode", "selective"}}));
  // A progress event goes out before its directory is copied: it names directory 1 with nothing
  // completed yet, and the next one names directory 2 with A's three images done.
  EXPECT_EQ(events[1]["data"], json({{"completed", 0},
                                     {"directories_completed", 0},
                                     {"directory_id", 1},
                                     {"directory_name", "A"},
                                     {"total", 5}}));
  EXPECT_EQ(events[2]["data"], json({{"completed", 3},
                                     {"directories_completed", 1},
                                     {"directory_id", 2},
                                     {"directory_name", "b"},
                                     {"total", 5}}));
  EXPECT_EQ(events[3]["data"], json({{"directories_completed", 2},
                                     {"total_failed", 0},
                                     {"total_migrated", 5},
                                     {"total_skipped", 2}}));

  LibraryReader library(library_file(server));
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM images"), 4);
  // The h1 image library.db held keeps its own file and tag and gains A's.
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM images WHERE file_hash = 'h1'"), 1);
  // The existing row must keep its id, because the file and tag rows it already had point to it.
  EXPECT_EQ(library.count("SELECT id FROM images WHERE file_hash = 'h1'"), layout.legacy_image_id);
  const auto legacy = std::to_string(layout.legacy_image_id);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM image_files WHERE image_id = " + legacy), legacy_files_before + 1);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM image_files WHERE image_id = " + legacy + " AND original_path = ?1",
                          layout.a_files.at(0)),
            1);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM image_files WHERE image_id = " + legacy +
                              " AND original_path = ?1",
                          (base.path() / "legacy.png").string()),
            1);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM image_tags WHERE image_id = " + legacy + " AND tag_id = " +
                          std::to_string(layout.legacy_tag_id)),
            1);
  // At least the library's own tag and one from A; the check leaves room for A to bring more.
  EXPECT_GE(library.count("SELECT COUNT(*) FROM image_tags WHERE image_id = " + legacy), 2);
  // h3 came from both directories: one image, a file row from each.
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM image_files f JOIN images i ON i.id = f.image_id "
                          "WHERE i.file_hash = 'h3' AND f.watch_directory_id = 1"),
            1);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM image_files f JOIN images i ON i.id = f.image_id "
                          "WHERE i.file_hash = 'h3' AND f.watch_directory_id = 2"),
            1);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM image_files f JOIN images i ON i.id = f.image_id "
                          "WHERE i.file_hash = 'h3'"),
            2);
  // Whole images only: every image the copy inserted names its files.
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM migration_ledger l WHERE l.kind = 'image' AND NOT EXISTS "
                          "(SELECT 1 FROM image_files f WHERE f.image_id = l.image_id)"),
            0);
  // The ledger has an image entry for each image the copy inserted, which excludes h1. For h1 it
  // records just the file that was attached, as the next check shows.
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM migration_ledger WHERE kind = 'image'"), 3);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM migration_ledger WHERE kind = 'file' AND image_id = " + legacy), 1);

  // The completed event alone does not show that the job has let go of the run, so wait for that
  // before reading the final status.
  ASSERT_TRUE(eventually([&] { return run_has_ended(server); }));
  const auto status = get_status(server);
  EXPECT_EQ(status["status"], "completed");
  EXPECT_EQ(status["total"], 5);
  EXPECT_EQ(status["completed"], 5);
  EXPECT_EQ(status["directories_total"], 2);
  EXPECT_EQ(status["directories_completed"], 2);
  EXPECT_TRUE(status["current_directory"].is_null());
  EXPECT_TRUE(status["current_directory_id"].is_null());
  EXPECT_EQ(status["errors"], json::array());
  EXPECT_TRUE(status["completed_at"].is_string());
  EXPECT_TRUE(status["started_at"].is_string());
}

// Covers two ways a run can have nothing to insert: the images are there already, or the requested
// directories do not exist. The first shows in the counts, the second in the errors.
TEST(MigrationCopyRerun, SecondCopyInsertsNothingAndUnknownIdsAreSkippedWithoutFiles) {
  TestServer server;
  TempDir base;
  const auto layout = fixture::make_acceptance_layout(server.state(), base.path());
  LogCapture log;

  auto stream = open_migration_event_stream(server);
  ASSERT_EQ(post(server, "/start", R"({"mode":"selective","directory_ids":[1,2]})").status, 200);
  // Reads past the first run's completed event. Otherwise the next call would stop at that one and
  // return the first run's totals as if they were the second's.
  events_until(stream, std::string(services::events::kMigrationCompleted));
  ASSERT_TRUE(eventually([&] { return run_has_ended(server); }));
  LibraryReader library(library_file(server));
  const auto images = library.count("SELECT COUNT(*) FROM images");
  const auto files = library.count("SELECT COUNT(*) FROM image_files");
  const auto tags = library.count("SELECT COUNT(*) FROM image_tags");
  const auto ledger = library.count("SELECT COUNT(*) FROM migration_ledger");

  ASSERT_EQ(post(server, "/start", R"({"mode":"selective","directory_ids":[1,2]})").status, 200);
  const auto again = events_until(stream, std::string(services::events::kMigrationCompleted));
  // total_migrated counts images handled, including skipped ones. The rerun therefore reports 5
  // migrated and 5 skipped, while the row counts below stay as they were.
  EXPECT_EQ(again.back()["data"], json({{"directories_completed", 2},
                                        {"total_failed", 0},
                                        {"total_migrated", 5},
                                        {"total_skipped", 5}}));
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM images"), images);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM image_files"), files);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM image_tags"), tags);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM migration_ledger"), ledger);
  ASSERT_TRUE(eventually([&] { return run_has_ended(server); }));

  // The repeated 7 is kept: the run counts three directories and records the error for 7 twice.
  // The mode in the body does not matter on this route, as the started event says "import" and not
  // "x".
  const auto imported = post(server, "/import/start", R"({"mode":"x","directory_ids":[7,7,999]})");
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json(), json({{"message", "Import started"}, {"success", true}}));
  const auto events = events_until(stream, std::string(services::events::kMigrationCompleted));
  ASSERT_EQ(types_of(events), (std::vector<std::string>{"migration_started", "migration_completed"}));
  EXPECT_EQ(events[0]["data"], json({{"directory_count", 3}, {"mode", "import"}}));
  EXPECT_EQ(events[1]["data"], json({{"directories_completed", 3},
                                     {"total_failed", 0},
                                     {"total_migrated", 0},
                                     {"total_skipped", 0}}));
  ASSERT_TRUE(eventually([&] { return run_has_ended(server); }));
  const auto status = get_status(server);
  EXPECT_EQ(status["errors"], json::array({"Directory 7 not found, skipping", "Directory 7 not found, skipping",
                                           "Directory 999 not found, skipping"}));
  EXPECT_EQ(status["directories_total"], 3);
  // Directories that were not found do not count as completed in the status, although the
  // completed event above reports 3 for the same run.
  EXPECT_EQ(status["directories_completed"], 0);
  EXPECT_EQ(status["status"], "completed");
  // A skipped directory must not leave a database file behind, which opening one with SQLite's
  // create flag would do.
  EXPECT_FALSE(fs::exists(layout.directories / "7.db"));
  EXPECT_FALSE(fs::exists(layout.directories / "999.db"));
  EXPECT_EQ(log.matching("[Migration] Directory 7 not found, skipping").size(), 2u);
  for (const auto& line : log.matching("[Migration] Directory 999 not found, skipping")) {
    EXPECT_EQ(line.level, spdlog::level::warn);
    EXPECT_EQ(line.target, migration::LOG_TARGET);
  }
  EXPECT_EQ(log.matching("[Migration] Complete: 0 migrated, 0 skipped, 3 directories").size(), 1u);
}

// Works out most expected values from the source databases instead of writing them down, so the
// fixture can grow without changes here. The copy is then checked column by column against what
// the sources hold.
TEST(MigrationCopyWide, EveryColumnIsCopiedAndEveryFailureIsCounted) {
  TestServer server;
  TempDir base;
  const auto layout = fixture::make_wide_layout(server.state(), base.path());
  const auto& directories = layout.acceptance.directories;
  LogCapture log;

  std::map<std::string, std::vector<std::string>> held_before;
  std::vector<SourceFileRow> files_before;
  {
    // The snapshot has to be taken before the start, since it decides below which hashes and paths
    // are new. The block closes this connection before the copy begins.
    LibraryReader library(library_file(server));
    held_before = image_rows(library.db);
    files_before = file_rows(library.db, true);
  }

  auto stream = open_migration_event_stream(server);
  const auto started = post(server, "/import/start", R"({"mode":"wide","directory_ids":[1,2,4,5]})");
  ASSERT_EQ(started.status, 200) << started.body;
  const auto events = events_until(stream, std::string(services::events::kMigrationCompleted));
  ASSERT_TRUE(eventually([&] { return run_has_ended(server); }));
  const auto completed = events.back()["data"];

  // Opening the version-1 databases ran the directory migrations.
  const std::vector<std::int64_t> copied = {1, 2, 4};
  for (const auto id : copied) {
    SQLite::Database source((directories / (std::to_string(id) + ".db")).string(), SQLite::OPEN_READONLY);
    SQLite::Statement version(source, "SELECT MAX(version) FROM schema_version");
    ASSERT_TRUE(version.executeStep());
    // Takes the number of migrations as the latest version, which holds while versions are
    // numbered from 1 without gaps.
    EXPECT_EQ(version.getColumn(0).getInt64(),
              static_cast<std::int64_t>(db::migrations::DIRECTORY_MIGRATIONS.size()))
        << id;
    // Looks for the columns themselves, since a version number in schema_version does not prove
    // that the table was changed.
    SQLite::Statement columns(source, "SELECT COUNT(*) FROM pragma_table_info('image_files') WHERE name IN "
                                      "('file_extension', 'curation_original_path', 'curation_discarded_at')");
    ASSERT_TRUE(columns.executeStep());
    EXPECT_EQ(columns.getColumn(0).getInt(), 3) << id;
  }
  EXPECT_FALSE(fs::exists(directories / "5.db"));

  // What the sources hold, in copy order; the first source of a hash is the
  // one whose fields library.db takes, unless library.db held the hash.
  std::map<std::string, std::vector<std::string>> first_source;
  std::map<std::string, std::int64_t> first_directory;
  std::vector<std::pair<std::int64_t, SourceFileRow>> source_files;
  std::set<std::pair<std::string, std::int64_t>> source_tags;
  std::int64_t readable_rows = 0;
  std::set<std::string> source_hashes;
  for (const auto id : copied) {
    SQLite::Database source((directories / (std::to_string(id) + ".db")).string(), SQLite::OPEN_READONLY);
    SQLite::Statement unreadable(source, "SELECT COUNT(*) FROM images WHERE typeof(is_favorite) <> 'integer'");
    ASSERT_TRUE(unreadable.executeStep());
    const auto unreadable_rows = unreadable.getColumn(0).getInt64();
    for (auto& [hash, row] : image_rows(source)) {
      // Index 22 is is_favorite in COPIED_COLUMNS. cell() marks integers with "I:", so this leaves
      // out the same row that the typeof query above counts.
      if (row[22].rfind("I:", 0) != 0) continue;  // the unreadable row
      ++readable_rows;
      source_hashes.insert(hash);
      // A later source with the same hash does not replace the entry: if directories 1 and 2 both
      // hold h3, the fields of 1 are the ones expected in library.db.
      if (!first_source.contains(hash)) {
        first_source[hash] = row;
        first_directory[hash] = id;
      }
    }
    if (id == layout.missing_path_directory) {
      EXPECT_EQ(unreadable_rows, 1);
    } else {
      EXPECT_EQ(unreadable_rows, 0);
    }
    for (auto& row : file_rows(source, false)) source_files.emplace_back(id, row);
    for (const auto& pair : tag_pairs(source)) source_tags.insert(pair);
  }

  LibraryReader library(library_file(server));
  const auto after = image_rows(library.db);
  std::int64_t new_hashes = 0;
  for (const auto& hash : source_hashes) {
    ASSERT_TRUE(after.contains(hash)) << hash;
    if (held_before.contains(hash)) {
      EXPECT_EQ(after.at(hash), held_before.at(hash)) << "library.db's own fields stay: " << hash;
    } else {
      ++new_hashes;
      EXPECT_EQ(after.at(hash), first_source.at(hash)) << hash;
    }
  }
  EXPECT_EQ(static_cast<std::int64_t>(after.size()), static_cast<std::int64_t>(held_before.size()) + new_hashes);
  // A hash two sources share is inserted once and skipped once.
  EXPECT_EQ(completed["total_skipped"], readable_rows - new_hashes);
  EXPECT_EQ(completed["total_migrated"], readable_rows);
  // One failure, although the status below lists two errors: the unreadable row and the directory
  // without a database. That directory still counts among the four completed ones.
  EXPECT_EQ(completed["total_failed"], 1);
  EXPECT_EQ(completed["directories_completed"], 4);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM images WHERE file_hash = 'h3'"), 1);

  // Every source path is in library.db; a path it did not know carries the
  // source's fields and the directory it came from.
  std::set<std::string> known_paths;
  // Field 0 is original_path, the key by which files are matched from here on.
  for (const auto& row : files_before) known_paths.insert(row.fields[0]);
  std::map<std::string, SourceFileRow> main_files;
  for (auto& row : file_rows(library.db, true)) main_files[row.fields[0]] = row;
  std::set<std::string> seen_paths;
  for (const auto& [id, row] : source_files) {
    const auto& path = row.fields[0];
    ASSERT_TRUE(main_files.contains(path)) << path;
    // A path library.db already had keeps its own row, and one shared by two sources belongs to
    // the first, so comparing the fields makes sense just for the first sight of a new path.
    if (known_paths.contains(path) || seen_paths.contains(path)) continue;
    seen_paths.insert(path);
    auto expected = row.fields;
    // Brings the source's five fields to the six of a library.db row: a file from directory 4 must
    // end with "I:4".
    expected.push_back("I:" + std::to_string(id));
    EXPECT_EQ(main_files.at(path).fields, expected) << path;
    EXPECT_EQ(main_files.at(path).hash, row.hash) << path;
  }
  // Tags of tags library.db has are attached; the unknown tag id is refused
  // by library.db's foreign key, so no image carries it.
  std::set<std::int64_t> main_tag_ids;
  {
    SQLite::Statement ids(library.db, "SELECT id FROM tags");
    while (ids.executeStep()) main_tag_ids.insert(ids.getColumn(0).getInt64());
  }
  EXPECT_FALSE(main_tag_ids.contains(layout.unknown_tag_id));
  {
    // Confirms that the foreign key exists, because the missing unknown tag is put down to it. The
    // quotes are needed as "table" and "from" are SQL keywords.
    SQLite::Statement keys(library.db, "SELECT COUNT(*) FROM pragma_foreign_key_list('image_tags') "
                                       "WHERE \"table\" = 'tags' AND \"from\" = 'tag_id'");
    ASSERT_TRUE(keys.executeStep());
    EXPECT_EQ(keys.getColumn(0).getInt(), 1);
  }
  const auto main_tags = tag_pairs(library.db);
  // Guards the loop against passing for nothing: if no source image carried the unknown tag, its
  // refusal would not have been tested.
  bool saw_unknown = false;
  for (const auto& pair : source_tags) {
    if (pair.second == layout.unknown_tag_id) {
      saw_unknown = true;
      EXPECT_FALSE(main_tags.contains(pair)) << pair.first;
      continue;
    }
    if (!main_tag_ids.contains(pair.second)) continue;
    EXPECT_TRUE(main_tags.contains(pair)) << pair.first << " " << pair.second;
  }
  EXPECT_TRUE(saw_unknown);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM image_tags WHERE tag_id = " + std::to_string(layout.unknown_tag_id)),
            0);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM migration_ledger l WHERE l.kind = 'image' AND NOT EXISTS "
                          "(SELECT 1 FROM image_files f WHERE f.image_id = l.image_id)"),
            0);

  std::string missing_name;
  {
    SQLite::Statement path(library.db, "SELECT path FROM watch_directories WHERE id = ?1");
    path.bind(1, layout.missing_path_directory);
    ASSERT_TRUE(path.executeStep());
    // The expected messages name this directory by the last component of its path.
    missing_name = fs::path(path.getColumn(0).getString()).filename().string();
    SQLite::Statement other(library.db, "SELECT path, name FROM watch_directories WHERE id = ?1");
    other.bind(1, layout.no_database_directory);
    ASSERT_TRUE(other.executeStep());
    // Uses the function under test elsewhere to build the name, and passes a NULL name as nullopt
    // so that the fallback to the path applies.
    const auto name = migration::directory_display_name(
        other.getColumn(0).getString(),
        other.getColumn(1).isNull() ? std::nullopt : std::optional<std::string>(other.getColumn(1).getString()));
    const auto status = get_status(server);
    EXPECT_TRUE(contains(status["errors"], "Skipped unreadable image row " +
                                               std::to_string(layout.unreadable_source_id) + " in '" +
                                               missing_name + "'"))
        << status["errors"];
    EXPECT_TRUE(contains(status["errors"], "Failed to open DB for directory '" + name +
                                               "': Directory database does not exist for directory " +
                                               std::to_string(layout.no_database_directory)))
        << status["errors"];
    // Fixes the number of errors as well, so an unexpected third one cannot go unnoticed.
    EXPECT_EQ(status["errors"].size(), 2u) << status["errors"];
    // The total includes the unreadable row, the completed count does not, so the two differ by
    // one at the end of this run.
    EXPECT_EQ(status["total"], readable_rows + 1);
    EXPECT_EQ(status["completed"], readable_rows);
  }
  // An unreadable row does not keep its directory from completing; it is the third of the four
  // requested.
  EXPECT_EQ(log.matching("[Migration] Completed directory '" + missing_name + "' (3/4)").size(), 1u);
}

TEST(MigrationCopyRaces, TwentyStartsAtOnceBeginOneRun) {
  TestServer server;
  TempDir base;
  fixture::make_acceptance_layout(server.state(), base.path());
  std::shared_ptr<Gate> gate;
  // The variable looks unused but has to stay: dropping the return value would destroy the
  // GateRelease at once and open the gate before the run began.
  const auto release = hold_copy(server, 1, 0, gate);

  std::vector<std::future<HttpResponse>> answers;
  for (int i = 0; i < 20; ++i) {
    const bool import = i % 2 == 1;
    // The async policy gives each request its own thread; the default policy could put them off
    // until get() and run them one after another. `import` is captured by value because it ends
    // with the loop pass.
    answers.push_back(std::async(std::launch::async, [&server, import] {
      return import ? post(server, "/import/start", R"({"mode":"x","directory_ids":[1,2]})")
                    : post(server, "/start", R"({"mode":"selective","directory_ids":[1,2]})");
    }));
  }
  int accepted = 0;
  for (auto& answer : answers) {
    // The answers are collected while the gate is closed, so the accepted run cannot end early and
    // leave room for a second start. This needs the start request to be answered without waiting
    // for the copy.
    const auto response = answer.get();
    if (response.status == 200) {
      ++accepted;
    } else {
      EXPECT_EQ(response.status, 400);
      EXPECT_EQ(response.json(), json({{"detail", "A migration is already in progress"}}));
    }
  }
  EXPECT_EQ(accepted, 1);
  ASSERT_TRUE(gate->reached());
  gate->open();
  ASSERT_TRUE(eventually([&] { return run_has_ended(server); }));
  LibraryReader library(library_file(server));
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM images"), 4);
  EXPECT_EQ(get_status(server)["status"], "completed");
}

TEST(MigrationCopyRaces, WhileARunIsHeldStartsCleanupAndSourceDeletionAreRefused) {
  TestServer server;
  TempDir base;
  const auto layout = fixture::make_acceptance_layout(server.state(), base.path());
  std::shared_ptr<Gate> gate;
  const auto release = hold_copy(server, 1, 0, gate);
  auto stream = open_migration_event_stream(server);

  ASSERT_EQ(post(server, "/start", R"({"mode":"selective","directory_ids":[1,2]})").status, 200);
  ASSERT_TRUE(gate->reached());

  struct Refusal {
    std::string path;
    std::string body;
    std::string detail;
  };
  // Sent twice, first while the run is held and again after the stop, with the same answers
  // expected both times.
  const std::vector<Refusal> running = {
      {"/start", R"({"mode":"selective","directory_ids":[1]})", "A migration is already in progress"},
      {"/import/start", R"({"mode":"x"})", "A migration is already in progress"},
      {"/cleanup", "{}", "Cannot cleanup while migration is running"},
      {"/delete-source", R"({"mode":"all"})", "Cannot delete source data while migration is running"},
  };
  for (const auto& refusal : running) {
    const auto answer = post(server, refusal.path, refusal.body);
    EXPECT_EQ(answer.status, 400) << refusal.path << " " << answer.body;
    EXPECT_EQ(answer.json(), json({{"detail", refusal.detail}})) << refusal.path;
  }

  // After a stop the stopped run still copies: the same refusals hold.
  const auto stopped = post(server, "/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  // The status changes at once, although the copy is still held at its first image.
  EXPECT_EQ(get_status(server)["status"], "cancelled");
  for (const auto& refusal : running) {
    const auto answer = post(server, refusal.path, refusal.body);
    EXPECT_EQ(answer.status, 400) << refusal.path << " " << answer.body;
    EXPECT_EQ(answer.json(), json({{"detail", refusal.detail}})) << refusal.path;
  }
  EXPECT_TRUE(fs::exists(layout.directories / "1.db"));
  EXPECT_TRUE(fs::exists(layout.directories / "2.db"));

  gate->open();
  ASSERT_TRUE(eventually([&] { return run_has_ended(server); }));
  send_marker(server);
  const auto events = events_until(stream, MARKER);
  // The stop sends migration_error. After the release there is no progress event for directory 2
  // and no completed event.
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"migration_started", "migration_progress",
                                                        "migration_error", MARKER}));
  EXPECT_EQ(get_status(server)["status"], "cancelled");
  // The hook is still installed, but its gate is open by now, so this run is not held.
  const auto again = post(server, "/start", R"({"mode":"selective","directory_ids":[1,2]})");
  EXPECT_EQ(again.status, 200) << again.body;
  ASSERT_TRUE(eventually([&] { return run_has_ended(server); }));
}

TEST(MigrationCopyRaces, StopDuringTheFirstOfThreeCancelsAndDuringTheLastCompletes) {
  struct Case {
    std::string body;
    std::int64_t held_directory;
    std::string final_status;
    std::vector<std::string> types;
    std::vector<std::string> log_lines;
  };
  // A stop takes effect between directories, not inside one. Held in directory 1 of three, the run
  // still completes A and then ends as cancelled. Held in directory 2 of two, there is nothing
  // left to cancel: the run completes, the status goes from cancelled to completed, and the stream
  // has both migration_error and migration_completed.
  const std::vector<Case> cases = {
      {R"({"mode":"selective","directory_ids":[1,2,3]})",
       1,
       "cancelled",
       {"migration_started", "migration_progress", "migration_error", MARKER},
       {"[Migration] Completed directory 'A' (1/3)", "[Migration] Cancelled by user"}},
      {R"({"mode":"selective","directory_ids":[1,2]})",
       2,
       "completed",
       {"migration_started", "migration_progress", "migration_progress", "migration_error", "migration_completed",
        MARKER},
       {"[Migration] Completed directory 'b' (2/2)", "[Migration] Complete: 5 migrated, 2 skipped, 2 directories"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    LogCapture log;
    // A fresh server and layout for each case, so the second copy does not find the images of the
    // first.
    TestServer server;
    TempDir base;
    fixture::make_acceptance_layout(server.state(), base.path());
    std::shared_ptr<Gate> gate;
    const auto release = hold_copy(server, c.held_directory, 0, gate);
    auto stream = open_migration_event_stream(server);

    ASSERT_EQ(post(server, "/start", c.body).status, 200);
    ASSERT_TRUE(gate->reached());
    ASSERT_EQ(post(server, "/stop").status, 200);
    gate->open();
    ASSERT_TRUE(eventually([&] { return run_has_ended(server); }));
    send_marker(server);
    EXPECT_EQ(types_of(events_until(stream, MARKER)), c.types);
    EXPECT_EQ(get_status(server)["status"], c.final_status);
    for (const auto& line : c.log_lines) EXPECT_EQ(log.matching(line).size(), 1u) << line;
    if (c.final_status == "cancelled") EXPECT_FALSE(log.contains("[Migration] Complete:"));
  }
}

// The run of an older generation, let go after a newer start: it writes
// nothing into the job's record, sends nothing and copies nothing.
TEST(MigrationCopyRaces, StaleRunWritesAndSendsNothing) {
  TestServer server;
  TempDir base;
  fixture::make_acceptance_layout(server.state(), base.path());
  auto context = std::static_pointer_cast<services::ServiceContext>(server.state_ptr());
  auto job = server.state().migration_job;

  // Beginning and ending one run and then beginning another makes old_generation out of date while
  // the job belongs to `generation`.
  const auto old_generation = job->begin_run(2);
  job->end_run(old_generation);
  const auto generation = job->begin_run(1);
  // Taken after the newer run began, so any later difference would come from the stale run.
  const auto record = job->status_json();
  // Subscribed before the stale run starts; anything it sent would be waiting here when
  // try_receive is called.
  auto receiver = server.state().events.migration.subscribe();
  LibraryReader library(library_file(server));
  const auto images = library.count("SELECT COUNT(*) FROM images");

  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, migration::run_migration(context, job, {1, 2}, old_generation),
                                    boost::asio::use_future);
  // Drives the coroutine on this thread. The get() that follows rethrows an exception from the
  // run, which would otherwise pass unseen.
  io.run();
  done.get();

  EXPECT_EQ(job->status_json(), record);
  EXPECT_EQ(receiver.try_receive().kind, services::events::ReceiveResult::Kind::Empty);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM images"), images);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM migration_ledger"), 0);
  // The newer run is still the job's: a start is refused until it ends.
  EXPECT_EQ(post(server, "/start", R"({"mode":"selective","directory_ids":[1]})").status, 400);
  // Ends the newer run, which has no copy behind it that would do so.
  job->end_run(generation);
}

// A copy that was told it is stale between images stops there.
TEST(MigrationCopyRaces, CopyStopsBetweenImagesOnceItsRunIsStale) {
  TestServer server;
  TempDir base;
  fixture::make_acceptance_layout(server.state(), base.path());
  auto job = server.state().migration_job;
  const auto old_generation = job->begin_run(1);
  // Index 0 passes unhindered. Just before the second image the hook ends the run and begins
  // another, so old_generation goes stale in the middle of the directory. Capturing by reference
  // works because the copy below is called directly and returns while these locals are alive.
  job->hooks.before_copy_image = [&](std::int64_t, std::int64_t index) {
    if (index == 1) {
      job->end_run(old_generation);
      job->begin_run(1);
    }
  };
  const auto result = migration::copy_directory_to_main(server.state(), *job, old_generation, "A", 1);
  // Only the image at index 0 was handled. Going stale is not reported as an error either, hence
  // the empty messages.
  EXPECT_EQ(result.handled, 1);
  EXPECT_TRUE(result.messages.empty());
  LibraryReader library(library_file(server));
  // h1 matched library.db's own image: only its file and tags were attached.
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM migration_ledger WHERE kind = 'image'"), 0);
  EXPECT_EQ(library.count("SELECT COUNT(*) FROM images WHERE file_hash IN ('h2', 'h3')"), 0);
}

}  // namespace
}  // namespace quillmarsh::test

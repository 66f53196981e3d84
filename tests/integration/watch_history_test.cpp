// Watch history through the real server: saving and reading positions,
// where a position is stored (the one directory database holding its
// image), rows of the older layout, the continue-watching walk, deleting and
// clearing, bad input, and who may see which positions.
//
// Fixture: the primary library with watched folders over real directories
// (their databases hold the images the tests name, image 5 in folders 1 and
// 2), a mounted library, legacy rows written by the tests, and callers on
// the local network with tokens.
#include "server/middleware/access_control.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Passed as the peer address when a test plays a local-network caller. With no peer given, the
// request counts as coming from this machine.
const std::string LAN_PEER = "192.168.1.20";

// GoogleTest builds this fixture anew for each test, so rows, folders and the family-mode flag
// never carry over from one test to the next.
class WatchHistory : public ::testing::Test {
 protected:
  // Image id 5 is put in both folders on purpose: the id alone is then ambiguous, and a request
  // must name a directory to reach it. Both folders are visible to each kind of caller, so a test
  // about hiding adds its own folder, with an id from 3 up.
  WatchHistory() {
    add_folder(primary(), 1, "lan_visible = 1, family_safe = 1");
    add_folder(primary(), 2, "lan_visible = 1, family_safe = 1");
    add_image(primary(), 1, 5);
    add_image(primary(), 2, 5);
  }

  db::library::Library& primary() { return *server_.state().libraries.primary(); }
  std::string primary_uuid() { return primary().uuid(); }
  // Writes straight to the primary library's database, past the server. Tests use it for rows they
  // can't get by saving, such as those whose library_id is NULL.
  void exec(const std::string& sql) { primary().pool().get()->exec(sql); }
  // `where` is pasted into the statement as an SQL condition, and the default "1" is true for
  // every row. COUNT(*) yields exactly one row even on an empty table, so one step is enough.
  std::int64_t count(const std::string& where = "1") {
    SQLite::Statement query(*primary().pool().get(), "SELECT COUNT(*) FROM watch_history WHERE " + where);
    query.executeStep();
    return query.getColumn(0).getInt64();
  }

  // A watched folder of `library` over a real directory, with its database.
  fs::path add_folder(db::library::Library& library, std::int64_t id, const std::string& settings) {
    // The library's uuid is part of the name because ids repeat between libraries: a mounted
    // library with its own folder 1 must not share a path with folder 1 of the primary.
    const fs::path folder = media_.path() / (library.uuid() + "-" + std::to_string(id));
    fs::create_directories(folder);
    library.pool().get()->exec(fmt::format("INSERT INTO watch_directories (id, path, name) VALUES ({}, '{}', 'f{}')",
                                           id, folder.string(), id));
    // `settings` is an SQL assignment list such as "lan_visible = 1". Columns it doesn't name keep
    // the value the insert gave them.
    library.pool().get()->exec(fmt::format("UPDATE watch_directories SET {} WHERE id = {}", settings, id));
    // Opening with OpenOrCreate makes the directory's database now, before an image is added to it
    // or a request looks there.
    library.directory_dbs().get_pool(id, db::OpenMode::OpenOrCreate);
    return folder;
  }

  // Adds only a database row; no video file is written to the folder. The hash holds both ids, so
  // image 5 is 'hash-1-5' in folder 1 and 'hash-2-5' in folder 2: the same id, but different
  // files.
  void add_image(db::library::Library& library, std::int64_t directory, std::int64_t image) {
    library.directory_dbs().get_pool(directory).get()->exec(
        fmt::format("INSERT INTO images (id, filename, file_hash) VALUES ({0}, 'v{0}.mp4', 'hash-{1}-{0}')", image,
                    directory));
  }

  // A token of a local-network account.
  std::string token(bool can_write = true) {
    // Writers and read-only callers are two separate users, so a test can hold both kinds of token
    // at once.
    const std::int64_t user = can_write ? 30 : 32;
    // OR IGNORE is needed because each local-network call asks for a new token, and from the
    // second one on the user row already exists.
    exec(fmt::format("INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
                     "VALUES ({0}, 'user{0}', 'x', 'local_network', {1})",
                     user, can_write ? 1 : 0));
    // The access level and write permission repeat what the user row says. The token runs out an
    // hour from now, and the three optional claims stay empty.
    server::middleware::access_control::Claims claims{user,         "user" + std::to_string(user),
                                                      "local_network", can_write,
                                                      std::time(nullptr) + 3600, std::nullopt,
                                                      std::nullopt, std::nullopt};
    // Signed with the running server's own secret, so the token is accepted as one the server
    // issued.
    return encode_claims(claims, server_.state().jwt_secret);
  }

  // From this machine, or (lan) from a local-network peer with a token.
  test::HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                          bool lan = false) {
    test::Headers headers;
    if (!body.empty()) headers["Content-Type"] = "application/json";
    // This is always the token of the account that may write, so a refusal seen through call()
    // comes from visibility and not from a read-only credential. Tests of read-only access build
    // their request themselves.
    if (lan) headers["Authorization"] = "Bearer " + token();
    return server_.request(method, target, headers, body, lan ? std::optional(LAN_PEER) : std::nullopt);
  }
  // `target` is the image id with any query string behind it, such as "5?directory_id=2".
  test::HttpResponse save(const std::string& target, const std::string& body, bool lan = false) {
    return call("POST", "/api/watch-history/" + target, body, lan);
  }

  test::TestServer server_;
  test::TempDir media_;
};

// Gives an empty string when the JSON object has no detail. Plain-text answers can't go through
// here, since the body has to be a JSON object.
std::string detail(const test::HttpResponse& answer) { return answer.json().value("detail", ""); }

// 1. Saving and reading a position.
TEST_F(WatchHistory, SavesAndReadsAPosition) {
  // 90 of 100 is a progress of 0.9, which is exactly the mark: a position at the mark already
  // counts as completed.
  auto saved = save("5?directory_id=2&library_id=primary", R"({"playback_position":90,"duration":100})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The whole body is compared as text, so the order of the keys and the form of the numbers
  // (100.0, not 100) are part of what is checked. The alias "primary" comes back as the library's
  // real uuid.
  EXPECT_EQ(saved.body, R"({"completed":true,"directory_id":2,"duration":100.0,"image_id":5,"library_id":")" +
                            primary_uuid() + R"(","playback_position":90.0,"progress":0.9})");
  EXPECT_EQ(count("library_id = '" + primary_uuid() + "' AND directory_id = 2 AND image_id = 5 AND completed = 1"),
            1);

  // 89.9 of 100 is 0.899, just under the mark, so the same image goes back to not completed.
  saved = save("5?directory_id=2&library_id=primary", R"({"playback_position":89.9,"duration":100})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["completed"], false);
  EXPECT_EQ(count("completed = 0"), 1);

  // No library is named here, and the primary one is taken.
  const auto got = call("GET", "/api/watch-history/5?directory_id=2");
  ASSERT_EQ(got.status, 200) << got.body;
  const json record = got.json();
  EXPECT_EQ(record["playback_position"], 89.9);
  EXPECT_EQ(record["duration"], 100.0);
  EXPECT_EQ(record["completed"], false);
  EXPECT_EQ(record["library_id"], primary_uuid());
  EXPECT_EQ(record["directory_id"], 2);
  EXPECT_EQ(record["image_id"], 5);
  EXPECT_TRUE(std::regex_match(record["last_watched"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
      << record;
}

// An image that exists but was never played answers 200 with zeros and a null last_watched. A 404
// is kept for an image that can't be located.
TEST_F(WatchHistory, GetOfALocatedImageWithoutARowIsTheZeroRecord) {
  const auto got = call("GET", "/api/watch-history/5?directory_id=1");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, R"({"completed":false,"directory_id":1,"duration":0.0,"image_id":5,"last_watched":null,)"
                      R"("library_id":")" + primary_uuid() + R"(","playback_position":0.0,"progress":0.0})");
}

// 2. Skips and overshoots, and the other save outcomes.
TEST_F(WatchHistory, SaveOutcomes) {
  struct Case {
    std::string target;
    std::string body;
    bool skipped;
    bool completed;
    double progress;
  };
  // The first two cases are skipped before anything is located: image 999999, library "nope" and a
  // body directory that contradicts the query would each fail otherwise. An overshoot is kept as
  // it is, 150 of 100 giving 1.5, and a duration of 0 gives progress 0 instead of a division by
  // zero. The last case names its directory and library in the body alone.
  const std::vector<Case> cases = {
      {"999999", R"({"playback_position":0,"duration":0})", true, false, 0.0},
      {"999999?directory_id=3&library_id=nope", R"({"position":-1,"directory_id":4})", true, false, 0.0},
      {"5?directory_id=1", R"({"playback_position":90,"duration":100})", false, true, 0.9},
      {"5?directory_id=1", R"({"playback_position":89.9,"duration":100})", false, false, 0.899},
      {"5?directory_id=1", R"({"playback_position":150,"duration":100})", false, true, 1.5},
      {"5?directory_id=1", R"({"position":50,"duration":0})", false, false, 0.0},
      {"5", R"({"position":30,"duration":60,"directory_id":1,"library_id":"primary"})", false, false, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    // Each case starts from an empty table, so the counts below speak of this case's save only.
    exec("DELETE FROM watch_history");
    const auto answer = save(c.target, c.body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json saved = answer.json();
    // An ordinary answer has no "skipped" key at all, hence the default.
    EXPECT_EQ(saved.value("skipped", false), c.skipped);
    EXPECT_EQ(saved["completed"], c.completed);
    // Compared with a tolerance because a quotient such as 89.9 / 100 need not equal the literal
    // 0.899 to the last bit.
    EXPECT_NEAR(saved["progress"].get<double>(), c.progress, 1e-12);
    if (c.skipped) {
      // A skipped answer names no library or directory, as none was looked up. The doubled braces
      // are fmt's way of writing a single one.
      EXPECT_EQ(answer.body, fmt::format(R"({{"completed":false,"duration":0.0,"image_id":{},)"
                                         R"("playback_position":0.0,"progress":0.0,"skipped":true}})",
                                         saved["image_id"].get<std::int64_t>()));
      EXPECT_EQ(count(), 0);
    } else {
      EXPECT_EQ(count(fmt::format("directory_id = 1 AND library_id = '{}' AND completed = {}", primary_uuid(),
                                  c.completed ? 1 : 0)),
                1);
    }
  }
}

// Completed follows the latest save and does not stick: 95 of 100 sets it, then 10 of 100 clears
// it. The final count of one shows that the second save changed the row and did not add another.
TEST_F(WatchHistory, ALaterSaveBelowTheMarkClearsCompleted) {
  ASSERT_EQ(save("5?directory_id=1", R"({"playback_position":95,"duration":100})").status, 200);
  ASSERT_EQ(count("completed = 1"), 1);
  ASSERT_EQ(save("5?directory_id=1", R"({"playback_position":10,"duration":100})").status, 200);
  EXPECT_EQ(count("completed = 0 AND playback_position = 10"), 1);
  EXPECT_EQ(count(), 1);
}

// 3. Locating and legacy rows.
TEST_F(WatchHistory, LocatesTheOneDirectoryHoldingTheImage) {
  // Folders 1 and 2 both hold image 5, so without a directory the save is refused and writes
  // nothing; neither folder is picked.
  auto answer = save("5", R"({"playback_position":10,"duration":100})");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(detail(answer), "Image 5 was not found at the requested watch-history locator");
  EXPECT_EQ(count(), 0);

  answer = save("5?directory_id=2", R"({"playback_position":10,"duration":100})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["library_id"], primary_uuid());

  // An id held by one directory alone needs no locator.
  add_image(primary(), 1, 7);
  answer = save("7", R"({"playback_position":10,"duration":100})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["directory_id"], 1);
}

TEST_F(WatchHistory, LegacyRowsAreReadAndReplaced) {
  exec("INSERT INTO watch_history (library_id, directory_id, image_id, playback_position, duration) "
       "VALUES (NULL, 2, 5, 33, 100)");
  // A legacy row of another directory is no row of this locator and stays.
  exec("INSERT INTO watch_history (library_id, directory_id, image_id, playback_position, duration) "
       "VALUES (NULL, 1, 5, 44, 100)");

  // The row's library_id is NULL, yet the answer names the primary library, where the image was
  // located.
  const auto got = call("GET", "/api/watch-history/5?directory_id=2");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json()["playback_position"], 33.0);
  EXPECT_EQ(got.json()["library_id"], primary_uuid());

  ASSERT_EQ(save("5?directory_id=2", R"({"playback_position":50,"duration":100})").status, 200);
  // This count ignores the library and the next one asks for the primary's uuid. Both being 1
  // proves that the old row was replaced and not left beside the new one.
  EXPECT_EQ(count("image_id = 5 AND directory_id = 2"), 1);
  EXPECT_EQ(count("image_id = 5 AND directory_id = 2 AND library_id = '" + primary_uuid() + "'"), 1);
  EXPECT_EQ(count("library_id IS NULL AND directory_id = 1"), 1);
  EXPECT_EQ(call("GET", "/api/watch-history/5?directory_id=2").json()["playback_position"], 50.0);
}

TEST_F(WatchHistory, ALegacyRowWithoutADirectoryGoesWithTheLocatorItResolvesTo) {
  // Image 8 is in folder 1 alone, so the bare id resolves to that folder, and the row without
  // library or directory is taken as its position.
  add_image(primary(), 1, 8);
  exec("INSERT INTO watch_history (library_id, directory_id, image_id, playback_position, duration) "
       "VALUES (NULL, NULL, 8, 20, 100)");
  EXPECT_EQ(call("GET", "/api/watch-history/8").json()["playback_position"], 20.0);
  // The delete resolves the id in the same way and must take the NULL row too, or the old position
  // would still be found afterwards.
  const auto removed = call("DELETE", "/api/watch-history/8");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(count(), 0);
}

// 4. Continue watching.
class ContinueWatching : public WatchHistory {
 protected:
  // A row with its time of last watching.
  void position(std::int64_t directory, std::int64_t image, double at, double duration, const std::string& when,
                bool completed = false) {
    // Inserted directly so that the test chooses last_watched, which decides the order.
    // `completed` is stored as given and not worked out from `at` and `duration`.
    exec(fmt::format("INSERT INTO watch_history (library_id, directory_id, image_id, playback_position, duration, "
                     "completed, last_watched) VALUES ('{}', {}, {}, {}, {}, {}, '{}')",
                     primary_uuid(), directory, image, at, duration, completed ? 1 : 0, when));
  }
  // Returns the ids in the order the server lists them. Each call also checks that no listed item
  // is completed and that the total agrees with the items returned.
  std::vector<std::int64_t> listed(const std::string& query = "", bool lan = false) {
    const auto answer = call("GET", "/api/watch-history/continue-watching" + query, {}, lan);
    EXPECT_EQ(answer.status, 200) << answer.body;
    const json page = answer.json();
    std::vector<std::int64_t> ids;
    for (const auto& item : page["items"]) {
      EXPECT_EQ(item["completed"], false);
      ids.push_back(item["image_id"].get<std::int64_t>());
    }
    // The total counts the items of this answer, after the limit: with ?limit=2 it is 2 even when
    // four positions could be resumed.
    EXPECT_EQ(page["total"], ids.size());
    return ids;
  }
};

TEST_F(ContinueWatching, NewestFirstWithoutWhatCannotBeResumed) {
  for (std::int64_t image : {11, 12, 13, 14}) add_image(primary(), 1, image);
  // Folder 3 is visible to the local network, so its image can drop out only because the folder
  // itself goes missing below.
  const fs::path vanished = add_folder(primary(), 3, "lan_visible = 1");
  add_image(primary(), 3, 15);
  add_folder(primary(), 4, "lan_visible = 0, family_safe = 0");
  add_image(primary(), 4, 16);

  position(1, 11, 10, 100, "2026-01-01 10:00:00");
  position(1, 12, 20, 100, "2026-01-01 12:00:00");
  position(1, 13, 30, 100, "2026-01-01 11:00:00");
  position(1, 14, 95, 100, "2026-01-01 13:00:00", true);
  position(3, 15, 10, 100, "2026-01-01 14:00:00");
  position(4, 16, 10, 100, "2026-01-01 15:00:00");
  // Moves the folder away from its recorded path. Its image row and position both remain, but
  // there is nothing left to play.
  fs::rename(vanished, media_.path() / "renamed-away");

  // By time the rows run 16, 15, 14, 12, 13, 11. Image 15 drops out with its missing folder and 14
  // because it is completed, which leaves 16, 12, 13, 11.
  EXPECT_EQ(listed(), (std::vector<std::int64_t>{16, 12, 13, 11}));
  EXPECT_EQ(listed("", true), (std::vector<std::int64_t>{12, 13, 11}));
  server_.state().family_mode_locked = true;  // folder 4 is not family-safe
  EXPECT_EQ(listed(), (std::vector<std::int64_t>{12, 13, 11}));
  server_.state().family_mode_locked = false;
  // The caller gets the same text as for an image that doesn't exist.
  const auto hidden = call("GET", "/api/watch-history/16?directory_id=4", {}, true);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(detail(hidden), "Image 16 was not found");

  // Limits of zero or below are raised to one and not refused.
  EXPECT_EQ(listed("?limit=0").size(), 1u);
  EXPECT_EQ(listed("?limit=-5").size(), 1u);
  // Images 15 and 14 lie between 16 and 12 in time, yet two items come back: rows that are left
  // out don't use up the limit.
  EXPECT_EQ(listed("?limit=2"), (std::vector<std::int64_t>{16, 12}));
  EXPECT_EQ(listed("?limit=500").size(), 4u);
}

TEST_F(ContinueWatching, LimitIsTwentyByDefaultAndAtMostAHundred) {
  // 130 positions, more than the largest page. The time is made from the id, so 100 becomes
  // 00:01:40 and 229 becomes 00:03:49; the highest id is the newest.
  for (std::int64_t image = 100; image < 230; ++image) {
    add_image(primary(), 1, image);
    position(1, image, 5, 100, fmt::format("2026-02-01 00:{:02}:{:02}", image / 60, image % 60));
  }
  EXPECT_EQ(listed().size(), 20u);
  EXPECT_EQ(listed("?limit=500").size(), 100u);
  EXPECT_EQ(listed("?limit=100").front(), 229);
}

// The rows go in as 22, 21, 23 and come back as 23, 21, 22. The tie is broken by the order of
// insertion and not by image id, which would put 22 before 21.
TEST_F(ContinueWatching, EqualTimesPutTheLaterRowFirst) {
  for (std::int64_t image : {21, 22, 23}) add_image(primary(), 1, image);
  position(1, 22, 10, 100, "2026-03-01 00:00:00");
  position(1, 21, 10, 100, "2026-03-01 00:00:00");
  position(1, 23, 10, 100, "2026-03-01 00:00:00");
  EXPECT_EQ(listed(), (std::vector<std::int64_t>{23, 21, 22}));
}

TEST_F(ContinueWatching, LeavesOutRowsThatLocateNowhereOrInAnotherLibraryNoLongerMounted) {
  add_image(primary(), 1, 31);
  position(1, 31, 0, 100, "2026-04-01 00:00:01");          // never played
  position(1, 404, 10, 100, "2026-04-01 00:00:02");        // image gone
  exec("INSERT INTO watch_history (library_id, directory_id, image_id, playback_position, duration, last_watched) "
       "VALUES (NULL, NULL, 5, 10, 100, '2026-04-01 00:00:03')");  // image 5 is in two directories

  // Declared before `other`, so this folder is removed only after the test has let go of its
  // handle on the library.
  test::TempDir other_root;
  auto other = db::library::Library::open(other_root.path(), "Other");
  server_.state().libraries.register_mounted(other);
  add_folder(*other, 1, "lan_visible = 1");
  add_image(*other, 1, 41);
  // Image and folder ids mean something only within a library, so the save has to name the mounted
  // one by its uuid.
  const auto saved = save("41?library_id=" + other->uuid() + "&directory_id=1",
                          R"({"playback_position":10,"duration":100})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["library_id"], other->uuid());
  EXPECT_EQ(listed(), (std::vector<std::int64_t>{41}));

  server_.state().libraries.unregister_mounted(other->uuid());
  EXPECT_EQ(listed(), (std::vector<std::int64_t>{}));
  // All four rows are still there, so the listing only passes over what it can't locate and
  // deletes nothing. The position in the mounted library is among them: it is kept in the primary
  // library's table.
  EXPECT_EQ(count(), 4);
}

// 5. Deleting and clearing.
TEST_F(WatchHistory, DeletesAndClears) {
  exec(fmt::format("INSERT INTO watch_history (library_id, directory_id, image_id, playback_position, duration) "
                   "VALUES ('{}', 9, 5, 10, 100)",
                   primary_uuid()));
  // Folder 9 doesn't exist, but a locator with both library and directory is complete and needs no
  // image to be found, so the stale row can still be deleted.
  const std::string target = "/api/watch-history/5?library_id=" + primary_uuid() + "&directory_id=9";
  auto answer = call("DELETE", target);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"directory_id":9,"image_id":5,"library_id":")" + primary_uuid() + R"(","success":true})");
  // Deleting again is a 404. The text speaks of missing history, not of a missing image, because
  // the full locator was accepted.
  answer = call("DELETE", target);
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(detail(answer), "No watch history for image 5");

  // Only the image id of a row whose image is gone: it cannot be located.
  exec("INSERT INTO watch_history (library_id, directory_id, image_id, playback_position) VALUES ('x', 9, 77, 1)");
  answer = call("DELETE", "/api/watch-history/77");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(detail(answer), "Image 77 was not found");

  ASSERT_EQ(save("5?directory_id=1", R"({"playback_position":10,"duration":100})").status, 200);
  ASSERT_EQ(call("DELETE", "/api/watch-history/5?directory_id=1").status, 200);
  // The row left over is the one of image 77, which the single delete could not reach.
  EXPECT_EQ(count(), 1);
  // Clearing everything needs no locating, so it also removes the row whose library 'x' is
  // unknown.
  answer = call("DELETE", "/api/watch-history");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"deleted":1,"success":true})");
  // Clearing an empty history succeeds with zero, unlike the delete of a single missing position.
  EXPECT_EQ(call("DELETE", "/api/watch-history").body, R"({"deleted":0,"success":true})");
}

// Bad input, each with its exact status and text.
TEST_F(WatchHistory, BadInput) {
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> body;  // sent as JSON unless content_type says otherwise
    std::string content_type;
    int status;
    std::string text;  // the JSON detail, or the start of a plain-text body
    bool plain;
  };
  const std::string json_type = "application/json";
  const std::string position = R"({"playback_position":10,"duration":100})";
  // Where several things are wrong, the order of checks shows: with both directory and library in
  // conflict, the directory is reported. The library is compared as written, so "primary" in the
  // query and the primary's own uuid in the body count as a mismatch. "position" and
  // "playback_position" name the same field, and sending both is refused.
  const std::vector<Case> cases = {
      {"GET", "/api/watch-history/abc", std::nullopt, "", 400, "Invalid URL: ", true},
      {"GET", "/api/watch-history/continue-watching?limit=abc", std::nullopt, "", 400,
       "Failed to deserialize query string: ", true},
      {"GET", "/api/watch-history/5?directory_id=1&directory_id=2", std::nullopt, "", 400,
       "Failed to deserialize query string: ", true},
      {"POST", "/api/watch-history/5?directory_id=1", position, "text/plain", 415,
       "Expected request with `Content-Type: application/json`", true},
      {"POST", "/api/watch-history/5?directory_id=1", "{not json", json_type, 400,
       "Failed to parse the request body as JSON", true},
      {"POST", "/api/watch-history/5?directory_id=1", R"({"playback_position":null})", json_type, 422,
       "Failed to deserialize the JSON body into the target type: ", true},
      {"POST", "/api/watch-history/5?directory_id=1", R"({"position":"5"})", json_type, 422,
       "Failed to deserialize the JSON body into the target type: ", true},
      {"POST", "/api/watch-history/5?directory_id=1", R"({"position":1,"playback_position":2})", json_type, 422,
       "Failed to deserialize the JSON body into the target type: ", true},
      {"POST", "/api/watch-history/5?directory_id=3", R"({"playback_position":10,"directory_id":4})", json_type, 400,
       "Watch history directory locator does not match request body", false},
      {"POST", "/api/watch-history/5?directory_id=3&library_id=primary",
       R"({"playback_position":10,"directory_id":4,"library_id":"other"})", json_type, 400,
       "Watch history directory locator does not match request body", false},
      {"POST", "/api/watch-history/5?directory_id=2&library_id=primary",
       R"({"playback_position":10,"library_id":"PRIMARY_UUID"})", json_type, 400,
       "Watch history library locator does not match request body", false},
      {"POST", "/api/watch-history/5", position, json_type, 404,
       "Image 5 was not found at the requested watch-history locator", false},
      {"GET", "/api/watch-history/5", std::nullopt, "", 404, "Image 5 was not found", false},
      {"DELETE", "/api/watch-history/5", std::nullopt, "", 404, "Image 5 was not found", false},
      {"DELETE", "/api/watch-history/5?library_id=nope&directory_id=1", std::nullopt, "", 404,
       "Library nope was not found", false},
      {"DELETE", "/api/watch-history/5?directory_id=1", std::nullopt, "", 404, "No watch history for image 5", false},
  };
  // Taken by value because the body is changed below.
  for (Case c : cases) {
    if (c.body) {
      // The uuid is known only at run time, so the table holds a marker of 12 characters that is
      // replaced here.
      const auto at = c.body->find("PRIMARY_UUID");
      if (at != std::string::npos) c.body->replace(at, 12, primary_uuid());
    }
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.value_or(""));
    test::Headers headers;
    if (!c.content_type.empty()) headers["Content-Type"] = c.content_type;
    // Sent directly and not through call(), which would label every body as JSON and so hide the
    // 415 case.
    const auto answer = server_.request(c.method, c.target, headers, c.body.value_or(""));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Plain-text answers are compared by their beginning only, and the JSON ones by their exact
    // detail.
    if (c.plain)
      EXPECT_TRUE(answer.body.starts_with(c.text)) << answer.body;
    else
      EXPECT_EQ(detail(answer), c.text);
  }
  // No refused request, whatever the reason, has left a row behind.
  EXPECT_EQ(count(), 0);
}

TEST_F(WatchHistory, AReadOnlyCredentialMayNotWrite) {
  // Saved from this machine first, so that there is a position the refused writes could have
  // changed or removed.
  ASSERT_EQ(save("5?directory_id=1", R"({"playback_position":10,"duration":100})").status, 200);
  const test::Headers headers{{"Authorization", "Bearer " + token(false)}, {"Content-Type", "application/json"}};
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/watch-history/5?directory_id=1"},
           {"DELETE", "/api/watch-history/5?directory_id=1"},
           {"DELETE", "/api/watch-history"}}) {
    SCOPED_TRACE(method + " " + target);
    const auto answer = server_.request(method, target, headers,
                                        method == "POST" ? R"({"playback_position":20,"duration":100})" : "", LAN_PEER);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.json(), json::parse(R"({"error":"Write access required","detail":"This credential is read-only."})"));
  }
  // The same read-only account can still read, so the 403 above comes from the write and not from
  // a bad token.
  const auto read = server_.request("GET", "/api/watch-history/5?directory_id=1",
                                    {{"Authorization", "Bearer " + token(false)}}, "", LAN_PEER);
  EXPECT_EQ(read.status, 200) << read.body;
  // Still 10: the save of 20 and both deletes had no effect.
  EXPECT_EQ(count("playback_position = 10"), 1);
}

// Positions of a hidden directory are not there for the caller, whatever it asks.
TEST_F(WatchHistory, AHiddenDirectoryKeepsItsPositions) {
  add_folder(primary(), 3, "lan_visible = 0, family_safe = 0");
  add_image(primary(), 3, 6);
  // Saved by this machine with family mode unlocked, the one caller here who can see folder 3.
  ASSERT_EQ(save("6?directory_id=3", R"({"playback_position":10,"duration":100})").status, 200);

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string text;
  };
  // Each text is one that a caller also gets when nothing is there. The delete with a full locator
  // locates no image, and so speaks of missing history and not of a missing image.
  const std::vector<Case> cases = {
      {"GET", "/api/watch-history/6?directory_id=3", "", "Image 6 was not found"},
      {"GET", "/api/watch-history/6", "", "Image 6 was not found"},
      {"POST", "/api/watch-history/6?directory_id=3", R"({"playback_position":50,"duration":100})",
       "Image 6 was not found at the requested watch-history locator"},
      {"DELETE", "/api/watch-history/6?directory_id=3", "", "Image 6 was not found"},
      {"DELETE", "/api/watch-history/6?library_id=primary&directory_id=3", "", "No watch history for image 6"},
  };
  for (const bool lan : {true, false}) {
    // Each round tests one flag: the local-network caller is stopped by lan_visible = 0, the
    // locked host by family_safe = 0.
    server_.state().family_mode_locked = !lan;  // this machine under the family-mode lock
    for (const auto& c : cases) {
      SCOPED_TRACE((lan ? "local network " : "locked host ") + c.method + " " + c.target);
      const auto answer = call(c.method, c.target, c.body, lan);
      EXPECT_EQ(answer.status, 404) << answer.body;
      EXPECT_EQ(detail(answer), c.text);
    }
  }
  // The lock must be lifted before the last read, which would otherwise be a 404 as well.
  server_.state().family_mode_locked = false;
  EXPECT_EQ(count("directory_id = 3 AND playback_position = 10"), 1);
  EXPECT_EQ(call("GET", "/api/watch-history/6?directory_id=3").json()["playback_position"], 10.0);
}

// Six rows go in: three of the primary library in folders 1, 3 and 4, two without a library, and
// one of a library that isn't mounted. Clearing goes by the row's library and directory, so it
// doesn't matter that folders 3 and 4 hold no image 5.
TEST_F(WatchHistory, ARestrictedClearForgetsOnlyWhatTheCallerMaySee) {
  add_folder(primary(), 3, "lan_visible = 1, family_safe = 0");
  add_folder(primary(), 4, "lan_visible = 0, family_safe = 1");
  const std::string uuid = primary_uuid();
  for (std::int64_t directory : {1, 3, 4})
    exec(fmt::format("INSERT INTO watch_history (library_id, directory_id, image_id, playback_position) "
                     "VALUES ('{}', {}, 5, 10)",
                     uuid, directory));
  exec("INSERT INTO watch_history (library_id, directory_id, image_id, playback_position) VALUES (NULL, 1, 5, 10)");
  exec("INSERT INTO watch_history (library_id, directory_id, image_id, playback_position) VALUES (NULL, NULL, 5, 10)");
  exec("INSERT INTO watch_history (library_id, directory_id, image_id, playback_position) "
       "VALUES ('unmounted-uuid', 1, 5, 10)");

  // The local network sees folders 1 and 3.
  auto answer = call("DELETE", "/api/watch-history", {}, true);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"deleted":2,"success":true})");
  // The rows of folders 1 and 3 are gone and only folder 4's is left. The row without a library in
  // folder 1 was not counted as visible, although the folder is.
  EXPECT_EQ(count(fmt::format("library_id = '{}'", uuid)), 1);

  // This machine under the lock sees folders 1, 2 and 4.
  server_.state().family_mode_locked = true;
  answer = call("DELETE", "/api/watch-history");
  EXPECT_EQ(answer.body, R"({"deleted":1,"success":true})");
  // What remains are the two rows without a library and the one of the unmounted library. A
  // restricted caller leaves these alone; only the unrestricted clear below removes them.
  EXPECT_EQ(count(), 3);

  server_.state().family_mode_locked = false;
  EXPECT_EQ(call("DELETE", "/api/watch-history").body, R"({"deleted":3,"success":true})");
}

// A request naming a directory that has no database leaves none behind.
TEST_F(WatchHistory, AnUnknownDirectoryLeavesNoDatabase) {
  // Only works out where the database would be, so that the checks at the end can look for it.
  const fs::path database = primary().directory_dbs().database_path(999);
  auto answer = call("GET", "/api/watch-history/5?directory_id=999");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(detail(answer), "Image 5 was not found");
  answer = save("5?directory_id=999", R"({"playback_position":10,"duration":100})");
  EXPECT_EQ(answer.status, 404);
  answer = call("DELETE", "/api/watch-history/5?directory_id=999", {}, true);
  EXPECT_EQ(answer.status, 404);
  // A full locator skips the search for the image and so takes another path through the server,
  // which must not create the database either.
  answer = call("DELETE", "/api/watch-history/5?library_id=primary&directory_id=999");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(detail(answer), "No watch history for image 5");
  EXPECT_FALSE(fs::exists(database));
  // SQLite keeps its write-ahead log beside the database under this suffix, so a leftover log
  // would also show that one had been opened.
  EXPECT_FALSE(fs::exists(database.string() + "-wal"));
}

}  // namespace

namespace {

// This machine with family mode unlocked reads no folder flags at all: with
// the folder table gone its requests still succeed, while a local-network
// caller's need it.
TEST_F(WatchHistory, TheUnrestrictedCallerReadsNoFolderFlags) {
  ASSERT_EQ(save("5?directory_id=1", R"({"playback_position":10,"duration":100})").status, 200);
  // From here on, any query that reads the folder table under its usual name fails, which makes a
  // hidden read of the flags visible as an error.
  exec("ALTER TABLE watch_directories RENAME TO watch_directories_gone");

  EXPECT_EQ(call("GET", "/api/watch-history/5?directory_id=1").status, 200);
  EXPECT_EQ(save("5?directory_id=1", R"({"playback_position":20,"duration":100})").status, 200);
  const auto lan = call("GET", "/api/watch-history/5?directory_id=1", {}, true);
  // This also proves that the rename takes effect. When the flags can't be read, the restricted
  // caller gets an error and not the position.
  EXPECT_EQ(lan.status, 500);
  EXPECT_TRUE(detail(lan).starts_with("Failed to query visible directories: ")) << lan.body;
  EXPECT_EQ(call("DELETE", "/api/watch-history/5?library_id=primary&directory_id=1").status, 200);
  // Zero, because the delete just before took the only row. What counts is that the clear succeeds
  // without the folder table.
  EXPECT_EQ(call("DELETE", "/api/watch-history").body, R"({"deleted":0,"success":true})");
}

}  // namespace

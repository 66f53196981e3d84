// Repairing watched directories over HTTP against the real server: records
// of files moved inside the tree follow them (only to a file with the same
// name and the same content), records of files that are gone go with their
// images, nothing is removed unless the directory's drive vouches for it,
// and the bulk route sweeps the thumbnails no image shows any more.
//
// Records of files the program never saw move are written with SQL; the
// files themselves need no picture content, since a repair judges files by
// name and content hash only.
#include "services/importer/hashing.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};
const std::string LAN_PEER = "192.168.1.5";

struct Record {
  std::string path;
  std::string status;
  std::int64_t file_exists = 0;
};

class DirectoryRepair : public ::testing::Test {
 protected:
  fs::path folder(const std::string& name) {
    const fs::path path = media_ / name;
    fs::create_directories(path);
    return path;
  }
  // A file with content of its own (the text given), its folders made.
  static fs::path put(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    test::write_file(path, content);
    return path;
  }

  std::int64_t add(const fs::path& path, bool recursive = true) {
    auto answer = server_.request("POST", "/api/directories", JSON_TYPE,
                                  json({{"path", path.string()}, {"recursive", recursive}}).dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["id"].get<std::int64_t>();
  }
  test::HttpResponse repair(std::int64_t id, const std::string& query = "", const test::Headers& headers = {},
                            const std::string& peer = "127.0.0.1") {
    return server_.request("POST", "/api/directories/" + std::to_string(id) + "/repair" + query, headers, {}, peer);
  }
  test::HttpResponse bulk(const json& body, const test::Headers& headers = JSON_TYPE,
                          const std::string& peer = "127.0.0.1") {
    return server_.request("POST", "/api/directories/bulk-repair", headers, body.dump(), peer);
  }

  void library_exec(const std::string& sql) { server_.state().libraries.primary()->pool().get()->exec(sql); }
  db::DbPool::Connection directory(std::int64_t id) {
    return server_.state().libraries.primary()->directory_dbs().get_pool(id).get();
  }
  fs::path database(std::int64_t id) { return server_.data_dir() / "directories" / (std::to_string(id) + ".db"); }

  std::int64_t seed_image(std::int64_t id, const std::string& hash) {
    auto connection = directory(id);
    SQLite::Statement image(*connection, "INSERT INTO images (filename, file_hash) VALUES ('seed', ?1)");
    image.bind(1, hash);
    image.exec();
    return connection->getLastInsertRowid();
  }
  std::int64_t seed_file(std::int64_t id, std::int64_t image_id, const fs::path& path, bool discarded = false,
                         const std::string& status = "available") {
    auto connection = directory(id);
    SQLite::Statement file(*connection,
                           "INSERT INTO image_files (image_id, original_path, curation_discarded_at, file_status) "
                           "VALUES (?1, ?2, ?3, ?4)");
    file.bind(1, image_id);
    file.bind(2, path.string());
    if (discarded) file.bind(3, "2026-01-01T00:00:00Z");
    file.bind(4, status);
    file.exec();
    return connection->getLastInsertRowid();
  }
  // One image of content `hash` with one file row at `path`; the file row's id.
  std::int64_t seed(std::int64_t id, const fs::path& path, const std::string& hash, bool discarded = false,
                    const std::string& status = "available") {
    return seed_file(id, seed_image(id, hash), path, discarded, status);
  }
  static std::string hash_of(const fs::path& file) { return services::importer::compute_quick_hash(file); }

  std::optional<Record> record(std::int64_t id, std::int64_t file_id) {
    auto connection = directory(id);
    SQLite::Statement query(*connection,
                            "SELECT original_path, file_status, file_exists FROM image_files WHERE id = ?1");
    query.bind(1, file_id);
    if (!query.executeStep()) return std::nullopt;
    return Record{query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getInt64()};
  }
  std::int64_t count(std::int64_t id, const std::string& sql) { return directory(id)->execAndGet(sql).getInt64(); }
  std::int64_t image_of(std::int64_t id, std::int64_t file_id) {
    return count(id, "SELECT image_id FROM image_files WHERE id = " + std::to_string(file_id));
  }
  bool has_image(std::int64_t id, std::int64_t image_id) {
    return count(id, "SELECT COUNT(*) FROM images WHERE id = " + std::to_string(image_id)) == 1;
  }

  fs::path thumbnail(const std::string& hash) {
    return server_.data_dir() / "thumbnails" / (hash.substr(0, 16) + ".webp");
  }
  fs::path make_thumbnail(const std::string& hash) { return put(thumbnail(hash), "webp of " + hash); }

  test::Headers lan_token() {
    library_exec("INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) VALUES "
                 "(7, 'lan', 'x', 'local_network', 1)");
    server::middleware::access_control::Claims claims{
        7, "lan", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
    return {{"Authorization", "Bearer " + encode_claims(claims, server_.state().jwt_secret)},
            {"Content-Type", "application/json"}};
  }

  test::TestServer server_;
  test::TempDir media_dir_;
  fs::path media_ = fs::canonical(media_dir_.path());
};

TEST_F(DirectoryRepair, RecordsFollowTheirFilesOnlyToTheOneSameNamedFileWithTheirContent) {
  const fs::path pics = folder("pics");
  const std::int64_t id = add(pics);

  // Moved into a subfolder, beside a link back up that would walk forever.
  const fs::path moved_to = put(pics / "sub" / "a.png", "picture a");
  fs::create_directory_symlink("..", pics / "sub" / "loop");
  const std::int64_t moved = seed(id, pics / "a.png", hash_of(moved_to));
  // A name found twice: no match. Its image goes, and its thumbnail with it.
  put(pics / "x" / "twice.png", "twice one");
  put(pics / "y" / "twice.png", "twice two");
  const std::int64_t twice = seed(id, pics / "twice.png", hash_of(pics / "x" / "twice.png"));
  const std::int64_t twice_image = image_of(id, twice);
  const fs::path twice_thumbnail = make_thumbnail(hash_of(pics / "x" / "twice.png"));
  // The same name holding other content: no match either.
  put(pics / "z" / "other.png", "someone else's picture");
  const std::int64_t other = seed(id, pics / "other.png", "0123456789abcdef");
  // Present, and back from an unplugged drive.
  const fs::path here = put(pics / "here.png", "here");
  const std::int64_t present = seed(id, here, hash_of(here), false, "drive_offline");
  // In a dumpster below the directory: gone unless curation put it there.
  const fs::path dumped = put(pics / "dumpster" / "d.png", "dumped");
  const std::int64_t leftover = seed(id, dumped, hash_of(dumped));
  const fs::path discarded_file = put(pics / "dumpster" / "kept.png", "discarded");
  const std::int64_t discarded = seed(id, discarded_file, hash_of(discarded_file), true);
  // A file that only a dumpster holds is no candidate.
  const fs::path dumpster_only = put(pics / "dumpster" / "only.png", "only in the dumpster");
  const std::int64_t not_found = seed(id, pics / "only.png", hash_of(dumpster_only));
  // An image with two files, one gone for good: the image and its thumbnail stay.
  const fs::path kept_file = put(pics / "two" / "kept.png", "two files");
  const std::int64_t kept_of_two = seed(id, kept_file, hash_of(kept_file));
  const std::int64_t gone_of_two = seed_file(id, image_of(id, kept_of_two), pics / "two" / "gone.png");
  const fs::path two_thumbnail = make_thumbnail(hash_of(kept_file));
  // A missing record whose one candidate another record holds already: a duplicate.
  const fs::path held = put(pics / "e" / "dup.png", "held");
  const std::int64_t holder = seed(id, held, hash_of(held));
  const std::int64_t duplicate = seed_file(id, image_of(id, holder), pics / "dup.png");

  auto answer = repair(id);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Names once: a.png, other.png, here.png, kept.png, dup.png (twice.png twice; the dumpster unseen).
  EXPECT_EQ(answer.body, json({{"directory_id", id},
                               {"files_on_disk", 5},
                               {"removed", 6},
                               {"repaired", 1},
                               {"valid", 4}})
                             .dump());

  const auto relinked = record(id, moved);
  ASSERT_TRUE(relinked);
  EXPECT_EQ(relinked->path, moved_to.string());
  EXPECT_EQ(relinked->status, "available");
  EXPECT_EQ(relinked->file_exists, 1);
  EXPECT_EQ(record(id, present)->status, "available");
  EXPECT_TRUE(record(id, discarded));
  EXPECT_TRUE(record(id, kept_of_two));
  EXPECT_TRUE(record(id, holder));
  for (const auto gone : {twice, other, leftover, not_found, gone_of_two, duplicate}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(record(id, gone));
  }
  EXPECT_FALSE(has_image(id, twice_image));
  EXPECT_FALSE(fs::exists(twice_thumbnail));
  EXPECT_TRUE(fs::exists(two_thumbnail));
  EXPECT_EQ(count(id, "SELECT COUNT(*) FROM images"), 5);
  // Nothing on disk was touched.
  EXPECT_TRUE(fs::exists(dumped));
  EXPECT_TRUE(fs::exists(pics / "y" / "twice.png"));

  // A second run finds everything in place.
  auto again = repair(id);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["valid"], 5);
  EXPECT_EQ(again.json()["repaired"], 0);
  EXPECT_EQ(again.json()["removed"], 0);
}

TEST_F(DirectoryRepair, NamesMatchExactlyAndOnlyMediaFilesAreCandidates) {
  const fs::path pics = folder("pics");
  const std::int64_t id = add(pics);
  // Letter case counts; audio, other files and names with a second dot are no media candidates.
  const fs::path upper = put(pics / "sub" / "IMG_1.JPG", "upper case");
  const std::int64_t other_case = seed(id, pics / "img_1.jpg", hash_of(upper));
  const fs::path song = put(pics / "sub" / "song.mp3", "a song");
  const std::int64_t audio = seed(id, pics / "song.mp3", hash_of(song));
  const fs::path notes = put(pics / "sub" / "notes.txt", "notes");
  const std::int64_t text = seed(id, pics / "notes.txt", hash_of(notes));
  const fs::path dotted = put(pics / "sub" / "photo.final.png", "two dots");
  const std::int64_t two_dots = seed(id, pics / "photo.final.png", hash_of(dotted));
  // Two missing records of one image with the same name and one candidate:
  // the first takes it, the second is then a duplicate.
  const fs::path moved_to = put(pics / "sub" / "b.png", "b");
  const std::int64_t first = seed(id, pics / "b.png", hash_of(moved_to));
  const std::int64_t second = seed_file(id, image_of(id, first), pics / "old" / "b.png");

  auto answer = repair(id);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, json({{"directory_id", id},
                               {"files_on_disk", 2},
                               {"removed", 5},
                               {"repaired", 1},
                               {"valid", 0}})
                             .dump());
  EXPECT_EQ(record(id, first)->path, moved_to.string());
  for (const auto gone : {other_case, audio, text, two_dots, second}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(record(id, gone));
  }
  EXPECT_TRUE(has_image(id, image_of(id, first)));
}

TEST_F(DirectoryRepair, ADirectoryBelowAFolderNamedDumpsterKeepsItsRecordsAndIsWalked) {
  const fs::path pics = folder("dumpster/pics");
  const std::int64_t id = add(pics);
  const fs::path here = put(pics / "here.png", "here");
  const std::int64_t present = seed(id, here, hash_of(here));
  const fs::path moved_to = put(pics / "sub" / "a.png", "moved");
  const std::int64_t moved = seed(id, pics / "a.png", hash_of(moved_to));
  // Its own dumpster is still one.
  const fs::path dumped = put(pics / "dumpster" / "b.png", "dumped");
  const std::int64_t leftover = seed(id, dumped, hash_of(dumped));

  auto answer = repair(id);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, json({{"directory_id", id},
                               {"files_on_disk", 2},
                               {"removed", 1},
                               {"repaired", 1},
                               {"valid", 1}})
                             .dump());
  EXPECT_TRUE(record(id, present));
  EXPECT_EQ(record(id, moved)->path, moved_to.string());
  EXPECT_FALSE(record(id, leftover));
}

TEST_F(DirectoryRepair, ADirectoryWithoutSubfoldersOffersOnlyItsOwnFiles) {
  const fs::path flat = folder("flat");
  const std::int64_t id = add(flat, false);
  put(flat / "top.png", "top");
  const fs::path below = put(flat / "sub" / "a.png", "below");
  put(flat / "sub" / "b.png", "also below");
  const std::int64_t moved = seed(id, flat / "a.png", hash_of(below));

  auto answer = repair(id);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, json({{"directory_id", id},
                               {"files_on_disk", 1},
                               {"removed", 1},
                               {"repaired", 0},
                               {"valid", 0}})
                             .dump());
  EXPECT_FALSE(record(id, moved));
}

TEST_F(DirectoryRepair, NothingIsRemovedThatTheDriveDoesNotVouchFor) {
  // A root gone or emptied: refused, nothing changed.
  struct Case {
    std::string name;
    bool remove_root;
  };
  for (const Case& c : {Case{"absent", true}, Case{"emptied", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path root = folder(c.name);
    const std::int64_t id = add(root);
    const std::int64_t file = seed(id, root / "a.png", "aaaa");
    if (c.remove_root) fs::remove(root);
    auto answer = repair(id);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, R"({"detail":"Directory path does not exist"})");
    ASSERT_TRUE(record(id, file));
    EXPECT_EQ(record(id, file)->status, "available");
  }

  // Online: a lookup that cannot tell (a link loop) keeps its record; a
  // record outside the directory whose drive is gone is marked offline; one
  // outside whose folder is there but whose file is gone goes.
  const fs::path pics = folder("pics");
  const std::int64_t id = add(pics);
  put(pics / "other.png", "something");
  fs::create_symlink("looping.png", pics / "looping.png");
  const std::int64_t undecided = seed(id, pics / "looping.png", "bbbb");
  std::mt19937_64 random(std::random_device{}());
  const fs::path offline = fs::path("/qm-offline-" + std::to_string(random())) / "pics" / "a.png";
  const std::int64_t unplugged = seed(id, offline, "cccc");
  const std::int64_t gone = seed(id, media_ / "a.png", "dddd");

  auto answer = repair(id);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["removed"], 1);
  EXPECT_EQ(answer.json()["valid"], 0);
  EXPECT_EQ(record(id, undecided)->status, "available");
  EXPECT_EQ(record(id, unplugged)->status, "drive_offline");
  EXPECT_FALSE(record(id, gone));
}

TEST_F(DirectoryRepair, BadInputAndDirectoriesTheCallerMayNotSee) {
  const fs::path pics = folder("pics");
  const std::int64_t id = add(pics);
  const std::int64_t hidden = add(folder("hidden"));
  library_exec("UPDATE watch_directories SET lan_visible = 0, family_safe = 0 WHERE name = 'hidden'");

  EXPECT_EQ(server_.request("POST", "/api/directories/abc/repair").status, 400);
  auto library = repair(id, "?library_id=nope");
  EXPECT_EQ(library.status, 404);
  EXPECT_EQ(library.body, R"({"detail":"Library 'nope' not found or not mounted"})");
  auto missing = repair(999);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Directory not found"})");
  EXPECT_FALSE(fs::exists(database(999)));
  const auto lan = lan_token();
  auto unseen = repair(hidden, "", lan, LAN_PEER);
  EXPECT_EQ(unseen.status, 404);
  EXPECT_EQ(unseen.body, R"({"detail":"Directory not found"})");
  EXPECT_EQ(repair(id, "", lan, LAN_PEER).status, 200);

  // A directory whose database is gone has nothing to repair, and gets none.
  server_.state().libraries.primary()->directory_dbs().delete_database(id);
  auto without = repair(id);
  EXPECT_EQ(without.status, 200) << without.body;
  EXPECT_FALSE(fs::exists(database(id)));

  struct Rejection {
    std::string body;
    test::Headers headers;
    int status;
    std::string starts;
  };
  const Rejection rejections[] = {
      {R"({"directory_ids":[],"library_id":"nope"})", JSON_TYPE, 200,
       R"({"results":[],"total":{"orphan_thumbnails":0,"removed":0,"repaired":0,"valid":0}})"},
      {R"({"directory_ids":[1],"library_id":"nope"})", JSON_TYPE, 404,
       R"({"detail":"Library 'nope' not found or not mounted"})"},
      {R"({})", JSON_TYPE, 422, ""},
      {R"({"directory_ids":["1"]})", JSON_TYPE, 422, ""},
      {R"({"directory_ids":[1.5]})", JSON_TYPE, 422, ""},
      {R"({"directory_ids":[1]})", {}, 415, ""},
  };
  for (const auto& r : rejections) {
    SCOPED_TRACE(r.body);
    auto answer = bulk(json::parse(r.body), r.headers);
    EXPECT_EQ(answer.status, r.status);
    EXPECT_TRUE(answer.body.starts_with(r.starts)) << answer.body;
  }

  // In the bulk results, hidden ids and ids without a row read the same.
  const std::string not_found = "Not found: Directory not found";
  auto results = bulk({{"directory_ids", {999, hidden}}}, lan, LAN_PEER);
  ASSERT_EQ(results.status, 200) << results.body;
  EXPECT_EQ(results.json()["results"], json::parse(R"([{"directory_id":999,"error":")" + not_found +
                                                   R"("},{"directory_id":)" + std::to_string(hidden) +
                                                   R"(,"error":")" + not_found + R"("}])"));
  EXPECT_FALSE(fs::exists(database(999)));
}

TEST_F(DirectoryRepair, BulkRepairSumsItsDirectoriesAndSweepsOrphanThumbnails) {
  const fs::path pics = folder("pics");
  const std::int64_t id = add(pics);
  const fs::path moved_to = put(pics / "sub" / "a.png", "moved");
  fs::create_directory_symlink("..", pics / "sub" / "loop");
  const std::int64_t moved = seed(id, pics / "a.png", hash_of(moved_to));
  const fs::path kept_thumbnail = make_thumbnail(hash_of(moved_to));
  const fs::path gone = folder("gone");
  const std::int64_t gone_id = add(gone);
  fs::remove(gone);

  // Thumbnails of no image: an old stray, and one written while the sweep
  // runs (its change time after the sweep's start). Other files are never candidates.
  const fs::path stray = make_thumbnail("0000000000000000");
  const fs::path fresh = make_thumbnail("1111111111111111");
  fs::last_write_time(fresh, fs::file_time_type::clock::now() + std::chrono::hours(1));
  const fs::path marker = put(server_.data_dir() / "thumbnails" / "2222222222222222.failed", "");
  const fs::path other = put(server_.data_dir() / "thumbnails" / "notes.txt", "x");

  auto answer = bulk({{"directory_ids", {gone_id, id}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json expected = {
      {"message", "Repaired 2 directories: 0 OK, 1 fixed, 0 removed, 1 orphan thumbnails cleaned"},
      {"results",
       {{{"directory_id", gone_id}, {"error", "Bad request: Directory path does not exist"}},
        {{"directory_id", id}, {"files_on_disk", 1}, {"removed", 0}, {"repaired", 1}, {"valid", 0}}}},
      {"total", {{"orphan_thumbnails", 1}, {"removed", 0}, {"repaired", 1}, {"valid", 0}}}};
  EXPECT_EQ(answer.json(), expected);
  EXPECT_EQ(record(id, moved)->path, moved_to.string());
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(kept_thumbnail));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(DirectoryRepair, TheSweepDeletesNothingWhenADirectoryDatabaseCannotBeRead) {
  const fs::path pics = folder("pics");
  const std::int64_t id = add(pics);
  const fs::path stray = make_thumbnail("0000000000000000");
  test::write_file(server_.data_dir() / "directories" / "77.db", std::string(4096, 'G'));
  test::LogCapture log;

  auto answer = bulk({{"directory_ids", {id}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["total"]["orphan_thumbnails"], 0);
  EXPECT_TRUE(fs::exists(stray));
  const auto warnings = log.matching("directory database 77 could not be read");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, spdlog::level::warn);

  // Once every database reads, the stray goes.
  fs::remove(server_.data_dir() / "directories" / "77.db");
  auto swept = bulk({{"directory_ids", {id}}});
  EXPECT_EQ(swept.json()["total"]["orphan_thumbnails"], 1);
  EXPECT_FALSE(fs::exists(stray));
}

}  // namespace

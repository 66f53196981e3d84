// A copy out of the per-directory databases that the real program never gets
// to finish: killed outright (SIGKILL) while it copies, while it undoes a
// copy, and while it deletes the databases it copied from. Started again on
// the same data directory, the program must find library.db whole, every
// source database as it was (or gone only when library.db held all of it),
// and a new copy must complete what the killed one began.
#include "program/program_run.h"
#include "support/eventually.h"
#include "support/migration_fixture.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <algorithm>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::test;
using nlohmann::json;
namespace fs = std::filesystem;
namespace fixture = quillmarsh::test::migration_fixture;

namespace {

constexpr std::int64_t ROWS = 50000;
constexpr std::int64_t TAGS = 12;
constexpr std::int64_t ABSENT_TAG = 99999;
// Every tenth image of both directories has the hash "shared-<n>", the same n
// in both; the image library.db held before is one of them.
constexpr const char* LEGACY_HASH = "shared-10";
constexpr std::int64_t DISTINCT_HASHES = 2 * (ROWS - ROWS / 10) + ROWS / 10;
const json BOTH = {{"mode", "selective"}, {"directory_ids", {1, 2}}};

std::int64_t scalar(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement query(db, sql);
  if (!query.executeStep()) throw std::runtime_error("no row for " + sql);
  return query.getColumn(0).getInt64();
}

// A connection of the test's own to library.db, beside the program's.
SQLite::Database open_main(const fs::path& file, bool read_only = true) {
  SQLite::Database db(file.string(), (read_only ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE) | SQLite::OPEN_URI);
  db.setBusyTimeout(60000);
  return db;
}

void attach_source(SQLite::Database& db, const fs::path& file) {
  db.exec("ATTACH DATABASE 'file:" + file.string() + "?mode=ro' AS src");
}

// Source rows of the attached database that library.db lacks: hashes, file
// paths (on the image of the same hash), and tags of tags library.db has.
std::int64_t missing_hashes(SQLite::Database& db) {
  return scalar(db, "SELECT COUNT(*) FROM src.images s WHERE NOT EXISTS"
                    " (SELECT 1 FROM main.images m WHERE m.file_hash = s.file_hash)");
}
std::int64_t missing_paths(SQLite::Database& db, bool only_present_images) {
  return scalar(db, std::string("SELECT COUNT(*) FROM src.image_files f JOIN src.images s ON s.id = f.image_id") +
                        (only_present_images ? " JOIN main.images pm ON pm.file_hash = s.file_hash" : "") +
                        " WHERE NOT EXISTS (SELECT 1 FROM main.image_files mf JOIN main.images m ON m.id = mf.image_id"
                        " WHERE mf.original_path = f.original_path AND m.file_hash = s.file_hash)");
}
std::int64_t missing_tags(SQLite::Database& db, bool only_present_images) {
  return scalar(db, std::string("SELECT COUNT(*) FROM src.image_tags t JOIN src.images s ON s.id = t.image_id") +
                        (only_present_images ? " JOIN main.images pm ON pm.file_hash = s.file_hash" : "") +
                        " WHERE t.tag_id IN (SELECT id FROM main.tags) AND NOT EXISTS"
                        " (SELECT 1 FROM main.image_tags mt JOIN main.images m ON m.id = mt.image_id"
                        " WHERE mt.tag_id = t.tag_id AND m.file_hash = s.file_hash)");
}
// Source images of the attached database that library.db holds in part: an
// image of the same hash carrying some of this directory's file rows but not
// all of them, or not all of its tags of tags library.db has. Each image of
// each directory is copied whole or not at all; another directory's copy of a
// shared hash may already be there without this one's rows.
//
// With `unshared_only`, hashes both directories hold are passed over: an undo
// takes the tags one directory attached to such an image in that directory's
// step, also where the other directory's rows name the same tag, so between
// the two steps the other directory's part lacks them.
std::int64_t partly_copied(SQLite::Database& db, bool unshared_only = false) {
  return scalar(db,
                std::string("SELECT COUNT(*) FROM src.images s JOIN main.images m ON m.file_hash = s.file_hash WHERE ") +
                (unshared_only ? "s.file_hash NOT LIKE 'shared-%' AND " : "") + "EXISTS"
                " (SELECT 1 FROM src.image_files f JOIN main.image_files mf ON mf.original_path = f.original_path"
                " AND mf.image_id = m.id WHERE f.image_id = s.id) AND (EXISTS (SELECT 1 FROM src.image_files f"
                " WHERE f.image_id = s.id AND NOT EXISTS (SELECT 1 FROM main.image_files mf WHERE mf.original_path ="
                " f.original_path AND mf.image_id = m.id)) OR EXISTS (SELECT 1 FROM src.image_tags t WHERE"
                " t.image_id = s.id AND t.tag_id IN (SELECT id FROM main.tags) AND NOT EXISTS (SELECT 1 FROM"
                " main.image_tags mt WHERE mt.image_id = m.id AND mt.tag_id = t.tag_id)))");
}

// Copied images whose 29 fields differ from the source row of their hash.
std::int64_t differing_fields(SQLite::Database& db) {
  return scalar(db,
                std::string("SELECT COUNT(*) FROM src.images s JOIN main.images m ON m.file_hash = s.file_hash"
                            " WHERE s.file_hash != '") +
                    LEGACY_HASH +
                    "' AND NOT (m.filename IS s.filename AND m.original_filename IS s.original_filename"
                    " AND m.perceptual_hash IS s.perceptual_hash AND m.width IS s.width AND m.height IS s.height"
                    " AND m.file_size IS s.file_size AND m.duration IS s.duration AND m.rating IS s.rating"
                    " AND m.prompt IS s.prompt AND m.negative_prompt IS s.negative_prompt"
                    " AND m.model_name IS s.model_name AND m.sampler IS s.sampler AND m.seed IS s.seed"
                    " AND m.steps IS s.steps AND m.cfg_scale IS s.cfg_scale AND m.source_url IS s.source_url"
                    " AND m.num_faces IS s.num_faces AND m.min_detected_age IS s.min_detected_age"
                    " AND m.max_detected_age IS s.max_detected_age AND m.detected_ages IS s.detected_ages"
                    " AND m.age_detection_data IS s.age_detection_data AND m.is_favorite IS s.is_favorite"
                    " AND m.import_source IS s.import_source AND m.view_count IS s.view_count"
                    " AND m.created_at IS s.created_at AND m.updated_at IS s.updated_at"
                    " AND m.file_created_at IS s.file_created_at AND m.file_modified_at IS s.file_modified_at)");
}

// Polls `done` without pause until it holds or `within` has passed: the
// moment to kill in lasts only as long as the copy, which is short.
template <class Predicate>
bool poll_closely(Predicate done, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The migration stream of a running program, read as the page reads it.
class MigrationStream {
 public:
  explicit MigrationStream(std::uint16_t port) : connection_(port) {
    connection_.write_raw("GET /api/settings/migration/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\n\r\n");
    buffer_ = connection_.read_raw(30s, R"("type":"connected")");
    EXPECT_NE(buffer_.find(R"("type":"connected")"), std::string::npos) << buffer_;
  }

  // The data of the next event of `type`, waiting up to `limit` for it. One
  // read covers the whole wait: a read that runs out of time closes the
  // connection.
  json next(const std::string& type, std::chrono::milliseconds limit) {
    const std::string marker = R"("type":")" + type + R"(")";
    if (buffer_.find(marker, scanned_) == std::string::npos) buffer_ += connection_.read_raw(limit, marker);
    const auto at = buffer_.find(marker, scanned_);
    if (at != std::string::npos && buffer_.find('\n', at) == std::string::npos) {
      buffer_ += connection_.read_raw(10s, "\n");
    }
    const auto end = at == std::string::npos ? std::string::npos : buffer_.find('\n', at);
    const auto start = at == std::string::npos ? std::string::npos : buffer_.rfind("data: ", at);
    if (end != std::string::npos && start != std::string::npos) {
      scanned_ = end;
      const auto envelope = json::parse(buffer_.substr(start + 6, end - start - 6), nullptr, false);
      if (envelope.is_object()) return envelope["data"];
    }
    ADD_FAILURE() << "no " << type << " event in " << buffer_.substr(scanned_);
    return json::object();
  }

 private:
  ClientConnection connection_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

void stop(ProgramRun& program) {
  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}

void kill_outright(ProgramRun& program) {
  ::kill(program.pid(), SIGKILL);
  EXPECT_EQ(program.wait_exit(), std::nullopt);
  EXPECT_FALSE(program.running());
}

// A request that runs until it answers (or the program dies), beside the test.
util::process::Child call_in_background(std::uint16_t port, const std::string& method, const std::string& path,
                                        const json& body) {
  util::process::Options options;
  options.argv = {"curl", "-s", "--max-time", "300", "-X", method, "-H", "Content-Type: application/json",
                  "-d",   body.dump(), "http://127.0.0.1:" + std::to_string(port) + path};
  options.stdout_mode = util::process::Output::Discard;
  options.stderr_mode = util::process::Output::Discard;
  options.kill_on_drop = true;
  return util::process::Child::spawn(options);
}

// Two watched directories of 50,000 images each, at paths that do not exist
// (so no scan of the program's own touches their databases), 12 tags, and
// one image library.db held before, with its own file, tag and collection.
class MigrationKill : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      ProgramRun first(home_);
      ASSERT_NE(first.port(), 0);
      stop(first);
    }
    ASSERT_TRUE(fs::exists(library_db()));
    {
      auto db = open_main(library_db(), false);
      SQLite::Transaction transaction(db);
      for (std::int64_t k = 1; k <= TAGS; ++k) {
        db.exec("INSERT INTO tags (id, name) VALUES (" + std::to_string(k) + ", 'kill tag " + std::to_string(k) + "')");
      }
      for (std::int64_t id : {1, 2}) {
        SQLite::Statement insert(db, "INSERT INTO watch_directories (id, path, name, enabled) VALUES (?1, ?2, NULL, 0)");
        insert.bind(1, id);
        insert.bind(2, folder(id).string());
        insert.exec();
      }
      db.exec(std::string("INSERT INTO images (filename, file_hash, rating, prompt, created_at) VALUES"
                          " ('legacy.png', '") +
              LEGACY_HASH + "', 'pg13', 'the library''s own', '2023-01-01 00:00:00')");
      legacy_id_ = db.getLastInsertRowid();
      db.exec("INSERT INTO image_files (image_id, original_path) VALUES (" + std::to_string(legacy_id_) + ", '" +
              (media_.path() / "legacy.png").string() + "')");
      db.exec("INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (" + std::to_string(legacy_id_) + ", 1, 1)");
      db.exec("INSERT INTO collections (name, cover_image_id) VALUES ('Kept', " + std::to_string(legacy_id_) + ")");
      transaction.commit();
    }
    fs::create_directories(directories());
    std::vector<std::int64_t> pool;
    for (std::int64_t k = 1; k <= TAGS; ++k) pool.push_back(k);
    pool.push_back(ABSENT_TAG);
    for (std::int64_t id : {1, 2}) {
      fixture::BulkOptions options;
      options.count = ROWS;
      options.hash_prefix = "dir" + std::to_string(id) + "-";
      options.folder = folder(id);
      options.prompt_chars = 120;
      options.files_per_image = 1.2;
      options.tags_per_image = 2;
      options.tag_pool = pool;
      options.shared_fraction = 0.1;
      fixture::write_bulk_v1_directory_db(source(id), options);
    }
  }

  fs::path library_db() const { return home_.data_dir() / "library.db"; }
  fs::path directories() const { return home_.data_dir() / "directories"; }
  fs::path source(std::int64_t id) const { return directories() / (std::to_string(id) + ".db"); }
  fs::path folder(std::int64_t id) const { return media_.path() / ("missing-" + std::to_string(id)); }

  std::int64_t main_images() {
    auto db = open_main(library_db());
    return scalar(db, "SELECT COUNT(*) FROM images");
  }

  // Waits for `condition` over library.db, read with the test's own
  // connection as often as it can, and kills the program the moment it holds.
  void kill_when(ProgramRun& program, const std::function<bool(SQLite::Database&)>& condition) {
    auto db = open_main(library_db());
    const bool reached = poll_closely([&] { return condition(db); }, 240s);
    kill_outright(program);
    ASSERT_TRUE(reached) << program.output();
  }

  void expect_library_whole(bool unshared_only = false) {
    auto db = open_main(library_db());
    {
      // Finished before anything is attached: an open statement keeps a read open.
      SQLite::Statement check(db, "PRAGMA integrity_check");
      ASSERT_TRUE(check.executeStep());
      EXPECT_EQ(check.getColumn(0).getString(), "ok");
    }
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM images i WHERE NOT EXISTS"
                         " (SELECT 1 FROM image_files f WHERE f.image_id = i.id)"),
              0);
    for (std::int64_t id : {1, 2}) {
      if (!fs::exists(source(id))) continue;
      attach_source(db, source(id));
      EXPECT_EQ(partly_copied(db, unshared_only), 0) << "directory " << id;
      db.exec("DETACH DATABASE src");
    }
  }

  void expect_legacy_intact() {
    auto db = open_main(library_db());
    EXPECT_EQ(scalar(db, std::string("SELECT id FROM images WHERE file_hash = '") + LEGACY_HASH + "'"), legacy_id_);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM images WHERE id = " + std::to_string(legacy_id_) +
                             " AND filename = 'legacy.png' AND rating = 'pg13' AND prompt = 'the library''s own'"),
              1);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM image_files WHERE image_id = " + std::to_string(legacy_id_) +
                             " AND original_path = '" + (media_.path() / "legacy.png").string() + "'"),
              1);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM image_tags WHERE image_id = " + std::to_string(legacy_id_) +
                             " AND tag_id = 1"),
              1);
    EXPECT_EQ(scalar(db, "SELECT cover_image_id FROM collections WHERE name = 'Kept'"), legacy_id_);
  }

  std::map<std::int64_t, std::string> digests() {
    std::map<std::int64_t, std::string> out;
    for (std::int64_t id : {1, 2}) {
      if (fs::exists(source(id))) out[id] = fixture::source_digest(source(id));
    }
    return out;
  }

  // One whole copy of both directories; answers its migration_completed.
  json copy_all(ProgramRun& program) {
    MigrationStream stream(program.port());
    const ProgramApi api(program.port());
    EXPECT_EQ(api.call("POST", "/api/settings/migration/start", BOTH),
              (json{{"message", "Migration started"}, {"success", true}}));
    return stream.next("migration_completed", 280s);
  }

  ProgramHome home_;
  TempDir media_;
  std::int64_t legacy_id_ = 0;
};

TEST_F(MigrationKill, AKillDuringTheCopyLeavesWholeImagesAndTheNextCopyCompletesIt) {
  {
    // The sources are brought up to date by the program's opening; their
    // rows are what the digests cover.
    ProgramRun program(home_);
    const ProgramApi api(program.port());
    ASSERT_EQ(api.call("POST", "/api/settings/migration/start", BOTH),
              (json{{"message", "Migration started"}, {"success", true}}));
    kill_when(program, [](SQLite::Database& db) { return scalar(db, "SELECT COUNT(*) FROM images") > 1; });
  }
  const auto killed_at = main_images();
  ASSERT_GT(killed_at, 1);
  ASSERT_LT(killed_at, DISTINCT_HASHES) << "the copy finished before the kill";
  const auto before = digests();
  ASSERT_EQ(before.size(), 2u);

  ProgramRun program(home_);
  const ProgramApi api(program.port());
  expect_library_whole();
  expect_legacy_intact();
  EXPECT_EQ(digests(), before);
  EXPECT_EQ(api.call("GET", "/api/settings/migration").value("status", ""), "idle");

  const auto completed = copy_all(program);
  EXPECT_EQ(completed.value("total_failed", -1), 0) << completed;
  EXPECT_EQ(completed.value("total_migrated", -1), 2 * ROWS) << completed;
  {
    auto db = open_main(library_db());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM images"), DISTINCT_HASHES);
    EXPECT_EQ(scalar(db, "SELECT COUNT(DISTINCT file_hash) FROM images"), DISTINCT_HASHES);
    for (std::int64_t id : {1, 2}) {
      attach_source(db, source(id));
      EXPECT_EQ(missing_hashes(db), 0) << "directory " << id;
      EXPECT_EQ(missing_paths(db, false), 0) << "directory " << id;
      EXPECT_EQ(missing_tags(db, false), 0) << "directory " << id;
      EXPECT_EQ(differing_fields(db), 0) << "directory " << id;
      db.exec("DETACH DATABASE src");
    }
  }
  expect_library_whole();
  expect_legacy_intact();
  EXPECT_EQ(digests(), before);

  auto counts = [this] {
    auto db = open_main(library_db());
    return std::vector<std::int64_t>{scalar(db, "SELECT COUNT(*) FROM images"),
                                     scalar(db, "SELECT COUNT(*) FROM image_files"),
                                     scalar(db, "SELECT COUNT(*) FROM image_tags")};
  };
  const auto after_copy = counts();
  const auto again = copy_all(program);
  EXPECT_EQ(again.value("total_skipped", -1), 2 * ROWS) << again;
  EXPECT_EQ(again.value("total_failed", -1), 0) << again;
  EXPECT_EQ(counts(), after_copy);
  stop(program);
}

TEST_F(MigrationKill, AKillDuringCleanupLeavesEachImageWholeOrGone) {
  {
    ProgramRun program(home_);
    const auto completed = copy_all(program);
    ASSERT_EQ(completed.value("total_failed", -1), 0) << completed;
    ASSERT_EQ(main_images(), DISTINCT_HASHES);
    auto cleanup = call_in_background(program.port(), "POST", "/api/settings/migration/cleanup", json::object());
    kill_when(program, [](SQLite::Database& db) {
      return scalar(db, "SELECT COUNT(*) FROM images") < DISTINCT_HASHES;
    });
  }
  const auto killed_at = main_images();
  ASSERT_LT(killed_at, DISTINCT_HASHES);
  ASSERT_GT(killed_at, 1) << "the cleanup finished before the kill";
  const auto before = digests();

  ProgramRun program(home_);
  const ProgramApi api(program.port());
  expect_library_whole(true);
  expect_legacy_intact();
  EXPECT_EQ(digests(), before);
  EXPECT_EQ(api.call("GET", "/api/settings/migration").value("status", ""), "idle");
  stop(program);
}

TEST_F(MigrationKill, AKillDuringDeleteSourceLosesNoDatabaseLibraryDbDidNotHoldWhole) {
  std::map<std::int64_t, std::string> before;
  {
    ProgramRun program(home_);
    const auto completed = copy_all(program);
    ASSERT_EQ(completed.value("total_failed", -1), 0) << completed;
    before = digests();
    // One image that only directory 2 holds leaves library.db again: that
    // database must survive whatever the deletion gets to.
    {
      auto db = open_main(library_db(), false);
      db.exec("PRAGMA foreign_keys = ON");
      db.exec("DELETE FROM images WHERE file_hash = 'dir2-1'");
    }
    auto removal =
        call_in_background(program.port(), "POST", "/api/settings/migration/delete-source", json{{"mode", "all"}});
    const auto listing = [this] {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(directories())) names.push_back(entry.path().filename());
      std::sort(names.begin(), names.end());
      return names;
    };
    const auto at_start = listing();
    const bool changed = poll_closely([&] { return listing() != at_start; }, 240s);
    kill_outright(program);
    ASSERT_TRUE(changed) << program.output();
  }

  ProgramRun program(home_);
  expect_library_whole();
  expect_legacy_intact();
  ASSERT_TRUE(fs::exists(source(2)));
  EXPECT_EQ(fixture::source_digest(source(2)), before[2]);
  for (std::int64_t id : {1, 2}) {
    const auto db = source(id);
    if (fs::exists(db)) {
      EXPECT_EQ(fixture::source_digest(db), before[id]) << id;
    } else {
      EXPECT_FALSE(fs::exists(db.string() + "-wal")) << id;
    }
  }
  stop(program);
}

}  // namespace

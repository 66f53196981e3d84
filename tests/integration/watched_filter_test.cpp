// The gallery's watched_status filter reads every library's positions from
// the primary library's watch_history, where the player saves them keyed by
// the library's uuid: GET /api/images (per directory, one directory, the
// legacy layout) and GET /api/images/folders, for the primary library and for
// mounted ones. Each library's own watch_history table is never read.
#include "support/image_library.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <vector>

using namespace quillmarsh;
using nlohmann::json;

namespace {

using Keys = std::set<std::pair<std::string, std::int64_t>>;  // library uuid, image id

enum class Watch { Done, Started, Opened };

void insert_watch(db::library::Library& into, const std::string& library_uuid, std::int64_t directory_id,
                  std::int64_t image_id, Watch watch) {
  auto connection = into.pool().get();
  SQLite::Statement insert(*connection,
                           "INSERT INTO watch_history (image_id, directory_id, library_id, playback_position, "
                           "duration, completed) VALUES (?1, ?2, ?3, ?4, 100, ?5)");
  insert.bind(1, static_cast<int64_t>(image_id));
  insert.bind(2, static_cast<int64_t>(directory_id));
  insert.bind(3, library_uuid);
  insert.bind(4, watch == Watch::Done ? 95.0 : watch == Watch::Started ? 30.0 : 0.0);
  insert.bind(5, watch == Watch::Done ? 1 : 0);
  insert.exec();
}

class WatchedFilter : public ::testing::Test {
 protected:
  // Directory 1 in the primary library and in a mounted one, whose databases
  // number their images alike, so only the uuid tells the rows apart:
  //   primary 1, 2 done; 3, 4 started; 5, 6 never opened
  //   mounted 1, 2 never opened; 3, 4 done; 5, 6 started; 7 opened at 0
  // A legacy mounted library keeps images 1 (done), 2 (started), 3 (never
  // opened) in its library.db, filed under directory 1.
  WatchedFilter()
      : primary_(*server_.state().libraries.primary()),
        mounted_library_(db::library::Library::open(mounted_root_.path(), "Second")),
        legacy_library_(db::library::Library::open(legacy_root_.path(), "Archive")),
        mounted_(*mounted_library_),
        legacy_(*legacy_library_) {
    server_.state().libraries.register_mounted(mounted_library_);
    server_.state().libraries.register_mounted(legacy_library_);
    primary_.add_directory(1);
    mounted_.add_directory(1);
    for (int n = 0; n < 6; ++n) primary_.add_image(1, {.import_source = "/clips"});
    for (int n = 0; n < 7; ++n) mounted_.add_image(1, {.import_source = "/clips"});
    legacy_.add_directory_row(1);
    for (int n = 0; n < 3; ++n) legacy_.add_legacy_image(1, {});

    auto& kept = primary_.library();
    const std::string p = primary_uuid(), m = mounted_uuid(), l = legacy_uuid();
    for (const auto& [uuid, image, watch] : std::vector<std::tuple<std::string, std::int64_t, Watch>>{
             {p, 1, Watch::Done},    {p, 2, Watch::Done},    {p, 3, Watch::Started}, {p, 4, Watch::Started},
             {m, 3, Watch::Done},    {m, 4, Watch::Done},    {m, 5, Watch::Started}, {m, 6, Watch::Started},
             {m, 7, Watch::Opened},  {l, 1, Watch::Done},    {l, 2, Watch::Started}})
      insert_watch(kept, uuid, 1, image, watch);
    // Rows in the mounted libraries' own tables, which the player never
    // writes: were they read, images 1 and 3 would count as watched.
    insert_watch(*mounted_library_, m, 1, 1, Watch::Done);
    insert_watch(*legacy_library_, l, 1, 3, Watch::Done);
  }

  std::string primary_uuid() { return server_.state().libraries.primary()->uuid(); }
  std::string mounted_uuid() { return mounted_library_->uuid(); }
  std::string legacy_uuid() { return legacy_library_->uuid(); }

  json get(const std::string& target) {
    auto answer = server_.request("GET", target);
    EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
    return answer.json();
  }

  Keys list(const std::string& query) {
    Keys keys;
    const auto answer = get("/api/images?per_page=100&" + query);
    for (const auto& image : answer["images"])
      keys.emplace(image.value("library_id", std::string("legacy")), image["id"].get<std::int64_t>());
    EXPECT_EQ(answer["total"].get<std::size_t>(), keys.size()) << query;
    return keys;
  }

  // library uuid (or "" for every library) -> the count of the one folder.
  std::int64_t folder_count(const std::string& query) {
    const auto answer = get("/api/images/folders?" + query);
    if (answer["folders"].empty()) return 0;
    EXPECT_EQ(answer["folders"].size(), 1u) << query;
    return answer["folders"][0]["count"].get<std::int64_t>();
  }

  test::TestServer server_;
  test::TempDir mounted_root_;
  test::TempDir legacy_root_;
  test::ImageLibrary primary_;
  db::library::LibraryHandle mounted_library_;
  db::library::LibraryHandle legacy_library_;
  test::ImageLibrary mounted_;
  test::ImageLibrary legacy_;
};

TEST_F(WatchedFilter, EachLibraryMatchesItsOwnRowsOfThePrimaryTable) {
  const std::string p = primary_uuid(), m = mounted_uuid();
  struct Case {
    std::string query;
    Keys expected;
  };
  const std::vector<Case> cases = {
      {"library_id=" + m + "&watched_status=watched", {{m, 3}, {m, 4}}},
      {"library_id=" + m + "&watched_status=in_progress", {{m, 5}, {m, 6}}},
      // Image 7 was opened: any row means it is no longer unwatched.
      {"library_id=" + m + "&watched_status=unwatched", {{m, 1}, {m, 2}}},
      {"library_id=" + m + "&directory_id=1&watched_status=watched", {{m, 3}, {m, 4}}},
      {"library_id=" + m + "&directory_id=1&watched_status=in_progress", {{m, 5}, {m, 6}}},
      {"library_id=" + m + "&directory_id=1&watched_status=unwatched", {{m, 1}, {m, 2}}},
      {"library_id=primary&watched_status=watched", {{p, 1}, {p, 2}}},
      {"library_id=" + p + "&watched_status=in_progress", {{p, 3}, {p, 4}}},
      {"library_id=primary&watched_status=unwatched", {{p, 5}, {p, 6}}},
      {"directory_id=1&watched_status=watched", {{p, 1}, {p, 2}}},
      {"watched_status=watched", {{p, 1}, {p, 2}, {m, 3}, {m, 4}}},
      {"watched_status=in_progress", {{p, 3}, {p, 4}, {m, 5}, {m, 6}}},
      {"watched_status=unwatched", {{p, 5}, {p, 6}, {m, 1}, {m, 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(list(c.query), c.expected) << c.query;
}

TEST_F(WatchedFilter, ALegacyLibraryMatchesItsRowsOfThePrimaryTable) {
  // Legacy records carry no library_id; list() files them under "legacy".
  const std::string l = legacy_uuid();
  struct Case {
    std::string query;
    Keys expected;
  };
  const std::vector<Case> cases = {
      {"library_id=" + l + "&watched_status=watched", {{"legacy", 1}}},
      {"library_id=" + l + "&watched_status=in_progress", {{"legacy", 2}}},
      {"library_id=" + l + "&watched_status=unwatched", {{"legacy", 3}}},
      {"library_id=" + l + "&directory_id=1&watched_status=watched", {{"legacy", 1}}},
      {"library_id=" + l + "&directory_id=1&watched_status=unwatched", {{"legacy", 3}}},
      {"library_id=" + l, {{"legacy", 1}, {"legacy", 2}, {"legacy", 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(list(c.query), c.expected) << c.query;
}

TEST_F(WatchedFilter, FoldersCountTheRowsOfTheListedLibrary) {
  const std::string m = mounted_uuid();
  struct Case {
    std::string query;
    std::int64_t count;
  };
  const std::vector<Case> cases = {
      {"library_id=" + m + "&watched_status=watched", 2},
      {"library_id=" + m + "&watched_status=in_progress", 2},
      {"library_id=" + m + "&watched_status=unwatched", 2},
      {"library_id=" + m + "&directory_id=1&watched_status=watched", 2},
      {"library_id=primary&watched_status=watched", 2},
      {"library_id=primary&watched_status=unwatched", 2},
      {"watched_status=watched", 4},
      {"watched_status=in_progress", 4},
      {"watched_status=unwatched", 4},
      {"library_id=" + m, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_count(c.query), c.count) << c.query;
}

}  // namespace

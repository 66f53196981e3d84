// Every route that writes, moves or deletes a library file stays inside the
// watched folders (and the dumpster chosen) when links lead elsewhere: a
// linked folder inside a watched folder, a `dumpster` that is a link, a file
// that is a link. The outside files stay as they were and nothing outside
// gains a file; the ordinary case still works. Also: what adjustments killed
// part-way leave beside the pictures is settled.
#include "services/file_tracker/suppressed_paths.h"
#include "services/importer/import.h"
#include "shell/shell.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "util/work_files.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};

// Every file below `folder` (links listed as links, never followed) and what it holds.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // Keys are full paths, so comparing two snapshots shows a file that was added, removed, renamed
  // or rewritten. Folders get an entry too, which makes a new empty folder show up.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // The link test comes first because is_regular_file follows links: a link to a file would
    // otherwise be listed with its target's content, and replacing it by a real copy would go
    // unnoticed.
    if (entry.is_symlink())
      out[entry.path().string()] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      out[entry.path().string()] = test::read_file(entry.path());
    else
      out[entry.path().string()] = "<folder>";
  }
  return out;
}

// Fixture with a server and three sibling folders: library and target are registered as watched
// folders, outside exists but is not registered. Tests place links in library that lead to outside
// and then call routes on the picture behind them.
class ContainedWrites : public ::testing::Test {
 public:
  ContainedWrites() {
    server_.state().asset_scope.set(std::make_shared<shell::AssetScope>());
    server_.state().suppressed_paths = std::make_shared<services::file_tracker::SuppressedPaths>(1h);
    fs::create_directories(watched_);
    fs::create_directories(target_);
    fs::create_directories(outside_);
    watched_id_ = add(watched_);
    target_id_ = add(target_);
  }
  // The body of a destructor runs before any member is destroyed. Members go in reverse order of
  // declaration, so without this join media_dir_ would go while work in the pool might still use
  // its files.
  ~ContainedWrites() override { server_.state().blocking_pool->join(); }

  std::int64_t add(const fs::path& path) {
    auto answer = server_.request("POST", "/api/directories", JSON_TYPE, json({{"path", path.string()}}).dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["id"].get<std::int64_t>();
  }
  // Each picture made differs from the ones before it.
  std::int64_t picture(const fs::path& path) {
    // The shade runs 20, 29, 38 and so on, and stays below 256 up to the 27th picture of one test
    // (254).
    const int shade = 20 + 9 * made_++;
    fs::create_directories(path.parent_path());
    test::write_picture(path, 8, 8, {double(shade), 90, 160}, ".png");
    // Imports directly through the service, under the id of the library folder, so `path` has to
    // lie below watched_. A failed import is reported but does not end the test; the id is then 0.
    const auto result = services::importer::import_file(server_.state(), *server_.state().libraries.primary(),
                                                        path.string(), watched_id_, false);
    EXPECT_TRUE(result.image_id) << path;
    return result.image_id.value_or(0);
  }
  // Reads the hash the server has on record instead of computing one from the file. An id without
  // a row, such as the 0 of a failed import, makes execAndGet throw.
  std::string hash_of(std::int64_t image_id) {
    auto connection = server_.state().libraries.primary()->directory_dbs().get_pool(watched_id_).get();
    return connection->execAndGet("SELECT file_hash FROM images WHERE id = " + std::to_string(image_id)).getString();
  }
  test::HttpResponse post(const std::string& target, const json& body) {
    return server_.request("POST", target, JSON_TYPE, body.dump());
  }

  test::TestServer server_;
  test::TempDir media_dir_;
  // Resolved so that a temporary folder which is itself reached through a link adds no link of its
  // own to the registered paths. It is initialised from media_dir_, and the folders below from it,
  // so the order of these members matters.
  fs::path media_ = fs::canonical(media_dir_.path());
  fs::path watched_ = media_ / "library";
  fs::path target_ = media_ / "target";
  fs::path outside_ = media_ / "outside";
  std::int64_t watched_id_ = 0;
  std::int64_t target_id_ = 0;
  int made_ = 0;
};

// How a picture comes to be reached through a link.
enum class Link { Folder, File, Dumpster, None };

}  // namespace

// One method for each route under test, all with the same signature, so that the tables below can
// hold them as member pointers and run them in a loop.
class ContainedWritesTable : public ContainedWrites {
 public:
  test::HttpResponse adjust(std::int64_t id) {
    return post(fmt::format("/api/images/{}/adjust?library_id=primary&directory_id={}", id, watched_id_),
                {{"brightness", 40}, {"expected_file_hash", hash_of(id)}});
  }
  test::HttpResponse batch_move(std::int64_t id) {
    // The braces around the id make a JSON array of one: nlohmann reads a brace list as an object
    // only if each item is a pair that starts with a string.
    return post("/api/images/batch/move", {{"image_ids", {id}}, {"target_directory_id", target_id_}});
  }
  test::HttpResponse discard(std::int64_t id) {
    return post(fmt::format("/api/images/{}/curation-discard", id), {{"directory_id", watched_id_}});
  }
  // The id is unused, since the request names the whole folder; the parameter is there to fit the
  // tables' signature.
  test::HttpResponse prune(std::int64_t) {
    return post(fmt::format("/api/directories/{}/prune", watched_id_), json::object());
  }
  test::HttpResponse remove(std::int64_t id) {
    return server_.request(
        "DELETE", fmt::format("/api/images/{}?directory_id={}&library_id=primary&delete_file=true", id, watched_id_));
  }

  // Imports a picture at `name` below the watched folder, then puts it (or
  // the dumpster) behind a link of `link`'s kind into the outside folder.
  // Where the picture's bytes now are.
  fs::path place(Link link, std::int64_t& id) {
    switch (link) {
      case Link::Folder: {
        // The import comes first, while the path is still an ordinary one. The record keeps naming
        // library/sub/p.png, which after the rename and the link leads to outside/sub/p.png.
        id = picture(watched_ / "sub" / "p.png");
        fs::rename(watched_ / "sub", outside_ / "sub");
        fs::create_directory_symlink(outside_ / "sub", watched_ / "sub");
        return outside_ / "sub" / "p.png";
      }
      case Link::File: {
        // Here the folder stays real and just the last part of the path is a link, which a check
        // of the parent folder alone would miss.
        id = picture(watched_ / "p.png");
        fs::rename(watched_ / "p.png", outside_ / "p.png");
        fs::create_symlink(outside_ / "p.png", watched_ / "p.png");
        return outside_ / "p.png";
      }
      case Link::Dumpster:
        // The picture itself stays an ordinary file in this case; the link stands where a
        // discarded picture would go.
        fs::create_directories(outside_ / "trash");
        fs::create_directory_symlink(outside_ / "trash", watched_ / "dumpster");
        [[fallthrough]];
      case Link::None:
        id = picture(watched_ / "p.png");
        return watched_ / "p.png";
    }
    return {};
  }
};

TEST_F(ContainedWritesTable, NoWritingRouteChangesOrAddsAFileOutsideTheWatchedFolders) {
  const struct {
    std::string route;
    test::HttpResponse (ContainedWritesTable::*call)(std::int64_t);
    // The dumpster kind is listed for the two routes that move pictures into the dumpster.
    std::vector<Link> links;
  } routes[] = {
      {"adjust", &ContainedWritesTable::adjust, {Link::Folder, Link::File}},
      {"batch move", &ContainedWritesTable::batch_move, {Link::Folder, Link::File}},
      {"curation discard", &ContainedWritesTable::discard, {Link::Folder, Link::File, Link::Dumpster}},
      {"prune", &ContainedWritesTable::prune, {Link::Folder, Link::File, Link::Dumpster}},
      {"delete", &ContainedWritesTable::remove, {Link::Folder, Link::File}},
  };
  for (const auto& route : routes) {
    for (const Link link : route.links) {
      SCOPED_TRACE(route.route + " through a link of kind " + std::to_string(static_cast<int>(link)));
      std::int64_t id = 0;
      const fs::path bytes_at = place(link, id);
      const std::string content = test::read_file(bytes_at);
      // Taken after place, which itself puts files into the outside folder.
      const auto before = snapshot(outside_);
      const auto answer = (this->*route.call)(id);
      // The status is printed but not checked: what counts here is the files, not how the route
      // words its answer.
      EXPECT_EQ(snapshot(outside_), before) << answer.status << " " << answer.body;
      // For the dumpster kind the bytes lie in the watched folder, which the snapshot of outside
      // does not cover.
      EXPECT_EQ(test::read_file(bytes_at), content);
      if (link == Link::Dumpster) {
        // The picture stays where it was, since it may not go through the link.
        EXPECT_TRUE(fs::exists(watched_ / "p.png")) << answer.body;
      }
      // A fresh scene for the next case.
      fs::remove_all(watched_ / "sub");
      // If this is a link, remove_all deletes the link and leaves its target, so outside is
      // emptied separately below. It is then made again, because place and snapshot need it to
      // exist. The server's records are not reset.
      fs::remove_all(watched_ / "dumpster");
      fs::remove(watched_ / "p.png");
      fs::remove_all(outside_);
      fs::create_directories(outside_);
    }
  }
}

TEST_F(ContainedWritesTable, TheOrdinaryCaseStillWritesMovesAndDeletes) {
  const struct {
    std::string route;
    test::HttpResponse (ContainedWritesTable::*call)(std::int64_t);
    // The lambdas capture nothing, so they get the fixture as an argument, along with the
    // picture's bytes from before the call.
    std::function<void(ContainedWritesTable&, const std::string& content)> check;
  } routes[] = {
      {"adjust", &ContainedWritesTable::adjust,
       [](ContainedWritesTable& t, const std::string& content) {
         EXPECT_NE(test::read_file(t.watched_ / "p.png"), content);
       }},
      {"batch move", &ContainedWritesTable::batch_move,
       [](ContainedWritesTable& t, const std::string& content) {
         EXPECT_FALSE(fs::exists(t.watched_ / "p.png"));
         EXPECT_EQ(test::read_file(t.target_ / "p.png"), content);
       }},
      {"curation discard", &ContainedWritesTable::discard,
       [](ContainedWritesTable& t, const std::string& content) {
         // Neither the fixture nor place makes a dumpster for this case, so the route has to
         // create it.
         EXPECT_EQ(test::read_file(t.watched_ / "dumpster" / "p.png"), content);
       }},
      {"prune", &ContainedWritesTable::prune,
       [](ContainedWritesTable& t, const std::string& content) {
         EXPECT_EQ(test::read_file(t.watched_ / "dumpster" / "p.png"), content);
       }},
      {"delete", &ContainedWritesTable::remove,
       [](ContainedWritesTable& t, const std::string&) { EXPECT_FALSE(fs::exists(t.watched_ / "p.png")); }},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.route);
    std::int64_t id = 0;
    place(Link::None, id);
    const std::string content = test::read_file(watched_ / "p.png");
    const auto answer = (this->*route.call)(id);
    EXPECT_EQ(answer.status, 200) << answer.body;
    route.check(*this, content);
    // Each round uses the same file name. Without this cleaning, the dumpster copy left by the
    // discard round would still be there when prune is checked.
    fs::remove_all(watched_ / "dumpster");
    fs::remove(watched_ / "p.png");
    fs::remove(target_ / "p.png");
  }
}

namespace {

// Two lowercase digits per byte: "kept.png" becomes 6b6570742e706e67. The unsigned type keeps
// bytes above 0x7f from being formatted as negative numbers.
std::string hex_of(std::string_view name) {
  std::string out;
  for (const unsigned char c : name) out += fmt::format("{:02x}", c);
  return out;
}

// Dates a file back to before this process started. The tests pass the process start time as the
// limit, so an aged work file counts as a leftover and a fresh one as still being written.
void age(const fs::path& path, std::chrono::hours by) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

}  // namespace

TEST(InterruptedAdjustments, LeftoversAreRemovedAndAWholeBackupOfAMissingPictureIsPutBack) {
  test::TempDir dir;
  const fs::path folder = dir.path();
  fs::create_directories(folder / "deeper");
  test::write_file(folder / "kept.png", "current picture");
  const struct {
    fs::path name;
    std::string content;
    // Whether the file is aged before the call, and below, whether it is expected to survive it.
    // The defaults describe a leftover that gets removed.
    bool old = true;
    bool stays = false;
  } files[] = {
      {".quillmarsh-adjust-12-345.quillmarsh-adjusting", "half new"},
      {".quillmarsh-backup-12-345.quillmarsh-backup-partial", "half copy"},
      {".quillmarsh-backup-12-346." + hex_of("kept.png") + ".quillmarsh-backup", "older picture"},
      {".quillmarsh-backup-12-347.quillmarsh-backup", "nameless backup"},
      {"deeper/.quillmarsh-adjust-1-2.quillmarsh-adjusting", "below"},
      // Other shapes, and work files of a process still writing them, are left alone.
      {".quillmarsh-adjust-notes.txt", "mine", true, true},
      {".quillmarsh-backup-12-348.quillmarsh-backup.bak", "mine too", true, true},
      {".quillmarsh-backupx-1-2.quillmarsh-backup", "mine as well", true, true},
      {".quillmarsh-adjust-12-349.quillmarsh-adjusting", "being written", false, true},
  };
  for (const auto& file : files) {
    test::write_file(folder / file.name, file.content);
    if (file.old) age(folder / file.name, 24h);
  }
  // No gone.png exists, so this backup holds the last copy of the picture and is expected back
  // under the name decoded from its hex part. The backup of kept.png is removed instead, as that
  // picture is still there.
  const fs::path backup = folder / (".quillmarsh-backup-12-350." + hex_of("gone.png") + ".quillmarsh-backup");
  test::write_file(backup, "the previous picture");
  age(backup, 24h);
  // A link of the backup's shape is not ours to follow or move.
  test::write_file(dir.path() / "elsewhere.txt", "elsewhere");
  const fs::path link = folder / (".quillmarsh-backup-12-351." + hex_of("linked.png") + ".quillmarsh-backup");
  fs::create_symlink(dir.path() / "elsewhere.txt", link);

  // Six is the five table entries that do not stay plus the backup put back as gone.png. The true
  // argument includes subfolders, which is how the file in deeper gets counted.
  EXPECT_EQ(util::settle_adjustments_below(folder, true, util::process_start_time()), 6u);

  EXPECT_EQ(test::read_file(folder / "gone.png"), "the previous picture");
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(test::read_file(folder / "kept.png"), "current picture");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(folder / "linked.png"));
  for (const auto& file : files) {
    SCOPED_TRACE(file.name.string());
    EXPECT_EQ(fs::exists(folder / file.name), file.stays);
  }
}

TEST(InterruptedAdjustments, AFlatFolderIsSettledWithoutItsSubfolders) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "sub");
  const fs::path top = dir.path() / ".quillmarsh-adjust-1-2.quillmarsh-adjusting";
  const fs::path below = dir.path() / "sub" / ".quillmarsh-adjust-1-2.quillmarsh-adjusting";
  // Both files have the same name and age, so their depth is all that can make the difference.
  for (const auto& path : {top, below}) {
    test::write_file(path, "x");
    age(path, 1h);
  }
  EXPECT_EQ(util::settle_adjustments_below(dir.path(), false, util::process_start_time()), 1u);
  EXPECT_FALSE(fs::exists(top));
  EXPECT_TRUE(fs::exists(below));
}

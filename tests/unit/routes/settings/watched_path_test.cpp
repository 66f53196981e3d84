/*
 * Checks two guards on paths named by a caller: one admits a path only within a watched directory
 * of a library, the other refuses system folders and the program's data folder. Most tests share a
 * fixture that builds a small tree in a temporary folder, adds watch rows to the primary library
 * and turns each outcome into one string. Location is decided before existence, so a path outside
 * gets the same 403 whether or not it exists.
 */
#include "routes/settings/watched_path.h"

#include "server/app_error.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace quillmarsh;
using routes::settings::path_within;
using routes::settings::validate_watched_path;
using server::middleware::access_control::AccessScope;
namespace fs = std::filesystem;

namespace {

// Of its folders, a and hidden are watched, ab and outside are not. ab begins like a, so comparing
// plain text prefixes would admit it. hidden is disabled and not visible on the local network.
// Members are built in the order declared, so data must stand before state and media_dir before
// media.
class WatchedPath : public ::testing::Test {
 protected:
  WatchedPath() : state(app::AppState::create(data.path(), 0, 2)) {
    fs::create_directories(media / "a" / "sub");
    fs::create_directories(media / "ab");
    fs::create_directories(media / "hidden");
    fs::create_directories(media / "outside");
    test::write_file(media / "a" / "clip.mp4", "12345");
    test::write_file(media / "a" / "sub" / "deep.png", "x");
    test::write_file(media / "ab" / "clip.mp4", "x");
    test::write_file(media / "hidden" / "clip.mp4", "x");
    test::write_file(media / "outside" / "secret.txt", "x");
    watch(state->libraries.primary()->pool(), media / "a", "");
    watch(state->libraries.primary()->pool(), media / "hidden", ", lan_visible = 0, enabled = 0");
  }

  // settings is a piece of SQL that continues the SET list, so it must begin with a comma. SQLite
  // keeps the last row id per connection, so the insert and the update have to share one.
  static void watch(const db::DbPool& pool, const fs::path& path, const std::string& settings) {
    auto connection = pool.get();
    SQLite::Statement insert(*connection, "INSERT INTO watch_directories (path, name) VALUES (?1, 'x')");
    insert.bind(1, path.string());
    insert.exec();
    if (!settings.empty())
      connection->exec("UPDATE watch_directories SET name = 'x'" + settings +
                       " WHERE id = " + std::to_string(connection->getLastInsertRowid()));
  }

  // The error's status and message, or "200 <canonical path>".
  std::string check(const std::string& path, std::optional<routes::visibility::Viewer> viewer = std::nullopt) {
    try {
      return "200 " + validate_watched_path(*state, path, viewer).string();
    } catch (const server::AppError& e) {
      return std::to_string(e.status()) + " " + e.message();
    }
  }

  test::TempDir data;
  test::TempDir media_dir;
  // Canonical, so that expected texts match the resolved paths even where the temporary folder is
  // reached through a link.
  fs::path media = fs::canonical(media_dir.path());
  std::shared_ptr<app::AppState> state;
};

const std::string OUTSIDE = "403 Path is not within a watched directory";
const std::string INVALID = "400 Invalid file path";

}  // namespace

TEST(WatchedPathContainment, ComparesWholeComponents) {
  // The first argument is the containing folder. It counts as within itself, a slash at the end of
  // either path changes nothing, and a parent is not within its child.
  EXPECT_TRUE(path_within("/media/a", "/media/a"));
  EXPECT_TRUE(path_within("/media/a", "/media/a/x/y.mp4"));
  EXPECT_TRUE(path_within("/media/a/", "/media/a/x"));
  EXPECT_TRUE(path_within("/media/a", "/media/a/"));
  EXPECT_TRUE(path_within("/", "/anything"));
  EXPECT_FALSE(path_within("/media/a", "/media/ab/y.mp4"));
  EXPECT_FALSE(path_within("/media/a", "/media"));
  EXPECT_FALSE(path_within("/media/a/x", "/media/a"));
}

TEST_F(WatchedPath, AdmitsOnlyPathsInsideAWatchedDirectory) {
  const std::string a = (media / "a").string();
  // The null character is added as a string of its own because it would end a literal. Such a path
  // is refused whole; cut at that point it would name the existing clip.mp4. The empty path is
  // refused too and not taken for the working directory.
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {a + "/clip.mp4", "200 " + a + "/clip.mp4"},
      {a + "//sub/./../clip.mp4", "200 " + a + "/clip.mp4"},
      {a, "200 " + a},  // the directory itself: what it is, is the caller's question
      {a + "/sub/deep.png", "200 " + a + "/sub/deep.png"},
      {(media / "ab" / "clip.mp4").string(), OUTSIDE},
      {a + "/../outside/secret.txt", OUTSIDE},
      {(media / "outside" / "secret.txt").string(), OUTSIDE},
      // Outside, existing or not, the answer is the same.
      {(media / "outside" / "no-such-file").string(), OUTSIDE},
      {"/etc/passwd", OUTSIDE},
      {"/quillmarsh-no-such-dir/x", OUTSIDE},
      // Inside but absent: only now does existence show.
      {a + "/no-such-clip.mp4", INVALID},
      {"", INVALID},
      {a + "/clip.mp4" + std::string(1, '\0') + "x", INVALID},
      // Disabled directories still count.
      {(media / "hidden" / "clip.mp4").string(), "200 " + (media / "hidden" / "clip.mp4").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.path), c.expected) << c.path;
}

TEST_F(WatchedPath, SymbolicLinksAreJudgedByTheirTargetsToo) {
  // escape.txt lies in a by its spelling and outside by its target, way-in.mp4 the other way
  // round. Both are refused, so a path has to pass on both counts.
  fs::create_symlink(media / "outside" / "secret.txt", media / "a" / "escape.txt");
  fs::create_symlink(media / "a" / "clip.mp4", media / "outside" / "way-in.mp4");
  fs::create_directories(media / "links");
  fs::create_directory_symlink(media / "a", media / "links" / "watched-through-link");
  watch(state->libraries.primary()->pool(), media / "links" / "watched-through-link", "");

  EXPECT_EQ(check((media / "a" / "escape.txt").string()), OUTSIDE);
  // A link from outside leads in, but the path as given lies outside.
  EXPECT_EQ(check((media / "outside" / "way-in.mp4").string()), OUTSIDE);
  // A watched directory that is itself a link admits what lies under its target.
  EXPECT_EQ(check((media / "links" / "watched-through-link" / "clip.mp4").string()),
            "200 " + (media / "a" / "clip.mp4").string());
}

TEST_F(WatchedPath, RelativePathsResolveAgainstTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow, before the temporary folder goes.
  const auto saved = fs::current_path();
  fs::current_path(media / "a" / "sub");
  EXPECT_EQ(check("../clip.mp4"), "200 " + (media / "a" / "clip.mp4").string());
  EXPECT_EQ(check("../../outside/secret.txt"), OUTSIDE);
  fs::current_path(saved);
}

TEST_F(WatchedPath, AViewerSeesOnlyItsDirectories) {
  // hidden has lan_visible = 0, which shuts out the network viewer but not the local one. When no
  // viewer is passed, that flag does not matter.
  const routes::visibility::Viewer lan{AccessScope::LocalNetwork, false};
  EXPECT_EQ(check((media / "hidden" / "clip.mp4").string(), lan), OUTSIDE);
  EXPECT_EQ(check((media / "a" / "clip.mp4").string(), lan), "200 " + (media / "a" / "clip.mp4").string());
  const routes::visibility::Viewer host{AccessScope::Localhost, false};
  EXPECT_EQ(check((media / "hidden" / "clip.mp4").string(), host), "200 " + (media / "hidden" / "clip.mp4").string());
}

TEST_F(WatchedPath, MountedLibrariesCountAndVanishedDirectoriesDoNot) {
  test::TempDir other_root;
  fs::create_directories(media / "mounted");
  test::write_file(media / "mounted" / "m.png", "x");
  auto other = db::library::Library::open(other_root.path(), "Other");
  watch(other->pool(), media / "mounted", "");
  // The watch row lies in the second library's own database; mounting that library is what brings
  // the row into the check.
  state->libraries.register_mounted(other);
  EXPECT_EQ(check((media / "mounted" / "m.png").string()), "200 " + (media / "mounted" / "m.png").string());

  // The row for a stays behind. A path under it still counts as inside by its spelling, so a
  // missing file gives 400, and the leftover row neither admits the unwatched folder nor breaks
  // the check for it.
  fs::remove_all(media / "a");
  fs::create_directories(media / "elsewhere");
  test::write_file(media / "elsewhere" / "clip.mp4", "x");
  EXPECT_EQ(check((media / "a" / "clip.mp4").string()), INVALID);
  EXPECT_EQ(check((media / "elsewhere" / "clip.mp4").string()), OUTSIDE);
}

TEST(ReservedFolders, SystemFoldersAndTheDataFolderAreRefusedInEverySpelling) {
  test::TempDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  const fs::path data = root / "data";
  fs::create_directories(data / "thumbnails");
  fs::create_directories(root / "media" / "run");
  fs::create_directory_symlink(data, root / "data-link");
  fs::create_directory_symlink("/proc", root / "proc-link");

  auto check = [&](const fs::path& folder, const fs::path& data_dir) -> std::string {
    try {
      routes::settings::refuse_reserved_folder(folder, data_dir);
      return "ok";
    } catch (const server::AppError& e) {
      return std::to_string(e.status()) + " " + e.message();
    }
  };
  // Links are followed to reach the decision, but the message repeats the folder as it was passed
  // in.
  const std::string system = "400 Cannot use a system folder: ";
  const std::string own = "400 Cannot use the program's data folder: ";
  struct Case {
    fs::path folder;
    std::string expected;
  };
  // The root folder is refused only as itself, not with all that lies below it. run is reserved at
  // the top level alone, so media/run is allowed, and procs is a different component from proc.
  // database does not exist here, so acceptance does not depend on existence.
  const Case cases[] = {
      {"/", system + "/"},
      {"/proc", system + "/proc"},
      {"/proc/self", system + "/proc/self"},
      {"/sys/kernel", system + "/sys/kernel"},
      {"/dev", system + "/dev"},
      {"/run/user", system + "/run/user"},
      {root / "proc-link", system + (root / "proc-link").string()},
      {data, own + data.string()},
      {data / "thumbnails", own + (data / "thumbnails").string()},
      {root / "data-link" / "thumbnails", own + (root / "data-link" / "thumbnails").string()},
      {root / "media" / "run", "ok"},
      {root / "database", "ok"},  // shares a prefix with the data folder, not a component
      {root, "ok"},               // a folder above the data folder stays allowed
      {"/procs", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.folder, data), c.expected) << c.folder;
  }
  // The data folder given through a link is recognised as well.
  EXPECT_EQ(check(data / "thumbnails", root / "data-link"), own + (data / "thumbnails").string());
}

// The steps routes take before their own SQL: the library a request names,
// the database of a directory it names, the walk over the directories a
// caller may see, and the ratings it may see. None of them makes a file.
#include "routes/request_steps.h"

#include "server/app_error.h"
#include "support/image_library.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

using namespace quillmarsh;
namespace steps = routes::request_steps;
namespace fs = std::filesystem;
using Scope = server::middleware::access_control::AccessScope;

namespace {

// Takes a snapshot of the names directly in the folder. Comparing two snapshots shows whether a
// step left a new file behind, not whether a file's content changed.
std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Runs a step that must fail and returns its error as an AppError, converting a DomainError, so
// callers can compare status and message in one form. A step that does not throw is recorded as a
// failure and yields a filler error, which lets the remaining checks run. Other exceptions pass
// through.
template <class F>
server::AppError refusal(F&& step) {
  try {
    step();
  } catch (const server::AppError& e) {
    return e;
  } catch (const util::DomainError& e) {
    return server::api_error_from_domain(e);
  }
  ADD_FAILURE() << "no refusal";
  return server::AppError::internal("none");
}

}  // namespace

TEST(RequestSteps, LibrariesAreNamedExactlyAsSent) {
  test::TempDir data;
  test::TempDir other_root;
  auto state = app::AppState::create(data.path(), 8790, 1);
  const auto primary = state->libraries.primary();
  auto other = db::library::Library::open(other_root.path(), "Other");
  state->libraries.register_mounted(other);

  // An absent id and the literal primary both mean the primary library, which also answers to its
  // own uuid.
  EXPECT_EQ(steps::resolve_library(*state, std::nullopt), primary);
  EXPECT_EQ(steps::resolve_library(*state, std::string("primary")), primary);
  EXPECT_EQ(steps::resolve_library(*state, primary->uuid()), primary);
  EXPECT_EQ(steps::resolve_library(*state, other->uuid()), other);
  // Case and surrounding spaces count, and an empty id is not the same as an absent one. The
  // message repeats the id unchanged, spaces included.
  for (const std::string& id : std::vector<std::string>{"Primary", "", " primary", "nowhere", other->uuid() + " "}) {
    SCOPED_TRACE(id);
    const auto error = refusal([&] { steps::resolve_library(*state, id); });
    EXPECT_EQ(error.status(), 404);
    EXPECT_EQ(error.message(), "Library '" + id + "' not found or not mounted");
  }
  // Unregistering is enough to make the uuid unknown, though the test still holds the library.
  state->libraries.unregister_mounted(other->uuid());
  EXPECT_EQ(refusal([&] { steps::resolve_library(*state, other->uuid()); }).status(), 404);
}

TEST(RequestSteps, ANamedDirectoryMustPassItsCheckAndIsNeverCreated) {
  test::TempDir root;
  auto library = db::library::Library::open(root.path(), "Steps");
  test::ImageLibrary fixture(*library);
  fixture.add_directory(1);
  fixture.add_directory_row(2);  // a row without a database
  const fs::path databases = library->directory_dbs().base_dir();
  const auto before = files_in(databases);
  auto library_db = steps::library_connection(*library);

  using Check = steps::DirectoryCheck;
  struct Case {
    std::int64_t id;
    Check check;
    bool found;
  };
  // Directory 1 has a row and a database, 2 only a row, 3 neither. A row alone is not enough: 2 is
  // refused under either check.
  const Case cases[] = {
      {1, Check::DatabaseFile, true}, {1, Check::WatchRow, true},   {2, Check::DatabaseFile, false},
      {2, Check::WatchRow, false},    {3, Check::DatabaseFile, false}, {3, Check::WatchRow, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + (c.check == Check::WatchRow ? " row" : " file"));
    auto open = [&] {
      return steps::directory_pool(*library, c.id, c.check, "Watch directory not found", &*library_db);
    };
    if (c.found) {
      auto pool = open();
      EXPECT_NO_THROW(steps::connection(pool));
      continue;
    }
    const auto error = refusal(open);
    EXPECT_EQ(error.status(), 404);
    EXPECT_EQ(error.message(), "Watch directory not found");
  }
  // Has to be compared before the damaged file below is written. Equal sets show that asking for 2
  // and 3 left no new database file.
  EXPECT_EQ(files_in(databases), before);

  // A file that is no database fails with its own text.
  test::write_file(databases / "4.db", std::string(4096, 'x'));
  // The file exists, so the answer is 500 and not a 404 with the text passed in. 4096 bytes of x
  // lack the header SQLite expects, whereas an empty file would open as an empty database.
  const auto damaged = refusal([&] { steps::directory_pool(*library, 4, Check::DatabaseFile, "Gone"); });
  EXPECT_EQ(damaged.status(), 500);
  EXPECT_EQ(damaged.message(), "Directory database 4 is damaged: file is not a database");
}

TEST(RequestSteps, TheWalkVisitsTheDatabasesThatExistAmongTheVisible) {
  test::TempDir root;
  auto library = db::library::Library::open(root.path(), "Walk");
  test::ImageLibrary fixture(*library);
  fixture.add_directory(1);
  fixture.add_directory(2);
  fixture.add_directory_row(3);
  const fs::path databases = library->directory_dbs().base_dir();
  test::write_file(databases / "5.db", std::string(4096, 'x'));  // damaged: skipped
  test::write_file(databases / "notes.txt", "x");
  const auto before = files_in(databases);

  struct Case {
    std::optional<routes::visibility::DirectorySet> visible;
    std::set<std::int64_t> visited;
  };
  // Directory 3 has a row but no database, 5 is damaged and 9 has neither, so the set 2, 3, 5, 9
  // visits 2 alone. No set means no restriction, while an empty set visits nothing.
  const Case cases[] = {
      {std::nullopt, {1, 2}},
      {routes::visibility::DirectorySet{}, {}},
      {routes::visibility::DirectorySet{2, 3, 5, 9}, {2}},
      {routes::visibility::DirectorySet{1, 2}, {1, 2}},
  };
  for (const auto& c : cases) {
    std::set<std::int64_t> visited;
    steps::for_each_directory(library->directory_dbs(), c.visible, [&](std::int64_t id, SQLite::Database& db) {
      // Reading from images shows that the callback gets an open database with its tables in
      // place.
      EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM images").getInt64(), 0);
      visited.insert(id);
    });
    EXPECT_EQ(visited, c.visited);
  }
  // The walk must not create a database for directory 3 merely because a caller may see it.
  EXPECT_EQ(files_in(databases), before);
}

TEST(RequestSteps, ScopesNameTheirDirectoriesAndRatings) {
  test::TempDir root;
  auto library = db::library::Library::open(root.path(), "Scope");
  test::ImageLibrary fixture(*library);
  // The rows are opposite in all three flags, so no directory is both public and family safe.
  fixture.add_directory_row(1, {.lan_visible = true, .public_access = false, .family_safe = true});
  fixture.add_directory_row(2, {.lan_visible = false, .public_access = true, .family_safe = false});
  auto library_db = steps::library_connection(*library);

  const std::vector<std::string> all = {"pg", "pg13", "r", "x", "xxx"};
  const std::vector<std::string> family = {"pg", "pg13"};
  EXPECT_EQ(steps::allowed_ratings(false), all);
  EXPECT_EQ(steps::allowed_ratings(true), family);

  struct Case {
    routes::visibility::Viewer viewer;
    std::optional<routes::visibility::DirectorySet> directories;
    std::vector<std::string> ratings;
  };
  // With its second member set, a viewer is limited to family safe directories and the shorter
  // rating list. For the public scope that asks for both public (2) and family safe (1), which
  // leaves the empty set. This is still a restriction, unlike the std::nullopt of the first case.
  const Case cases[] = {
      {{Scope::Localhost, false}, std::nullopt, all},
      {{Scope::Localhost, true}, routes::visibility::DirectorySet{1}, family},
      {{Scope::LocalNetwork, false}, routes::visibility::DirectorySet{1}, all},
      {{Scope::Public, false}, routes::visibility::DirectorySet{2}, all},
      {{Scope::Public, true}, routes::visibility::DirectorySet{}, family},
  };
  for (const auto& c : cases) {
    const auto scope = steps::content_scope(*library_db, c.viewer);
    EXPECT_EQ(scope.directories, c.directories);
    EXPECT_EQ(scope.ratings, c.ratings);
    EXPECT_EQ(scope.restricted(), c.directories.has_value());
  }
}

// The one visibility rule, for lists and for single directories.
#include "routes/visibility.h"

#include "server/app_error.h"
#include "support/image_library.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace quillmarsh;
using routes::visibility::DirectorySet;
using routes::visibility::Viewer;
using Scope = server::middleware::access_control::AccessScope;

// The four rows pair the flags so that the three scopes get different answers. Locking family mode
// narrows localhost from no limit to {1, 3} and the local network from {1, 2} to {1}. Public stays
// at {1, 3}, as both of its rows are family safe.
TEST(Visibility, EachViewerSeesTheDirectoriesItsRowsAllow) {
  test::TempDir root;
  auto library = db::library::Library::open(root.path(), "Visible");
  test::ImageLibrary fixture(*library);
  fixture.add_directory_row(1, {.lan_visible = true, .public_access = true, .family_safe = true});
  fixture.add_directory_row(2, {.lan_visible = true, .public_access = false, .family_safe = false});
  fixture.add_directory_row(3, {.lan_visible = false, .public_access = true, .family_safe = true});
  fixture.add_directory_row(4, {.lan_visible = false, .public_access = false, .family_safe = false});

  struct Case {
    Viewer viewer;
    // No value means no restriction, which differs from an empty set that hides everything.
    std::optional<DirectorySet> visible;
  };
  const Case cases[] = {
      {{Scope::Localhost, false}, std::nullopt},          {{Scope::Localhost, true}, DirectorySet{1, 3}},
      {{Scope::LocalNetwork, false}, DirectorySet{1, 2}}, {{Scope::LocalNetwork, true}, DirectorySet{1}},
      {{Scope::Public, false}, DirectorySet{1, 3}},       {{Scope::Public, true}, DirectorySet{1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(server::middleware::access_control::scope_text(c.viewer.scope)) +
                 (c.viewer.family_mode_locked ? " locked" : ""));
    const auto visible = routes::visibility::load_visible_directory_ids(*library, c.viewer);
    EXPECT_EQ(visible, c.visible);
    const auto table = routes::visibility::load_directory_visibility(*library, c.viewer);
    // Hidden directories stay in the table with the value false, so its size does not depend on
    // the viewer.
    EXPECT_EQ(table.size(), 4u);
    // Id 99 has no row. A viewer with a set is refused it, while one without a restriction is
    // allowed it.
    for (std::int64_t id : {1, 2, 3, 4, 99}) {
      const bool expected = !c.visible || c.visible->contains(id);
      EXPECT_EQ(routes::visibility::allows(visible, id), expected) << id;
      EXPECT_EQ(routes::visibility::is_directory_visible(*library, id, c.viewer), expected) << id;
      // The table has entries for the four rows alone, so there is nothing to look up for 99.
      if (id != 99) {
        EXPECT_EQ(table.at(id), expected) << id;
      }
    }
  }
}

TEST(Visibility, AFailingQueryIsReportedAsSuch) {
  test::TempDir root;
  auto library = db::library::Library::open(root.path(), "Broken");
  // Renaming a column leaves the table in place but makes a query that names lan_visible fail.
  library->pool().get()->exec("ALTER TABLE watch_directories RENAME COLUMN lan_visible TO lan_gone");
  const Viewer lan{Scope::LocalNetwork, false};
  try {
    routes::visibility::load_visible_directory_ids(*library, lan);
    FAIL() << "no error";
  } catch (const server::AppError& e) {
    EXPECT_EQ(e.status(), 500);
    // Searching backwards from position 0 can match only at the start, so the database's own text
    // after the colon is left open.
    EXPECT_EQ(e.message().rfind("Failed to query visible directories: ", 0), 0u) << e.message();
  }
  EXPECT_THROW(routes::visibility::is_directory_visible(*library, 1, lan), server::AppError);
  // This viewer still gets an answer, so its path must not read the renamed column.
  EXPECT_TRUE(routes::visibility::is_directory_visible(*library, 1, {Scope::Localhost, false}));
}

// The catalog as services call it: with the service context alone, a viewer
// and a checked request, answering records or its own domain errors.
#include "services/catalog/folders.h"
#include "services/catalog/list.h"
#include "services/context.h"
#include "services/visibility.h"
#include "support/image_library.h"
#include "support/temp_dir.h"
#include "util/domain_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>

using namespace quillmarsh;
namespace catalog = services::catalog;
using services::visibility::Viewer;
using Scope = server::middleware::access_control::AccessScope;
using Kind = util::DomainError::Kind;

namespace {

// The order of the members matters: the library is opened inside `root`, and `context` and
// `images` are built from the library. They are destroyed in reverse, so the library handle goes
// before the directory it was opened in.
struct CatalogFixture {
  test::TempDir root;
  db::library::LibraryHandle library = db::library::Library::open(root.path(), "Catalog");
  services::ServiceContext context{library, nullptr, 2};
  test::ImageLibrary images{*library};
};

// Gathers the ids for membership checks, so order and repeats are lost. A record without an id
// throws and fails the test.
std::set<std::int64_t> ids_of(const catalog::ImageListPage& page) {
  std::set<std::int64_t> ids;
  for (const auto& record : page.images) ids.insert(record.at("id").get<std::int64_t>());
  return ids;
}

}  // namespace

TEST(Catalog, ListsAndFoldersShowWhatTheViewerMaySee) {
  CatalogFixture fixture;
  // Two directories with two images each, and only the first is open to the local network. Every
  // difference between the two viewers below comes from this flag.
  fixture.images.add_directory(1, {.lan_visible = true});
  fixture.images.add_directory(2, {.lan_visible = false});
  const auto shared = fixture.images.add_image(1, {.import_source = std::string("/photos/Shared")});
  fixture.images.add_image(1, {.import_source = std::string("/photos/Shared")});
  const auto hidden = fixture.images.add_image(2, {.import_source = std::string("/photos/Hidden")});
  fixture.images.add_image(2, {.import_source = std::string("/photos/Hidden")});
  const auto now = std::chrono::system_clock::now();

  const Viewer host{Scope::Localhost, false};
  const Viewer lan{Scope::LocalNetwork, false};
  const catalog::ImageListRequest request;
  const auto everything = catalog::list_images(fixture.context, host, request, now);
  // The host sees both directories, the hidden one too.
  EXPECT_EQ(everything.total, 4);
  EXPECT_TRUE(ids_of(everything).contains(hidden));
  const auto visible = catalog::list_images(fixture.context, lan, request, now);
  // The total has to be counted after the visibility filter; a total of 4 here would tell a
  // network viewer that hidden images exist.
  EXPECT_EQ(visible.total, 2);
  EXPECT_TRUE(ids_of(visible).contains(shared));
  for (const auto& record : visible.images) EXPECT_EQ(record.at("directory_id"), 1);

  const catalog::FoldersRequest folders;
  // Folders group images by import source, so the four images make two folders.
  EXPECT_EQ(catalog::list_folders(fixture.context, host, folders, now).total, 2);
  const auto lan_folders = catalog::list_folders(fixture.context, lan, folders, now);
  // Stops the test when the count is wrong, before the first folder is read.
  ASSERT_EQ(lan_folders.total, 1);
  EXPECT_EQ(lan_folders.folders.at(0).at("name"), "Shared");
}

TEST(Catalog, FailuresAreDomainErrorsOfTheirKind) {
  CatalogFixture fixture;
  const auto now = std::chrono::system_clock::now();
  const Viewer host{Scope::Localhost, false};
  const Viewer lan{Scope::LocalNetwork, false};
  catalog::ImageListRequest unknown_list;
  unknown_list.filter.library_id = "nowhere";
  catalog::FoldersRequest unknown_folders;
  unknown_folders.library_id = "nowhere";

  struct Case {
    const char* name;
    std::function<void()> call;
    Kind kind;
    std::string message_start;
  };
  // The rows share one fixture and run in this order. The third damages the database and the
  // fourth relies on that damage, so a row that needs an intact table has to come before them.
  const Case cases[] = {
      {"list of an unknown library", [&] { catalog::list_images(fixture.context, host, unknown_list, now); },
       Kind::NotFound, "Library 'nowhere' not found or not mounted"},
      {"folders of an unknown library", [&] { catalog::list_folders(fixture.context, host, unknown_folders, now); },
       Kind::NotFound, "Library 'nowhere' not found or not mounted"},
      {"visible set that cannot be read",
       [&] {
         // With the column renamed, the query for visible directories fails inside SQLite, which
         // is the simplest way to reach the internal error. The last row then meets the same
         // failure through the list, as a network viewer whose visible set must be loaded.
         fixture.library->pool().get()->exec("ALTER TABLE watch_directories RENAME COLUMN lan_visible TO lan_gone");
         services::visibility::load_visible_directory_ids(*fixture.library, lan);
       },
       Kind::Internal, "Failed to query visible directories: "},
      {"list whose visible set cannot be read",
       [&] { catalog::list_images(fixture.context, lan, catalog::ImageListRequest{}, now); }, Kind::Internal,
       "Failed to query visible directories: "},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // A call that does not throw is recorded as a failure, and the remaining rows still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const util::DomainError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      // Position 0 means the message begins with the expected text. The rest is left open, because
      // for the internal errors it comes from the database library.
      EXPECT_EQ(e.message().rfind(c.message_start, 0), 0u) << c.name << ": " << e.message();
    }
  }
}

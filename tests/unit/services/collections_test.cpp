// The picture collections' refusals and their order, asked of the service
// directly on a real temporary library: each is a DomainError of its kind
// with its exact message, and a refused change writes nothing.
#include "services/collections/collections.h"

#include "app/state.h"
#include "services/collections/reorder.h"
#include "support/image_library.h"
#include "support/temp_dir.h"
#include "util/domain_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace quillmarsh;
namespace collections = services::collections;
using Kind = util::DomainError::Kind;
using services::visibility::Viewer;
using server::middleware::access_control::AccessScope;

namespace {

// Runs the collection service against a real library built afresh for each test, with one
// directory holding a png as image 1 and an mp4 as image 2, and two collections, one limited to
// images and one without a media type. The first test walks a table of calls that must throw, then
// reads the item counts back through the listing to show that nothing was stored. The second adds,
// reorders and removes the same two images in sequence, so its expected counts rest on the steps
// before them. A host and a stranger viewer show where visibility decides the outcome.
class CollectionService : public ::testing::Test {
 protected:
  void SetUp() override {
    state = app::AppState::create(data.path(), 8790, 1);
    test::ImageLibrary primary(*state->libraries.primary());
    primary.add_directory(1);
    primary.add_image(1, {.id = 1, .files = {test::FixtureFile{.extension = "png"}}});
    primary.add_image(1, {.id = 2, .files = {test::FixtureFile{.extension = "mp4"}}});
    typed = create("Pictures", "image");
    untyped = create("Anything", std::nullopt);
  }

  // Takes the id from the record the service answers with; a record without one throws out of
  // at(), so setup fails rather than going on with id 0.
  std::int64_t create(const std::string& name, std::optional<std::string> media_type) {
    const auto record = collections::create_collection(*state, {.name = name, .media_type = std::move(media_type)});
    return record.at("id").get<std::int64_t>();
  }

  // Asks as the host, so visibility cannot hide the collection. One that is not listed records a
  // failure and returns -1, which no expected count equals.
  std::int64_t item_count(std::int64_t id) {
    const auto list = collections::list_collections(*state, std::nullopt, host);
    for (const auto& record : list.at("collections"))
      if (record.at("id") == id) return record.at("item_count").get<std::int64_t>();
    ADD_FAILURE() << "collection " << id << " is not listed";
    return -1;
  }

  std::string uuid() const { return state->libraries.primary()->uuid(); }

  // Declared before state because members are destroyed in reverse order: the fixture drops its
  // hold on the state before the directory beneath it goes.
  test::TempDir data;
  std::shared_ptr<app::AppState> state;
  std::int64_t typed = 0;
  std::int64_t untyped = 0;
  const Viewer host{.scope = AccessScope::Localhost};
  const Viewer stranger{.scope = AccessScope::Public};
};

TEST_F(CollectionService, RefusalsAreDomainErrorsOfTheirKindAndWriteNothing) {
  // Gives the full locator of an image in directory 1; an empty library stands for a locator that
  // lacks one.
  const auto exact = [&](std::int64_t image, std::string library) {
    return collections::CollectionItemsBody{.items = {{.image_id = image, .directory_id = 1, .library_id = library}}};
  };
  // Gives the image id alone, with no directory or library.
  const auto bare = [](std::int64_t image) { return collections::CollectionItemsBody{.image_ids = {image}}; };
  struct Case {
    const char* why;
    std::function<void()> call;
    Kind kind;
    std::string message;
  };
  // Some cases break several rules at once, so the message tells which check comes first. Image 2
  // is a video, wrong for the typed collection, but a stranger is told "Image not found" and so
  // learns nothing of its type.
  const Case cases[] = {
      {"a media type of neither kind", [] { collections::check_media_type("Image"); }, Kind::Invalid,
       "media_type must be image or video"},
      {"a cover no image can have", [] { collections::check_cover_image_id(0); }, Kind::Invalid,
       "cover_image_id must be a positive image id"},
      {"a cover that names no image",
       [&] { collections::update_collection(*state, typed, {.cover_image_id = 999}); }, Kind::NotFound,
       "Cover image not found"},
      {"an update of nothing", [&] { collections::update_collection(*state, 404, {.name = "x"}); }, Kind::NotFound,
       "Collection not found"},
      {"a delete of nothing", [&] { collections::delete_collection(*state, 404); }, Kind::NotFound,
       "Collection not found"},
      {"an add to nothing, before any other check",
       [&] { collections::add_items(*state, 404, exact(1, ""), stranger); }, Kind::NotFound, "Collection not found"},
      {"a record in a hidden directory, before the type",
       [&] { collections::add_items(*state, typed, exact(2, "primary"), stranger); }, Kind::NotFound,
       "Image not found"},
      {"a video in a picture collection", [&] { collections::add_items(*state, typed, bare(2), host); },
       Kind::Invalid, "Collection accepts image media only"},
      {"a locator without its library", [&] { collections::add_items(*state, untyped, exact(1, ""), host); },
       Kind::Invalid, "Collection item requires a library_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      c.call();
      // Reached only when the call returns; it does not throw, so the remaining cases still run.
      ADD_FAILURE() << "no refusal";
    } catch (const util::DomainError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Both collections start empty, so any item stored by a refused add would show here.
  EXPECT_EQ(item_count(typed), 0);
  EXPECT_EQ(item_count(untyped), 0);
}

TEST_F(CollectionService, MembersAddedReorderedAndRemovedKeepTheCount) {
  collections::CollectionItemsBody both{.items = {{.image_id = 1, .directory_id = 1, .library_id = "primary"},
                                                  {.image_id = 2, .directory_id = 1, .library_id = uuid()}}};
  EXPECT_EQ(collections::add_items(*state, untyped, both, host), 2);
  // The same members again: nothing is added twice, "primary" being the uuid.
  EXPECT_EQ(collections::add_items(*state, untyped, both, host), 0);
  EXPECT_EQ(item_count(untyped), 2);

  // Both members change place, which counts as 2; sending the same order again moves none and
  // gives 0.
  collections::CollectionItemsBody swapped{.items = {both.items[1], both.items[0]}};
  EXPECT_EQ(collections::reorder_items(*state, untyped, swapped), 2);
  EXPECT_EQ(collections::reorder_items(*state, untyped, swapped), 0);

  // A caller who may not see the directory removes nothing.
  collections::remove_items(*state, untyped, {.items = {both.items[0]}}, stranger);
  EXPECT_EQ(item_count(untyped), 2);
  // The same body as the stranger's, so only the viewer accounts for the different result.
  collections::remove_items(*state, untyped, {.items = {both.items[0]}}, host);
  EXPECT_EQ(item_count(untyped), 1);
}

}  // namespace

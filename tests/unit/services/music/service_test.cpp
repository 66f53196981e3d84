// The music service without HTTP: the checks of adding a collection item in
// their order, each refusal leaving the collection as it was, the name a new
// collection gets, and which artwork URL names the picture it serves.
#include "services/music/collections.h"
#include "services/music/media.h"
#include "services/visibility.h"
#include "support/music_library.h"
#include "support/temp_dir.h"
#include "util/domain_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
namespace music = services::music;
using services::visibility::Viewer;
using Scope = server::middleware::access_control::AccessScope;
using Kind = util::DomainError::Kind;

namespace {

// Both viewers have the same second field, so a different answer for them comes from the scope
// alone.
const Viewer HOST{Scope::Localhost, false};
const Viewer LAN{Scope::LocalNetwork, false};

// Members are initialised in the order they are declared, and each needs the ones above it: the
// library opens inside root, rows writes to the library, and tracks need the ids of their album
// and directory. Destruction runs backwards, so the library handle goes before its folder. Keep
// the order when adding members.
struct MusicFixture {
  test::TempDir root;
  db::library::LibraryHandle library = db::library::Library::open(root.path(), "Music");
  test::MusicRows rows{*library};
  std::int64_t shown = rows.directory("/music/shown", "Shown");
  std::int64_t hidden = rows.directory("/music/hidden", "Hidden", "lan_visible = 0");
  std::int64_t shown_album = rows.album({.title = "Open"});
  // Nothing on the album row itself hides it. It counts as hidden because its one track lies in
  // the directory with lan_visible = 0.
  std::int64_t hidden_album = rows.album({.title = "Closed"});
  std::int64_t shown_track = rows.track({.album_id = shown_album, .title = "A", .directory_id = shown});
  std::int64_t hidden_track = rows.track({.album_id = hidden_album, .title = "B", .directory_id = hidden});

  std::int64_t new_collection() {
    return music::create_collection(*library, "Mix", std::nullopt).at("collection").at("id").get<std::int64_t>();
  }
};

}  // namespace

TEST(MusicCollectionService, AddingAnItemIsRefusedInOrderAndARefusalChangesNothing) {
  MusicFixture fixture;
  const std::int64_t collection = fixture.new_collection();
  struct Case {
    std::string name;
    // The test makes a single collection in a new library, so an id 100 above it matches none.
    std::int64_t collection_id;
    music::CollectionItem item;
    Viewer viewer;
    Kind kind;
    std::string message;
  };
  // The first two rows break two rules at once, so the reported error tells which check runs
  // first: the collection, then the item type, then the item. A hidden item gets the same kind and
  // message as a missing one, so the answer does not tell a LAN viewer that it exists.
  const std::vector<Case> cases{
      {"no collection comes before a bad type", collection + 100, {"playlist", fixture.shown_track}, HOST,
       Kind::NotFound, "Music collection not found"},
      {"a bad type comes before a missing item", collection, {"playlist", 999}, HOST, Kind::Invalid,
       "item_type must be album or track"},
      {"a type is not folded", collection, {"Track", fixture.shown_track}, HOST, Kind::Invalid,
       "item_type must be album or track"},
      {"no such track", collection, {"track", 999}, HOST, Kind::NotFound, "Music item not found"},
      {"no such album", collection, {"album", 999}, HOST, Kind::NotFound, "Music item not found"},
      {"a hidden track", collection, {"track", fixture.hidden_track}, LAN, Kind::NotFound, "Music item not found"},
      {"an album of hidden tracks", collection, {"album", fixture.hidden_album}, LAN, Kind::NotFound,
       "Music item not found"},
  };
  for (const auto& c : cases) {
    try {
      music::add_collection_item(*fixture.library, c.viewer, c.collection_id, c.item);
      // Without this line a call that throws nothing would pass unnoticed, since the expectations
      // sit in the handler.
      ADD_FAILURE() << c.name << ": added";
    } catch (const util::DomainError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.name;
      EXPECT_EQ(error.message(), c.message) << c.name;
    }
  }
  // Checked once after the whole loop, so a row written by any of the refused calls would show.
  // The second count covers a refusal that adds no item but still touches the collection; it
  // relies on a new collection having no updated_at.
  EXPECT_EQ(fixture.rows.count("SELECT COUNT(*) FROM music_collection_items"), 0);
  EXPECT_EQ(fixture.rows.count("SELECT COUNT(*) FROM music_collections WHERE updated_at IS NOT NULL"), 0);

  // What the local network may not see, the host machine adds.
  const auto added = music::add_collection_item(*fixture.library, HOST, collection, {"track", fixture.hidden_track});
  EXPECT_EQ(added.at("collection").at("item_count"), 1);
  const auto seen = music::collection_detail(*fixture.library, LAN, collection);
  // The count is not filtered by viewer but the track list is: the LAN viewer reads item_count 1
  // next to an empty list.
  EXPECT_EQ(seen.at("collection").at("item_count"), 1);
  EXPECT_TRUE(seen.at("tracks").empty());
}

TEST(MusicCollectionService, ANewCollectionIsNamedByItsTrimmedName) {
  EXPECT_EQ(music::collection_name(" \t Mix \u3000"), "Mix");
  // A range-for over a braced list needs elements of one type, hence the full optional each time.
  // A missing, an empty and a blank name all get the same refusal.
  for (const std::optional<std::string>& name : {std::optional<std::string>(), std::optional<std::string>(""),
                                                 std::optional<std::string>(" \u3000\n")}) {
    try {
      music::collection_name(name);
      ADD_FAILURE() << "accepted " << name.value_or("(none)");
    } catch (const util::DomainError& error) {
      EXPECT_EQ(error.kind(), Kind::Invalid);
      EXPECT_EQ(error.message(), "Collection name is required");
    }
  }
}

TEST(MusicMediaService, OnlyTheRequestedVersionOfAnExtractedPictureIsCurrent) {
  // The test creates no files here, so the answer has to come from the path and the requested
  // version.
  const std::filesystem::path root = "/data/library";
  const std::string hash(64, 'a');
  const std::filesystem::path extracted = root / "music-artwork" / (hash + ".png");
  struct Case {
    std::string name;
    std::filesystem::path path;
    std::optional<std::string> requested;
    bool current;
  };
  // The first row meets every condition: a PNG directly in music-artwork whose stem is a hash
  // equal to the requested version. In the "cover" rows the stem does equal the request, which
  // shows that a match alone is not enough.
  const std::vector<Case> cases{
      {"its own version", extracted, hash, true},
      {"another version", extracted, std::string(64, 'b'), false},
      {"no version asked", extracted, std::nullopt, false},
      {"an empty version", extracted, "", false},
      {"a folder picture by its stem", "/music/shown/cover.png", "cover", false},
      {"not a PNG", root / "music-artwork" / (hash + ".jpg"), hash, false},
      {"a name that is no hash", root / "music-artwork" / "cover.png", "cover", false},
      {"below the artwork folder", root / "music-artwork" / "old" / (hash + ".png"), hash, false},
  };
  for (const auto& c : cases) EXPECT_EQ(music::is_current_artwork(root, c.path, c.requested), c.current) << c.name;
}

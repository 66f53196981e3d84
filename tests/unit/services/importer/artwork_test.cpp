/*
 * Exercises the rules that give a music album its picture: which file names count as artwork,
 * which picture in a track's folder is chosen, and how an album takes over a path stored on its
 * tracks. The folder tests use real pictures in a temporary folder and a real library database,
 * since the choice depends on the files found and on the other albums whose tracks share the
 * folder. Most of them add files or tracks step by step and ask again, so a later expectation
 * rests on what earlier lines left behind.
 */
#include "services/importer/artwork.h"

#include "db/library.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::services::importer;

namespace {

// Members are built in declaration order: `folder` is computed from `media`, and the constructor
// body opens the library once `data` exists. Destruction runs the other way, so the library handle
// goes before either temporary directory.
class FolderArtworkTest : public ::testing::Test {
 protected:
  FolderArtworkTest() { library = db::library::Library::open(data.path(), "Test"); }

  // The bytes are PNG whatever extension `name` carries. The default size is square, which matters
  // where the shape decides.
  void picture(const std::string& name, int width = 20, int height = 20) {
    test::write_picture(folder / name, width, height, {50, 60, 70}, ".png");
  }
  // The track itself is neither written nor recorded; its path only tells the search which folder
  // to look in.
  std::optional<std::string> find(const std::string& album) {
    auto connection = library->pool().get();
    return find_folder_artwork(*connection, folder / "track.mp3", album);
  }
  std::string in_folder(const std::string& name) const { return (folder / name).string(); }

  // An available track of `album` in this folder, file present.
  void other_track(const std::string& name, const std::string& album) {
    test::write_file(folder / name, "x");
    auto connection = library->pool().get();
    // A second track of the same album finds the row already there and the insert is skipped. `?1`
    // appears twice, so one bind fills both key and title.
    SQLite::Statement album_insert(
        *connection, "INSERT OR IGNORE INTO music_albums (album_key, title, artist) VALUES (?1, ?1, 'a')");
    album_insert.bind(1, album);
    album_insert.exec();
    // The album id is looked up by key rather than taken from the last insert, which would be
    // wrong when that insert was ignored.
    SQLite::Statement track(*connection,
                            "INSERT INTO music_tracks (path, directory_id, album_id, title, artist) "
                            "SELECT ?1, 1, id, 't', 'a' FROM music_albums WHERE album_key = ?2");
    track.bind(1, (folder / name).string());
    track.bind(2, album);
    track.exec();
  }

  test::TempDir data;
  test::TempDir media;
  std::filesystem::path folder = media.path() / "Abbey Road (1969)";
  db::library::LibraryHandle library;
  void SetUp() override { std::filesystem::create_directory(folder); }
};

TEST(ArtworkNames, NormalizedAndUsableNames) {
  EXPECT_EQ(normalize_artwork_name("Unknown Album"), "unknownalbum");
  EXPECT_EQ(normalize_artwork_name("Abbey_Road-Front!"), "abbeyroadfront");
  // Lower-casing reaches beyond ASCII: É becomes é and is kept, as are digits.
  EXPECT_EQ(normalize_artwork_name("ÉTÉ 85"), "été85");
  EXPECT_TRUE(is_usable_artwork_name("/m/scan.jpg"));
  // An excluded word wins even beside "Cover".
  EXPECT_FALSE(is_usable_artwork_name("/m/Back Cover.jpg"));
  EXPECT_FALSE(is_usable_artwork_name("/m/booklet-01.png"));
  // The byte 0xff can't occur in UTF-8, so the name can't be read as text and is refused.
  EXPECT_FALSE(is_usable_artwork_name(std::filesystem::path("/m/\xff.jpg")));
}

TEST(ArtworkNames, CachedPathsLieInsideTheLibrarysArtworkFolder) {
  EXPECT_TRUE(is_cached_artwork_path("/data", "/data/music-artwork/ab.png"));
  EXPECT_TRUE(is_cached_artwork_path("/data/", "/data/music-artwork/ab.png"));
  // The folder has to match as a whole path component; a bare prefix comparison would let
  // "music-artwork-old" through.
  EXPECT_FALSE(is_cached_artwork_path("/data", "/data/music-artwork-old/ab.png"));
  EXPECT_FALSE(is_cached_artwork_path("/data", "/music/cover.jpg"));
}

TEST_F(FolderArtworkTest, AnAlbumNamedPictureWinsOverTheCoverName) {
  picture("Abbey_Road_front.jpg");
  picture("cover.jpg");
  // The file normalizes to "abbeyroadfront", which contains the album's "abbeyroad".
  EXPECT_EQ(find("Abbey Road"), in_folder("Abbey_Road_front.jpg"));
  // A short album name skips the album-named step.
  picture("Live.png");
  EXPECT_EQ(find("Live"), in_folder("cover.jpg"));
}

// Needs a case-sensitive file system: "Cover.JPG" and "cover.jpg" lie side by side here, and the
// exact lower-case name wins.
TEST_F(FolderArtworkTest, CoverNamesExactThenInAnyCaseThenCoverWords) {
  picture("Cover.JPG");
  EXPECT_EQ(find("Unknown Album"), in_folder("Cover.JPG"));
  picture("cover.jpg");
  EXPECT_EQ(find("Unknown Album"), in_folder("cover.jpg"));
  std::filesystem::remove(folder / "cover.jpg");
  std::filesystem::remove(folder / "Cover.JPG");
  picture("Front Cover.png");
  EXPECT_EQ(find("Unknown Album"), in_folder("Front Cover.png"));
  std::filesystem::remove(folder / "Front Cover.png");
  // Nothing that remains may be chosen: one picture has an excluded word next to "FRONT", one name
  // ends in .bak, "folder.jpg" is a directory and the last is text.
  picture("FRONT-back.jpg");
  picture("scan.webp.bak");
  std::filesystem::create_directory(folder / "folder.jpg");
  test::write_file(folder / "notes.txt", "x");
  EXPECT_EQ(find("Unknown Album"), std::nullopt);
}

TEST_F(FolderArtworkTest, ALonePictureStandsUnlessAnotherAlbumSharesTheFolder) {
  picture("scan.jpg");
  EXPECT_EQ(find("Something Else"), in_folder("scan.jpg"));  // no other track contradicts it
  // A track of the same album is no contradiction, so the picture still stands.
  other_track("b.mp3", "Something Else");
  EXPECT_EQ(find("Something Else"), in_folder("scan.jpg"));
  other_track("c.mp3", "A Second Album");
  EXPECT_EQ(find("Something Else"), std::nullopt);
  // The folder's own name naming the album settles it.
  EXPECT_EQ(find("Abbey Road"), in_folder("scan.jpg"));
}

TEST_F(FolderArtworkTest, AmongSeveralPicturesOnlyOneSquareOneIsTaken) {
  picture("a.png", 40, 40);
  picture("b.png", 80, 20);
  EXPECT_EQ(find("Whatever Album"), in_folder("a.png"));
  // 41 by 40 still counts as square, so there are now two candidates and neither is preferred.
  picture("c.png", 41, 40);
  EXPECT_EQ(find("Whatever Album"), std::nullopt);
  picture("back.png");
  EXPECT_EQ(find("Whatever Album"), std::nullopt);
}

TEST_F(FolderArtworkTest, TheAlbumTakesTheFirstExistingArtworkOfItsTracks) {
  picture("one.png");
  picture("two.png");
  auto connection = library->pool().get();
  connection->exec(
      "INSERT INTO music_albums (id, album_key, title, artist) VALUES (1, 'k', 'A', 'B');"
      "INSERT INTO music_tracks (id, path, directory_id, album_id, title, artist, disc_number, track_number, "
      "artwork_path)"
      " VALUES (1, '/x/1.mp3', 1, 1, 't', 'a', 1, 1, NULL),"
      " (2, '/x/2.mp3', 1, 1, 't', 'a', 1, 2, '" +
      in_folder("gone.png") +
      "'),"
      " (3, '/x/3.mp3', 1, 1, 't', 'a', 1, 3, '" +
      in_folder("one.png") +
      "'),"
      " (4, '/x/4.mp3', 1, 1, 't', 'a', 1, 4, '" +
      in_folder("two.png") + "');");
  // Track 1 has no artwork and track 2 names a file that was never written, so the album gets
  // track 3's picture.
  refresh_album_artwork(*connection, 1);
  EXPECT_EQ(connection->execAndGet("SELECT artwork_path FROM music_albums").getString(), in_folder("one.png"));
  // The refresh also clears the dead path from the track.
  EXPECT_TRUE(connection->execAndGet("SELECT artwork_path FROM music_tracks WHERE id = 2").isNull());
  // one.png is still on disk; its track being unavailable is enough to pass the choice on to track
  // 4.
  connection->exec("UPDATE music_tracks SET is_available = 0 WHERE id = 3");
  refresh_album_artwork(*connection, 1);
  EXPECT_EQ(connection->execAndGet("SELECT artwork_path FROM music_albums").getString(), in_folder("two.png"));
}

}  // namespace

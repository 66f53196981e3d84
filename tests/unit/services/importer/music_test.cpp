/*
 * Checks the path of an audio file from its tags to the track and album rows of a library
 * database, and on to the album's artwork. The tests write small audio files and pictures into one
 * temporary folder, import them into a library opened in another, and read the outcome back with
 * SQL. Later tests change, move or retag a file and import it again, so they depend on the order
 * of file change, import or marking, and query.
 */
#include "services/importer/music.h"

#include "services/importer/artwork.h"
#include "support/library_fixture.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::services::importer;

namespace {

// The directory id given to the imports. The SQL of the withdrawal test spells the ids 1 and 2
// out, so it has to change along with this value.
constexpr std::int64_t DIRECTORY = 1;

using Tags = std::vector<std::pair<std::string, std::string>>;

// Order matters: tests overwrite entries by position, 0 for the title, 2 for the album, 3 for the
// album artist, 4 for the date and 5 for the track. Add new tags at the end.
const Tags FULL_TAGS = {{"title", "Song"},      {"artist", "Artist"}, {"album", "The Album"}, {"album_artist", "Band"},
                        {"date", "1999-03-02"}, {"track", "3/12"},    {"disc", "2/3"},        {"genre", "Rock"}};

class MusicTest : public ::testing::Test {
 protected:
  MusicTest() { library = db::library::Library::open(data.path(), "Test"); }

  // One row as "a|b|c" ("<null>" for NULL).
  std::string row(const std::string& sql) const {
    // The connection is held in a local because the helper takes it by reference and needs it
    // until the row has been turned into text.
    auto connection = library->pool().get();
    return test::LibraryFixture::row(*connection, sql);
  }
  // Reads the first column of the first row, so it serves for ids as well as counts. The temporary
  // connection lives until the end of the full expression, after the value has been read out.
  std::int64_t count(const std::string& sql) const { return library->pool().get()->execAndGet(sql).getInt64(); }

  // The picture lands beside the audio files, so it is also a picture in their folder and not just
  // a source for embedding.
  std::filesystem::path cover(const std::string& name, std::vector<double> colour = {200, 30, 30}) {
    auto path = media / name;
    test::write_picture(path, 32, 32, colour, ".png");
    return path;
  }

  // Members are destroyed in reverse order, so the library handle goes before the two folders are
  // removed. Keep it declared last.
  test::TempDir data;
  test::TempDir media;
  db::library::LibraryHandle library;
};

TEST(MusicNumbers, LeadingNumbersAndAlbumKeys) {
  struct Case {
    std::optional<std::string> text;
    std::int64_t expected;
  };
  // The fallback is 7. Text that does not start with a digit, such as "+1" or "A1", gives the
  // fallback, and so does a number too large for 64 bits; "3/12" stops at the slash and gives 3.
  for (const auto& c : std::vector<Case>{{"3/12", 3},
                                         {"2004-05-01", 2004},
                                         {"+1", 7},
                                         {"", 7},
                                         {std::nullopt, 7},
                                         {"07", 7},
                                         {"A1", 7},
                                         {"99999999999999999999", 7}}) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    EXPECT_EQ(parse_leading_number(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt, 7), c.expected);
  }
  // The placeholder album title makes the file's own path the key, whatever the artist and year
  // are.
  EXPECT_EQ(music_album_key("Band", "Unknown Album", 1999, "/m/a.mp3"), "untagged:/m/a.mp3");
  // Lower-casing reaches beyond ASCII, as the first letter shows. The expected literal is split
  // because a hex escape takes in every hex digit after it, so "\x1f1999" in one piece would be
  // read as a single escape.
  EXPECT_EQ(music_album_key("ÄRTIST", "The Album", 1999, "/m/a.mp3"),
            "ärtist\x1fthe album\x1f"
            "1999");
  // A missing year is written as 0, so the key still has three parts.
  EXPECT_EQ(music_album_key("x", "y", std::nullopt, "/p"),
            "x\x1fy\x1f"
            "0");
}

TEST_F(MusicTest, TagsOfEachFormatBecomeTheTrackFields) {
  for (const std::string extension : {"mp3", "flac", "ogg", "m4a"}) {
    SCOPED_TRACE(extension);
    const auto path = media / ("song." + extension);
    test::write_tagged_audio(path, 1.0, FULL_TAGS);
    const auto fields = read_track_fields(path);
    EXPECT_EQ(fields.title, "Song");
    EXPECT_EQ(fields.artist, "Artist");
    EXPECT_EQ(fields.album_artist, "Band");
    EXPECT_EQ(fields.album, "The Album");
    EXPECT_EQ(fields.genre, "Rock");
    // The number is taken from the front of the tag: "1999-03-02" gives 1999, track "3/12" gives 3
    // and disc "2/3" gives 2.
    EXPECT_EQ(fields.year, 1999);
    EXPECT_EQ(fields.track_number, 3);
    EXPECT_EQ(fields.disc_number, 2);
    ASSERT_TRUE(fields.duration);
    // Lossy formats store sound in whole frames, so the length is only near the second that was
    // asked for.
    EXPECT_NEAR(*fields.duration, 1.0, 0.2);
  }
}

TEST_F(MusicTest, UntaggedAndUnreadableFilesTakeTheDefaults) {
  const auto untagged = media / "01 Intro.mp3";
  test::write_audio(untagged, 0.5);
  const auto garbage = media / "broken.flac";
  test::write_file(garbage, "not audio at all");
  for (const auto& [path, title] : {std::pair{untagged, "01 Intro"}, std::pair{garbage, "broken"}}) {
    const auto fields = read_track_fields(path);
    // The title comes from the file name without its extension. The "01" stays in it and is not
    // taken as a track number, which remains 0.
    EXPECT_EQ(fields.title, title);
    EXPECT_EQ(fields.artist, "Unknown Artist");
    EXPECT_EQ(fields.album_artist, "Unknown Artist");
    EXPECT_EQ(fields.album, "Unknown Album");
    EXPECT_EQ(fields.genre, std::nullopt);
    EXPECT_EQ(fields.year, std::nullopt);
    EXPECT_EQ(fields.disc_number, 1);
    EXPECT_EQ(fields.track_number, 0);
  }
  // Checked outside the loop because the untagged file is real audio, while the garbage has no
  // length to report.
  EXPECT_EQ(read_track_fields(garbage).duration, std::nullopt);

  import_music_track(*library, DIRECTORY, untagged, false);
  const auto second = media / "02 Next.mp3";
  test::write_audio(second, 0.5);
  import_music_track(*library, DIRECTORY, second, false);
  EXPECT_EQ(
      row("SELECT album_key FROM music_albums a JOIN music_tracks t ON t.album_id = a.id WHERE t.title = '01 Intro'"),
      "untagged:" + untagged.string());
  // Two untagged files of one folder are two albums.
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_albums"), 2);
}

TEST_F(MusicTest, AFlacWithACoverBecomesATrackAnAlbumAndOneCachedPicture) {
  const auto picture = cover("art.png");
  for (int i = 1; i <= 10; ++i) {
    Tags tags = FULL_TAGS;
    // Only the title and track number differ between the files, so the ten tracks share one album
    // key and one embedded picture.
    tags[0].second = "Song " + std::to_string(i);
    tags[5].second = std::to_string(i);
    test::write_tagged_audio(media / ("t" + std::to_string(i) + ".flac"), 0.3, tags, picture);
    import_music_track(*library, DIRECTORY, media / ("t" + std::to_string(i) + ".flac"), false);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_tracks"), 10);
  // The album's artist is the album_artist tag "Band", not the track's "Artist"; the key is
  // lower-cased while the shown title and artist keep their spelling.
  EXPECT_EQ(row("SELECT album_key, title, artist, genre, year FROM music_albums"),
            "band\x1fthe album\x1f"
            "1999|The Album|Band|Rock|1999");
  const auto folder = artwork_folder(library->root());
  std::vector<std::filesystem::path> cached;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) cached.push_back(entry.path());
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].extension(), ".png");
  EXPECT_EQ(cached[0].stem().string().size(), 64u);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT artwork_path) FROM music_tracks"), 1);
  EXPECT_EQ(row("SELECT artwork_path FROM music_albums"), cached[0].string());
  const auto decoded = test::decode_picture(cached[0]);
  EXPECT_EQ(decoded.width, 32);
  // Red 200 is the default colour of cover(), so the cached file really holds the embedded
  // picture.
  EXPECT_EQ(decoded.at(0, 0, 0), 200);
}

TEST_F(MusicTest, UnchangedFilesAreLeftAloneUntilTouchedOrForced) {
  const auto path = media / "a.mp3";
  test::write_tagged_audio(path, 0.3, FULL_TAGS);
  import_music_track(*library, DIRECTORY, path, false);
  auto connection = library->pool().get();
  // The edit marks the row: if the next import rewrites it the title returns to "Song", and if it
  // skips the file "edited" stays.
  connection->exec("UPDATE music_tracks SET title = 'edited'");
  import_music_track(*library, DIRECTORY, path, false);
  EXPECT_EQ(row("SELECT title FROM music_tracks"), "edited");
  import_music_track(*library, DIRECTORY, path, true);
  EXPECT_EQ(row("SELECT title FROM music_tracks"), "Song");
  connection->exec("UPDATE music_tracks SET title = 'edited'");
  // The content stays the same, so the moved write time alone causes this import. Five whole
  // seconds show even where file times are coarse.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  import_music_track(*library, DIRECTORY, path, false);
  EXPECT_EQ(row("SELECT title FROM music_tracks"), "Song");
}

TEST_F(MusicTest, AVanishedTrackTurnsUnavailableAndReturnsWithItsIdAndFavourite) {
  const auto path = media / "a.flac";
  test::write_tagged_audio(path, 0.3, FULL_TAGS, cover("c.png"));
  import_music_track(*library, DIRECTORY, path, false);
  const auto id = count("SELECT id FROM music_tracks");
  library->pool().get()->exec("UPDATE music_tracks SET is_favorite = 1");
  const auto kept = media / "kept.flac";
  std::filesystem::rename(path, kept);

  mark_missing_music_tracks(*library, DIRECTORY);
  EXPECT_EQ(row("SELECT id, is_available, is_favorite FROM music_tracks"), std::to_string(id) + "|0|1");
  // The album had its picture from this track, and no available track is left to supply one.
  EXPECT_EQ(row("SELECT artwork_path FROM music_albums"), "<null>");

  std::filesystem::rename(kept, path);
  // Renaming keeps the write time and the import is not forced, so a track flagged unavailable has
  // to be taken up again even though its file looks unchanged.
  import_music_track(*library, DIRECTORY, path, false);
  EXPECT_EQ(row("SELECT id, is_available, is_favorite FROM music_tracks"), std::to_string(id) + "|1|1");
  EXPECT_NE(row("SELECT artwork_path FROM music_albums"), "<null>");
  // Marking a path that has no row changes nothing.
  mark_music_track_unavailable(*library, media / "never.mp3");
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_tracks WHERE is_available = 1"), 1);
}

TEST_F(MusicTest, WithdrawingADirectoryFlagsItsTracksAndLeavesOtherDirectoriesAlone) {
  // This folder lies inside the other one, so the tracks are told apart by directory id and not by
  // where their paths begin.
  const auto kept_dir = media / "kept";
  std::filesystem::create_directories(kept_dir);
  test::write_tagged_audio(media / "a.flac", 0.3, FULL_TAGS, cover("c.png"));
  Tags other = FULL_TAGS;
  other[0].second = "Other Song";
  test::write_tagged_audio(kept_dir / "b.flac", 0.3, other);
  import_music_track(*library, DIRECTORY, media / "a.flac", false);
  import_music_track(*library, DIRECTORY + 1, kept_dir / "b.flac", false);
  ASSERT_NE(row("SELECT artwork_path FROM music_albums"), "<null>");

  mark_directory_music_unavailable(*library, DIRECTORY);
  EXPECT_EQ(row("SELECT is_available FROM music_tracks WHERE directory_id = 1"), "0");
  EXPECT_EQ(row("SELECT is_available FROM music_tracks WHERE directory_id = 2"), "1");
  // The shared album's artwork now comes from the track that is left, which has none.
  EXPECT_EQ(row("SELECT artwork_path FROM music_albums"), "<null>");
}

TEST_F(MusicTest, UndecodableEmbeddedArtFallsBackToTheFolderPicture) {
  const auto path = media / "a.mp3";
  test::write_tagged_audio(path, 0.3, FULL_TAGS, cover("embedded.png"));
  // Otherwise the picture file itself would lie in the folder as a possible fallback beside
  // cover.jpg.
  std::filesystem::remove(media / "embedded.png");
  // Spoil the embedded picture's header chunk in place.
  std::string bytes = test::read_file(path);
  const auto header = bytes.find("IHDR");
  ASSERT_NE(header, std::string::npos);
  // The chunk's type takes 4 bytes and its data 13, which makes 17. Overwriting in place keeps the
  // file's length, so the tag around the picture still has the size it declares.
  for (std::size_t i = header; i < header + 17; ++i) bytes[i] = '\xff';
  test::write_file(path, bytes);
  test::write_picture(media / "cover.jpg", 16, 16, {10, 10, 10}, ".jpg");

  import_music_track(*library, DIRECTORY, path, false);
  // A folder picture is referred to where it lies, not copied into the artwork folder.
  EXPECT_EQ(row("SELECT artwork_path FROM music_tracks"), (media / "cover.jpg").string());
  const auto folder = artwork_folder(library->root());
  // The folder may not have been created at all, and is_empty throws on a missing path, so
  // existence is tested first.
  EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder));
}

TEST_F(MusicTest, ARetaggedTrackMovesAlbumsAndTheOldAlbumLosesItsArtwork) {
  const auto path = media / "a.flac";
  test::write_tagged_audio(path, 0.3, FULL_TAGS, cover("c.png"));
  import_music_track(*library, DIRECTORY, path, false);
  Tags retagged = FULL_TAGS;
  retagged[2].second = "Another Album";
  test::write_tagged_audio(path, 0.3, retagged, cover("c.png"));
  import_music_track(*library, DIRECTORY, path, true);
  // The old album's row stays behind without tracks; it loses its artwork but is not deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_albums"), 2);
  EXPECT_EQ(row("SELECT artwork_path FROM music_albums WHERE title = 'The Album'"), "<null>");
  EXPECT_NE(row("SELECT artwork_path FROM music_albums WHERE title = 'Another Album'"), "<null>");
}

TEST_F(MusicTest, AlbumsMatchAcrossLetterCaseButNotAcrossYears) {
  Tags first = FULL_TAGS;
  Tags second = FULL_TAGS;
  second[2].second = "the album";
  second[3].second = "BAND";
  Tags third = FULL_TAGS;
  third[4].second = "2001";
  test::write_tagged_audio(media / "1.mp3", 0.3, first);
  test::write_tagged_audio(media / "2.mp3", 0.3, second);
  test::write_tagged_audio(media / "3.mp3", 0.3, third);
  for (const auto* name : {"1.mp3", "2.mp3", "3.mp3"}) import_music_track(*library, DIRECTORY, media / name, false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_albums"), 2);
  // The first import creates the album and its spelling stays: "the album" and "BAND" from the
  // second file match the key but do not rename it.
  EXPECT_EQ(row("SELECT title, artist FROM music_albums WHERE year = 1999"), "The Album|Band");
}

TEST_F(MusicTest, NonAudioAndMissingPathsAreNoWork) {
  test::write_file(media / "clip.mp4", "x");
  // A directory with an audio extension passes a check of the name, so it has to be turned away as
  // not being a file.
  std::filesystem::create_directory(media / "album.flac");
  import_music_track(*library, DIRECTORY, media / "clip.mp4", false);
  import_music_track(*library, DIRECTORY, media / "album.flac", false);
  import_music_track(*library, DIRECTORY, media / "gone.mp3", false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_tracks"), 0);
}

}  // namespace

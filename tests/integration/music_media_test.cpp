// A track's favourite mark, audio file and artwork through the real server:
// tracks made by ffmpeg, indexed by the real importer, answered by the file
// service with ranges, types and cache rules.
#include "music_media_fixture.h"

#include "services/importer/music.h"

#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::test::music;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};
// Compared as a whole string, so order and spacing count. Only a request whose `v` matches the
// cached cover's version is expected to carry it.
constexpr const char* IMMUTABLE = "public, max-age=31536000, immutable";

std::string header_of(const test::HttpResponse& answer, const char* name) {
  const std::string* value = answer.header(name);
  return value ? *value : "<none>";
}

// gtest builds the fixture anew for each test, so every test has its own server, library and media
// folder, and directory id 1 can be used again each time.
class MusicMedia : public ::testing::Test, protected MusicServer {
 protected:
  // `query` is put straight after the library_id parameter, so it has to start with "&". Passing
  // `{}` for `headers` sends the body without a content type.
  test::HttpResponse favorite(std::int64_t id, const std::string& body, const Caller& caller = HOST,
                              test::Headers headers = JSON_TYPE, const std::string& query = {}) {
    return call(caller, "PATCH", track_target(id, "favorite", query), std::move(headers), body);
  }
  // The column is read as text, so callers compare with "0" and "1"; an id without a row gives
  // "<no row>".
  std::string stored_favorite(std::int64_t id) {
    return value("SELECT is_favorite FROM music_tracks WHERE id = " + std::to_string(id));
  }
  // The track's own picture wins over its album's. Both NULL give "<null>", while a track without
  // an album row drops out of the join and gives "<no row>".
  std::string artwork_path(std::int64_t id) {
    return value("SELECT COALESCE(t.artwork_path, a.artwork_path) FROM music_tracks t JOIN music_albums a "
                 "ON a.id = t.album_id WHERE t.id = " + std::to_string(id));
  }
};

TEST_F(MusicMedia, EachFormatAnswersARangeWithItsContentType) {
  const fs::path folder = add_directory(1, "Music");
  struct Case {
    const char* file;
    const char* type;
  };
  // The file name also serves as the name under which the audio is made and kept, so every format
  // gets its own source file. Two extensions, .ogg and .opus, share one content type.
  const Case cases[] = {
      {"song.mp3", "audio/mpeg"}, {"song.flac", "audio/flac"}, {"song.ogg", "audio/ogg"},
      {"song.opus", "audio/ogg"}, {"song.m4a", "audio/m4a"},
  };
  for (const auto& c : cases) {
    const fs::path path = folder / c.file;
    const auto id = add_track(1, path, c.file, {{"title", c.file}, {"artist", "Tone"}});
    // Both ends of a range are inclusive: 0-1 asks for two bytes, which is why the body is
    // compared with `substr(0, 2)` and content-range still names the full size.
    const auto answer = get(track_target(id, "file"), {{"Range", "bytes=0-1"}});
    EXPECT_EQ(answer.status, 206) << c.file << ": " << answer.body;
    EXPECT_EQ(answer.body, test::read_file(path).substr(0, 2)) << c.file;
    EXPECT_EQ(header_of(answer, "content-type"), c.type) << c.file;
    EXPECT_EQ(header_of(answer, "content-range"), fmt::format("bytes 0-1/{}", fs::file_size(path))) << c.file;
    EXPECT_EQ(header_of(answer, "x-content-type-options"), "nosniff") << c.file;
  }
  // The whole file, and a range past its end.
  const fs::path mp3 = folder / "song.mp3";
  // The ids of the loop are out of scope here, so the row is found again by its path.
  const auto id = track_id(mp3);
  const auto whole = get(track_target(id, "file"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, test::read_file(mp3));
  EXPECT_EQ(header_of(whole, "accept-ranges"), "bytes");
  const auto size = fs::file_size(mp3);
  const auto past = get(track_target(id, "file"), {{"Range", fmt::format("bytes={}-", size + 10)}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(header_of(past, "content-range"), fmt::format("bytes */{}", size));
  // "primary" names the same library.
  EXPECT_EQ(get(fmt::format("/api/music/tracks/{}/file?library_id=primary", id)).status, 200);
  // Leaving library_id out altogether finds the track as well.
  EXPECT_EQ(get(fmt::format("/api/music/tracks/{}/file", id)).status, 200);
}

TEST_F(MusicMedia, AFileThatCannotBeServedAnswersWhy) {
  const fs::path folder = add_directory(1, "Music");
  const auto id = add_track(1, folder / "song.mp3", "song.mp3", {{"title", "Song"}});
  // Both tracks are copies of the same made file; the different paths are what give them separate
  // rows.
  const auto other = add_track(1, folder / "other.mp3", "song.mp3", {{"title", "Song"}});

  // The folder is switched off, so nothing watches it: the row stays
  // available while the file is gone.
  const auto off = call(HOST, "PATCH", "/api/directories/1", JSON_TYPE, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  fs::remove(folder / "song.mp3");
  // If the row had become unavailable, the request would end in "Track not found" and the missing
  // file would never be reached.
  ASSERT_EQ(value(fmt::format("SELECT is_available FROM music_tracks WHERE id = {}", id)), "1");
  struct Case {
    std::string name;
    std::string target;
    int status;
    std::string body;
  };
  // The row now names the folder itself: a path that exists but is no file to send.
  exec(fmt::format("UPDATE music_tracks SET path = '{}' WHERE id = {}", folder.string(), other));
  // The unknown library is asked for with the id of an existing track, so its 404 can only come
  // from the library. The detail text tells the cases apart, since all four share the status.
  const Case cases[] = {
      {"deleted file", track_target(id, "file"), 404, R"({"detail":"File unavailable"})"},
      {"a directory", track_target(other, "file"), 404, R"({"detail":"File unavailable"})"},
      {"unknown track", track_target(999, "file"), 404, R"({"detail":"Track not found"})"},
      {"unknown library", fmt::format("/api/music/tracks/{}/file?library_id=nope", other), 404,
       R"({"detail":"Library 'nope' not found or not mounted"})"},
  };
  for (const auto& c : cases) {
    const auto answer = get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
  }
  // The same row answered "File unavailable" a moment ago. With the flag cleared the answer
  // changes, so availability decides before the path matters.
  exec(fmt::format("UPDATE music_tracks SET is_available = 0 WHERE id = {}", other));
  EXPECT_EQ(get(track_target(other, "file")).body, R"({"detail":"Track not found"})");
  // An id that isn't a number fails as a malformed URL with 400, not as an unknown track with 404.
  // Only the start of the message is fixed here.
  const auto not_a_number = get("/api/music/tracks/x/file");
  EXPECT_EQ(not_a_number.status, 400);
  EXPECT_TRUE(not_a_number.body.starts_with("Invalid URL: ")) << not_a_number.body;
}

TEST_F(MusicMedia, ALinkToAnAudioFileIsServed) {
  const fs::path folder = add_directory(1, "Music");
  const auto id = add_track(1, folder / "song.flac", "song.flac", {{"title", "Song"}});
  fs::create_symlink(folder / "song.flac", folder / "link.flac");
  // The path is changed in the row directly, so the importer never handles the link and the test
  // covers serving alone.
  exec(fmt::format("UPDATE music_tracks SET path = '{}' WHERE id = {}", (folder / "link.flac").string(), id));
  const auto answer = get(track_target(id, "file"), {{"Range", "bytes=0-3"}});
  EXPECT_EQ(answer.status, 206);
  // A FLAC stream opens with these four bytes, so the answer holds the content of the link's
  // target.
  EXPECT_EQ(answer.body, "fLaC");
  EXPECT_EQ(header_of(answer, "content-type"), "audio/flac");
}

TEST_F(MusicMedia, AnEmbeddedCoverIsKeptForGoodUnderItsVersion) {
  const fs::path folder = add_directory(1, "Music");
  // The last argument embeds a picture in the audio. The made file has its own name,
  // "covered.mp3", so it is never mixed up with a coverless one kept under another name.
  const auto id = add_track(1, folder / "cover.mp3", "covered.mp3", {{"title", "Covered"}, {"album", "Art"}}, true);
  const fs::path cached = artwork_path(id);
  ASSERT_EQ(cached.parent_path().filename(), "music-artwork") << cached;
  // The version is the cached file's name without its extension: a picture stored as ab12.png
  // would be asked for with `&v=ab12`.
  const std::string version = cached.stem().string();

  const auto answer = get(track_target(id, "artwork", "&v=" + version));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(header_of(answer, "content-type"), "image/png");
  EXPECT_EQ(answer.body, test::read_file(cached));
  EXPECT_EQ(header_of(answer, "cache-control"), IMMUTABLE);
  EXPECT_EQ(header_of(answer, "x-content-type-options"), "nosniff");

  // Without a version, or for another one, the answer is checked each time.
  for (const std::string& query : {std::string(), std::string("&v=0123abcd"), "&v=" + version + "0"}) {
    // The last of the three queries is the right version with a "0" added, so a comparison by
    // prefix would fail here. A wrong version is no error: the same picture is sent, only with
    // another cache rule.
    const auto unversioned = get(track_target(id, "artwork", query));
    EXPECT_EQ(unversioned.status, 200) << query;
    EXPECT_EQ(unversioned.body, answer.body) << query;
    EXPECT_EQ(header_of(unversioned, "cache-control"), "no-cache") << query;
  }
  // Ranges work on pictures too; the version still holds.
  const auto part = get(track_target(id, "artwork", "&v=" + version), {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206);
  // A PNG file starts with the byte 0x89 followed by the letters "PNG", so offsets 1 to 3 give
  // readable text.
  EXPECT_EQ(part.body, "PNG");
  EXPECT_EQ(header_of(part, "cache-control"), IMMUTABLE);
}

TEST_F(MusicMedia, AFolderPictureIsServedButNeverKept) {
  const fs::path folder = add_directory(1, "Music");
  // The picture has to be there before the track is added, because the import is what stores its
  // path.
  test::write_picture(folder / "cover.jpg", 16, 16, {30, 90, 200}, ".jpg");
  const auto id = add_track(1, folder / "plain.mp3", "plain.mp3", {{"title", "Plain"}, {"album", "Folder"}});
  // The row names the picture in the music folder itself, not a copy under music-artwork as for an
  // embedded cover.
  ASSERT_EQ(artwork_path(id), (folder / "cover.jpg").string());
  for (const std::string& query : {std::string(), std::string("&v=") + "abc"}) {
    const auto answer = get(track_target(id, "artwork", query));
    EXPECT_EQ(answer.status, 200) << query << answer.body;
    EXPECT_EQ(header_of(answer, "content-type"), "image/jpeg");
    EXPECT_EQ(answer.body, test::read_file(folder / "cover.jpg"));
    EXPECT_EQ(header_of(answer, "cache-control"), "no-cache");
    EXPECT_EQ(header_of(answer, "x-content-type-options"), "nosniff");
  }
  // The picture goes: the row still names it.
  fs::remove(folder / "cover.jpg");
  // A stored path whose file is gone gives "File unavailable"; "Artwork unavailable" is the answer
  // when there is no path to serve.
  EXPECT_EQ(get(track_target(id, "artwork")).body, R"({"detail":"File unavailable"})");
}

TEST_F(MusicMedia, ArtworkIsTheTracksElseItsAlbumsElseUnavailable) {
  const fs::path folder = add_directory(1, "Music");
  const auto id = add_track(1, folder / "plain.mp3", "plain.mp3", {{"title", "Plain"}, {"album", "Folder"}});
  // "<null>" rather than "<no row>" shows that the album row exists and that neither it nor the
  // track has a picture, which the update below relies on.
  ASSERT_EQ(artwork_path(id), "<null>");
  const auto none = get(track_target(id, "artwork"));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"detail":"Artwork unavailable"})");

  // The album's picture serves a track without its own.
  test::write_picture(folder / "album.png", 8, 8, {10, 200, 10}, ".png");
  // The import has already run, so the path is set by hand. Only the album's row changes; the
  // track's own artwork_path stays NULL and the fallback is what gets tested.
  exec(fmt::format("UPDATE music_albums SET artwork_path = '{}' WHERE id = (SELECT album_id FROM music_tracks "
                   "WHERE id = {})",
                   (folder / "album.png").string(), id));
  const auto album = get(track_target(id, "artwork"));
  EXPECT_EQ(album.status, 200);
  EXPECT_EQ(album.body, test::read_file(folder / "album.png"));
  EXPECT_EQ(header_of(album, "cache-control"), "no-cache");

  // The album's picture is still on disk and in its row, yet an unavailable track no longer gets
  // it. The answer is the same as for an id that doesn't exist.
  exec(fmt::format("UPDATE music_tracks SET is_available = 0 WHERE id = {}", id));
  EXPECT_EQ(get(track_target(id, "artwork")).body, R"({"detail":"Artwork unavailable"})");
  EXPECT_EQ(get(track_target(999, "artwork")).body, R"({"detail":"Artwork unavailable"})");
}

TEST_F(MusicMedia, AFavouriteIsStoredAndAnswered) {
  const fs::path folder = add_directory(1, "Music");
  const auto id = add_track(1, folder / "song.mp3", "song.mp3", {{"title", "Song"}});

  // The unknown key "other" is accepted and left out of the answer.
  const auto set = favorite(id, R"({"is_favorite":true,"other":1})");
  ASSERT_EQ(set.status, 200) << set.body;
  // Doubled braces are fmt's escape for a single one: id 1 gives {"id":1,"is_favorite":true}.
  EXPECT_EQ(set.body, fmt::format(R"({{"id":{},"is_favorite":true}})", id));
  EXPECT_EQ(stored_favorite(id), "1");
  // The same value again is still a change.
  EXPECT_EQ(favorite(id, R"({"is_favorite":true})").status, 200);
  EXPECT_EQ(favorite(id, R"({"is_favorite":false})").body, fmt::format(R"({{"id":{},"is_favorite":false}})", id));
  EXPECT_EQ(stored_favorite(id), "0");
  // Availability is not looked at.
  exec(fmt::format("UPDATE music_tracks SET is_available = 0 WHERE id = {}", id));
  // The file and artwork routes answer 404 for a track in this state; the favourite can still be
  // set.
  EXPECT_EQ(favorite(id, R"({"is_favorite":true})").status, 200);
  EXPECT_EQ(stored_favorite(id), "1");
}

TEST_F(MusicMedia, AFavouriteOutlivesItsFileGoingAndComingBack) {
  const fs::path folder = add_directory(1, "Music");
  const fs::path path = folder / "song.mp3";
  const auto id = add_track(1, path, "song.mp3", {{"title", "Song"}});
  ASSERT_EQ(favorite(id, R"({"is_favorite":true})").status, 200);

  // The spare copy lies in the parent of the watched folder, so it is not itself a file of
  // directory 1.
  fs::copy_file(path, media_ / "kept.mp3");
  fs::remove(path);
  // The test calls the importer's functions itself, first for the loss and then for the return, so
  // the order of the two steps is fixed.
  services::importer::mark_music_track_unavailable(library(), path);
  EXPECT_EQ(get(track_target(id, "file")).body, R"({"detail":"Track not found"})");
  fs::copy_file(media_ / "kept.mp3", path);
  services::importer::import_music_track(library(), 1, path, false);

  // The import has to revive the old row. A new row would have another id and would lose the mark.
  EXPECT_EQ(track_id(path), id);
  // `||` joins text in SQL, so "11" means favourite and available. "01" would be a lost mark, "10"
  // a track still unavailable.
  EXPECT_EQ(value(fmt::format("SELECT is_favorite || is_available FROM music_tracks WHERE id = {}", id)), "11");
  EXPECT_EQ(get(track_target(id, "file")).status, 200);
}

TEST_F(MusicMedia, AFavouriteRequestIsCheckedBeforeAnythingIsWritten) {
  const fs::path folder = add_directory(1, "Music");
  const auto id = add_track(1, folder / "song.mp3", "song.mp3", {{"title", "Song"}});
  // Only its peer address is used, further down. Going through `call` would attach a token that
  // may write.
  const Caller read_only{"read-only", "192.168.1.20", false};
  // `track_target` always puts in the real library's uuid, so a request for another library has to
  // build its own target.
  auto unknown_library = [&](const std::string& body) {
    return server_.request("PATCH", fmt::format("/api/music/tracks/{}/favorite?library_id=nope", id), JSON_TYPE, body);
  };
  struct Case {
    std::string name;
    test::HttpResponse answer;
    int status;
    std::string body_start;
  };
  // The requests are sent while this array is being filled, one after the other from top to
  // bottom; the loop below only compares the stored answers.
  const Case cases[] = {
      {"no JSON type", favorite(id, R"({"is_favorite":true})", HOST, {}), 415,
       "Expected request with `Content-Type: application/json`"},
      {"not JSON", favorite(id, "{bad"), 400, "Failed to parse the request body as JSON: "},
      {"a string", favorite(id, R"({"is_favorite":"yes"})"), 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"no value", favorite(id, "{}"), 422, "Failed to deserialize the JSON body into the target type: "},
      // The body is read before the library is resolved.
      {"bad body, unknown library", unknown_library(R"({"is_favorite":1})"), 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"unknown library", unknown_library(R"({"is_favorite":true})"), 404,
       R"({"detail":"Library 'nope' not found or not mounted"})"},
      {"unknown track", favorite(999, R"({"is_favorite":true})"), 404, R"({"detail":"Track not found"})"},
      {"bad query", favorite(id, R"({"is_favorite":true})", HOST, JSON_TYPE, "&favorites_only=1"), 400,
       "Failed to deserialize query string: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.name << ": " << c.answer.body;
    EXPECT_TRUE(c.answer.body.starts_with(c.body_start)) << c.name << ": " << c.answer.body;
  }
  // The type and body are valid here, so the token's missing write right is the only reason left
  // to refuse.
  test::Headers read_only_token = JSON_TYPE;
  read_only_token["Authorization"] = "Bearer " + token(false);
  const auto refused = server_.request("PATCH", track_target(id, "favorite"), read_only_token,
                                       R"({"is_favorite":true})", read_only.peer);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json(), json({{"error", "Write access required"}, {"detail", "This credential is read-only."}}));
  // Looked at once at the end, this covers the refused requests in the table as well as the
  // read-only one: none of them left a mark.
  EXPECT_EQ(stored_favorite(id), "0");
}

// One table: the media routes for a track of a visible and of a hidden
// folder, asked by each kind of caller.
TEST_F(MusicMedia, TracksOfHiddenFoldersDoNotExistForTheCallersTheyAreHiddenFrom) {
  const fs::path open = add_directory(1, "Open", VISIBLE);
  const fs::path closed = add_directory(2, "Closed", HIDDEN);
  const auto seen = add_track(1, open / "cover.mp3", "covered.mp3", {{"title", "Covered"}, {"album", "Art"}}, true);
  // Both folders hold a copy of the same made file, so any difference between the answers comes
  // from the folder's visibility.
  const auto hidden =
      add_track(2, closed / "cover.mp3", "covered.mp3", {{"title", "Covered"}, {"album", "Art"}}, true);

  struct Route {
    std::string name;
    std::string method;
    std::string leaf;
    std::string body;
    int status;
    // The detail expected when the track is hidden. It is the wording an unknown id gets, so the
    // answer doesn't reveal that the track exists.
    std::string missing;
  };
  const Route routes[] = {
      {"file", "GET", "file", "", 200, "Track not found"},
      {"artwork", "GET", "artwork", "", 200, "Artwork unavailable"},
      {"favourite", "PATCH", "favorite", R"({"is_favorite":true})", 200, "Track not found"},
  };
  struct Asker {
    Caller caller;
    bool restricted;
  };
  // HIDDEN clears both flags, so one folder serves both restricted callers: the LAN peer is
  // stopped by lan_visible, the locked host by family_safe.
  const Asker askers[] = {{HOST, false}, {LAN, true}, {HOST_LOCKED, true}};
  // Three routes, three callers and two tracks make 18 requests, of which the six by a restricted
  // caller for the hidden track must fail.
  for (const auto& route : routes) {
    for (const auto& [caller, restricted] : askers) {
      for (const auto& [track, in_hidden] : {std::pair{seen, false}, std::pair{hidden, true}}) {
        // Cleared before each request: the unrestricted host marks the hidden track just before
        // the LAN peer asks, and that mark would look like a write by the refused caller.
        exec("UPDATE music_tracks SET is_favorite = 0");
        const auto answer = call(caller, route.method, track_target(track, route.leaf),
                                 route.body.empty() ? test::Headers{} : JSON_TYPE, route.body);
        const std::string label = route.name + ", " + caller.name + (in_hidden ? ", hidden folder" : ", open folder");
        if (restricted && in_hidden) {
          EXPECT_EQ(answer.status, 404) << label;
          EXPECT_EQ(answer.body, json({{"detail", route.missing}}).dump()) << label;
          // For the PATCH route this shows that the refusal came before the write; the GET routes
          // pass through the same check.
          EXPECT_EQ(stored_favorite(track), "0") << label;
        } else {
          EXPECT_EQ(answer.status, route.status) << label << ": " << answer.body;
        }
      }
    }
  }
  // `call` leaves the lock as the last caller had it, which here is locked.
  server_.state().family_mode_locked = false;
}

}  // namespace

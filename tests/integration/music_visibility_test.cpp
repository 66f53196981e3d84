// Tracks of folders hidden from a caller do not exist for it on the track
// and album routes: listings and counts leave them out, album aggregates
// are taken over what it may see, and asking for them by id answers the
// ordinary 404. Callers: a local-network peer with a token, and this
// machine while family mode is locked; this machine unlocked sees all.
#include "support/music_library.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
using nlohmann::json;

namespace {

// Sends the same music requests as three callers and compares what each gets from one small
// library. The fixture sets up a visible and a hidden folder, an album with one track in each, and
// a second album whose only track is hidden. Each request passes through get(), which sets the
// server's family lock for the caller before sending the request in its host or network form, so a
// test may switch callers in any order.
struct Caller {
  std::string name;
  bool lan;
  bool family_locked;
};

const Caller HOST{"host", false, false};
const Caller HOST_LOCKED{"host, family mode locked", false, true};
const Caller LAN{"local network with a token", true, false};

class MusicVisibility : public ::testing::Test {
 protected:
  MusicVisibility() {
    // This album has no artwork of its own and one track in each folder, so its count, display
    // title and cover all differ between a restricted caller and the host.
    shared_ = rows_.album({.key = "untagged:/music", .title = "Unknown Album", .artist = "Unknown Artist"});
    secret_ = rows_.album({.title = "Secret", .artist = "S", .artwork = "/music/hidden/folder.jpg"});
    hidden_track_ = rows_.track({.album_id = shared_, .title = "Aardvark", .directory_id = hidden_,
                                 .artwork = "/music/hidden/a.jpg"});
    shown_track_ = rows_.track({.album_id = shared_, .title = "Zebra", .directory_id = shown_});
    secret_track_ = rows_.track({.album_id = secret_, .title = "Whisper", .directory_id = hidden_});
  }

  db::library::Library& library() { return *server_.state().libraries.primary(); }

  test::HttpResponse get(const Caller& caller, const std::string& target) {
    // Set on each request because the flag lives in the shared server state; otherwise the lock
    // set for HOST_LOCKED would carry over to the next caller.
    server_.state().family_mode_locked = caller.family_locked;
    if (!caller.lan) return server_.request("GET", target);
    return server_.request("GET", target, test::lan_token(server_), {}, test::MUSIC_LAN_PEER);
  }
  json get_json(const Caller& caller, const std::string& target) {
    const auto answer = get(caller, target);
    EXPECT_EQ(answer.status, 200) << caller.name << " " << target << " " << answer.body;
    return answer.json();
  }
  // Ids keep the order of the answer, so comparing them with a vector checks sorting as well as
  // membership.
  std::vector<std::int64_t> listed(const Caller& caller, const std::string& target, const std::string& key) {
    std::vector<std::int64_t> ids;
    const json answer = get_json(caller, target);
    for (const auto& row : answer[key]) ids.push_back(row["id"]);
    return ids;
  }

  // Declaration order matters: rows_ needs the library of server_, and the folder ids need rows_.
  // The constructor body runs last and replaces the zero ids.
  test::TestServer server_;
  test::MusicRows rows_{library()};
  std::int64_t shown_ = rows_.directory("/music/shown", "Shown", "lan_visible = 1, family_safe = 1");
  // Both flags are off, so the network peer and the locked host lose the same folder and share one
  // set of expectations.
  std::int64_t hidden_ = rows_.directory("/music/hidden", "Hidden", "lan_visible = 0, family_safe = 0");
  std::int64_t shared_ = 0, secret_ = 0, hidden_track_ = 0, shown_track_ = 0, secret_track_ = 0;
};

TEST_F(MusicVisibility, RestrictedCallersSeeOnlyTracksOfVisibleFolders) {
  const std::string hidden_dir = std::to_string(hidden_);
  for (const auto& caller : {HOST_LOCKED, LAN}) {
    SCOPED_TRACE(caller.name);
    EXPECT_EQ(listed(caller, "/api/music/tracks", "tracks"), (std::vector<std::int64_t>{shown_track_}));
    EXPECT_EQ(get_json(caller, "/api/music/tracks")["total"], 1);
    // Naming the hidden folder or a hidden title in the query gives an empty result, not an error:
    // get_json() also expects status 200.
    EXPECT_EQ(get_json(caller, "/api/music/tracks?directory_id=" + hidden_dir)["total"], 0);
    EXPECT_EQ(get_json(caller, "/api/music/tracks?q=Whisper")["tracks"], json::array());

    EXPECT_EQ(get_json(caller, "/api/music/albums")["total"], 1);
    const auto album = get_json(caller, "/api/music/albums")["albums"][0];
    EXPECT_EQ(album["id"], shared_);
    EXPECT_EQ(album["track_count"], 1);
    // The album shows a track's title. Aardvark would come first but is hidden, which leaves
    // Zebra; the only artwork is Aardvark's, so the URL is null.
    EXPECT_EQ(album["display_title"], "Zebra");
    EXPECT_TRUE(album["artwork_url"].is_null());
    EXPECT_EQ(get_json(caller, "/api/music/albums?artist=S")["total"], 0);

    const auto single = get_json(caller, "/api/music/albums/" + std::to_string(shared_));
    EXPECT_EQ(single["album"], album);
    EXPECT_EQ(single["tracks"].size(), 1u);
    EXPECT_EQ(single["tracks"][0]["id"], shown_track_);
    EXPECT_EQ(get_json(caller, "/api/music/tracks/" + std::to_string(shown_track_))["track"]["title"], "Zebra");

    struct Missing {
      std::string target;
      std::string detail;
    };
    for (const auto& [target, detail] : std::vector<Missing>{
             {"/api/music/tracks/" + std::to_string(hidden_track_), R"({"detail":"Track not found"})"},
             {"/api/music/tracks/" + std::to_string(secret_track_), R"({"detail":"Track not found"})"},
             {"/api/music/albums/" + std::to_string(secret_), R"({"detail":"Album not found"})"},
         }) {
      // Uses get() because get_json() would count the 404 as a failure.
      const auto answer = get(caller, target);
      EXPECT_EQ(answer.status, 404) << target;
      EXPECT_EQ(answer.body, detail) << target;
    }
  }
}

TEST_F(MusicVisibility, TheUnrestrictedHostSeesEverything) {
  // This is neither creation nor title order: Whisper was added last yet precedes Aardvark and
  // Zebra, so the track of Secret comes before those of Unknown Album.
  EXPECT_EQ(listed(HOST, "/api/music/tracks", "tracks"),
            (std::vector<std::int64_t>{secret_track_, hidden_track_, shown_track_}));
  EXPECT_EQ(listed(HOST, "/api/music/albums", "albums"), (std::vector<std::int64_t>{secret_, shared_}));
  const auto shared = get_json(HOST, "/api/music/albums/" + std::to_string(shared_));
  EXPECT_EQ(shared["album"]["track_count"], 2);
  EXPECT_EQ(shared["album"]["display_title"], "Aardvark");
  EXPECT_EQ(shared["album"]["artwork_url"], "/api/music/tracks/" + std::to_string(hidden_track_) +
                                                "/artwork?library_id=" + library().uuid());
  EXPECT_EQ(get(HOST, "/api/music/albums/" + std::to_string(secret_)).status, 200);
  EXPECT_EQ(get(HOST, "/api/music/tracks/" + std::to_string(hidden_track_)).status, 200);
  // Which folders a caller sees is decided per request: the lock lifted, all is back.
  EXPECT_EQ(get_json(HOST_LOCKED, "/api/music/tracks")["total"], 1);
  EXPECT_EQ(get_json(HOST, "/api/music/tracks")["total"], 3);
}

}  // namespace

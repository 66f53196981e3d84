// What the track and album routes answer to input they cannot take: a
// query string or path that does not read is refused in plain text before
// anything is looked up; a library that is not there is a JSON 404.
#include "support/music_library.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quillmarsh;

namespace {

// The listing routes take a query string as they stand, while the single routes below end in a
// slash because a test appends the id to them.
const std::vector<std::string> LISTINGS{"/api/music/tracks", "/api/music/albums"};
const std::vector<std::string> SINGLES{"/api/music/tracks/", "/api/music/albums/"};

// The constructor body runs after the member initialisers, so the album and track can refer to the
// folder row that is already stored.
class MusicBadInput : public ::testing::Test {
 protected:
  MusicBadInput() {
    album_ = rows_.album({.title = "A"});
    track_ = rows_.track({.album_id = album_, .title = "t", .directory_id = folder_});
  }
  db::library::Library& library() { return *server_.state().libraries.primary(); }
  // Every route of this file, addressing rows that exist.
  std::vector<std::string> routes() {
    return {LISTINGS[0], LISTINGS[1], SINGLES[0] + std::to_string(track_), SINGLES[1] + std::to_string(album_)};
  }

  // Members are initialised in this order, and it matters: library() needs the server, rows_ needs
  // the library, and folder_ needs rows_.
  test::TestServer server_;
  test::MusicRows rows_{library()};
  std::int64_t folder_ = rows_.directory("/music/one", "One");
  std::int64_t album_ = 0;
  std::int64_t track_ = 0;
};

TEST_F(MusicBadInput, QueryStringsThatDoNotReadAreRefusedInPlainText) {
  // The twenty-digit page is beyond any 64-bit integer. The last entry joins an unmounted library
  // to a bad page and must still give 400, not 404.
  const std::vector<std::string> refused{
      "favorites_only=1",   "favorites_only=TRUE", "favorites_only=",  "year=",       "page=abc",
      "page=1&page=2",      "q=a&q=b",             "limit=-1",         "per_page=1.5", "directory_id=-",
      "collection_id=%20", "page=99999999999999999999", "year=1e3", "library_id=nope&page=abc",
  };
  for (const auto& route : routes()) {
    for (const auto& query : refused) {
      const auto answer = server_.request("GET", route + "?" + query);
      EXPECT_EQ(answer.status, 400) << route << "?" << query;
      // rfind with position 0 works as a prefix test: it gives 0 when the body starts with the
      // text and npos otherwise.
      EXPECT_EQ(answer.body.rfind("Failed to deserialize query string: ", 0), 0u)
          << route << "?" << query << " " << answer.body;
      // The next line dereferences this pointer, so a missing header has to end the test here.
      ASSERT_NE(answer.header("content-type"), nullptr);
      EXPECT_EQ(answer.header("content-type")->rfind("text/plain", 0), 0u) << *answer.header("content-type");
    }
    // Keys the routes do not know and signs where they are allowed read fine.
    for (const auto& query : {"unknown=1&other=", "limit=%2B3&page=%2B1&year=-5", "exclude_ids=1,x&limit=0"})
      EXPECT_EQ(server_.request("GET", route + "?" + query).status, 200) << route << "?" << query;
  }
}

TEST_F(MusicBadInput, AnIdThatIsNotASigned64BitIntegerIsAnInvalidUrl) {
  for (const auto& route : SINGLES) {
    // %2D decodes to a lone minus sign. The query is bad as well, so the expected text shows that
    // the path is read first.
    for (const std::string id : {"x", "1.5", "99999999999999999999", "%2D", "1x"}) {
      const auto answer = server_.request("GET", route + id + "?page=abc");
      EXPECT_EQ(answer.status, 400) << route << id;
      EXPECT_EQ(answer.body.rfind("Invalid URL: ", 0), 0u) << route << id << " " << answer.body;
    }
  }
}

TEST_F(MusicBadInput, ALibraryThatIsNotMountedIsNotFound) {
  struct Case {
    std::string query;
    std::string detail;
  };
  // An empty library_id counts as a name that matches nothing, not as a missing key, and names are
  // compared with their case.
  const std::vector<Case> cases{
      {"library_id=nope", R"({"detail":"Library 'nope' not found or not mounted"})"},
      {"library_id=", R"({"detail":"Library '' not found or not mounted"})"},
      {"library_id=Primary", R"({"detail":"Library 'Primary' not found or not mounted"})"},
  };
  // The addressed rows exist, so the 404 can only come from the library name.
  for (const auto& route : routes()) {
    for (const auto& c : cases) {
      const auto answer = server_.request("GET", route + "?" + c.query);
      EXPECT_EQ(answer.status, 404) << route << "?" << c.query;
      EXPECT_EQ(answer.body, c.detail) << route << "?" << c.query;
    }
  }
}

}  // namespace

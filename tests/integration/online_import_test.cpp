// Importing a browsed post into a watched folder through the program:
// against the fake board on loopback, with real watched folders, their
// directory databases and the real importer. The post is browsed first, as
// the page does, so that it is in the item cache.
#include "online/db.h"
#include "online/import.h"
#include "online/limits.h"
#include "server/middleware/access_control.h"
#include "support/eventually.h"
#include "support/fake_board.h"
#include "support/file_systems.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "util/work_files.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const test::Headers JSON_BODY{{"Content-Type", "application/json"}};
constexpr const char* OTHER_DEVICE = "127.0.0.2";

// Binary mode keeps the bytes exact. A file that cannot be opened gives an empty string, not an
// exception, so a missing import shows up as a failed comparison with the served bytes.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Gives 64 lowercase hex digits for the 32 digest bytes. Lowercase matters: the result is compared
// literally with the sha256 in the route's answers and in the provenance rows.
std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Changes ASCII letters and leaves digits alone, which is enough for a hex digest. It turns a
// digest from sha256_hex into its uppercase spelling for the expected_sha256 cases.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// A small JPEG whose content differs with `shade`.
std::string jpeg_bytes(const fs::path& scratch, int shade) {
  // The shade is part of the scratch name, so pictures of different shades made in one test do not
  // overwrite each other.
  const auto path = scratch / fmt::format("shade-{}.jpg", shade);
  test::write_picture(path, 16, 16, {double(shade), 120, 200}, ".jpg");
  return read_file(path);
}

// An answer that is not a JSON object, or whose detail is not a string, makes the lookup throw.
// The raw body is then returned so that the failed expectation shows what the server really sent.
// An object without a detail gives an empty string.
std::string detail_of(const test::HttpResponse& answer) {
  try {
    return answer.json().value("detail", "");
  } catch (...) {
    return "(not JSON) " + answer.body;
  }
}

// The names in a folder (none when it does not exist).
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  // With an error code the iterator becomes the end iterator when the folder cannot be opened,
  // instead of throwing. An empty result therefore does not tell an absent folder from an empty
  // one; tests that care use fs::exists.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
  return names;
}

// Restores the shipped limits whatever a test shortened.
struct LimitsGuard {
  ~LimitsGuard() { online::set_remote_limits_for_tests(online::RemoteLimits{}); }
};

// A TarvoBooru post of the fake's /images page.
json board_post(const std::string& id, const std::string& url, std::optional<std::string> sample = std::nullopt) {
  json post{{"id", id}, {"url", url}, {"rating", "safe"}, {"tags", json::array({"cat"})}};
  // The key is left out altogether when no sample is given, so such a post offers no sample
  // address at all.
  if (sample) post["sample_url"] = *sample;
  return post;
}

// Each test gets its own board, server, data folder and media folders. SetUp registers the board
// as a source; a test then scripts the media with serve, caches the posts with browse, registers a
// destination with add_folder and calls import. Skipping browse would leave the item cache without
// the post, and the import would be answered with 404.
class OnlineImport : public ::testing::Test {
 protected:
  OnlineImport() : server_(test::TestServer::Options{.peer_addresses = {{OTHER_DEVICE, "192.168.1.50"}}}) {}
  // The destructor body runs before the members are destroyed, so work still on the blocking pool
  // ends while the server, the board and the temporary folders exist.
  ~OnlineImport() override { server_.state().blocking_pool->join(); }

  void SetUp() override {
    // The fake board listens on loopback, which is why the source is registered with
    // allow_local_network.
    const json body{{"provider_family", "tarvobooru"},
                    {"display_name", "Board"},
                    {"base_url", board_.base_url()},
                    {"allow_local_network", true}};
    const auto answer = server_.request("POST", "/api/online/sources", JSON_BODY, body.dump());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // source_ in its request paths and expected file names.
    ASSERT_EQ(answer.status, 201) << answer.body;
    source_ = answer.json().value("source_id", "");
  }

  // Lists `posts` on the board's page and browses it once, which puts them
  // into the item cache.
  void browse(const json& posts) {
    // The total equals the number of posts, so the board reports that this one page holds
    // everything. A second call replaces the page the board lists.
    board_.script("/images", {{"json", {{"images", posts}, {"total", posts.size()}}}});
    const auto answer = server_.request("GET", "/api/online/sources/" + source_ + "/browse");
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Checks that no post was dropped on the way to the cache. Being inside a helper, a failed
    // ASSERT leaves the helper but not the calling test.
    ASSERT_EQ(answer.json()["items"].size(), posts.size()) << answer.body;
  }

  // Serves `bytes` at `path` with the content type given (none when null).
  void serve(const std::string& path, const std::string& bytes, const json& content_type) {
    // The running number gives each served body its own name on the board, so two paths in one
    // test cannot end up sharing a file.
    const auto name = "f" + std::to_string(files_++);
    board_.add_file(name, bytes);
    board_.script(path, {{"file", name}, {"content_type", content_type}});
  }

  // Creates the folder on disk, then registers it as watched and returns its id, or 0 if the
  // answer has none. EXPECT is used because GoogleTest's ASSERT macros need a function returning
  // void.
  std::int64_t add_folder(const fs::path& path) {
    fs::create_directories(path);
    const auto answer = server_.request("POST", "/api/directories", JSON_BODY, json{{"path", path.string()}}.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json().value("id", std::int64_t{0});
  }

  // Goes straight to the primary library's database, past the routes, for rows and flags a test
  // needs to set up directly.
  void library_exec(const std::string& sql) { server_.state().libraries.primary()->pool().get()->exec(sql); }

  // Returns the answer unchecked, since many callers expect a refusal. The body is any JSON value,
  // because the route also takes an array of positional values.
  test::HttpResponse import(const std::string& post, const json& body, test::Headers headers = JSON_BODY) {
    return server_.request("POST", "/api/online/sources/" + source_ + "/items/" + post + "/import", headers,
                           body.dump());
  }
  // The same request as import, but sent from OTHER_DEVICE with a bearer token, so the server
  // judges it as a local network user instead of the host.
  test::HttpResponse import_from_other_device(const std::string& post, const json& body) {
    test::Headers headers = JSON_BODY;
    headers["Authorization"] = "Bearer " + lan_token();
    return server_.connect_from(OTHER_DEVICE)
        .request("POST", "/api/online/sources/" + source_ + "/items/" + post + "/import", headers, body.dump());
  }

  std::string lan_token() {
    // INSERT OR IGNORE lets the helper run for each request of a test; from the second call on,
    // the row with id 41 is already there.
    library_exec(
        "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
        "VALUES (41, 'user41', 'x', 'local_network', 1)");
    // The claims repeat the row above: same id, name and access level, with write permission. The
    // expiry lies 3600 seconds ahead, and the token is signed with the running server's own secret
    // so that this server accepts it.
    server::middleware::access_control::Claims claims{41, "user41", "local_network", true,
                                                      std::time(nullptr) + 3600, std::nullopt, std::nullopt,
                                                      std::nullopt};
    return server::middleware::access_control::encode_claims(claims, server_.state().jwt_secret);
  }

  fs::path staging() const { return server_.data_dir() / online::IMPORT_STAGING_FOLDER; }
  // Counts what the board itself was asked for, which is how the tests tell a fresh download from
  // an answer given out of the provenance table.
  std::size_t media_requests(const std::string& path) const { return board_.requests_for(path).size(); }

  // The image ids the images route lists for a folder.
  std::set<std::int64_t> listed_images(std::int64_t directory_id) {
    // Asks through the public route, so an id in the result shows that the imported file really is
    // visible as an image of that folder.
    const auto answer = server_.request("GET", "/api/images?directory_id=" + std::to_string(directory_id));
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::set<std::int64_t> ids;
    const json page = answer.json();
    for (const auto& image : page["images"]) ids.insert(image.value("id", std::int64_t{0}));
    return ids;
  }

  // Members are destroyed in reverse order, so the order here matters: the server goes first, then
  // the board it talks to, then the folders it writes in, and the shipped limits come back last.
  LimitsGuard limits_;
  test::TempDir media_;
  test::TempDir scratch_;
  test::FakeBoard board_;
  test::TestServer server_;
  std::string source_;
  int files_ = 0;
};

TEST_F(OnlineImport, ImportsOnceAndThenAnswersAlreadyImportedWithoutDownloading) {
  const auto bytes = jpeg_bytes(scratch_.path(), 10);
  serve("/media/10.jpg", bytes, "image/jpeg");
  browse(json::array({board_post("10", "/media/10.jpg", "/media/10-sample.jpg")}));
  const auto folder = media_.path() / "photos";
  const auto d = add_folder(folder);

  const auto first = import("10", {{"directory_id", d}});
  ASSERT_EQ(first.status, 201) << first.body;
  const auto image = first.json().value("image_id", std::int64_t{0});
  // The bodies are compared as text. nlohmann::json writes object keys in sorted order, so this
  // pins the exact set of fields and would catch an extra one.
  EXPECT_EQ(first.body, json({{"directory_id", d}, {"image_id", image}, {"sha256", sha256_hex(bytes)},
                              {"status", "imported"}})
                            .dump());
  const auto stored = folder / ("remote-" + source_ + "-10.jpg");
  EXPECT_EQ(read_file(stored), bytes);
  // Comparing the complete listing also shows that no work file was left beside the stored
  // picture.
  EXPECT_EQ(names_in(folder), std::set<std::string>{stored.filename().string()});
  EXPECT_TRUE(listed_images(d).contains(image));
  EXPECT_TRUE(names_in(staging()).empty());

  // Another kind, a wrong digest: the earlier import is the answer all the same.
  for (const json& body : {json{{"directory_id", d}}, json{{"directory_id", d}, {"kind", "sample"}},
                           json{{"directory_id", d}, {"expected_sha256", "00"}},
                           json::array({nullptr, d, nullptr, "other.jpg"})}) {
    // A digest of "00" would be refused with 400 if the media were fetched and checked, so a 200
    // here proves that the provenance lookup comes first. The last body is an array with the
    // folder id second and a file name fourth; the new name does not cause a second copy.
    SCOPED_TRACE(body.dump());
    const auto again = import("10", body);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body, json({{"directory_id", d}, {"image_id", image}, {"sha256", sha256_hex(bytes)},
                                {"status", "already_imported"}})
                              .dump());
  }
  // One request after five imports: the four repeats did not reach the board, and asking for the
  // sample did not fetch it either.
  EXPECT_EQ(media_requests("/media/10.jpg"), 1u);
  EXPECT_EQ(media_requests("/media/10-sample.jpg"), 0u);
  EXPECT_EQ(names_in(folder).size(), 1u);

  // Into another folder it is downloaded again.
  const auto other_folder = media_.path() / "other";
  // An earlier import counts per folder, so the same post is new to this one and needs a second
  // download.
  const auto e = add_folder(other_folder);
  const auto elsewhere = import("10", {{"directory_id", e}});
  ASSERT_EQ(elsewhere.status, 201) << elsewhere.body;
  EXPECT_EQ(elsewhere.json()["directory_id"], e);
  EXPECT_EQ(media_requests("/media/10.jpg"), 2u);
  EXPECT_EQ(read_file(other_folder / ("remote-" + source_ + "-10.jpg")), bytes);

  // The provenance rows name the library, the folder and the post's page.
  auto db = online::open_online_db(server_.data_dir());
  // Ordering by directory_id puts the row of the first folder first, because that folder was
  // registered before the other.
  SQLite::Statement rows(*db,
                         "SELECT source_id, remote_post_id, library_id, directory_id, image_id, content_sha256, "
                         "canonical_url FROM import_provenance ORDER BY directory_id");
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(0).getString(), source_);
  EXPECT_EQ(rows.getColumn(1).getString(), "10");
  EXPECT_EQ(rows.getColumn(2).getString(), server_.state().libraries.primary()->uuid());
  EXPECT_EQ(rows.getColumn(3).getInt64(), d);
  EXPECT_EQ(rows.getColumn(4).getInt64(), image);
  EXPECT_EQ(rows.getColumn(5).getString(), sha256_hex(bytes));
  EXPECT_EQ(rows.getColumn(6).getString(), board_.base_url() + "/images/10");
  // Exactly two rows: one for each folder, and none added by the four repeated requests.
  ASSERT_TRUE(rows.executeStep());
  EXPECT_FALSE(rows.executeStep());
}

// Which extension the file gets, and the refusals that leave neither the
// staging folder nor the watched folder with a new file.
TEST_F(OnlineImport, FormatsDigestsAndRefusalsThatLeaveNothing) {
  struct Case {
    std::string post;
    std::string url;
    json content_type;
    json body;  // merged into {"directory_id": D}
    int status;
    std::string outcome;  // the stored name's extension for 201, else the detail
  };
  // Post 20 has a content type that names no format, so the URL's ending decides and is
  // lowercased. Post 21 has no ending and takes .jpg from the content type with its parameter
  // dropped. Post 22 shows that the type is matched case-sensitively. Post 25 is stored as .png
  // although its bytes are a JPEG, so the content is not inspected to choose the extension.
  const std::vector<Case> cases{
      {"20", "/media/20.JPEG", "application/octet-stream", json::object(), 201, ".jpeg"},
      {"21", "/media/21", "image/jpeg; q=1", json::object(), 201, ".jpg"},
      {"22", "/media/22", "IMAGE/JPEG", json::object(), 400, "Remote media format is unsupported"},
      {"23", "/media/23", nullptr, json::object(), 400, "Remote media format is unsupported"},
      {"24", "/media/24.bmp", "application/octet-stream", json::object(), 400, "Remote media format is unsupported"},
      {"25", "/media/25.bin", "image/png", json::object(), 201, ".png"},
      {"26", "/media/26.jpg", "image/jpeg", {{"expected_sha256", "00"}}, 400, "Downloaded media hash did not match"},
      {"27", "/media/27.jpg", "image/jpeg", {{"expected_sha256", "DIGEST "}}, 400,
       "Downloaded media hash did not match"},
      {"28", "/media/28.jpg", "image/jpeg", {{"expected_sha256", "DIGEST"}}, 201, ".jpg"},
      {"29", "/media/29.jpg", "image/jpeg", {{"kind", "Original"}}, 404, "Requested media variant is unavailable"},
  };
  json posts = json::array();
  std::vector<std::string> served;
  for (const auto& c : cases) {
    // The post number doubles as the shade, so each post has its own picture and served[i] can be
    // checked against cases[i]; a mix-up between posts would fail the comparison.
    served.push_back(jpeg_bytes(scratch_.path(), std::stoi(c.post)));
    serve(c.url, served.back(), c.content_type);
    posts.push_back(board_post(c.post, c.url));
  }
  browse(posts);
  const auto folder = media_.path() / "formats";
  const auto d = add_folder(folder);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.post + " " + c.url);
    json body = c.body;
    body["directory_id"] = d;
    if (body.contains("expected_sha256")) {
      auto text = body["expected_sha256"].get<std::string>();
      // The real digest is known only now, so the table holds a placeholder. Post 28 sends 64
      // uppercase digits and is accepted, so case is ignored. Post 27 keeps the trailing space
      // after the digits and is refused, so the text is not trimmed. "00" has no placeholder and
      // is sent as it stands.
      if (const auto at = text.find("DIGEST"); at != std::string::npos) text.replace(at, 6, upper(sha256_hex(served[i])));
      body["expected_sha256"] = text;
    }
    // The cases share one folder, which fills up as they pass. Comparing with the listing just
    // before the request shows that a success adds one name and a refusal none.
    const auto before = names_in(folder);
    const auto answer = import(c.post, body);
    ASSERT_EQ(answer.status, c.status) << answer.body;
    EXPECT_TRUE(names_in(staging()).empty());
    if (c.status == 201) {
      const auto name = "remote-" + source_ + "-" + c.post + c.outcome;
      EXPECT_EQ(read_file(folder / name), served[i]);
      // The answer carries the lowercase digest even for post 28, which sent its expected value in
      // uppercase.
      EXPECT_EQ(answer.json()["sha256"], sha256_hex(served[i]));
      EXPECT_EQ(names_in(folder).size(), before.size() + 1);
    } else {
      EXPECT_EQ(detail_of(answer), c.outcome);
      EXPECT_EQ(names_in(folder), before);
    }
  }
}

TEST_F(OnlineImport, NamesAreMadeSafeAndNeverReplaceAFile) {
  struct Case {
    std::string post;
    json filename;
    std::string stored;  // "{post}" stands for the post id
  };
  // Spaces, slashes and non-ASCII characters become underscores, one per character and not per
  // byte: the accented letter (two bytes), the space and the emoji (four bytes) give three. Dots
  // stay, so "../../x y.png" becomes the single name ".._.._x_y.png". A name without an extension
  // gets .jpg from the media. When a name is taken, remote-<post>-<n> is tried from 1 upwards, so
  // post 17, whose first fallback also exists, gets 2.
  const std::vector<Case> cases{
      {"11", "taken.jpg", "remote-11-1.jpg"},
      {"12", "x y.png", "x_y.png"},
      {"13", "../../x y.png", ".._.._x_y.png"},
      {"14", "noext", "noext.jpg"},
      {"15", "", ".jpg"},
      {"16", "caf\xc3\xa9 \xf0\x9f\x90\x88.jpg", "caf___.jpg"},
      {"17", "remote-17-1.jpg", "remote-17-2.jpg"},
      {"18", nullptr, "remote-SOURCE-18.jpg"},
  };
  json posts = json::array();
  std::vector<std::string> served;
  for (const auto& c : cases) {
    served.push_back(jpeg_bytes(scratch_.path(), 100 + std::stoi(c.post)));
    serve("/media/" + c.post, served.back(), "image/jpeg");
    posts.push_back(board_post(c.post, "/media/" + c.post));
  }
  browse(posts);
  const auto folder = media_.path() / "names";
  const auto d = add_folder(folder);
  const std::string old_bytes = "an older file that must stay as it is";
  // These two names must exist before the imports start: one is the name post 11 asks for, the
  // other is both the name and the first fallback of post 17.
  for (const std::string name : {"taken.jpg", "remote-17-1.jpg"}) write_file(folder / name, old_bytes);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.filename.dump());
    json body{{"directory_id", d}};
    // A null in the table means that the key is not sent, which selects the default name. That
    // differs from the empty string of post 15, which is sent and ends up as ".jpg".
    if (!c.filename.is_null()) body["filename"] = c.filename;
    const auto answer = import(c.post, body);
    ASSERT_EQ(answer.status, 201) << answer.body;
    auto stored = c.stored;
    // The source id is assigned at registration, so the expected default name carries SOURCE until
    // it can be filled in here.
    if (const auto at = stored.find("SOURCE"); at != std::string::npos) stored.replace(at, 6, source_);
    EXPECT_EQ(read_file(folder / stored), served[i]);
  }
  EXPECT_EQ(read_file(folder / "taken.jpg"), old_bytes);
  EXPECT_EQ(read_file(folder / "remote-17-1.jpg"), old_bytes);
  // Eight imported files plus the two older ones make ten; fewer would mean that one import had
  // replaced another file.
  EXPECT_EQ(names_in(folder).size(), cases.size() + 2);
  // The parent still holds just the watched folder, so the name with "../" did not place a file
  // beside it.
  EXPECT_EQ(names_in(media_.path()), std::set<std::string>{"names"});
  EXPECT_EQ(names_in(staging()), std::set<std::string>{});
}

TEST_F(OnlineImport, TwoImportsOfOneNameAtOnceKeepBothFiles) {
  // Slow enough that both downloads have begun before either ends.
  const auto bytes = jpeg_bytes(scratch_.path(), 40);
  board_.add_file("40.jpg", bytes);
  // The body comes in about twenty pieces, 200 ms apart. For 1000 bytes that is 51 bytes a piece
  // and 20 pieces, close to four seconds, during which the second request can start.
  board_.script("/media/40.jpg", {{"file", "40.jpg"},
                                  {"content_type", "image/jpeg"},
                                  {"drip_bytes", bytes.size() / 20 + 1},
                                  {"drip_interval_ms", 200}});
  browse(json::array({board_post("40", "/media/40.jpg")}));
  const auto folder = media_.path() / "together";
  const auto d = add_folder(folder);

  // The async policy forces a thread per request. With the default policy a call may be deferred
  // until get(), the two would run one after the other, and the second would be answered with 200
  // as already imported.
  auto one = std::async(std::launch::async, [&] { return import("40", {{"directory_id", d}, {"filename", "same.jpg"}}); });
  auto two = std::async(std::launch::async, [&] { return import("40", {{"directory_id", d}, {"filename", "same.jpg"}}); });
  const auto first = one.get();
  const auto second = two.get();
  ASSERT_EQ(first.status, 201) << first.body;
  ASSERT_EQ(second.status, 201) << second.body;
  // Both requests passed the check for an earlier import, so both stored a file, yet the equal
  // content leads to one image id.
  EXPECT_EQ(first.json()["image_id"], second.json()["image_id"]);
  // Which request wins same.jpg is left to chance, so the names are compared as a set; the loser
  // takes the numbered fallback instead of overwriting.
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"same.jpg", "remote-40-1.jpg"}));
  EXPECT_EQ(read_file(folder / "same.jpg"), bytes);
  EXPECT_EQ(read_file(folder / "remote-40-1.jpg"), bytes);
  EXPECT_EQ(media_requests("/media/40.jpg"), 2u);

  auto db = online::open_online_db(server_.data_dir());
  // The second request to finish does not add another provenance row for the same post and folder.
  EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM import_provenance").getInt(), 1);
}

// The importer failing leaves no file behind in the folder.
TEST_F(OnlineImport, AnImporterFailureRemovesTheMovedFile) {
  serve("/media/50.jpg", jpeg_bytes(scratch_.path(), 50), "image/jpeg");
  browse(json::array({board_post("50", "/media/50.jpg")}));
  const auto folder = media_.path() / "broken";
  const auto d = add_folder(folder);
  // The folder stays registered and present on disk, so the destination checks pass and the
  // download goes ahead. The failure comes only once the importer needs the folder's own database.
  server_.state().libraries.primary()->directory_dbs().delete_database(d);

  const auto answer = import("50", {{"directory_id", d}});
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(detail_of(answer), "Directory database does not exist for directory " + std::to_string(d));
  EXPECT_TRUE(names_in(folder).empty());
  EXPECT_TRUE(names_in(staging()).empty());
  auto db = online::open_online_db(server_.data_dir());
  // Without a provenance row, a later attempt is not mistaken for one that was already imported.
  EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM import_provenance").getInt(), 0);
}

TEST_F(OnlineImport, TheRunningTotalIsCappedAndADeclaredLengthRefusedEarly) {
  auto limits = online::RemoteLimits{};
  // Set after browsing could begin but before any import; the fixture's LimitsGuard puts the
  // shipped value back when the test ends.
  limits.import_cap = 5000;
  online::set_remote_limits_for_tests(limits);
  // Post 60 is exactly at the cap and post 61 one byte over it. Post 62 is as long as 61 but
  // declares no length, so counting the received bytes is the only way to notice.
  board_.script("/media/60.png", {{"generate_bytes", 5000}, {"content_type", "image/png"}});
  board_.script("/media/61.png", {{"generate_bytes", 5001}, {"content_type", "image/png"}});
  board_.script("/media/62.png", {{"generate_bytes", 5001}, {"content_type", "image/png"}, {"no_length", true}});
  // Declares 2^31 + 1 bytes, one more than 2 GiB, and sends no body, so the refusal can rest on
  // the header alone.
  board_.script("/media/63.png",
                {{"generate_bytes", 10}, {"declared_length", 2147483649ll}, {"no_body", true}, {"content_type", "image/png"}});
  board_.script("/media/64.png", {{"status", 404}});
  browse(json::array({board_post("60", "/media/60.png"), board_post("61", "/media/61.png"),
                      board_post("62", "/media/62.png"), board_post("63", "/media/63.png"),
                      board_post("64", "/media/64.png")}));
  const auto folder = media_.path() / "capped";
  const auto d = add_folder(folder);

  // Refused before anything is staged.
  for (const auto& [post, detail] : std::vector<std::pair<std::string, std::string>>{
           {"63", "Remote media exceeds size limit"}, {"64", "Remote media returned 404 Not Found"}}) {
    // These two must run before the other imports, which create the staging folder. The check
    // below is for its absence, which an empty listing from names_in could not prove.
    SCOPED_TRACE(post);
    const auto refused = import(post, {{"directory_id", d}});
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(detail_of(refused), detail);
    EXPECT_FALSE(fs::exists(staging()));
  }
  for (const std::string post : {"61", "62"}) {
    SCOPED_TRACE(post);
    const auto over = import(post, {{"directory_id", d}});
    // Going over the import cap gives 400 with its own message, unlike the 503 for an oversized
    // declared length.
    EXPECT_EQ(over.status, 400) << over.body;
    EXPECT_EQ(detail_of(over), "Remote media exceeds import limit");
    EXPECT_TRUE(names_in(staging()).empty());
    EXPECT_TRUE(names_in(folder).empty());
  }
  // 5000 bytes against a cap of 5000 is accepted, so the cap is the largest size allowed.
  const auto exact = import("60", {{"directory_id", d}});
  EXPECT_EQ(exact.status, 201) << exact.body;
  EXPECT_EQ(fs::file_size(folder / ("remote-" + source_ + "-60.png")), 5000u);
}

// No total time limit: a body that keeps coming is taken however long it
// needs; one that stalls ends the import and its staging file.
TEST_F(OnlineImport, ATrickleThatNeverStallsIsTakenAndAStallEndsTheImport) {
  auto limits = online::RemoteLimits{};
  // A body must bring at least 100 bytes in each 700 ms window. The one second for the head is
  // shorter than the whole trickle, so the test would fail if that limit covered the body too.
  limits.media_head = 1s;
  limits.stall_window = 700ms;
  limits.stall_min_bytes = 100;
  online::set_remote_limits_for_tests(limits);
  // 5000 bytes in pieces of 200 every 100 ms take 25 pieces, about 2.5 seconds. A 700 ms window
  // sees roughly 1400 bytes, far above the 100 required.
  board_.script("/media/70.png", {{"generate_bytes", 5000},
                                  {"content_type", "image/png"},
                                  {"drip_bytes", 200},
                                  {"drip_interval_ms", 100}});
  // Same pieces, but with three seconds between them, so a whole 700 ms window passes without a
  // byte.
  board_.script("/media/71.png", {{"generate_bytes", 5000},
                                  {"content_type", "image/png"},
                                  {"drip_bytes", 200},
                                  {"drip_interval_ms", 3000}});
  browse(json::array({board_post("70", "/media/70.png"), board_post("71", "/media/71.png")}));
  const auto folder = media_.path() / "slow";
  const auto d = add_folder(folder);

  const auto began = std::chrono::steady_clock::now();
  const auto trickle = import("70", {{"directory_id", d}});
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(trickle.status, 201) << trickle.body;
  // Two seconds lies safely below the expected 2.5 but well above the head limit and the stall
  // window, which proves that the body really trickled and was not cut off.
  EXPECT_GE(took, 2s);
  EXPECT_EQ(fs::file_size(folder / ("remote-" + source_ + "-70.png")), 5000u);

  const auto stalled = import("71", {{"directory_id", d}});
  EXPECT_EQ(stalled.status, 503) << stalled.body;
  EXPECT_TRUE(detail_of(stalled).starts_with("the remote answer stalled")) << stalled.body;
  EXPECT_TRUE(names_in(staging()).empty());
  // The one name is the finished trickle; the stalled download added nothing.
  EXPECT_EQ(names_in(folder).size(), 1u);
}

// A folder on another file system: copied beside its destination under a
// work name, synced, then moved in without replacing anything.
TEST_F(OnlineImport, AFolderOnAnotherFileSystemIsCopiedIn) {
  // Staging lies in the server's data folder, and a rename cannot cross file systems, so a
  // destination on tmpfs forces the path that copies.
  test::FileSystemFolder other("tmpfs");
  if (!other.skip_reason().empty()) GTEST_SKIP() << other.skip_reason();
  const auto first = jpeg_bytes(scratch_.path(), 80);
  const auto second = jpeg_bytes(scratch_.path(), 81);
  serve("/media/80.jpg", first, "image/jpeg");
  serve("/media/81.jpg", second, "image/jpeg");
  browse(json::array({board_post("80", "/media/80.jpg"), board_post("81", "/media/81.jpg")}));
  const auto folder = other.path() / "elsewhere";
  const auto d = add_folder(folder);

  const auto copied = import("80", {{"directory_id", d}, {"filename", "pic.jpg"}});
  ASSERT_EQ(copied.status, 201) << copied.body;
  // Asks for the name the first import has just taken. The copying path must keep that file and
  // fall back to a numbered name, as a plain move does.
  const auto taken = import("81", {{"directory_id", d}, {"filename", "pic.jpg"}});
  ASSERT_EQ(taken.status, 201) << taken.body;
  EXPECT_EQ(read_file(folder / "pic.jpg"), first);
  EXPECT_EQ(read_file(folder / "remote-81-1.jpg"), second);
  // The exact listing also shows that the work name used during the copy is gone.
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"pic.jpg", "remote-81-1.jpg"}));
  EXPECT_TRUE(names_in(staging()).empty());
  EXPECT_TRUE(listed_images(d).contains(taken.json()["image_id"].get<std::int64_t>()));
}

TEST_F(OnlineImport, AVideoIsImportedAndProbed) {
  const auto clip = scratch_.path() / "clip.mp4";
  test::write_video(clip, 0.5, 64, 48);
  const auto bytes = read_file(clip);
  // The path has no ending, so the .mp4 of the stored name has to come from the content type.
  serve("/media/90", bytes, "video/mp4");
  browse(json::array({board_post("90", "/media/90")}));
  const auto folder = media_.path() / "videos";
  const auto d = add_folder(folder);

  const auto answer = import("90", {{"directory_id", d}});
  ASSERT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(read_file(folder / ("remote-" + source_ + "-90.mp4")), bytes);
  const auto image = answer.json()["image_id"].get<std::int64_t>();
  const auto listed = server_.request("GET", "/api/images?directory_id=" + std::to_string(d));
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Without this flag the loop would pass silently if the image were not in the list at all.
  bool found = false;
  const json page = listed.json();
  for (const auto& item : page["images"]) {
    if (item.value("id", std::int64_t{0}) != image) continue;
    found = true;
    // 64 by 48 is the size the clip was written with. A missing width or height reads as 0, so the
    // check fails if the video was stored without being probed.
    EXPECT_EQ(item.value("width", 0), 64) << item.dump();
    EXPECT_EQ(item.value("height", 0), 48) << item.dump();
  }
  EXPECT_TRUE(found) << listed.body;
}

TEST_F(OnlineImport, BadRequestsAndMissingThings) {
  serve("/media/95.jpg", jpeg_bytes(scratch_.path(), 95), "image/jpeg");
  browse(json::array({board_post("95", "/media/95.jpg")}));
  const auto gone_folder = media_.path() / "gone";
  const auto gone = add_folder(gone_folder);
  // The folder stays registered in the library while its directory is gone from disk: watched, but
  // not usable as a destination.
  fs::remove_all(gone_folder);
  {
    auto db = online::open_online_db(server_.data_dir());
    // The broken row is written directly, with text that does not parse as JSON, to reach the
    // corrupt cache answer.
    db->exec("INSERT INTO remote_item_cache(source_id, remote_post_id, item_json, fetched_at) VALUES ('" + source_ +
             "', 'bad', '{not json', '2026-01-01T00:00:00Z')");
  }
  struct Case {
    std::string source;  // "" for the registered one
    std::string post;
    json body;
    int status;
    std::string detail;  // empty: not looked at (the framework's own refusal)
  };
  // The order of the checks shows in these rows. Importing into the removed folder is itself a
  // 400, as the last row has it, yet an unknown source, an uncached post, a corrupt cache row and
  // an unavailable variant are each reported instead, so they are examined before the folder. A
  // directory_id sent as a string is refused with 422, not converted.
  const std::vector<Case> cases{
      {"", "95", json::object(), 422, ""},
      {"", "95", {{"directory_id", "7"}}, 422, ""},
      {"nothing", "95", {{"directory_id", gone}}, 404, "Remote source not found"},
      {"", "96", {{"directory_id", gone}}, 404, "Remote item is not in the browse cache"},
      {"", "bad", {{"directory_id", gone}}, 500, "Remote item cache is corrupt"},
      {"", "95", {{"directory_id", gone}, {"kind", "thumbnail"}}, 404, "Requested media variant is unavailable"},
      {"", "95", {{"directory_id", 999}}, 400, "Import destination is not a watched directory"},
      {"", "95", {{"directory_id", gone}}, 400, "Import destination is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.post + " " + c.body.dump());
    const auto source = c.source.empty() ? source_ : c.source;
    const auto answer = server_.request("POST", "/api/online/sources/" + source + "/items/" + c.post + "/import",
                                        JSON_BODY, c.body.dump());
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail_of(answer), c.detail);
    }
  }
  // None of the refusals got as far as creating the staging folder.
  EXPECT_FALSE(fs::exists(staging()));
}

// A folder hidden from the caller is answered as one that is not watched,
// even when something was imported into it before.
TEST_F(OnlineImport, HiddenFoldersAreNotWatchedForTheirViewer) {
  serve("/media/97.jpg", jpeg_bytes(scratch_.path(), 97), "image/jpeg");
  serve("/media/98.jpg", jpeg_bytes(scratch_.path(), 98), "image/jpeg");
  browse(json::array({board_post("97", "/media/97.jpg"), board_post("98", "/media/98.jpg")}));
  const auto hidden = add_folder(media_.path() / "hidden");
  const auto shared = add_folder(media_.path() / "shared");
  // The flags are set explicitly on both folders, so the test does not depend on their defaults.
  // lan_visible governs requests from other devices, family_safe those made while family mode is
  // locked.
  library_exec(fmt::format("UPDATE watch_directories SET lan_visible = 0, family_safe = 0 WHERE id = {}", hidden));
  library_exec(fmt::format("UPDATE watch_directories SET lan_visible = 1, family_safe = 1 WHERE id = {}", shared));

  // The host may import into the hidden folder. This leaves a provenance row for post 97, which
  // the refusals below must not give away.
  const auto on_host = import("97", {{"directory_id", hidden}});
  ASSERT_EQ(on_host.status, 201) << on_host.body;

  // Post 97 was imported into the hidden folder and post 98 was not. Both get the same answer, so
  // the caller cannot learn which posts are there.
  for (const std::string post : {"97", "98"}) {
    SCOPED_TRACE(post);
    const auto other = import_from_other_device(post, {{"directory_id", hidden}});
    EXPECT_EQ(other.status, 400) << other.body;
    EXPECT_EQ(detail_of(other), "Import destination is not a watched directory");
  }
  // The same device and token succeed with the shared folder, so the refusals above came from the
  // folder's visibility and not from the sign-in.
  const auto visible = import_from_other_device("98", {{"directory_id", shared}});
  EXPECT_EQ(visible.status, 201) << visible.body;

  // The lock also applies to requests from the host, which could use the hidden folder a moment
  // ago.
  server_.state().family_mode_locked = true;
  const auto locked = import("97", {{"directory_id", hidden}});
  EXPECT_EQ(locked.status, 400) << locked.body;
  EXPECT_EQ(detail_of(locked), "Import destination is not a watched directory");
  const auto safe = import("98", {{"directory_id", shared}});
  // 200 and not 201, because the other device has already imported this post into the shared
  // folder.
  EXPECT_EQ(safe.status, 200) << safe.body;
  server_.state().family_mode_locked = false;

  // Unlocking brings back the earlier import: the refusals did not remove its provenance row.
  const auto unlocked = import("97", {{"directory_id", hidden}});
  EXPECT_EQ(unlocked.status, 200) << unlocked.body;
  // One download for each post in the whole test, so none of the refused requests reached the
  // board.
  EXPECT_EQ(media_requests("/media/97.jpg"), 1u);
  EXPECT_EQ(media_requests("/media/98.jpg"), 1u);
}

// What an earlier run left unfinished goes at start-up; what this run
// writes, and anything that is no download, stays.
TEST(OnlineImportStaging, StartUpRemovesOnlyOlderDownloads) {
  test::TempDir data;
  const auto folder = data.path() / online::IMPORT_STAGING_FOLDER;
  fs::create_directories(folder);
  // Taken from the file clock, so it can be compared directly with the write times set below.
  const auto started = fs::file_time_type::clock::now();
  for (const std::string name : {"old.part", "new.part", "old.txt"}) write_file(folder / name, "x");
  fs::create_directory(folder / "old-folder.part");
  // Each of these is an hour older than the start, so age alone does not decide: old.txt has the
  // wrong ending and old-folder.part is a directory.
  for (const std::string name : {"old.part", "old.txt", "old-folder.part"})
    fs::last_write_time(folder / name, started - 1h);
  // A full second after the start keeps this file clearly newer, even where the file system stores
  // coarse timestamps.
  fs::last_write_time(folder / "new.part", started + 1s);

  online::clear_import_staging(data.path(), started);
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"new.part", "old.txt", "old-folder.part"}));
  // No staging folder at all is nothing to do.
  online::clear_import_staging(data.path() / "missing", started);
}

}  // namespace

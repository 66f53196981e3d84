// The tag-file routes against the real server: import, absorb and export of
// the .txt files beside imported pictures, with real SQLite databases, the
// add-on gate, the body refusals, the report's order and the one-at-a-time
// lock.
#include "services/importer/import.h"
#include "services/wd14_sidecar/file_safety.h"
#include "support/eventually.h"
#include "support/image_library.h"
#include "support/library_fixture.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace quillmarsh;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Drives the sidecar routes over HTTP and then checks three places for the effect: the JSON
// report, the SQLite rows and the files on disk. The fixture starts a server, installs the add-on
// and offers helpers that register a folder, import a picture and post an action. A derived
// fixture adds two pictures that map to one text file. Tag names and counts live in the library
// database while the image-to-tag links live in a database per directory, so checks open one or
// the other. Pictures have to be imported before an action can match a text file to them.
const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};

// Reads in binary mode, so "\r\n" and invalid bytes compare exactly as stored. A file that can't
// be opened reads as an empty string, so a missing file fails a comparison with expected text.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type bits and keeps the permission bits; a failed call records a test failure and yields 0.
unsigned mode_of(const fs::path& path) {
  struct stat facts {};
  EXPECT_EQ(::lstat(path.c_str(), &facts), 0) << path;
  return facts.st_mode & 07777;
}

// Looks at the folder's direct entries for names starting with ".wd14-", so a test can tell that
// an export left no such file behind next to the finished one.
bool leftover_temporaries(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(".wd14-")) return true;
  }
  return false;
}

// Builds one element of the request's "directories" array. Each inner pair starts with a string,
// which makes nlohmann::json build an object here and not an array.
json selection(std::int64_t directory, const std::string& library = "primary") {
  return {{"library_id", library}, {"directory_id", directory}};
}

class Wd14SidecarRoutes : public ::testing::Test {
 protected:
  void SetUp() override { install(); }

  // Returns void because ASSERT_EQ leaves the function with a plain return. When it fails during
  // SetUp, GoogleTest skips the test body, so no test runs against the 503 gate by accident.
  void install() {
    const auto installed = server_.request("POST", "/api/addons/wd14-sidecar/install");
    ASSERT_EQ(installed.status, 200) << installed.body;
  }

  db::library::Library& primary() { return *server_.state().libraries.primary(); }

  std::int64_t add_directory(const fs::path& folder, const std::string& columns = "") {
    return test::add_watch_directory(primary(), folder, columns);
  }

  // A picture imported by the program, distinct from every other by `shade`.
  std::int64_t picture(db::library::Library& library, const fs::path& path, std::int64_t directory) {
    // The counter goes up before use, so the first picture gets colour parts 9 and 37 and the
    // second 18 and 74. As 9 is odd, the first part takes 256 different values before it repeats.
    const int shade = ++shade_;
    test::write_picture(path, 16, 12, {static_cast<double>(shade * 9 % 256), static_cast<double>(shade * 37 % 256), 40},
                        path.extension().string());
    auto result = services::importer::import_file(server_.state(), library, path.string(), directory, false);
    // This is an EXPECT because a function that returns a value can't use ASSERT. A failed import
    // is therefore recorded here and the caller carries on with id 0 if there is no image id.
    EXPECT_EQ(result.status, services::importer::ImportStatus::Imported) << path;
    return result.image_id.value_or(0);
  }
  std::int64_t picture(const fs::path& path, std::int64_t directory) { return picture(primary(), path, directory); }

  test::HttpResponse post(const std::string& action, const json& body) {
    return server_.request("POST", "/api/settings/wd14-sidecar/" + action, JSON_TYPE, body.dump());
  }

  // Posts an action that should succeed and returns its parsed report. Tests that expect a refusal
  // call post() directly, since anything but 200 counts as a failure here.
  json report(const std::string& action, const json& body) {
    const auto answer = post(action, body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    // The header is tested before it is dereferenced, so an answer without a content type fails
    // the comparison against an empty string.
    EXPECT_EQ(answer.header("content-type") ? *answer.header("content-type") : "", "application/json");
    // An error body is not parsed; the caller gets an empty object after the status failure has
    // been recorded.
    return answer.status == 200 ? answer.json() : json::object();
  }

  static std::string row(SQLite::Database& db, const std::string& sql) { return test::LibraryFixture::row(db, sql); }
  static std::int64_t count(SQLite::Database& db, const std::string& sql) {
    return test::LibraryFixture::count(db, sql);
  }

  // Links a tag to an image by writing to the database directly, without going through a route.
  // The tag id comes from the library's side and the link row goes into the directory's own
  // database, so both must belong to the same library.
  void link_tag(std::int64_t directory, std::int64_t image, const std::string& name, bool manual = true) {
    test::ImageLibrary fixture(primary());
    const auto tag = fixture.tag_id(name);
    auto connection = primary().directory_dbs().get_pool(directory).get();
    SQLite::Statement insert(*connection,
                             "INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES (?1, ?2, ?3, ?4)");
    insert.bind(1, image);
    insert.bind(2, tag);
    if (manual) {
      // Binding with an index and no value stores NULL. A manual link thus has no confidence, the
      // same shape an import writes, while an automatic one carries 0.9.
      insert.bind(3);
    } else {
      insert.bind(3, 0.9);
    }
    insert.bind(4, manual ? 1 : 0);
    insert.exec();
  }

  test::TestServer server_;
  test::TempDir media_;
  // No test registers this folder, so files put here lie outside what the routes are asked to work
  // on.
  test::TempDir outside_;
  int shade_ = 0;
};

// photo.png and photo.jpg share photo.txt in one registered folder.
class SharedStem : public Wd14SidecarRoutes {
 protected:
  // The base SetUp has to run first, as it installs the add-on. The PNG is imported before the
  // JPEG, the reverse of their path order, which lets a test tell sorting by path from sorting by
  // import.
  void SetUp() override {
    Wd14SidecarRoutes::SetUp();
    folder_ = media_.path() / "shared";
    directory_ = add_directory(folder_);
    png_ = picture(folder_ / "photo.png", directory_);
    jpg_ = picture(folder_ / "photo.jpg", directory_);
    sidecar_ = folder_ / "photo.txt";
  }

  // The braces around the single selection make a one-element array, because that element is an
  // object and not a string key followed by a value.
  json body() { return {{"directories", {selection(directory_)}}}; }

  fs::path folder_;
  fs::path sidecar_;
  std::int64_t directory_ = 0;
  std::int64_t png_ = 0;
  std::int64_t jpg_ = 0;
};

TEST_F(SharedStem, ImportAddsTheNormalisedTagsToBothPicturesAndKeepsTheFile) {
  // Splitting at the commas gives "1girl", " Solo ", "Long Hair" and two blank pieces, the last
  // being the line ending. Trimming, lower-casing, turning the space into an underscore and
  // dropping blanks leaves three tags.
  test::write_file(sidecar_, "1girl, Solo ,Long Hair,,\r\n");
  const auto answer = post("import", body());
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The raw text is compared because parsing into nlohmann::json would sort the keys and hide
  // their order. tags_added counts links, not names: 3 tags on 2 pictures make 6.
  EXPECT_TRUE(answer.body.starts_with(
      R"({"operation":"import","summary":{"directories":1,"media_candidates":2,"sidecars_found":1,)"
      R"("sidecars_succeeded":1,"sidecars_skipped":0,"sidecars_failed":0,"tags_parsed":3,"tags_added":6,)"
      R"("sidecars_written":0,"sidecars_removed":0},"results":[)"))
      << answer.body;
  // One entry, its targets in the order of their media paths.
  const std::string target = R"({{"library_id":"primary","directory_id":{},"image_id":{},"media_path":"{}"}})";
  // This suffix begins with the same "results":[ that ends the prefix above, so the two checks
  // together cover the whole body and leave no room for a second entry. fmt::runtime is needed
  // because the target pattern is a std::string, not a compile-time literal.
  EXPECT_TRUE(answer.body.ends_with(
      fmt::format(R"("results":[{{"sidecar_path":"{}","targets":[{},{}],"status":"imported","tags_parsed":3,)"
                  R"("tags_added":6,"error":null}}]}})",
                  sidecar_.string(), fmt::format(fmt::runtime(target), directory_, jpg_, (folder_ / "photo.jpg").string()),
                  fmt::format(fmt::runtime(target), directory_, png_, (folder_ / "photo.png").string()))))
      << answer.body;

  auto library_db = primary().pool().get();
  EXPECT_EQ(row(*library_db, "SELECT group_concat(name || ':' || category || ':' || post_count, ' ') FROM "
                             "(SELECT * FROM tags ORDER BY name)"),
            "1girl:general:2 long_hair:general:2 solo:general:2");
  // tagged_count counts pictures that have tags, so it is 2 here although there are 6 links.
  EXPECT_EQ(count(*library_db, fmt::format("SELECT tagged_count FROM watch_directories WHERE id = {}", directory_)),
            2);
  auto directory_db = primary().directory_dbs().get_pool(directory_).get();
  EXPECT_EQ(count(*directory_db, "SELECT COUNT(*) FROM image_tags WHERE confidence IS NULL AND is_manual = 1"), 6);
  EXPECT_EQ(read_all(sidecar_), "1girl, Solo ,Long Hair,,\r\n");

  // The lookup decodes %20 and normalises the name as the import does, so "Long Hair" finds the
  // stored long_hair.
  const auto tag = server_.request("GET", "/api/tags/Long%20Hair");
  ASSERT_EQ(tag.status, 200) << tag.body;
  EXPECT_NE(tag.body.find("\"long_hair\""), std::string::npos) << tag.body;

  // The same file again: nothing new, still a success.
  const auto again = report("import", body());
  EXPECT_EQ(again["summary"]["tags_added"], 0);
  EXPECT_EQ(again["results"][0]["status"], "imported");
}

TEST_F(SharedStem, AnImportedTagTurnsAnAutomaticLinkManual) {
  // One of the six picture and tag pairs already exists as an automatic link. The import adds the
  // other five and turns this one manual without counting it as added.
  link_tag(directory_, png_, "solo", false);
  test::write_file(sidecar_, "1girl, Solo ,Long Hair,,\r\n");
  const auto answer = report("import", body());
  EXPECT_EQ(answer["summary"]["tags_added"], 5);
  auto directory_db = primary().directory_dbs().get_pool(directory_).get();
  EXPECT_EQ(count(*directory_db, "SELECT COUNT(*) FROM image_tags WHERE is_manual = 0"), 0);
}

TEST_F(SharedStem, AbsorbThenExportWritesTheStoredNames) {
  test::write_file(sidecar_, "1girl, Solo ,Long Hair,,\r\n");
  const auto absorbed = report("absorb", body());
  ASSERT_EQ(absorbed["results"].size(), 1u);
  EXPECT_EQ(absorbed["results"][0]["status"], "absorbed");
  EXPECT_EQ(absorbed["summary"]["sidecars_removed"], 1);
  EXPECT_EQ(absorbed["summary"]["tags_added"], 6);
  // symlink_status does not follow links, so even a dangling link left under this name would count
  // as existing and fail the check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sidecar_)));
  auto directory_db = primary().directory_dbs().get_pool(directory_).get();
  EXPECT_EQ(count(*directory_db, "SELECT COUNT(*) FROM image_tags"), 6);

  // The absorb removed the file, so sidecars_found is 0 and the names must come from the database.
  // They are written sorted, joined by a comma and a space, and ended with a newline.
  const auto exported = report("export", body());
  ASSERT_EQ(exported["results"].size(), 1u);
  EXPECT_EQ(exported["results"][0]["status"], "exported");
  EXPECT_EQ(exported["results"][0]["tags_parsed"], 3);
  EXPECT_EQ(exported["results"][0]["tags_added"], 0);
  EXPECT_EQ(exported["summary"]["sidecars_written"], 1);
  EXPECT_EQ(exported["summary"]["sidecars_found"], 0);
  EXPECT_EQ(read_all(sidecar_), "1girl, long_hair, solo\n");
  // A newly created file is readable and writable by its owner alone; the overwrite further down
  // keeps 0644 instead.
  EXPECT_EQ(mode_of(sidecar_), 0600u);
  EXPECT_FALSE(leftover_temporaries(folder_));

  // Without "overwrite" an existing file is skipped. tags_parsed is still 3, since on export it
  // gives the size of the stored tag set and not what was written.
  const auto kept = report("export", body());
  EXPECT_EQ(kept["results"][0]["status"], "skipped_exists");
  EXPECT_EQ(kept["results"][0]["tags_parsed"], 3);
  EXPECT_EQ(kept["summary"]["sidecars_found"], 1);
  EXPECT_EQ(kept["summary"]["sidecars_skipped"], 1);

  // A replaced file keeps the permissions its owner gave it.
  test::write_file(sidecar_, "old\n");
  fs::permissions(sidecar_, fs::perms(0644), fs::perm_options::replace);
  // The content now differs from the stored tags and the export still skips, so it is the file's
  // existence that decides, not a comparison of contents.
  const auto skipped = report("export", body());
  EXPECT_EQ(skipped["results"][0]["status"], "skipped_exists");
  EXPECT_EQ(read_all(sidecar_), "old\n");
  json overwrite = body();
  overwrite["overwrite"] = true;
  const auto replaced = report("export", overwrite);
  EXPECT_EQ(replaced["results"][0]["status"], "exported");
  EXPECT_EQ(read_all(sidecar_), "1girl, long_hair, solo\n");
  EXPECT_EQ(mode_of(sidecar_), 0644u);
  EXPECT_FALSE(leftover_temporaries(folder_));
}

// One text file can't stand for both {a} and {a, b}, so the export reports a conflict and creates
// nothing. Once the PNG has b as well the sets agree and the same request succeeds.
TEST_F(SharedStem, DifferentTagSetsOnOneStemWriteNothing) {
  link_tag(directory_, png_, "a");
  link_tag(directory_, jpg_, "a");
  link_tag(directory_, jpg_, "b");
  const auto conflict = report("export", body());
  ASSERT_EQ(conflict["results"].size(), 1u);
  EXPECT_EQ(conflict["results"][0]["status"], "conflicting_media_stem");
  EXPECT_EQ(conflict["results"][0]["error"], "Media sharing this sidecar stem have different tag sets");
  EXPECT_EQ(conflict["summary"]["sidecars_failed"], 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(sidecar_)));

  link_tag(directory_, png_, "b");
  const auto agreed = report("export", body());
  EXPECT_EQ(agreed["results"][0]["status"], "exported");
  EXPECT_EQ(read_all(sidecar_), "a, b\n");
}

TEST_F(SharedStem, ALinkToAFileOutsideIsNeitherReadNorTouched) {
  const fs::path target = outside_.path() / "elsewhere.txt";
  test::write_file(target, "secret, tags\n");
  // The link has the exact name the pictures' stem leads to, so the routes do come across it. The
  // import counts it as found and as failed, and adds no tags.
  fs::create_symlink(target, sidecar_);
  const auto answer = report("import", body());
  ASSERT_EQ(answer["results"].size(), 1u);
  EXPECT_EQ(answer["results"][0]["status"], "failed_read");
  EXPECT_TRUE(answer["results"][0]["error"].get<std::string>().starts_with("Could not open sidecar safely: "))
      << answer["results"][0]["error"];
  EXPECT_EQ(answer["summary"]["sidecars_found"], 1);
  EXPECT_EQ(answer["summary"]["sidecars_failed"], 1);
  // Both the link and its target are checked, because replacing the link with a regular file would
  // leave the target's text unchanged and go unnoticed otherwise.
  EXPECT_TRUE(fs::is_symlink(sidecar_));
  EXPECT_EQ(fs::read_symlink(sidecar_), target);
  EXPECT_EQ(read_all(target), "secret, tags\n");
  auto library_db = primary().pool().get();
  EXPECT_EQ(count(*library_db, "SELECT COUNT(*) FROM tags"), 0);

  // Overwriting must not help: with either value the export stops at validation, before anything
  // is written through the link or in its place.
  for (const bool overwrite : {false, true}) {
    const auto exported = report("export", {{"directories", {selection(directory_)}}, {"overwrite", overwrite}});
    EXPECT_EQ(exported["results"][0]["status"], "failed_validation");
    EXPECT_EQ(exported["results"][0]["error"], "Sidecar must be a regular non-symlink file");
  }
  EXPECT_EQ(read_all(target), "secret, tags\n");
}

TEST_F(SharedStem, AHiddenFolderFailsTheWholeRequestForARestrictedCaller) {
  auto library_db = primary().pool().get();
  // The flag is set straight in the library database, after both pictures were imported, so the
  // folder differs from an ordinary one in this column alone.
  library_db->exec(fmt::format("UPDATE watch_directories SET family_safe = 0 WHERE id = {}", directory_));
  test::write_file(sidecar_, "a, b\n");
  server_.state().family_mode_locked = true;
  for (const std::string action : {"import", "absorb", "export"}) {
    const auto answer = post(action, body());
    EXPECT_EQ(answer.status, 404) << action;
    // The answer has the same wording as for a directory id that does not exist, so a restricted
    // caller can't tell a hidden folder from an absent one.
    EXPECT_EQ(answer.body, json({{"detail", fmt::format("Directory database not found for primary:{}", directory_)}})
                               .dump())
        << action;
  }
  // The refusals must come before any work: no tag was stored by import or absorb, and absorb did
  // not remove the file.
  EXPECT_EQ(count(*library_db, "SELECT COUNT(*) FROM tags"), 0);
  EXPECT_EQ(read_all(sidecar_), "a, b\n");

  // A family-safe folder beside it is still open to the same caller.
  const fs::path safe = media_.path() / "safe";
  const auto safe_directory = add_directory(safe, "family_safe = 1");
  picture(safe / "kid.png", safe_directory);
  test::write_file(safe / "kid.txt", "park\n");
  const auto allowed = report("import", {{"directories", {selection(safe_directory)}}});
  EXPECT_EQ(allowed["results"][0]["status"], "imported");

  server_.state().family_mode_locked = false;
  // The same request succeeds once the lock is off, which shows that the 404 answers came from the
  // lock and not from the folder or its file.
  EXPECT_EQ(report("import", body())["results"][0]["status"], "imported");
}

// Uses a plain server without the fixture, whose SetUp would install the add-on. With it installed
// these bodies would get 400 or 404, so a 503 for each shows that the gate comes before the checks
// of selection, library and overwrite.
TEST(Wd14SidecarWithoutAddOn, EveryRequestIsRefused) {
  test::TestServer server;
  const std::string refusal = R"({"detail":"Install WD14 Text Sidecars before running sidecar operations"})";
  for (const std::string action : {"import", "absorb", "export"}) {
    for (const std::string body : {R"({"directories":[]})", R"({"directories":[{"library_id":"nope","directory_id":1}]})",
                                   R"({"directories":[],"overwrite":true})"}) {
      const auto answer = server.request("POST", "/api/settings/wd14-sidecar/" + action, JSON_TYPE, body);
      EXPECT_EQ(answer.status, 503) << action << " " << body;
      EXPECT_EQ(answer.body, refusal) << action << " " << body;
    }
  }
}

TEST_F(Wd14SidecarRoutes, BodiesAreRefusedBeforeAnythingRuns) {
  const auto folder = media_.path() / "one";
  const auto directory = add_directory(folder);
  // The database assigns the id, so it is spliced into the raw JSON strings that need a registered
  // directory.
  const std::string d = std::to_string(directory);
  struct Case {
    std::string action;
    std::string content_type;
    std::string body;
    int status;
    std::string answer;  // exact, or a prefix when `prefix`
    // Set for parser messages and full reports, whose remaining text is left open; the fixed
    // refusals are compared whole.
    bool prefix = false;
  };
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  // The rows follow the order of the checks: content type 415, JSON syntax 400, shape 422, then
  // the meaning of the values 400 or 404. Duplicate keys, a null and arrays of the wrong length
  // are shape errors, while unknown keys are accepted. An empty selection is reported ahead of a
  // misplaced overwrite, as the import with both shows.
  const std::vector<Case> cases = {
      {"import", "text/plain", R"({"directories":[]})", 415, "Expected request with `Content-Type: application/json`"},
      {"export", "", R"({"directories":[]})", 415, "Expected request with `Content-Type: application/json`"},
      {"import", "application/json", R"({"directories":[)", 400, parse, true},
      {"import", "application/json", R"({})", 422, shape, true},
      {"export", "application/json", R"({"directories":[{"library_id":"primary","directory_id":)" + d + "}],\"overwrite\":null}",
       422, shape, true},
      {"import", "application/json", R"({"directories":[{"library_id":"primary"}]})", 422, shape, true},
      {"import", "application/json", R"({"directories":[{"library_id":"primary","directory_id":"1"}]})", 422, shape,
       true},
      {"import", "application/json", R"({"directories":[{"library_id":null,"directory_id":1}]})", 422, shape, true},
      {"import", "application/json", R"({"directories":[],"directories":[]})", 422, shape, true},
      {"import", "application/json", R"({"directories":[{"library_id":"primary","library_id":"primary","directory_id":1}]})",
       422, shape, true},
      {"export", "application/json", R"([[],false,1])", 422, shape, true},
      {"import", "application/json", R"({"directories":[["primary",1,2]]})", 422, shape, true},
      {"import", "application/json", R"({"directories":[["primary"]]})", 422, shape, true},
      {"import", "application/json", R"([])", 422, shape, true},
      {"import", "application/json", R"({"directories":[]})", 400, R"({"detail":"Select at least one registered directory"})"},
      {"import", "application/json", R"({"directories":[],"overwrite":true})", 400,
       R"({"detail":"Select at least one registered directory"})"},
      {"import", "application/json", R"({"directories":[["primary",)" + d + "]],\"overwrite\":true}", 400,
       R"({"detail":"overwrite is only valid for export"})"},
      {"absorb", "application/json", R"([[["primary",)" + d + "]],true]", 400,
       R"({"detail":"overwrite is only valid for export"})"},
      {"import", "application/json", R"({"directories":[{"library_id":"nope","directory_id":1}]})", 404,
       R"({"detail":"Library 'nope' not found or not mounted"})"},
      {"import", "application/json", R"({"directories":[{"library_id":"primary","directory_id":999}]})", 404,
       R"({"detail":"Directory database not found for primary:999"})"},
      // The array forms, and keys the record does not know.
      {"import", "application/json", R"([[["primary",)" + d + "]]]", 200, R"({"operation":"import")", true},
      {"export", "application/json", R"([[["primary",)" + d + "]],true]", 200, R"({"operation":"export")", true},
      {"absorb", "application/json",
       R"({"directories":[{"library_id":"primary","directory_id":)" + d + R"(,"extra":1}],"overwrite":false,"x":[]})",
       200, R"({"operation":"absorb")", true},
  };
  for (const auto& c : cases) {
    test::Headers headers;
    // An empty content type means that the header is left out altogether, not sent with an empty
    // value.
    if (!c.content_type.empty()) headers["Content-Type"] = c.content_type;
    const auto answer = server_.request("POST", "/api/settings/wd14-sidecar/" + c.action, headers, c.body);
    EXPECT_EQ(answer.status, c.status) << c.action << " " << c.body << " -> " << answer.body;
    if (c.prefix) {
      EXPECT_TRUE(answer.body.starts_with(c.answer)) << c.body << " -> " << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.answer) << c.body;
    }
  }
  EXPECT_EQ(server_.request("GET", "/api/settings/wd14-sidecar/import").status, 405);
}

TEST_F(Wd14SidecarRoutes, AHundredSelectionsAtMost) {
  const auto folder = media_.path() / "one";
  const auto directory = add_directory(folder);
  picture(folder / "a.png", directory);
  test::write_file(folder / "a.txt", "x\n");
  json hundred = json::array();
  // A hundred copies of one selection are within the limit and collapse into one directory, so the
  // picture is handled once and gives a single result.
  for (int i = 0; i < 100; ++i) hundred.push_back(selection(directory));
  const auto processed = report("import", {{"directories", hundred}});
  EXPECT_EQ(processed["summary"]["directories"], 1);
  EXPECT_EQ(processed["summary"]["media_candidates"], 1);
  EXPECT_EQ(processed["results"].size(), 1u);

  // The 101st entry is another copy, so the request would still come down to one directory. Its
  // refusal shows that the limit applies to the entries as sent, before duplicates are merged.
  hundred.push_back(selection(directory));
  for (const std::string action : {"import", "absorb", "export"}) {
    const auto refused = post(action, {{"directories", hundred}});
    EXPECT_EQ(refused.status, 400) << action;
    EXPECT_EQ(refused.body, R"({"detail":"At most 100 directories may be processed at once"})");
  }
  // The refused absorb must have left the file alone; the earlier import does not remove it
  // either.
  EXPECT_TRUE(fs::exists(folder / "a.txt"));
}

TEST_F(Wd14SidecarRoutes, ResultsListProblemsThenSkipsThenSuccessesEachByPath) {
  const auto folder = media_.path() / "mixed";
  const auto directory = add_directory(folder);
  // Each stem gets a picture but b and d get no text file, which produces the two skips.
  for (const char* stem : {"a", "b", "c", "d", "e", "f"}) picture(folder / (std::string(stem) + ".png"), directory);
  test::write_file(folder / "e.txt", "sky\n");
  test::write_file(folder / "a.txt", "sea\n");
  // The escape ends at "n" because that is not a hexadecimal digit. A word starting with a to f in
  // its place would be read as part of the escape.
  test::write_file(folder / "f.txt", std::string("bad\x01name\n"));
  test::write_file(folder / "c.txt", std::string("\xff\xfe\n"));
  const auto answer = report("import", {{"directories", {selection(directory)}}});
  std::vector<std::string> order;
  for (const auto& result : answer["results"])
    order.push_back(fs::path(result["sidecar_path"].get<std::string>()).filename().string() + ":" +
                    result["status"].get<std::string>());
  // Within each group the order is by path, although e.txt was written before a.txt and f.txt
  // before c.txt.
  EXPECT_EQ(order, (std::vector<std::string>{"c.txt:failed_read", "f.txt:failed_read", "b.txt:skipped_missing",
                                             "d.txt:skipped_missing", "a.txt:imported", "e.txt:imported"}));
  const auto& summary = answer["summary"];
  EXPECT_EQ(summary["media_candidates"], 6);
  // Found means that a file exists, readable or not: a, c, e and f. The two missing ones count as
  // skipped, so 2 succeeded, 2 skipped and 2 failed add up to the 6 candidates.
  EXPECT_EQ(summary["sidecars_found"], 4);
  EXPECT_EQ(summary["sidecars_succeeded"], 2);
  EXPECT_EQ(summary["sidecars_skipped"], 2);
  EXPECT_EQ(summary["sidecars_failed"], 2);
  EXPECT_EQ(summary["tags_parsed"], 2);
  EXPECT_EQ(summary["tags_added"], 2);
  EXPECT_EQ(answer["results"][0]["error"], "Sidecar is not valid UTF-8");
  EXPECT_EQ(answer["results"][1]["error"], "Tags may not contain control characters");
  EXPECT_EQ(answer["results"][2]["error"], nullptr);
}

TEST_F(Wd14SidecarRoutes, ASecondRequestWaitsForTheFirst) {
  const auto folder = media_.path() / "busy";
  const auto directory = add_directory(folder);
  picture(folder / "a.png", directory);
  test::write_file(folder / "a.txt", "sea, sky\n");

  // The absorb stops between its import and the removal of the file until
  // the second request has been sent.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first_call{true};
  // The hook runs on the server's side of the absorb. The exchange lets just the first call block,
  // since a second set_value on the same promise would throw.
  services::wd14_sidecar::testing::set_before_claim([&](const fs::path&) {
    if (!first_call.exchange(false)) return;
    entered.set_value();
    released.wait();
  });
  const json body = {{"directories", {selection(directory)}}};
  // launch::async is needed: a deferred task would not start before get(), and the wait for
  // `entered` below would hang.
  auto absorb = std::async(std::launch::async, [&] { return post("absorb", body); });
  entered.get_future().wait();
  auto import = std::async(std::launch::async, [&] { return post("import", body); });
  release.set_value();
  const auto first = absorb.get();
  const auto second = import.get();
  // Both answers are in before the hook is cleared, so no request still uses it. It is cleared
  // before the ASSERT lines because they may return early, and the hook refers to locals of this
  // test.
  services::wd14_sidecar::testing::set_before_claim({});
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(first.json()["results"][0]["status"], "absorbed");
  // The import ran after the absorb had removed the file.
  EXPECT_EQ(second.json()["results"][0]["status"], "skipped_missing");
}

TEST_F(Wd14SidecarRoutes, AMountedLibraryIsSelectedByItsId) {
  test::TempDir drive;
  const auto created = server_.request("POST", "/api/libraries", JSON_TYPE,
                                       json{{"path", (drive.path() / "lib").string()}, {"name", "Drive"},
                                            {"create_new", true}}
                                           .dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const auto uuid = created.json()["uuid"].get<std::string>();
  auto library = server_.state().libraries.get_library(uuid);
  ASSERT_TRUE(library);
  const fs::path far = media_.path() / "far";
  const auto far_directory = test::add_watch_directory(*library, far);
  const auto far_image = picture(*library, far / "trip.png", far_directory);
  test::write_file(far / "trip.txt", "Mountain Lake, snow\n");
  const fs::path near = media_.path() / "near";
  const auto near_directory = add_directory(near);
  picture(near / "home.png", near_directory);
  test::write_file(near / "home.txt", "snow\n");

  const auto answer =
      report("import", {{"directories", {selection(far_directory, uuid), selection(near_directory)}}});
  EXPECT_EQ(answer["summary"]["directories"], 2);
  ASSERT_EQ(answer["results"].size(), 2u);
  // Results are looked up by library id, so the checks don't depend on the order in which the two
  // libraries are reported.
  std::map<std::string, json> by_library;
  for (const auto& result : answer["results"]) {
    EXPECT_EQ(result["status"], "imported");
    by_library[result["targets"][0]["library_id"].get<std::string>()] = result;
  }
  // Asserted first because operator[] on the map would insert a null entry for a missing id.
  ASSERT_TRUE(by_library.contains(uuid));
  EXPECT_EQ(by_library[uuid]["targets"][0]["image_id"], far_image);
  EXPECT_EQ(by_library[uuid]["targets"][0]["directory_id"], far_directory);
  EXPECT_EQ(by_library[uuid]["tags_added"], 2);

  auto far_db = library->pool().get();
  // "snow" is in both text files yet counts 1 in each library, so tags and their counts are kept
  // apart per library and not added up to 2.
  EXPECT_EQ(row(*far_db, "SELECT group_concat(name || ':' || post_count, ' ') FROM (SELECT * FROM tags ORDER BY name)"),
            "mountain_lake:1 snow:1");
  auto near_db = primary().pool().get();
  EXPECT_EQ(row(*near_db, "SELECT group_concat(name || ':' || post_count, ' ') FROM tags"), "snow:1");
}

}  // namespace

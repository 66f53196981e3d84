// GET /api/create/workflow against the real server: pictures imported into
// a watched folder, their generation sidecars and PNG text written at test
// time, and the answers for the workflow found, refused or hidden.
#include "services/importer/import.h"
#include "support/generation_sidecar.h"
#include "support/library_fixture.h"
#include "support/media_fixtures.h"
#include "support/png_chunks.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs each lookup against a test server that has one watched folder, and compares the status and
// the JSON answer. The helpers write a PNG, import it and hand back the image id that the lookups
// need, so the database holds the hash of the bytes as they were at import. The tests then change
// the file, its sidecar, the rows or the server state behind the import's back and ask again.
// Directory flags and users are kept in the library database, image and file rows in the database
// of the directory.
const std::string LAN_PEER = "192.168.1.5";
const std::string CHANGED = "The gallery image changed. Open its current version before loading the workflow.";
const std::string NOT_THE_ITEM = "Image file does not match the gallery item";
// An unknown directory, one hidden from the local network and one hidden by family mode are all
// checked against this one text, so the caller cannot tell them apart.
const std::string CHOOSE = "Choose an image directory in the selected library";

// Node ids run from 1, so a count of 2 gives ids 1 and 2 and a last_node_id of 2. Tests use
// different counts to tell which source a workflow was read from.
json workflow_with_nodes(int count) {
  json nodes = json::array();
  for (int i = 0; i < count; ++i) nodes.push_back({{"id", i + 1}, {"type", "KSampler"}});
  return {{"last_node_id", count}, {"links", json::array()}, {"nodes", nodes}, {"version", 0.4}};
}

// An object with one node whose compact form is exactly `bytes` long.
json workflow_of_size(std::size_t bytes) {
  json workflow = {{"nodes", json::array({1})}, {"pad", ""}};
  // With an empty pad the object takes 22 bytes, and each 'w' adds exactly one because it needs no
  // escaping. For 4,194,304 bytes the pad is therefore 4,194,282 long. The subtraction is
  // unsigned, so `bytes` must be at least 22.
  workflow["pad"] = std::string(bytes - workflow.dump().size(), 'w');
  return workflow;
}

class CreateWorkflow : public ::testing::Test {
 protected:
  // The helpers default to directory 1 and the tests' SQL names id 1, so this first folder has to
  // be registered under that id.
  CreateWorkflow() { directory_ = test::add_watch_directory(library(), pics_); }

  db::library::Library& library() { return *server_.state().libraries.primary(); }

  // Imports the file at `path` into `directory`; the image id.
  std::int64_t import(const fs::path& path, std::int64_t directory = 1) {
    auto result = services::importer::import_file(server_.state(), library(), path.string(), directory, false);
    // ASSERT cannot be used in a function that returns a value. A failed import is recorded here
    // and the test goes on with image id 0.
    EXPECT_EQ(result.status, services::importer::ImportStatus::Imported) << path << " " << result.message.value_or("");
    return result.image_id.value_or(0);
  }

  // A PNG holding `entries` as text chunks, imported.
  std::int64_t png(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries,
                   std::int64_t directory = 1, std::optional<fs::path> folder = std::nullopt) {
    const fs::path path = folder.value_or(pics_) / name;
    test::write_file(path, test::png::picture_with_text(entries));
    return import(path, directory);
  }

  // Reads the hash recorded at import instead of computing it from the file, so it stays the same
  // after the file on disk is replaced. Without a row, getColumn throws.
  std::string file_hash(std::int64_t image, std::int64_t directory = 1) {
    auto connection = library().directory_dbs().get_pool(directory).get();
    SQLite::Statement query(*connection, "SELECT file_hash FROM images WHERE id = ?1");
    query.bind(1, image);
    EXPECT_TRUE(query.executeStep());
    return query.getColumn(0).getString();
  }

  test::HttpResponse lookup(const std::string& query, const std::string& peer = "127.0.0.1",
                            test::Headers headers = {}) {
    return server_.request("GET", "/api/create/workflow?" + query, std::move(headers), "", peer);
  }
  // `extra` is appended as it stands and has to bring its own ampersand, as in "&summary=true".
  test::HttpResponse lookup(std::int64_t image, const std::string& extra = "", std::int64_t directory = 1) {
    return lookup("library_id=primary&directory_id=" + std::to_string(directory) +
                  "&image_id=" + std::to_string(image) + extra);
  }

  // Writer and reader have separate ids, 7 and 8, so both can exist in one test, and OR IGNORE
  // lets a test ask for the same token again. The write permission goes into the user row as well
  // as the claims, which keeps the two in agreement. The token runs out after an hour.
  test::Headers lan_token(bool can_write = true) {
    const std::int64_t user = can_write ? 7 : 8;
    const std::string name = can_write ? "writer" : "reader";
    library().pool().get()->exec(
        "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) VALUES (" +
        std::to_string(user) + ", '" + name + "', 'x', 'local_network', " + (can_write ? "1" : "0") + ")");
    server::middleware::access_control::Claims claims{
        user, name, "local_network", can_write, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
    return {{"Authorization", "Bearer " + encode_claims(claims, server_.state().jwt_secret)}};
  }

  test::TestServer server_;
  test::TempDir media_dir_;
  // Resolves links in the temporary path. The initialisers read the members above them, so
  // media_dir_, media_ and pics_ must stay in this order.
  fs::path media_ = fs::canonical(media_dir_.path());
  fs::path pics_ = media_ / "pics";
  std::int64_t directory_ = 0;
};

TEST_F(CreateWorkflow, TheWorkflowOfAPictureIsFoundAsATable) {
  const json sidecar_workflow = workflow_with_nodes(2);
  const json chunk_workflow = workflow_with_nodes(1);
  // The limit is 4 × 1024 × 1024 bytes of compact JSON and is inclusive: this size is answered,
  // one byte more counts as no workflow.
  const json limit = workflow_of_size(4'194'304);
  const json past_limit = workflow_of_size(4'194'305);

  // A picture with a sidecar holding its workflow.
  const std::int64_t with_sidecar = png("sidecar.png", {{"workflow", "not json"}});
  {
    // The sidecar is written after the import, so the lookup can only have it from disk. The PNG's
    // own chunk is not JSON and could not supply the answer.
    auto document = test::sidecar_document(pics_ / "sidecar.png", {{"prompt", "a fox"}});
    document["workflow"] = sidecar_workflow;
    test::write_sidecar_text(pics_ / "sidecar.png", test::sidecar_text(document));
  }
  // A sidecar without one wins over the PNG's chunk.
  const std::int64_t bare_sidecar = png("bare.png", {{"workflow", workflow_with_nodes(3).dump()}});
  // The chunk's three nodes would make a valid workflow, so the empty answer expected below shows
  // that a sidecar without one does not fall back to the chunk.
  test::write_sidecar_text(pics_ / "bare.png",
                           test::sidecar_text(test::sidecar_document(pics_ / "bare.png", {{"seed", "1"}})));

  struct Case {
    std::string name;
    std::int64_t image;
    json expected;  // the workflow answered, null for none
  };
  // The png calls run while the list is built, so every picture is imported before the first
  // lookup. Unusable chunks are not errors: they are answered with 200 and no workflow, even
  // "{nodes", which contains the word but does not parse.
  const std::vector<Case> cases{
      {"sidecar", with_sidecar, sidecar_workflow},
      {"sidecar without workflow", bare_sidecar, nullptr},
      {"chunk", png("chunk.png", {{"workflow", chunk_workflow.dump()}}), chunk_workflow},
      {"chunk array", png("array.png", {{"workflow", "[1,2]"}}), nullptr},
      {"chunk without nodes", png("nonodes.png", {{"workflow", R"({"links":[]})"}}), nullptr},
      {"chunk with empty nodes", png("empty.png", {{"workflow", R"({"nodes":[]})"}}), nullptr},
      {"chunk with nodes not an array", png("object.png", {{"workflow", R"({"nodes":{"a":1}})"}}), nullptr},
      {"chunk not json", png("text.png", {{"workflow", "{nodes"}}), nullptr},
      {"no workflow chunk", png("prompt.png", {{"prompt", "{}"}}), nullptr},
      {"exactly the limit", png("limit.png", {{"workflow", limit.dump()}}), limit},
      {"one byte past the limit", png("past.png", {{"workflow", past_limit.dump()}}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto full = lookup(c.image);
    ASSERT_EQ(full.status, 200) << full.body;
    // The full answer keeps the workflow key and sets it to null when there is none.
    EXPECT_EQ(full.json(), json({{"available", !c.expected.is_null()}, {"workflow", c.expected}}));
    const auto summary = lookup(c.image, "&summary=true");
    ASSERT_EQ(summary.status, 200) << summary.body;
    // The summary leaves the workflow key out altogether, which comparing the raw text shows.
    EXPECT_EQ(summary.body, c.expected.is_null() ? R"({"available":false})" : R"({"available":true})");
    // An explicit summary=false gives the full form, and the recorded hash is accepted as current.
    EXPECT_EQ(lookup(c.image, "&summary=false&file_hash=" + file_hash(c.image)).json()["available"],
              !c.expected.is_null());
  }
  // Compared as text, because comparing parsed JSON would not notice a change in key order.
  EXPECT_EQ(lookup(bare_sidecar).body, R"({"available":false,"workflow":null})");

  // A JPEG without sidecar has no workflow.
  test::write_picture(pics_ / "photo.jpg", 8, 8, {200, 10, 10}, ".jpg");
  EXPECT_EQ(lookup(import(pics_ / "photo.jpg")).body, R"({"available":false,"workflow":null})");
}

TEST_F(CreateWorkflow, AChangedMissingOrForeignFileIsRefused) {
  const json workflow = workflow_with_nodes(1);
  const std::int64_t image = png("a.png", {{"workflow", workflow.dump()}});
  const std::string hash = file_hash(image);

  EXPECT_EQ(lookup(image, "&file_hash=" + hash).json()["workflow"], workflow);
  // A hash that is present but empty counts as a mismatch, not as one left out. The last value
  // only adds a character to the right hash, so matching its beginning is not enough.
  for (const std::string& stale : {std::string(), std::string("0123456789abcdef"), hash + "0"}) {
    SCOPED_TRACE(stale);
    const auto answer = lookup(image, "&file_hash=" + stale);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json(), json({{"detail", CHANGED}}));
  }

  // A sidecar that belongs to other bytes is the reader's refusal.
  {
    auto document = test::sidecar_document(pics_ / "a.png", {});
    // The document is otherwise made for this picture, which leaves the digest as the only reason
    // for the refusal.
    document["image_sha256"] = std::string(64, '0');
    test::write_sidecar_text(pics_ / "a.png", test::sidecar_text(document));
  }
  // The PNG still holds a valid workflow chunk. A sidecar that does not belong to the picture is
  // refused with 400 and the chunk is not used instead.
  const auto foreign = lookup(image);
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.json(), json({{"detail", "Generation metadata does not match this image"}}));
  // A sidecar that does not parse is an error too, unlike a chunk that does not parse.
  test::write_sidecar_text(pics_ / "a.png", "{");
  EXPECT_EQ(lookup(image).json(), json({{"detail", "Invalid generation metadata file"}}));
  // Clears the broken sidecar, so that the refusals below come from the picture file itself.
  fs::remove_all(pics_ / ".tarvo-create");

  // Other bytes under the recorded name.
  test::write_file(pics_ / "a.png", test::png::picture_with_text({{"workflow", workflow.dump()}, {"x", "y"}}));
  // The new file carries the same workflow, and only the extra chunk changes its bytes. No
  // file_hash is sent, so the file is being held against the recorded image.
  const auto replaced = lookup(image);
  EXPECT_EQ(replaced.status, 404);
  EXPECT_EQ(replaced.json(), json({{"detail", NOT_THE_ITEM}}));

  // The recorded file, now a link to the same bytes outside the folder.
  test::TempDir outside;
  const fs::path elsewhere = outside.path() / "a.png";
  test::write_file(elsewhere, test::png::picture_with_text({{"workflow", workflow.dump()}}));
  fs::remove(pics_ / "a.png");
  fs::create_symlink(elsewhere, pics_ / "a.png");
  // The bytes are right this time, so only the place the link leads to can be the reason for
  // refusing.
  const auto linked = lookup(image);
  EXPECT_EQ(linked.status, 404);
  EXPECT_EQ(linked.json(), json({{"detail", NOT_THE_ITEM}}));

  // Gone, or a dangling link.
  fs::remove(elsewhere);
  EXPECT_EQ(lookup(image).json(), json({{"detail", "Image file is unavailable"}}));
  // fs::remove takes away the link itself, not what it points to.
  fs::remove(pics_ / "a.png");
  const auto gone = lookup(image);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json(), json({{"detail", "Image file is unavailable"}}));

  const auto no_image = lookup(999);
  EXPECT_EQ(no_image.status, 404);
  EXPECT_EQ(no_image.json(), json({{"detail", "Image not found"}}));
}

TEST_F(CreateWorkflow, AnImageWithoutACurrentFileIsNotFound) {
  const json workflow = workflow_with_nodes(1);
  const std::int64_t image = png("a.png", {{"workflow", workflow.dump()}});
  // Works on the database of directory 1. The watch_directories table is in the library database
  // and cannot be reached from here.
  auto exec = [&](const std::string& sql) { library().directory_dbs().get_pool(1).get()->exec(sql); };

  // A second recorded copy: the one that still holds the content is chosen.
  test::write_file(pics_ / "copy.png", test::png::picture_with_text({{"workflow", workflow.dump()}}));
  exec("INSERT INTO image_files (image_id, original_path, file_extension) VALUES (" + std::to_string(image) + ", '" +
       (pics_ / "copy.png").string() + "', 'png')");
  test::write_file(pics_ / "a.png", test::png::picture_with_text({{"other", "bytes"}}));
  // The row of a.png is the older one and its file still exists, so the lookup has to compare
  // contents and cannot settle for the first file it finds.
  EXPECT_EQ(lookup(image).json()["workflow"], workflow);

  // Neither holds it any more.
  test::write_file(pics_ / "copy.png", test::png::picture_with_text({{"more", "bytes"}}));
  const auto none_matches = lookup(image);
  EXPECT_EQ(none_matches.status, 404);
  // With two recorded copies and no match the text differs from the one for a single file that was
  // replaced.
  EXPECT_EQ(none_matches.json(), json({{"detail", "No file matches the current image version"}}));

  // No live file at all.
  exec("UPDATE image_files SET file_exists = 0");
  // Both files are still on disk. The cleared flag in the rows is enough for the answer.
  const auto no_file = lookup(image);
  EXPECT_EQ(no_file.status, 404);
  EXPECT_EQ(no_file.json(), json({{"detail", "Image file not found"}}));
}

TEST_F(CreateWorkflow, TheQueryAndTheDirectoryAreCheckedFirst) {
  const std::int64_t image = png("a.png", {{"workflow", workflow_with_nodes(1).dump()}});
  const std::string id = std::to_string(image);
  // Three groups: a required parameter left out, a parameter given twice even with equal values,
  // and a value of the wrong form. For summary, "yes" and "TRUE" are refused while "true" and
  // "false" are accepted in the first test.
  for (const std::string& query : std::vector<std::string>{
           "directory_id=1&image_id=" + id, "library_id=primary&image_id=" + id, "library_id=primary&directory_id=1",
        "library_id=primary&library_id=primary&directory_id=1&image_id=" + id,
        "library_id=primary&directory_id=1&directory_id=1&image_id=" + id,
        "library_id=primary&directory_id=1&image_id=" + id + "&image_id=" + id,
        "library_id=primary&directory_id=1&image_id=" + id + "&file_hash=a&file_hash=a",
        "library_id=primary&directory_id=x&image_id=" + id, "library_id=primary&directory_id=1&image_id=1.5",
        "library_id=primary&directory_id=1&image_id=" + id + "&summary=yes",
        "library_id=primary&directory_id=1&image_id=" + id + "&summary=TRUE"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(lookup(query).status, 400);
  }
  // A parameter the route does not know is ignored.
  EXPECT_EQ(lookup("library_id=primary&directory_id=1&image_id=" + id + "&other=1").status, 200);

  const auto unknown = lookup("library_id=nope&directory_id=1&image_id=" + id);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json(), json({{"detail", "Library 'nope' not found or not mounted"}}));
  // The image is not in directory 42, nor in 2 or 3 below. Each answer is about the directory, so
  // that check comes before the image is looked up.
  const auto no_directory = lookup(image, "", 42);
  EXPECT_EQ(no_directory.status, 400);
  EXPECT_EQ(no_directory.json(), json({{"detail", CHOOSE}}));

  test::add_watch_directory(library(), media_ / "videos", "show_images = 0", 2);
  EXPECT_EQ(lookup(image, "", 2).json(), json({{"detail", "Destination is not an enabled image directory"}}));
  test::add_watch_directory(library(), media_ / "gone", "", 3);
  fs::remove_all(media_ / "gone");
  EXPECT_EQ(lookup(image, "", 3).json(), json({{"detail", "Destination is unavailable"}}));
}

TEST_F(CreateWorkflow, AHiddenDirectoryIsAnsweredAsAMissingOne) {
  const json workflow = workflow_with_nodes(1);
  const std::int64_t image = png("a.png", {{"workflow", workflow.dump()}});
  const std::string query = "library_id=primary&directory_id=1&image_id=" + std::to_string(image);

  // A local-network peer with a writing token sees the folder while it is shared.
  const auto shared = lookup(query, LAN_PEER, lan_token());
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(shared.json()["workflow"], workflow);
  // The token is valid but its user may not write, which gets a refusal with a reason. Without a
  // token the status is 401.
  EXPECT_EQ(lookup(query, LAN_PEER, lan_token(false)).json(), json({{"detail", "Creation requires write access"}}));
  EXPECT_EQ(lookup(query, LAN_PEER).status, 401);

  library().pool().get()->exec("UPDATE watch_directories SET lan_visible = 0 WHERE id = 1");
  // Even a file the folder no longer holds is not looked at: the answer is the missing folder's.
  fs::remove(pics_ / "a.png");
  const auto hidden = lookup(query, LAN_PEER, lan_token());
  EXPECT_EQ(hidden.status, 400);
  EXPECT_EQ(hidden.json(), json({{"detail", CHOOSE}}));
  // Directory 77 was never registered. Whole bodies are compared, so nothing in the answer gives
  // away that directory 1 exists.
  EXPECT_EQ(lookup("library_id=primary&directory_id=77&image_id=" + std::to_string(image), LAN_PEER, lan_token()).body,
            hidden.body);
  // The loopback peer is not bound by lan_visible and learns the real state of the file.
  EXPECT_EQ(lookup(query).json(), json({{"detail", "Image file is unavailable"}}));

  // Family mode locked hides a folder that is not family-safe from this machine too.
  test::write_file(pics_ / "a.png", test::png::picture_with_text({{"workflow", workflow.dump()}}));
  library().pool().get()->exec("UPDATE watch_directories SET family_safe = 0 WHERE id = 1");
  server_.state().family_mode_locked = true;
  const auto locked = lookup(query);
  EXPECT_EQ(locked.status, 400);
  EXPECT_EQ(locked.json(), json({{"detail", CHOOSE}}));
  library().pool().get()->exec("UPDATE watch_directories SET family_safe = 1 WHERE id = 1");
  // The lock is still on here, so it hides only folders that are not marked family-safe.
  EXPECT_EQ(lookup(query).json()["workflow"], workflow);
  server_.state().family_mode_locked = false;
}

}  // namespace

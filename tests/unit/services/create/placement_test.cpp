// Storing a downloaded generation output in its image directory: the
// ledger's "existing" rule, the stored names, the checks of the download
// and what each failure leaves behind, on a real library with the real
// importer, libvips and SQLite files.
#include "services/create/placement.h"

#include "app/state.h"
#include "services/create/ledger.h"
#include "services/create/sidecar_writer.h"
#include "services/metadata/sidecar.h"
#include "support/library_fixture.h"
#include "support/media_fixtures.h"
#include "support/png_chunks.h"
#include "support/temp_dir.h"
#include "util/domain_error.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using services::create::CreateImportResponse;
using services::create::import_output_blocking;
using services::create::OutputTempFile;
using services::create::OutputWorkItem;

// A failure reduced to its kind and message, so that a whole refusal can be compared with one
// EXPECT_EQ and printed cases need no exception handling of their own.
struct Refusal {
  util::DomainError::Kind kind;
  std::string message;
  bool operator==(const Refusal&) const = default;
};
using Outcome = std::variant<CreateImportResponse, Refusal>;

// The kind for refusals that the request or its download brings about, as against Internal for
// database and IO errors.
Refusal bad_request(std::string message) { return {util::DomainError::Kind::Invalid, std::move(message)}; }

// The controller's record of the run.
const json GENERATION = {{"prompt_source", "executed_output"}, {"prompt", "a lighthouse at dusk"}, {"seed", 42},
                         {"steps", 20}, {"cfg", 7.0}, {"sampler", "euler"}};

// A real 1x1 PNG whose bytes differ with `tag`, carrying the studio's text chunks.
std::string output_png(const std::string& tag) {
  // Node 3 takes its positive prompt from node 6, as ["6", 0] says. The tag stands in that node's
  // text and in a chunk of its own, so two tags give different bytes and with them different
  // hashes and stored names.
  const json graph = {{"3", {{"class_type", "KSampler"}, {"inputs", {{"seed", 42}, {"positive", {"6", 0}}}}}},
                      {"6", {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", "a lighthouse " + tag}}}}}};
  return test::png::picture_with_text({{"prompt", graph.dump()}, {"workflow", R"({"nodes":[]})"}, {"tag", tag}});
}

// lstat looks at the name itself: a symbolic link in place of the stored file shows its own mode,
// not that of its target. A missing file gives 07777, which never equals 0600.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 07777;
}

// The stored outputs and the temporary files in `folder`.
std::vector<std::string> names_in(const fs::path& folder, std::string_view prefix) {
  // An empty prefix matches every name. The folder must exist, or the iterator throws.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(prefix)) names.push_back(entry.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted to compare as whole
  // vectors.
  std::sort(names.begin(), names.end());
  return names;
}

// The helpers build on each other: work_item() makes what a finished download would leave, run()
// places it and turns a DomainError into a Refusal, save() does both, and answer() unwraps a
// success. The library, its folders and the application state come from LibraryFixture.
class PlacementTest : public ::testing::Test, public test::LibraryFixture {
 protected:
  // Reads the directory's path from the library's own database, the fixture's library if none is
  // given. canonical() resolves links and "..", and throws if the folder does not exist.
  fs::path destination(std::int64_t directory_id = 1, db::library::LibraryHandle of = nullptr) const {
    auto connection = (of ? of : library)->pool().get();
    SQLite::Statement query(*connection, "SELECT path FROM watch_directories WHERE id = ?1");
    query.bind(1, directory_id);
    query.executeStep();
    return fs::canonical(query.getColumn(0).getString());
  }

  // What the request's handler hands over: the bytes downloaded into a
  // temporary file in the destination, with their SHA-256.
  OutputWorkItem work_item(const std::string& bytes, std::int64_t directory_id = 1, std::string output_id = "output_1",
                           db::library::LibraryHandle into = nullptr, std::optional<fs::path> folder = {}) {
    // The library is settled first, because the default folder is looked up in it.
    if (!into) into = library;
    if (!folder) folder = destination(directory_id, into);
    // The fixture's library is named "primary", any other by its uuid, so both ways of naming a
    // library are used. The temporary file lies in the destination itself: a rename or a hard link
    // cannot cross file systems.
    OutputWorkItem item{.session_id = "session-1",
                        .output_id = std::move(output_id),
                        .library_id = into == library ? "primary" : into->uuid(),
                        .metadata = GENERATION,
                        .directory_id = directory_id,
                        .destination = *folder,
                        .sha256 = {},
                        .temp = OutputTempFile::create(*folder),
                        .library = into};
    item.temp.write_all(std::as_bytes(std::span(bytes.data(), bytes.size())));
    // Finished before it is hashed, so the digest is taken from the complete file on disk.
    item.temp.finish();
    item.sha256 = services::create::sha256_file_hex(item.temp.path());
    return item;
  }

  // `alone`: no other step runs meanwhile in this folder, whose temporary
  // files would still be there.
  Outcome run(OutputWorkItem item, bool alone = true) {
    // Copied before the item is moved away, as the folder is still needed for the check below.
    const fs::path folder = item.destination;
    // Only a DomainError becomes a Refusal. Another exception goes on to the caller and fails the
    // test there.
    Outcome outcome = [&]() -> Outcome {
      try {
        return import_output_blocking(*state, std::move(item));
      } catch (const util::DomainError& error) {
        return Refusal{error.kind(), error.message()};
      }
    }();
    // Whatever happened, no temporary file outlives the step.
    if (alone) {
      EXPECT_EQ(names_in(folder, ".tarvo-create-"), std::vector<std::string>{}) << "in " << folder;
    }
    return outcome;
  }

  // Two calls with the same arguments repeat one request: the temporary file is new each time, but
  // the hash and the ledger key (session, output, directory) are the same.
  Outcome save(const std::string& bytes, std::int64_t directory_id = 1, std::string output_id = "output_1") {
    return run(work_item(bytes, directory_id, std::move(output_id)));
  }

  // A refusal is reported as a failure, yet the test goes on with an empty response. ADD_FAILURE
  // is used because the fatal assertions cannot stand in a function that returns a value.
  static CreateImportResponse answer(const Outcome& outcome) {
    if (const auto* refusal = std::get_if<Refusal>(&outcome)) {
      ADD_FAILURE() << "refused: " << refusal->message;
      return {};
    }
    return std::get<CreateImportResponse>(outcome);
  }

  // The counter comes between the hash and the extension: "-1" gives "tarvo-<sha256>-1.png".
  static std::string stored_name(const std::string& sha256, const std::string& counter = "") {
    return "tarvo-" + sha256 + counter + ".png";
  }

  // A ledger that was never made counts as no rows. Opening it read-only would throw then, and it
  // would not create the file.
  std::int64_t ledger_rows(const fs::path& root) const {
    if (!fs::exists(root / services::create::LEDGER_FILE)) return 0;
    SQLite::Database ledger((root / services::create::LEDGER_FILE).string(), SQLite::OPEN_READONLY);
    return ledger.execAndGet("SELECT COUNT(*) FROM imports").getInt64();
  }

  // Images are counted in the database of the one directory, so two directories can be checked
  // apart from each other.
  std::int64_t images(std::int64_t directory_id = 1) const {
    auto connection = directory_db(directory_id);
    return count(*connection, "SELECT COUNT(*) FROM images");
  }
};

TEST_F(PlacementTest, TheSameRequestTwiceImportsOnceThenAnswersExisting) {
  const auto png = output_png("twice");
  const auto first = answer(save(png));
  // The second download arrives as a temporary file of its own, which must go without a second
  // stored file, image or row.
  const auto second = answer(save(png));

  EXPECT_EQ(first.status, "imported");
  EXPECT_EQ(second.status, "existing");
  EXPECT_EQ(first.library_id, library->uuid());  // asked for as "primary"
  EXPECT_EQ(first.directory_id, 1);
  EXPECT_EQ(second.image_id, first.image_id);
  EXPECT_EQ(second.filename, first.filename);
  EXPECT_EQ(second.sha256, first.sha256);
  EXPECT_EQ(first.filename, stored_name(first.sha256));
  EXPECT_EQ(first.sha256.size(), 64u);

  // The whole list is compared, so a second copy under a counter would show too.
  EXPECT_EQ(names_in(destination(), "tarvo-"), std::vector<std::string>{first.filename});
  EXPECT_EQ(mode_of(destination() / first.filename), 0600);
  EXPECT_EQ(test::read_file(destination() / first.filename), png);
  EXPECT_TRUE(fs::exists(destination() / ".tarvo-create" / (first.filename + ".json")));
  EXPECT_EQ(images(), 1);
  EXPECT_EQ(ledger_rows(data.path()), 1);

  const auto answer_json = services::create::to_json(first);
  // Compared as text, since the order of the keys is part of the answer. It is not alphabetical,
  // which is what a plain nlohmann::json would make of it.
  EXPECT_EQ(answer_json.dump(), "{\"library_id\":\"" + library->uuid() + "\",\"directory_id\":1,\"image_id\":" +
                                    std::to_string(first.image_id) + ",\"sha256\":\"" + first.sha256 +
                                    "\",\"filename\":\"" + first.filename + "\",\"status\":\"imported\"}");
}

TEST_F(PlacementTest, TheLedgerKeepsTheTextChunksAndTheControllersAnswer) {
  const auto png = output_png("audit");
  const auto stored = answer(save(png));
  SQLite::Database ledger((data.path() / services::create::LEDGER_FILE).string(), SQLite::OPEN_READONLY);
  // The ledger holds a single row here, so no condition is needed to pick it.
  SQLite::Statement row(ledger, "SELECT session_id, output_id, directory_id, image_id, sha256, filename, metadata FROM imports");
  ASSERT_TRUE(row.executeStep());
  EXPECT_EQ(row.getColumn(0).getString(), "session-1");
  EXPECT_EQ(row.getColumn(1).getString(), "output_1");
  EXPECT_EQ(row.getColumn(2).getInt64(), 1);
  EXPECT_EQ(row.getColumn(3).getInt64(), stored.image_id);
  EXPECT_EQ(row.getColumn(4).getString(), stored.sha256);
  EXPECT_EQ(row.getColumn(5).getString(), stored.filename);
  const json metadata = json::parse(row.getColumn(6).getString());
  EXPECT_EQ(metadata["tag"], "audit");
  EXPECT_EQ(metadata["workflow"], R"({"nodes":[]})");
  // A text chunk stays the string it was in the picture; its JSON is not unfolded into the
  // metadata.
  EXPECT_TRUE(metadata["prompt"].is_string());
  ASSERT_TRUE(metadata["tarvo_create_execution"].is_string());
  // The controller's answer is JSON inside a string, so it takes a second parse to compare it as
  // an object, whatever the order of its keys.
  EXPECT_EQ(json::parse(metadata["tarvo_create_execution"].get<std::string>()), GENERATION);
}

TEST_F(PlacementTest, OneOutputIntoTwoDirectoriesGivesTwoFilesImagesAndRows) {
  // This folder lies beside the library's folder and not inside it, which is why the test removes
  // it itself at the end.
  const auto second_dir = add_directory(data.path() / ".." / (data.path().filename().string() + "-second"));
  const auto png = output_png("two");
  const auto into_first = answer(save(png, 1));
  // Session, output and bytes are the same as before. The directory alone differs, and it is part
  // of the ledger's key, so this is a new import and not an existing one.
  const auto into_second = answer(save(png, second_dir));
  EXPECT_EQ(into_first.status, "imported");
  EXPECT_EQ(into_second.status, "imported");
  EXPECT_EQ(into_second.directory_id, second_dir);
  EXPECT_TRUE(fs::is_regular_file(destination(1) / into_first.filename));
  EXPECT_TRUE(fs::is_regular_file(destination(second_dir) / into_second.filename));
  EXPECT_EQ(images(1), 1);
  EXPECT_EQ(images(second_dir), 1);
  EXPECT_EQ(ledger_rows(data.path()), 2);
  fs::remove_all(destination(second_dir));
}

TEST_F(PlacementTest, AStoredFileThatWasDeletedIsStoredAgainAndItsRowReplaced) {
  const auto png = output_png("deleted");
  const auto first = answer(save(png));
  // Only the file goes; the ledger's row and the image stay. A row without its file must not be
  // enough for "existing".
  fs::remove(destination() / first.filename);
  const auto again = answer(save(png));
  EXPECT_EQ(again.status, "imported");
  // The name is free again, so it is used without a counter.
  EXPECT_EQ(again.filename, first.filename);
  EXPECT_TRUE(fs::is_regular_file(destination() / again.filename));
  EXPECT_EQ(ledger_rows(data.path()), 1);
  SQLite::Database ledger((data.path() / services::create::LEDGER_FILE).string(), SQLite::OPEN_READONLY);
  // The one row left must point at the image of the latest answer, so that the next request finds
  // what this one stored.
  EXPECT_EQ(ledger.execAndGet("SELECT image_id FROM imports").getInt64(), again.image_id);
  // A third time it is there again: existing.
  EXPECT_EQ(answer(save(png)).status, "existing");
}

// What already holds the stored name decides the name and the answer.
TEST_F(PlacementTest, ATakenNameGetsACounterUnlessTheFileThereIsTheSame) {
  // `prepare` gets the path the picture would be stored under and puts something there. `counter`
  // is the suffix expected in the stored name, empty if the name is used as it is.
  struct Case {
    const char* what;
    std::function<void(const fs::path& taken, const std::string& png)> prepare;
    std::string counter;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"another file", [](const fs::path& taken, const std::string&) { test::write_file(taken, "not this picture"); },
       "-1", "imported"},
      {"a link to the same bytes",
       [](const fs::path& taken, const std::string& png) {
         // The content matches, but only through a link. The expected "-1" shows that a link
         // counts as taken, whatever it leads to.
         test::write_file(taken.parent_path() / "elsewhere.bin", png);
         fs::create_symlink(taken.parent_path() / "elsewhere.bin", taken);
       },
       "-1", "imported"},
      {"a dangling link", [](const fs::path& taken, const std::string&) { fs::create_symlink("nowhere", taken); }, "-1",
       "imported"},
      {"a folder", [](const fs::path& taken, const std::string&) { fs::create_directory(taken); }, "-1", "imported"},
      {"the name and the first counter taken",
       [](const fs::path& taken, const std::string&) {
         test::write_file(taken, "one");
         // replace_extension() without an argument cuts off ".png", so "tarvo-<sha256>.png"
         // becomes "tarvo-<sha256>-1.png", the name that would be tried next.
         test::write_file(fs::path(taken).replace_extension().native() + "-1.png", "two");
       },
       "-2", "imported"},
      {"the identical file, without a ledger row",
       [](const fs::path& taken, const std::string& png) { test::write_file(taken, png); }, "", "existing"},
  };
  int round = 0;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    // The round changes the picture and the output id, so the cases share a folder and a ledger
    // but neither a stored name nor a key.
    const auto png = output_png("taken " + std::to_string(round));
    auto item = work_item(png, 1, "output_" + std::to_string(round++));
    const fs::path taken = destination() / stored_name(item.sha256);
    // Comes after the work item, because the name to occupy follows from its hash.
    each.prepare(taken, png);
    const auto stored = answer(run(std::move(item)));
    EXPECT_EQ(stored.filename, stored_name(stored.sha256, each.counter));
    EXPECT_EQ(stored.status, each.status);
    // Whatever was in the way, the answered name must lead to the downloaded bytes.
    EXPECT_EQ(test::read_file(destination() / stored.filename), png);
    auto connection = directory_db();
    // The answered image must refer to the answered file exactly once. This holds for the
    // identical file too: nobody had imported it before, so the step has to do so although it
    // answers "existing".
    EXPECT_EQ(count(*connection, "SELECT COUNT(*) FROM image_files WHERE image_id = " + std::to_string(stored.image_id) +
                                     " AND original_path = '" + (destination() / stored.filename).string() + "'"),
              1);
  }
}

TEST_F(PlacementTest, WithoutARenameThatRefusesToReplaceAHardLinkPlacesTheFile) {
  // Switches the placement to hard links for the calls below. The setting is global, so it is
  // taken back before the first assertion that could leave the test.
  services::create::testing::set_link_fallback(true);
  const auto png = output_png("linked");
  auto item = work_item(png);
  // The first name is occupied by other bytes, so the link has to fail there and go on to "-1"
  // without replacing anything.
  test::write_file(destination() / stored_name(item.sha256), "in the way");
  const auto stored = answer(run(std::move(item)));
  const auto again = answer(save(png));
  services::create::testing::set_link_fallback(false);
  EXPECT_EQ(stored.status, "imported");
  EXPECT_EQ(stored.filename, stored_name(stored.sha256, "-1"));
  EXPECT_EQ(again.status, "existing");
  struct stat info {};
  ASSERT_EQ(::stat((destination() / stored.filename).c_str(), &info), 0);
  // After linking, the file has two names until the temporary one is removed. A count of 1 shows
  // that only the stored name is left.
  EXPECT_EQ(info.st_nlink, 1u);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(PlacementTest, DownloadsThatAreNoGoodPngAreRefusedAndLeaveNothing) {
  const fs::path scratch = data.path() / "scratch";
  fs::create_directories(scratch);
  // One pixel over the accepted width; the next picture is exactly at the limit.
  test::write_picture(scratch / "wide.png", 16'385, 1, {128}, ".png");
  test::write_picture(scratch / "widest.png", 16'384, 1, {128}, ".png");
  test::write_picture(scratch / "photo.jpg", 8, 8, {10, 20, 30}, ".jpg");
  test::write_picture(scratch / "grey.png", 256, 256, {90}, ".png");
  // Kept to be cut short below. The 30 bytes taken off are more than the closing IEND chunk (12
  // bytes) and a chunk's checksum (4 bytes).
  const auto grey = test::read_file(scratch / "grey.png");
  const auto png = output_png("checked");
  // Well-formed chunks around picture data that is no zlib stream: grey,
  // 64 x 64 and 1 x 1 (whose one row is also its last).
  auto undecodable = [](char side) {
    return test::png::signature() +
           test::png::chunk("IHDR", std::string("\0\0\0", 3) + side + std::string("\0\0\0", 3) + side +
                                        std::string("\x08\0\0\0\0", 5)) +
           test::png::chunk("IDAT", "this is not deflated") + test::png::chunk("IEND", "");
  };
  // The refusal is compared in full, kind and message; without one the picture has to be stored.
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<Refusal> refusal;  // none: stored
  };
  // The PNG signature is 8 bytes long and decides between the two messages: 7 bytes of it are no
  // PNG at all, 8 bytes are a PNG that is not valid. The accepted picture has to come last, as
  // each refused case expects an empty folder and an empty ledger.
  const std::vector<Case> cases = {
      {"empty", "", bad_request("Only generated PNG images can be imported")},
      {"a JPEG", test::read_file(scratch / "photo.jpg"), bad_request("Only generated PNG images can be imported")},
      {"the signature alone, short", png.substr(0, 7), bad_request("Only generated PNG images can be imported")},
      {"text", "hello, this is no picture at all", bad_request("Only generated PNG images can be imported")},
      {"truncated", png.substr(0, png.size() / 2), bad_request("Generation output is not a valid supported PNG")},
      {"cut inside its picture data", grey.substr(0, grey.size() - 30),
       bad_request("Generation output is not a valid supported PNG")},
      {"the signature alone", png.substr(0, 8), bad_request("Generation output is not a valid supported PNG")},
      {"undecodable picture data", undecodable('\x40'), bad_request("Generation output is not a valid supported PNG")},
      {"an undecodable single row", undecodable('\x01'), bad_request("Generation output is not a valid supported PNG")},
      {"16,385 pixels wide", test::read_file(scratch / "wide.png"),
       bad_request("Generation output is not a valid supported PNG")},
      {"16,384 pixels wide", test::read_file(scratch / "widest.png"), std::nullopt},
  };
  int round = 0;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    // Each case has its own output id, so none can be answered from the row of another.
    const auto outcome = save(each.bytes, 1, "output_" + std::to_string(round++));
    if (each.refusal) {
      // If the download was stored after all, an empty Refusal is compared instead, whose missing
      // message makes the check fail without an exception.
      EXPECT_EQ(std::get_if<Refusal>(&outcome) ? *std::get_if<Refusal>(&outcome) : Refusal{}, *each.refusal);
      EXPECT_EQ(names_in(destination(), "tarvo-"), std::vector<std::string>{});
      EXPECT_EQ(ledger_rows(data.path()), 0);
    } else {
      EXPECT_EQ(answer(outcome).status, "imported");
    }
  }
}

TEST_F(PlacementTest, ALibraryUnmountedOrADirectoryMovedMeanwhileIsRefused) {
  test::TempDir other_root;
  test::TempDir other_media;
  auto other = db::library::Library::open(other_root.path(), "Other");
  // Without this registration the library counts as not mounted, and the step refuses to save into
  // it.
  state->libraries.register_mounted(other);
  const auto other_dir = test::add_watch_directory(*other, other_media.path());

  // Mounted: stored there, answered with that library's uuid.
  const auto stored = answer(run(work_item(output_png("mounted"), other_dir, "output_1", other)));
  EXPECT_EQ(stored.library_id, other->uuid());
  // The row belongs to the ledger in the root of the library that was saved into; the fixture's
  // own ledger stays without one.
  EXPECT_EQ(ledger_rows(other_root.path()), 1);
  EXPECT_EQ(ledger_rows(data.path()), 0);

  // The item is made while the library is still mounted and run after it has gone, as if the
  // unmount had come during the download. The handle in the item keeps the library object alive,
  // so the refusal must come from the state's registration.
  auto unmounted = work_item(output_png("unmounted"), other_dir, "output_2", other);
  state->libraries.unregister_mounted(other->uuid());
  EXPECT_EQ(std::get<Refusal>(run(std::move(unmounted))), bad_request("Selected library was unmounted while saving"));

  test::TempDir elsewhere;
  // The destination is fixed in the item before the row changes, so at the time of saving the two
  // no longer agree.
  auto moved = work_item(output_png("moved"));
  library->pool().get()->exec("UPDATE watch_directories SET path = '" + elsewhere.path().string() + "' WHERE id = 1");
  EXPECT_EQ(std::get<Refusal>(run(std::move(moved))), bad_request("Destination changed while saving"));
  // The old folder, where the download lay, must be left with neither a stored file nor a
  // temporary one.
  EXPECT_EQ(names_in(media, "tarvo-"), std::vector<std::string>{});
  EXPECT_EQ(names_in(media, ".tarvo-create-"), std::vector<std::string>{});
  EXPECT_EQ(ledger_rows(data.path()), 0);
}

TEST_F(PlacementTest, AFailureAfterTheImportLeavesNoRowAndTheRepeatAnswersExisting) {
  const auto png = output_png("prompt fails");
  {
    auto connection = directory_db();
    // Fires only when the prompt column is updated. The insert of the image passes, and the
    // failure comes in the later step that fills in the prompt fields.
    connection->exec("CREATE TRIGGER refuse_prompts BEFORE UPDATE OF prompt ON images "
                     "BEGIN SELECT RAISE(ABORT, 'prompts are read-only here'); END");
  }
  const auto failed = std::get<Refusal>(save(png));
  EXPECT_EQ(failed.kind, util::DomainError::Kind::Internal);
  EXPECT_TRUE(failed.message.starts_with("Database error: ")) << failed.message;
  EXPECT_EQ(ledger_rows(data.path()), 0);
  // The picture stays stored and imported, with its sidecar.
  const auto stored = names_in(destination(), "tarvo-");
  // Fatal, because the first name is used by the lines below.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(images(), 1);
  EXPECT_TRUE(fs::exists(destination() / ".tarvo-create" / (stored[0] + ".json")));

  directory_db()->exec("DROP TRIGGER refuse_prompts");
  // There is no ledger row to answer from. The identical file under the stored name makes this
  // "existing", and this time the row is written.
  const auto again = answer(save(png));
  EXPECT_EQ(again.status, "existing");
  EXPECT_EQ(again.filename, stored[0]);
  EXPECT_EQ(images(), 1);
  EXPECT_EQ(ledger_rows(data.path()), 1);
}

// A new file that does not make it into the library goes again, with its
// sidecar; nothing reaches the ledger.
TEST_F(PlacementTest, AFailureOfTheSidecarOrTheImporterRemovesTheNewFile) {
  // `prepare` sets up one failure and `undo` takes it away, so that every case starts from a
  // working library.
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> prepare;
    std::function<void()> undo;
    Refusal refusal;
  };
  const fs::path sidecars = destination() / ".tarvo-create";
  const std::vector<Case> cases = {
      {"the sidecar folder is a link",
       [&](const fs::path& folder) {
         // The link leads to a real folder, so writing through it would succeed. The refusal has
         // to come from looking at the link itself.
         fs::create_directories(folder / "elsewhere");
         fs::create_directory_symlink(folder / "elsewhere", sidecars);
       },
       [&] { fs::remove(sidecars); },
       bad_request("Could not save generation metadata: The generation metadata folder must be a real directory")},
      {"the file is gone before the importer sees it",
       [&](const fs::path& folder) {
         // The hook runs while the sidecar is written, when the picture already has its stored
         // name but the importer has not read it. It holds its own copy of `folder`, since the
         // reference passed to `prepare` is no longer valid when the hook is called.
         services::create::set_sidecar_write_hook([folder](const fs::path&) {
           for (const auto& name : names_in(folder, "tarvo-")) fs::remove(folder / name);
         });
       },
       [] { services::create::set_sidecar_write_hook({}); }, bad_request("File not found")},
      {"the importer fails",
       [&](const fs::path&) {
         // Refuses the insert of the image, so the importer fails with the file and its sidecar
         // already in place.
         directory_db()->exec("CREATE TRIGGER refuse_images BEFORE INSERT ON images "
                              "BEGIN SELECT RAISE(ABORT, 'no new images'); END");
       },
       [&] { directory_db()->exec("DROP TRIGGER refuse_images"); },
       {util::DomainError::Kind::Internal, "Database error: no new images"}},
  };
  int round = 0;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    const auto png = output_png("cleaned " + std::to_string(round));
    // Made before the failure is prepared, so the download itself is complete in every case.
    auto item = work_item(png, 1, "output_" + std::to_string(round++));
    each.prepare(destination());
    const auto outcome = run(std::move(item));
    // Undone before anything is asserted: the ASSERT below leaves the test on failure and would
    // keep the hook set for later tests.
    each.undo();
    ASSERT_TRUE(std::holds_alternative<Refusal>(outcome));
    EXPECT_EQ(std::get<Refusal>(outcome).kind, each.refusal.kind);
    // Only the beginning is compared, so the message may carry further detail after it.
    EXPECT_TRUE(std::get<Refusal>(outcome).message.starts_with(each.refusal.message)) << std::get<Refusal>(outcome).message;
    EXPECT_EQ(names_in(destination(), "tarvo-"), std::vector<std::string>{});
    // The folder may not exist, and listing a missing one would throw. is_directory() follows
    // links, so a link has to be ruled out separately.
    if (fs::is_directory(sidecars) && !fs::is_symlink(sidecars)) {
      // The empty prefix lists everything, so a half-written sidecar under any name would show as
      // well.
      EXPECT_EQ(names_in(sidecars, ""), std::vector<std::string>{});
    }
    EXPECT_EQ(images(), 0);
    EXPECT_EQ(ledger_rows(data.path()), 0);
  }
  // Nothing stands in the way of the next save.
  EXPECT_EQ(answer(save(output_png("after the failures"))).status, "imported");
}

TEST_F(PlacementTest, TheStoredPictureHasItsSidecarAndItsPromptFields) {
  const auto stored = answer(save(output_png("described")));
  // Read through the metadata service and from the picture's path alone, so the sidecar must lie
  // where that reader looks for it.
  const auto sidecar = services::metadata::read_generation_sidecar((destination() / stored.filename).string());
  ASSERT_TRUE(std::holds_alternative<services::metadata::GenerationSidecar>(sidecar));
  EXPECT_EQ(std::get<services::metadata::GenerationSidecar>(sidecar).image_sha256, stored.sha256);
  auto connection = directory_db();
  // The values are those of GENERATION. The picture's own graph has the text "a lighthouse
  // described", so the prompt seen here shows that the controller's record wins.
  EXPECT_EQ(row(*connection, "SELECT prompt, seed, steps, cfg_scale, sampler FROM images WHERE id = " +
                                 std::to_string(stored.image_id)),
            "a lighthouse at dusk|42|20|7.0|euler");
}

TEST_F(PlacementTest, TwoIdenticalRequestsAtOnceStoreOneImage) {
  const auto png = output_png("at once");
  // Both items are complete before either thread starts: the same key and bytes in two temporary
  // files.
  auto first = work_item(png);
  auto second = work_item(png);
  std::optional<Outcome> first_outcome;
  std::optional<Outcome> second_outcome;
  {
    // Each thread writes only its own outcome, and a jthread joins when it is destroyed, so both
    // are set after the scope. `alone` is false because the other thread's temporary file may
    // still be in the folder.
    std::jthread one([&] { first_outcome = run(std::move(first), false); });
    std::jthread two([&] { second_outcome = run(std::move(second), false); });
  }
  // The check that run() left out is made here, when both threads have ended.
  EXPECT_EQ(names_in(destination(), ".tarvo-create-"), std::vector<std::string>{});
  std::vector<std::string> statuses = {answer(*first_outcome).status, answer(*second_outcome).status};
  // Either thread may come first, so the statuses are sorted and only the pair counts.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"existing", "imported"}));
  // The one that came second must answer with the image of the first, not with one of its own.
  EXPECT_EQ(answer(*first_outcome).image_id, answer(*second_outcome).image_id);
  EXPECT_EQ(names_in(destination(), "tarvo-").size(), 1u);
  EXPECT_EQ(images(), 1);
  EXPECT_EQ(ledger_rows(data.path()), 1);
}

TEST_F(PlacementTest, ImportsIntoAnotherLibraryDoNotWaitForThisOnesLedger) {
  test::TempDir other_root;
  test::TempDir other_media;
  auto other = db::library::Library::open(other_root.path(), "Other");
  state->libraries.register_mounted(other);
  const auto other_dir = test::add_watch_directory(*other, other_media.path());

  // This library's ledger is held, as by a long import.
  { auto made = services::create::ImportLedger::open(data.path()); }
  // Opened without the right to create, so the ledger had to be made by the line before.
  SQLite::Database holder((data.path() / services::create::LEDGER_FILE).string(), SQLite::OPEN_READWRITE);
  holder.exec("BEGIN IMMEDIATE");
  // Had this import needed the held ledger, it would have ended as a refusal for the locked
  // database. The lock is still held when the answer arrives.
  const auto stored = answer(run(work_item(output_png("other library"), other_dir, "output_1", other)));
  EXPECT_EQ(stored.status, "imported");
  EXPECT_EQ(stored.library_id, other->uuid());
  holder.exec("ROLLBACK");
  // The state outlives the two temporary folders of this test, so it must not keep a library whose
  // files are about to go.
  state->libraries.unregister_mounted(other->uuid());
}

TEST_F(PlacementTest, AFileReferenceIsTheImagesPathExactly) {
  const auto stored = answer(save(output_png("reference")));
  auto connection = directory_db();
  const std::string path = (destination() / stored.filename).string();
  EXPECT_TRUE(services::create::image_file_reference_exists(*connection, stored.image_id, path));
  // The path is right but belongs to another image, so both parts have to match in the same row.
  EXPECT_FALSE(services::create::image_file_reference_exists(*connection, stored.image_id + 1, path));
  // One more character is enough to miss: the path is compared whole, not by its beginning.
  EXPECT_FALSE(services::create::image_file_reference_exists(*connection, stored.image_id, path + "x"));
}

TEST(Sha256FileHex, DigestsTheWholeFileOrSaysWhyNot) {
  test::TempDir folder;
  test::write_file(folder / "abc", "abc");
  // The well-known SHA-256 test value for "abc", in lower-case hex.
  EXPECT_EQ(services::create::sha256_file_hex(folder / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  try {
    // A missing file must be an error and not the digest of empty input, which would look like a
    // valid result.
    services::create::sha256_file_hex(folder / "missing");
    FAIL() << "hashed a missing file";
  } catch (const util::DomainError& error) {
    EXPECT_EQ(error.kind(), util::DomainError::Kind::Internal);
    EXPECT_EQ(error.message(), "IO error: No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace quillmarsh

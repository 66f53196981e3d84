/*
 * Compares the batch import with the one-file import and expects the same records, statuses and
 * messages from both. A batch runs in two stages: the files are first prepared on several threads,
 * then the prepared results are recorded in one directory's database, giving one outcome for each
 * path in the order given. The last test covers the header probe, which has to agree with the full
 * decoder or give nothing.
 */
#include "services/importer/bulk_import.h"

#include "services/events.h"
#include "services/file_tracker/record_changes.h"
#include "services/importer/hashing.h"
#include "services/importer/header_probe.h"
#include "services/importer/image_codec.h"
#include "services/importer/thumbnails.h"
#include "support/library_fixture.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::services::importer;

namespace {

// The library fixture supplies the application state, a library and the watched folder `media`,
// which the tests address as directory 1. Further directories are added where a test needs a
// separate database.
class BulkImportTest : public ::testing::Test, public test::LibraryFixture {
 protected:
  // The directory id goes to both stages and has to be the same one, since files are prepared for
  // the directory they are recorded in.
  std::vector<BulkImportOutcome> import_all(std::int64_t directory, const std::vector<std::string>& paths,
                                            std::size_t threads, bool fast_import = true) {
    return import_prepared(*state, *library, directory, prepare_files(paths, directory, threads, fast_import));
  }
  // The one-file import on its own, outside any shared transaction.
  ImportResult import_alone(std::int64_t directory, const std::filesystem::path& path, bool fast_import) {
    services::file_tracker::RecordChanges changes(state->events.library, *library, directory);
    return import_file(*state, *library, path.string(), changes, fast_import);
  }
  // Gives one file's row as text, columns parted by "|" and NULL shown as "<null>", so two imports
  // can be compared as strings. The slash in the LIKE pattern keeps "a.png" from matching a longer
  // name that ends the same way. The duration is rounded to one decimal so that the test can
  // expect a plain 0.4.
  std::string record(std::int64_t directory, const std::string& name) const {
    auto connection = directory_db(directory);
    return row(*connection,
               "SELECT i.filename, i.original_filename, i.file_hash, i.width, i.height, i.file_size, i.import_source, "
               "i.file_modified_at, i.perceptual_hash, round(i.duration, 1), f.file_extension, f.file_status "
               "FROM images i JOIN image_files f ON f.image_id = i.id WHERE f.original_path LIKE '%/" +
                   name + "'");
  }
};

// Fast (the watcher's and the rescan's) and normal (the sampled hash, the
// video probe and the thumbnail, as uploads and other single callers import).
TEST_F(BulkImportTest, RecordsWhatTheSingleImportRecords) {
  // The video has to stay at index 3, which the thumbnail check below leaves out.
  const std::vector<std::string> names = {"a.png", "b.jpg", "c.webp", "d.mp4"};
  picture(media / "a.png", 10);
  test::write_picture(media / "b.jpg", 12, 7, {1, 2, 3}, ".jpg");
  test::write_picture(media / "c.webp", 5, 9, {1, 2, 3}, ".webp");
  test::write_video(media / "d.mp4", 0.4, 32, 32);
  for (const bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "normal");
    // Both directories are new in each pass, so the second pass doesn't meet the paths of the
    // first as already imported.
    test::TempDir batched;
    test::TempDir alone;
    const auto batched_id = add_directory(batched.path());
    const auto alone_id = add_directory(alone.path());
    std::vector<std::string> paths;
    for (const auto& name : names) {
      for (const auto* folder : {&batched, &alone}) {
        std::filesystem::copy_file(media / name, *folder / name);
        // A copy gets its own modification time, and that time is one of the compared columns, so
        // the source's is put back on both copies.
        std::filesystem::last_write_time(*folder / name, std::filesystem::last_write_time(media / name));
      }
      paths.push_back((batched / name).string());
    }
    // Subscribed before the import, because try_receive doesn't wait: the events must already be
    // there when the loop asks. The batch runs ahead of the single imports, so its events come
    // first.
    auto receiver = state->events.library.subscribe();
    const auto outcomes = import_all(batched_id, paths, 3, fast);
    for (const auto& name : names) import_alone(alone_id, alone / name, fast);

    ASSERT_EQ(outcomes.size(), names.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      // A file that failed inside the batch has an `error` and no `result`, so this has to hold
      // before the result is read.
      ASSERT_TRUE(outcomes[i].result);
      EXPECT_EQ(outcomes[i].result->status, ImportStatus::Imported);
      // The thumbnail, when the mode makes one, is there before the event that announces it (the
      // fast pass runs first, so none is left from before).
      const auto thumbnail = ThumbnailSpec::path(library->root(), compute_quick_hash(paths[i]));
      // Events arrive in the order of the paths, so the i-th one must name the i-th image.
      auto event = receiver.try_receive();
      ASSERT_EQ(event.kind, services::events::ReceiveResult::Kind::Message);
      EXPECT_NE(event.message->find("\"image_id\":" + std::to_string(*outcomes[i].result->image_id)), std::string::npos);
      if (i != 3) {
        // A thumbnail is found through the quick hash of the content, and only the normal mode
        // makes one.
        EXPECT_EQ(std::filesystem::exists(thumbnail), !fast) << paths[i];
      }
    }
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      auto bulk = record(batched_id, name);
      auto single = record(alone_id, name);
      // Only the folder differs (the copies' birth times differ too, so they are not compared).
      const auto folder = [](std::string text, const std::string& from, const std::string& to) {
        // Searches from the start after each replacement, so it ends only because `to` doesn't
        // contain `from`; "<dir>" can't contain a directory's path.
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, from.size(), to);
        return text;
      };
      EXPECT_EQ(folder(bulk, batched.path().string(), "<dir>"), folder(single, alone.path().string(), "<dir>"));
    }
    // Width comes before height; the sides differ, so swapped values would show.
    EXPECT_NE(record(batched_id, "b.jpg").find("|12|7|"), std::string::npos);
    // A normal import records the picture's sampled hash and the video's probed size and duration.
    if (fast) {
      // The two nulls are the perceptual hash and the duration, the columns just before the
      // extension.
      EXPECT_NE(record(batched_id, "a.png").find("|<null>|<null>|png|"), std::string::npos);
    } else {
      EXPECT_NE(record(batched_id, "a.png").find("|" + *compute_sampled_hash(batched / "a.png") + "|"), std::string::npos);
      EXPECT_NE(record(batched_id, "d.mp4").find("|32|32|"), std::string::npos);
      EXPECT_NE(record(batched_id, "d.mp4").find("|0.4|mp4|"), std::string::npos);
    }
    auto connection = library_db();
    // The directory's stored count must cover the whole batch, here the four files.
    EXPECT_EQ(row(*connection, "SELECT image_count FROM watch_directories WHERE id = " + std::to_string(batched_id)),
              "4");
  }
}

// Mixes new, copied, missing, wrong and known paths in one batch, to show that a bad entry neither
// stops the others nor shifts their outcomes.
TEST_F(BulkImportTest, EachFileEndsAsTheSingleImportWouldEndIt) {
  picture(media / "a.png", 20);
  std::filesystem::copy_file(media / "a.png", media / "a-copy.png");
  picture(media / "known.png", 30);
  // Imported ahead of the batch, so that its path is already on record when the batch reaches it.
  import_file(*state, *library, (media / "known.png").string(), 1, true);
  std::filesystem::create_directory(media / "folder.png");

  // The expectations below go by position: new content, its copy, a missing file, a directory, a
  // known path, and the first path again.
  const std::vector<std::string> paths = {(media / "a.png").string(), (media / "a-copy.png").string(),
                                          (media / "gone.png").string(), (media / "folder.png").string(),
                                          (media / "known.png").string(), (media / "a.png").string()};
  const auto outcomes = import_all(1, paths, 2);
  ASSERT_EQ(outcomes.size(), 6u);
  EXPECT_EQ(outcomes[0].result->status, ImportStatus::Imported);
  EXPECT_EQ(outcomes[1].result->status, ImportStatus::Duplicate);
  EXPECT_EQ(outcomes[1].result->message, "Duplicate file (added new path reference)");
  EXPECT_EQ(outcomes[2].result->message, "File not found");
  EXPECT_EQ(outcomes[3].result->message, "Not a file");
  EXPECT_EQ(outcomes[4].result->status, ImportStatus::Duplicate);
  EXPECT_EQ(outcomes[4].result->message, "Path already imported");
  // A path named twice in one batch is recorded once.
  EXPECT_EQ(outcomes[5].result->status, ImportStatus::Duplicate);
  EXPECT_EQ(outcomes[5].result->message, "Path already imported");

  // Both copies of the new content and the second naming of a path point at the one image.
  ASSERT_TRUE(outcomes[0].result->image_id);
  EXPECT_EQ(outcomes[1].result->image_id, outcomes[0].result->image_id);
  EXPECT_EQ(outcomes[5].result->image_id, outcomes[0].result->image_id);
  auto connection = directory_db(1);
  // The comparison yields 1 when the file belongs to the first outcome's image, so the "1" in the
  // expected text means "yes" and is no id. The folder is cut from the path to leave the bare
  // name.
  EXPECT_EQ(row(*connection, "SELECT group_concat((i.id = " + std::to_string(*outcomes[0].result->image_id) +
                                 ") || ':' || replace(f.original_path, '" + media.string() + "/', ''), ',') FROM image_files f JOIN images i ON "
                                 "i.id = f.image_id WHERE f.original_path LIKE '%/a.png' OR f.original_path LIKE "
                                 "'%/a-copy.png' ORDER BY f.id"),
            "1:a.png,1:a-copy.png");
  // One image for a.png and its copy, one for known.png; the missing file and the directory leave
  // none.
  EXPECT_EQ(row(*connection, "SELECT COUNT(*) FROM images"), "2");
}

// No directory 77 was added. The picture itself is fine, so the failure can only come from the
// database, and it is returned with the file instead of being thrown out of the whole batch.
TEST_F(BulkImportTest, AMissingDatabaseIsEachFilesOwnError) {
  picture(media / "a.png", 40);
  const auto outcomes = import_all(77, {(media / "a.png").string()}, 1);
  ASSERT_TRUE(outcomes[0].error);
  EXPECT_EQ(*outcomes[0].error, "Internal error: Directory database does not exist for directory 77");
}

TEST(HeaderProbe, ReadsWhatTheDecoderReadsOrNothing) {
  test::TempDir dir;
  // Four colour values give the picture an alpha channel; the next one has 16-bit grey samples.
  // The JPEG and WebP are extremely wide and extremely tall, so exchanged sides couldn't pass.
  test::write_picture(dir / "a.png", 31, 17, {1, 2, 3, 255}, ".png");
  test::write_grey16_png(dir / "b.png", 9, 4, 1000);
  test::write_picture(dir / "c.jpg", 640, 3, {1, 2, 3}, ".jpg");
  test::write_picture(dir / "d.webp", 3, 640, {1, 2, 3}, ".webp");
  for (const auto* name : {"a.png", "b.png", "c.jpg", "d.webp"}) {
    SCOPED_TRACE(name);
    const auto probed = probe_header_dimensions(dir / name);
    ASSERT_TRUE(probed);
    EXPECT_EQ(*probed, image_header_dimensions(dir / name));
  }
  // These four must give nothing: PNG data under a .jpg name, a PNG signature with no header
  // behind it, a valid GIF, which the probe doesn't read, and a file that isn't there. A missing
  // file is no exception here either.
  std::filesystem::copy_file(dir / "a.png", dir / "png-named.jpg");
  test::write_file(dir / "broken.png", "\x89PNG\r\n\x1a\n nothing else");
  test::write_picture(dir / "e.gif", 4, 4, {1, 2, 3}, ".gif");
  for (const auto* name : {"png-named.jpg", "broken.png", "e.gif", "missing.png"})
    EXPECT_EQ(probe_header_dimensions(dir / name), std::nullopt) << name;
}

}  // namespace

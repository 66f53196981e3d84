/*
 * Imports real files into a temporary library and compares the returned result with the database
 * rows, thumbnails, events and directory counter that the import leaves behind. The fixture
 * prepares one watched directory whose images live in their own database, while the directory row
 * and its counter live in the library database. Events are seen from the moment a test calls
 * listen(), which lets it ignore those of its own preparation. Later tests run imports from
 * several threads, and one holds the directory's write turn to force callers into a shared
 * transaction.
 */
#include "services/importer/import.h"

#include "app/state.h"
#include "services/events.h"
#include "services/importer/hashing.h"
#include "services/importer/thumbnails.h"
#include "support/eventually.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "util/domain_error.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <set>
#include <regex>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::services::importer;
using nlohmann::json;
using ::testing::UnorderedElementsAre;

namespace {

// Has to match the id written out in the fixture's INSERT and in image_count().
constexpr std::int64_t DIRECTORY = 1;

class ImportTest : public ::testing::Test {
 protected:
  ImportTest() {
    state = app::AppState::create(data.path(), 0, 2);
    library = state->libraries.primary();
    library->pool().get()->exec("INSERT INTO watch_directories (id, path, name, show_videos) VALUES (1, '" +
                                media.path().string() + "', 'Media', 0)");
    // Creates the directory's database up front. Importing into a directory that lacks one throws,
    // as the test with directory 99 shows.
    library->directory_dbs().get_pool(DIRECTORY, db::OpenMode::OpenOrCreate);
  }

  ImportResult import(const std::filesystem::path& path, bool fast = false) {
    return import_file(*state, *library, path.string(), DIRECTORY, fast);
  }

  db::DbPool::Connection db() const { return library->directory_dbs().get_pool(DIRECTORY).get(); }

  // One row of a query as text ("<null>" for NULL), columns joined with "|".
  std::string row(const std::string& sql) const {
    auto connection = db();
    return test::LibraryFixture::row(*connection, sql);
  }

  // The temporary connection lives until the end of the full expression, so the value is read
  // before the connection goes away.
  std::int64_t count(const std::string& sql) const { return db()->execAndGet(sql).getInt64(); }

  // Reads the stored counter from the library database, whereas count() looks at the directory's
  // own rows; tests compare the two to see that they agree.
  std::int64_t image_count() const {
    return library->pool().get()->execAndGet("SELECT image_count FROM watch_directories WHERE id = 1").getInt64();
  }

  // Drains what is already waiting and stops at the first receive that yields no message, so it
  // does not block. A second call returns just what came in since. Each message carries six
  // characters ahead of its JSON, which are cut off before parsing.
  std::vector<json> events() {
    std::vector<json> seen;
    for (;;) {
      auto received = receiver.try_receive();
      if (received.kind != services::events::ReceiveResult::Kind::Message) return seen;
      seen.push_back(json::parse(received.message->substr(6)));
    }
  }

  // The path depends on the library root and the content hash, not on the directory, so equal
  // files in two directories share one thumbnail.
  std::filesystem::path thumbnail(const std::string& hash) const { return ThumbnailSpec::path(library->root(), hash); }

  test::TempDir data;
  test::TempDir media;
  std::shared_ptr<app::AppState> state;
  db::library::LibraryHandle library;
  // Starts out subscribed to a separate channel that no import publishes to, so that the member is
  // valid before listen() replaces it.
  services::events::EventReceiver receiver = [this] {
    return services::events::make_channel().subscribe();
  }();
  // Replacing the receiver also discards the old subscription, so events sent before this call are
  // not reported.
  void listen() { receiver = state->events.library.subscribe(); }
};

// Formats the file's modification time with the function the events code provides, passing whole
// seconds and nanoseconds separately, to compare it with the stored text.
std::string mtime_text(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return services::events::format_timestamp(std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec)),
                                            std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

TEST_F(ImportTest, ANewImageIsRecordedWithItsThumbnailEventAndCount) {
  listen();
  // The upper-case extension is deliberate: the stored name and file_extension are expected in
  // lower case, while original_filename keeps the spelling on disk.
  const auto file = media / "Photo.PNG";
  test::write_picture(file, 64, 48, {200, 100, 50}, ".png");
  const std::string hash = compute_quick_hash(file);

  auto imported = import(file);
  EXPECT_EQ(imported.status, ImportStatus::Imported);
  ASSERT_TRUE(imported.image_id);
  EXPECT_EQ(imported.directory_id, DIRECTORY);
  EXPECT_EQ(imported.filename, hash + ".png");
  EXPECT_EQ(imported.message, std::nullopt);

  const auto id = std::to_string(*imported.image_id);
  // The perceptual_hash column is expected to hold the sampled hash of the file, and import_source
  // the directory's path. A still picture has no duration, hence NULL.
  EXPECT_EQ(row("SELECT filename, original_filename, file_hash, perceptual_hash, width, height, file_size, duration, "
                "import_source, file_modified_at, rating, is_favorite FROM images WHERE id = " + id),
            hash + ".png|Photo.PNG|" + hash + "|" + *compute_sampled_hash(file) + "|64|48|" +
                std::to_string(std::filesystem::file_size(file)) + "|<null>|" + media.path().string() + "|" +
                mtime_text(file) + "|pg|0");
  const std::string created = row("SELECT created_at FROM images WHERE id = " + id);
  // The fraction of a second may be absent or have 3, 6 or 9 digits, and the offset must be
  // written as +00:00.
  EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << created;
  EXPECT_NE(row("SELECT file_created_at FROM images WHERE id = " + id), "<null>");
  EXPECT_EQ(row("SELECT image_id, original_path, file_extension, file_exists, file_status FROM image_files"),
            id + "|" + file.string() + "|png|1|available");

  const auto thumb = thumbnail(hash);
  auto facts = test::inspect_webp(test::read_file(thumb));
  EXPECT_TRUE(facts.lossless);
  auto picture = test::decode_picture(thumb);
  // Small pictures are enlarged to fit: 64x48 times 6.25 gives 400x300, with the proportions kept.
  EXPECT_EQ(picture.width, 400);
  EXPECT_EQ(picture.height, 300);

  auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["type"], "image_added");
  // The whole object is compared, so an extra or missing field fails as well. The thumbnail link
  // carries directory, library and file hash.
  EXPECT_EQ(seen[0]["data"],
            (json{{"directory_id", DIRECTORY},
                  {"filename", hash + ".png"},
                  {"image_id", *imported.image_id},
                  {"library_id", library->uuid()},
                  {"thumbnail", "/api/images/" + id + "/thumbnail?directory_id=1&library_id=" + library->uuid() +
                                    "&file_hash=" + hash}}));
  EXPECT_EQ(image_count(), 1);
}

TEST_F(ImportTest, KnownPathsAndKnownContent) {
  const auto file = media / "a.jpg";
  test::write_picture(file, 30, 20, {1, 2, 3}, ".jpg");
  auto first = import(file);
  ASSERT_EQ(first.status, ImportStatus::Imported);
  // Subscribed after the first import, so the empty event list at the end shows that duplicates
  // and a mere time change announce nothing.
  listen();

  // Unchanged: recognised by its modification time, without reading it.
  auto again = import(file);
  EXPECT_EQ(again.status, ImportStatus::Duplicate);
  EXPECT_EQ(again.image_id, first.image_id);
  EXPECT_EQ(again.message, "Path already imported");
  // A duplicate reports the existing image's id but no filename, since no new image was recorded
  // under one.
  EXPECT_EQ(again.filename, std::nullopt);

  // Only the modification time changed: the new time is stored.
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::hours(1));
  auto touched = import(file);
  EXPECT_EQ(touched.message, "Path already imported");
  EXPECT_EQ(row("SELECT file_modified_at FROM images"), mtime_text(file));

  // A copy elsewhere only adds a path.
  std::filesystem::copy_file(file, media / "copy.jpg");
  auto copy = import(media / "copy.jpg");
  EXPECT_EQ(copy.status, ImportStatus::Duplicate);
  EXPECT_EQ(copy.image_id, first.image_id);
  EXPECT_EQ(copy.message, "Duplicate file (added new path reference)");
  EXPECT_EQ(copy.filename, std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_files"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 1);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(image_count(), 1);
}

TEST_F(ImportTest, ChangedContentReplacesTheImageOfItsOnlyPath) {
  const auto file = media / "a.png";
  test::write_picture(file, 30, 20, {1, 2, 3}, ".png");
  auto first = import(file);
  const auto old_hash = compute_quick_hash(file);
  // Gives the old image a dependent row, to show that replacing the image removes its tags too
  // rather than leaving them behind.
  db()->exec("INSERT INTO image_tags (image_id, tag_id) VALUES (" +
             std::to_string(*first.image_id) + ", 1)");
  ASSERT_TRUE(std::filesystem::exists(thumbnail(old_hash)));

  test::write_picture(file, 40, 20, {9, 9, 9}, ".png");
  // An unchanged modification time counts as an unchanged file, so the time is pushed forward an
  // hour in case both writes fall within one clock step.
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::hours(1));
  listen();
  auto second = import(file);
  EXPECT_EQ(second.status, ImportStatus::Imported);
  // The changed file becomes a new image with a new id; the old row, its tag and its thumbnail are
  // gone, as nothing else refers to them.
  EXPECT_NE(second.image_id, first.image_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_tags"), 0);
  EXPECT_EQ(row("SELECT width FROM images"), "40");
  EXPECT_FALSE(std::filesystem::exists(thumbnail(old_hash)));
  EXPECT_TRUE(std::filesystem::exists(thumbnail(compute_quick_hash(file))));

  // The page drops the old image and takes the new one; the directory still counts one.
  const auto seen = events();
  // The order matters here: the removal has to precede the addition. The counter stays at 1,
  // because one image left and one came.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["type"], "image_removed");
  EXPECT_EQ(seen[0]["data"],
            (json{{"directory_id", DIRECTORY}, {"image_id", *first.image_id}, {"library_id", library->uuid()}}));
  EXPECT_EQ(seen[1]["type"], "image_added");
  EXPECT_EQ(image_count(), 1);
}

TEST_F(ImportTest, ChangedContentKeepsAThumbnailAnotherDirectoryStillShows) {
  test::TempDir other_media;
  library->pool().get()->exec("INSERT INTO watch_directories (id, path, name, show_videos) VALUES (2, '" +
                              other_media.path().string() + "', 'Other', 0)");
  library->directory_dbs().get_pool(2, db::OpenMode::OpenOrCreate);
  const auto file = media / "a.png";
  test::write_picture(file, 30, 20, {1, 2, 3}, ".png");
  // The same bytes in both directories lead to one hash and therefore to one thumbnail file,
  // though each directory's database has its own image row.
  std::filesystem::copy_file(file, other_media / "same.png");
  import(file);
  import_file(*state, *library, (other_media / "same.png").string(), 2, false);
  const auto shared_hash = compute_quick_hash(file);

  test::write_picture(file, 40, 20, {9, 9, 9}, ".png");
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::hours(1));
  EXPECT_EQ(import(file).status, ImportStatus::Imported);
  // Directory 1 no longer has an image with this hash, but directory 2 does, so deleting the file
  // would have broken the picture there.
  EXPECT_TRUE(std::filesystem::exists(thumbnail(shared_hash)));
}

TEST_F(ImportTest, ChangedContentOfOneOfTwoPathsMovesOnlyThatPath) {
  const auto file = media / "a.png";
  test::write_picture(file, 30, 20, {1, 2, 3}, ".png");
  // With two paths on one image, changing a.png must not replace the image, because b.png still
  // has the old content.
  std::filesystem::copy_file(file, media / "b.png");
  auto first = import(file);
  import(media / "b.png");
  const auto old_hash = compute_quick_hash(file);

  test::write_picture(file, 40, 20, {9, 9, 9}, ".png");
  auto second = import(file);
  EXPECT_EQ(second.status, ImportStatus::Imported);
  // The old image keeps b.png as its remaining path and keeps its thumbnail; a.png now belongs to
  // a second image.
  EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 2);
  EXPECT_EQ(row("SELECT original_path FROM image_files WHERE image_id = " + std::to_string(*first.image_id)),
            (media / "b.png").string());
  EXPECT_TRUE(std::filesystem::exists(thumbnail(old_hash)));
}

TEST_F(ImportTest, WhatIsNotARegularFileIsNotImported) {
  auto missing = import(media / "missing.png");
  EXPECT_EQ(missing.status, ImportStatus::Error);
  EXPECT_EQ(missing.message, "File not found");
  EXPECT_EQ(missing.directory_id, DIRECTORY);
  EXPECT_EQ(missing.image_id, std::nullopt);
  // A folder with a picture's extension shows that the kind of file decides, not the name.
  std::filesystem::create_directories(media / "folder.png");
  EXPECT_EQ(import(media / "folder.png").message, "Not a file");
  EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 0);

  test::write_picture(media / "x.png", 2, 2, {1, 2, 3}, ".png");
  try {
    // A directory without a database is an exception, unlike a missing file, which comes back as a
    // result with status Error.
    import_file(*state, *library, (media / "x.png").string(), 99, false);
    FAIL() << "imported into a directory without a database";
  } catch (const util::DomainError& error) {
    EXPECT_EQ(error.kind(), util::DomainError::Kind::Internal);
  }
}

TEST_F(ImportTest, BadAndOddFilesAreStillImportedWithoutWhatTheyLack) {
  // Has to exist before the import whose log line is checked below.
  test::LogCapture logs;
  // PNG data under a .jpg name: decoding fails, so width, height and thumbnail are missing, yet
  // the file is still recorded.
  test::write_picture(media / "really-png.jpg", 20, 10, {1, 2, 3}, ".png");
  auto mislabelled = import(media / "really-png.jpg");
  EXPECT_EQ(mislabelled.status, ImportStatus::Imported);
  EXPECT_EQ(row("SELECT width, height FROM images"), "<null>|<null>");
  EXPECT_FALSE(std::filesystem::exists(thumbnail(compute_quick_hash(media / "really-png.jpg"))));
  EXPECT_TRUE(logs.contains("[Thumbnail] Decoder failed for path=" + (media / "really-png.jpg").string()));

  test::write_picture(media / "whole.jpg", 200, 200, {1, 2, 3}, ".jpg");
  auto bytes = test::read_file(media / "whole.jpg");
  // Half of a valid JPEG. It is imported, but a partly decoded picture must not become its
  // thumbnail.
  test::write_file(media / "cut.jpg", bytes.substr(0, bytes.size() / 2));
  EXPECT_EQ(import(media / "cut.jpg").status, ImportStatus::Imported);
  EXPECT_FALSE(std::filesystem::exists(thumbnail(compute_quick_hash(media / "cut.jpg"))));

  test::write_file(media / "empty.png", "");
  auto empty = import(media / "empty.png");
  EXPECT_EQ(empty.status, ImportStatus::Imported);
  EXPECT_EQ(row("SELECT file_hash, file_size FROM images WHERE id = " + std::to_string(*empty.image_id)),
            hash_text(0x34c96acdcadb1bbb) + "|0");  // XXH64 of eight zero bytes

  test::write_file(media / "README", "text");
  auto bare = import(media / "README");
  // Without an extension the name still gets its dot, so it is the hash followed by a bare ".",
  // and the stored extension is empty text, not NULL.
  EXPECT_EQ(bare.filename, compute_quick_hash(media / "README") + ".");
  EXPECT_EQ(row("SELECT file_extension FROM image_files WHERE image_id = " + std::to_string(*bare.image_id)), "");
}

TEST_F(ImportTest, AnExistingThumbnailIsLeftAlone) {
  test::write_picture(media / "a.png", 20, 10, {1, 2, 3}, ".png");
  std::filesystem::create_directories(ThumbnailSpec::folder(library->root()));
  // The text is no picture, so any regenerated thumbnail would differ from it. The file has to be
  // placed under the hash the import will compute.
  test::write_file(thumbnail(compute_quick_hash(media / "a.png")), "kept");
  import(media / "a.png");
  EXPECT_EQ(test::read_file(thumbnail(compute_quick_hash(media / "a.png"))), "kept");
}

TEST_F(ImportTest, FastImportsLeaveTheCostlyStepsForLater) {
  listen();
  test::write_picture(media / "a.png", 20, 10, {1, 2, 3}, ".png");
  test::write_video(media / "clip.mp4", 1, 32, 24);
  auto image = import(media / "a.png", true);
  auto video = import(media / "clip.mp4", true);
  // A fast import still reads a picture's size but leaves out the sampled hash. For the video even
  // the size stays NULL, because that would take probing.
  EXPECT_EQ(row("SELECT width, height, perceptual_hash, duration FROM images WHERE id = " +
                std::to_string(*image.image_id)),
            "20|10|<null>|<null>");
  EXPECT_EQ(row("SELECT width, height, perceptual_hash, duration FROM images WHERE id = " +
                std::to_string(*video.image_id)),
            "<null>|<null>|<null>|<null>");
  EXPECT_FALSE(std::filesystem::exists(ThumbnailSpec::folder(library->root()) /
                                       (compute_quick_hash(media / "a.png") + ".webp")));
  // Skipped steps do not hold back the announcement: both files send their event.
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(ImportTest, AVideoIsProbedAndGetsAFrameOrItsPoster) {
  test::write_video(media / "clip.mp4", 3, 64, 48);
  test::write_video(media / "poster-clip.mp4", 1, 64, 48);
  // The poster is matched by name, the video's stem followed by "-poster". Its upright shape
  // differs from the video's, so the thumbnail reveals which source was used.
  test::write_picture(media / "poster-clip-poster.png", 10, 20, {0, 255, 0}, ".png");
  auto clip = import(media / "clip.mp4");
  auto posted = import(media / "poster-clip.mp4");
  // Rounded because the encoded length need not be exactly 3 seconds.
  auto facts = row("SELECT width, height, perceptual_hash, round(duration) FROM images WHERE id = " +
                   std::to_string(*clip.image_id));
  EXPECT_EQ(facts, "64|48|<null>|3.0");
  auto frame = test::decode_picture(thumbnail(compute_quick_hash(media / "clip.mp4")));
  EXPECT_EQ(frame.width, 400);
  EXPECT_EQ(frame.height, 300);
  auto poster = test::decode_picture(thumbnail(compute_quick_hash(media / "poster-clip.mp4")));
  // The poster's 10x20 scaled by 20 gives 200x400; a frame of the 64x48 video would have given
  // 400x300.
  EXPECT_EQ(poster.width, 200);
  EXPECT_EQ(poster.height, 400);
  EXPECT_EQ(posted.status, ImportStatus::Imported);
}

TEST_F(ImportTest, ASymbolicLinkIsRecordedUnderItsOwnPath) {
  test::write_picture(media / "target.png", 20, 10, {1, 2, 3}, ".png");
  std::filesystem::create_symlink(media / "target.png", media / "link.png");
  auto linked = import(media / "link.png");
  EXPECT_EQ(linked.status, ImportStatus::Imported);
  // The path and the original filename come from the link, whereas the hash comes from the content
  // it points to.
  EXPECT_EQ(row("SELECT original_path FROM image_files"), (media / "link.png").string());
  EXPECT_EQ(row("SELECT file_hash, original_filename FROM images"),
            compute_quick_hash(media / "target.png") + "|link.png");
}

TEST_F(ImportTest, ConcurrentImportsOfOneNewFileEndAsOneImportAndDuplicates) {
  constexpr int THREADS = 6;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const auto file = media / ("same-" + std::to_string(round) + ".png");
    // The width grows with the round, so each round brings new content that earlier rounds have
    // not imported.
    test::write_picture(file, 20 + round, 10, {1, 2, 3}, ".png");
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < THREADS; ++i) {
      // Half the threads share the path, the others bring their own copy.
      paths.push_back(i % 2 ? file : media / ("copy-" + std::to_string(round) + "-" + std::to_string(i) + ".png"));
      if (i % 2 == 0) std::filesystem::copy_file(file, paths.back());
    }
    // Releases all threads together, to make their imports overlap as far as possible.
    std::barrier start(THREADS);
    std::vector<ImportResult> results(THREADS);
    std::vector<std::string> errors(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // An exception leaving a thread function would end the whole process, so it is kept as
        // text and checked after the join. Each thread writes to its own slot, which needs no
        // lock.
        try {
          results[static_cast<std::size_t>(i)] = import(paths[static_cast<std::size_t>(i)]);
        } catch (const std::exception& error) {
          errors[static_cast<std::size_t>(i)] = error.what();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    int imported = 0;
    for (int i = 0; i < THREADS; ++i) {
      EXPECT_EQ(errors[static_cast<std::size_t>(i)], "");
      const auto& result = results[static_cast<std::size_t>(i)];
      if (result.status == ImportStatus::Imported) ++imported;
      else EXPECT_EQ(result.status, ImportStatus::Duplicate) << result.message.value_or("");
    }
    // Whichever thread wins records the image; the other five must recognise its content or path
    // and report a duplicate.
    EXPECT_EQ(imported, 1);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 5);
  // Five rounds with four paths each: the shared one and three copies, 20 rows in all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_files"), 5 * 4);
}

TEST_F(ImportTest, ConcurrentImportsOfANewPathWithKnownContentNeverFail) {
  test::write_picture(media / "first.png", 20, 10, {1, 2, 3}, ".png");
  auto first = import(media / "first.png");
  constexpr int THREADS = 6;
  for (int round = 0; round < 5; ++round) {
    const auto path = media / ("again-" + std::to_string(round) + ".png");
    // The content is already known from first.png, so the race is solely about who adds the new
    // path.
    std::filesystem::copy_file(media / "first.png", path);
    std::barrier start(THREADS);
    std::vector<ImportResult> results(THREADS);
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int i = 0; i < THREADS; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        try {
          results[static_cast<std::size_t>(i)] = import(path);
        } catch (const std::exception&) {
          ++failures;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    int added = 0;
    for (const auto& result : results) {
      EXPECT_EQ(result.status, ImportStatus::Duplicate);
      EXPECT_EQ(result.image_id, first.image_id);
      if (result.message == "Duplicate file (added new path reference)") ++added;
      else EXPECT_EQ(result.message, "Path already imported");
    }
    // One thread adds the path, and the other five find it already there instead of failing on a
    // second insert.
    EXPECT_EQ(added, 1);
  }
  // The path of first.png and one more for each of the five rounds.
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_files"), 6);
}

// Single imports of different files at once: each caller gets the answer for
// its own file (a failure only to the caller it belongs to), nothing is
// written twice, and the directory's counter already counts a caller's image
// when its import returns.
TEST_F(ImportTest, ConcurrentImportsOfDifferentFilesEachGetTheirOwnAnswer) {
  constexpr std::size_t THREADS = 8;
  constexpr std::size_t PICTURES = 48;
  struct Case {
    std::filesystem::path path;
    std::optional<std::string> error_message;  // an ImportResult of status error
  };
  std::vector<Case> cases;
  for (std::size_t i = 0; i < PICTURES; ++i) {
    cases.push_back({media / ("picture-" + std::to_string(i) + ".png"), std::nullopt});
    // Both width and colour depend on the index, so no two pictures share their content and none
    // may end as a duplicate.
    test::write_picture(cases.back().path, 8 + static_cast<int>(i), 8, {static_cast<double>(i), 7, 9}, ".png");
  }
  std::filesystem::create_directories(media / "folder.png");
  cases.push_back({media / "absent.png", "File not found"});
  cases.push_back({media / "folder.png", "Not a file"});

  std::barrier start(static_cast<std::ptrdiff_t>(THREADS));
  std::atomic<std::size_t> next{0};
  std::vector<ImportResult> results(cases.size());
  std::vector<std::string> errors(cases.size());
  // Starts at -1 so that a slot which was never filled fails the comparison below instead of
  // passing as a count of zero.
  std::vector<std::int64_t> counted_at_return(cases.size(), -1);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // The shared counter hands each index to exactly one thread, and a thread ends when it draws
      // one past the last case.
      for (std::size_t i; (i = next++) < cases.size();) {
        try {
          // Mixes fast and normal imports. The choice depends on which thread draws the case, so
          // the checks below avoid hashes and thumbnails that differ between the two.
          results[i] = import(cases[i].path, (i + t) % 2 == 0);
          // Read right after the import returns, while others are still running, because the
          // promise is about the moment of return and not the final state.
          counted_at_return[i] = image_count();
        } catch (const std::exception& error) {
          errors[i] = error.what();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::int64_t> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path.string());
    EXPECT_EQ(errors[i], "");
    const auto& result = results[i];
    EXPECT_EQ(result.directory_id, DIRECTORY);
    if (cases[i].error_message) {
      EXPECT_EQ(result.status, ImportStatus::Error);
      EXPECT_EQ(result.message, cases[i].error_message);
      EXPECT_EQ(result.image_id, std::nullopt);
      // A failed case has no image, so the checks from here on do not apply to it.
      continue;
    }
    ASSERT_EQ(result.status, ImportStatus::Imported) << result.message.value_or("");
    ASSERT_TRUE(result.image_id);
    ids.insert(*result.image_id);
    // Looks the image up by path rather than by id, so an answer handed to the wrong caller would
    // show up as a mismatch in id or hash.
    EXPECT_EQ(row("SELECT i.id || '|' || i.file_hash FROM images i JOIN image_files f ON f.image_id = i.id "
                  "WHERE f.original_path = '" + cases[i].path.string() + "'"),
              std::to_string(*result.image_id) + "|" + compute_quick_hash(cases[i].path));
    EXPECT_EQ(result.filename, compute_quick_hash(cases[i].path).substr(0, 16) + ".png");
    // Ids follow the order of the writes, so every image with a smaller id
    // was there before this caller's recount began.
    EXPECT_GE(counted_at_return[i], count("SELECT COUNT(*) FROM images WHERE id <= " +
                                          std::to_string(*result.image_id)));
  }
  // As many distinct ids as pictures means no image was reported to two callers.
  EXPECT_EQ(ids.size(), PICTURES);
  EXPECT_EQ(count("SELECT COUNT(*) FROM images"), static_cast<std::int64_t>(PICTURES));
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_files"), static_cast<std::int64_t>(PICTURES));
  EXPECT_EQ(image_count(), static_cast<std::int64_t>(PICTURES));
}

// Callers that queue while another caller's write runs share the next
// transaction. When that transaction fails as a whole (here the database
// refuses one file's row), every caller ends as it would importing alone:
// the refused file's caller gets its own error, the others their images,
// each announced once and counted, a normal import with its sampled hash and
// thumbnail.
TEST_F(ImportTest, AFileRefusedInASharedWriteFailsOnlyForItsOwnCaller) {
  listen();
  // The pattern matches refused.png and also refused-alone.png further down, which must hit the
  // same error on its own. RAISE(ABORT) makes the insert fail with the given text.
  db()->exec("CREATE TRIGGER refuse BEFORE INSERT ON images WHEN NEW.original_filename LIKE 'refused%' "
             "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  std::vector<std::filesystem::path> paths = {media / "first.png", media / "a.png", media / "b.png",
                                              media / "refused.png", media / "c.png", media / "d.png"};
  constexpr std::size_t REFUSED = 3;
  for (std::size_t i = 0; i < paths.size(); ++i)
    test::write_picture(paths[i], 10 + static_cast<int>(i), 8, {static_cast<double>(i), 1, 2}, ".png");
  // Even positions are fast imports, so 0, 2 and 4 are expected without sampled hash and
  // thumbnail, and 1, 3 and 5 are normal ones.
  const auto fast = [](std::size_t i) { return i % 2 == 0; };

  // The counters are compared as differences from this point, so shared writes made earlier do not
  // matter.
  const auto before = shared_write_counters();
  std::vector<ImportResult> results(paths.size());
  std::vector<std::string> errors(paths.size());
  std::vector<std::thread> threads;
  // Exceptions are stored for each caller, since the refused import is expected to throw.
  const auto start = [&](std::size_t i) {
    threads.emplace_back([&, i] {
      try {
        results[i] = import(paths[i], fast(i));
      } catch (const std::exception& error) {
        errors[i] = error.what();
      }
    });
  };
  // The outcomes of the waits are kept and asserted after the join: leaving the test early with
  // running threads would destroy joinable std::thread objects and end the process.
  bool first_writing = false;
  bool others_queued = false;
  {
    // The first caller's write waits for the turn held here, and everyone
    // else queues behind it for the next one.
    std::unique_lock turn(directory_write_turn(*library, DIRECTORY));
    start(0);
    // The batch counter rises although the turn is still held here, which shows that the first
    // caller has taken its batch of one and is waiting to write. Starting the others sooner could
    // let them join that batch.
    first_writing = test::eventually([&] { return shared_write_counters().batches == before.batches + 1; });
    for (std::size_t i = 1; i < paths.size(); ++i) start(i);
    // Waits until all five are queued; releasing the turn earlier could split them over several
    // transactions.
    others_queued = test::eventually(
        [&] { return shared_write_counters().waiting == before.waiting + paths.size() - 1; });
  }
  // The turn was given up at the end of the block above. Joining while holding it would never
  // finish, as the callers need it to write.
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(first_writing);
  ASSERT_TRUE(others_queued);
  const auto after = shared_write_counters();
  // One batch with first.png alone and one with the other five, six files in all. Retrying after
  // the failed transaction does not count as further batches.
  EXPECT_EQ(after.batches, before.batches + 2);
  EXPECT_EQ(after.files, before.files + paths.size());

  std::string alone_error;
  // Imports another refused file with nobody else queued, to obtain the error a lone caller gets
  // as the yardstick for the shared case.
  test::write_picture(media / "refused-alone.png", 9, 9, {9, 9, 9}, ".png");
  try {
    import(media / "refused-alone.png");
  } catch (const std::exception& error) {
    alone_error = error.what();
  }
  EXPECT_THAT(alone_error, ::testing::HasSubstr("refused by the test"));

  std::set<std::int64_t> ids;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i].string());
    if (i == REFUSED) {
      EXPECT_EQ(errors[i], alone_error);
      continue;
    }
    EXPECT_EQ(errors[i], "");
    ASSERT_EQ(results[i].status, ImportStatus::Imported) << results[i].message.value_or("");
    ASSERT_TRUE(results[i].image_id);
    ids.insert(*results[i].image_id);
    const std::string hash = compute_quick_hash(paths[i]);
    EXPECT_EQ(results[i].filename, hash.substr(0, 16) + ".png");
    EXPECT_EQ(row("SELECT i.file_hash || '|' || ifnull(i.perceptual_hash, '<null>') FROM images i JOIN image_files f "
                  "ON f.image_id = i.id WHERE f.original_path = '" + paths[i].string() + "'"),
              hash + "|" + (fast(i) ? std::string("<null>") : *compute_sampled_hash(paths[i])));
    EXPECT_EQ(std::filesystem::exists(thumbnail(hash)), !fast(i));
  }
  EXPECT_EQ(ids.size(), paths.size() - 1);
  std::set<std::int64_t> announced;
  for (const auto& event : events()) {
    EXPECT_EQ(event["type"], "image_added");
    // The insert reports false for an id already seen, so an image announced twice fails here, for
    // instance once before the shared transaction failed and again on the retry.
    EXPECT_TRUE(announced.insert(event["data"]["image_id"].get<std::int64_t>()).second);
  }
  // The announced ids are exactly those returned to callers, so no event speaks of an image that
  // was rolled back.
  EXPECT_EQ(announced, ids);
  EXPECT_EQ(count("SELECT COUNT(*) FROM images"), static_cast<std::int64_t>(ids.size()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_files"), static_cast<std::int64_t>(ids.size()));
  EXPECT_EQ(image_count(), static_cast<std::int64_t>(ids.size()));
}

TEST_F(ImportTest, RescanHelpers) {
  EXPECT_EQ(directory_media_settings(*library, DIRECTORY).show_videos, false);
  // The fixture's INSERT sets show_videos but not show_images, so this value comes from the
  // column's default.
  EXPECT_EQ(directory_media_settings(*library, DIRECTORY).show_images, true);
  try {
    // No directory has id 42, and the call must throw instead of falling back to default settings.
    directory_media_settings(*library, 42);
    FAIL();
  } catch (const util::DomainError& error) {
    EXPECT_EQ(error.message(), "Database error: Query returned no rows");
  }
  write_artwork_marker(media / "marker");
  EXPECT_EQ(test::read_file(media / "marker"), "2");
  // The parent folder does not exist and is not created; the failed write is reported as a
  // system_error.
  EXPECT_THROW(write_artwork_marker(media / "absent" / "marker"), std::system_error);
}

TEST(ThumbnailUrl, EncodesTheLibraryId) {
  EXPECT_EQ(thumbnail_url(42, 7, "primary", "00ff"),
            "/api/images/42/thumbnail?directory_id=7&library_id=primary&file_hash=00ff");
  // A space becomes %20 and a slash %2F, so a library id containing them cannot break up the query
  // or be read as part of a path.
  EXPECT_EQ(thumbnail_url(1, 2, "a b/c", "x"), "/api/images/1/thumbnail?directory_id=2&library_id=a%20b%2Fc&file_hash=x");
}

// Applying brightness, contrast and gamma to an image's file through the
// real server: the formats written back, the answers, duplicates, the
// metadata that keeps a photo upright, and concurrent edits of one image.
#include "services/directory_watcher/watcher.h"
#include "services/file_tracker/rescan.h"
#include "services/images/image_lock.h"
#include "services/importer/hashing.h"
#include "services/importer/image_codec.h"
#include "services/importer/import.h"
#include "services/importer/thumbnails.h"
#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/media_fixtures.h"
#include "support/adjustment_fixture.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vips/vips8>

#include <future>
#include <map>
#include <thread>

using namespace quillmarsh;
namespace fs = std::filesystem;
using services::importer::ThumbnailSpec;

namespace {

// Sends adjust requests to the server the base fixture runs and inspects what they leave on disk.
// The three overloads of apply all end in the one that takes a query string, so a test picks how
// much to spell out: a bare brightness, a JSON body, or the whole query with its headers and peer.
class AdjustApply : public test::AdjustmentFixture {
 protected:
  // Builds the query from a library and a directory, so a test can name an unknown one of either
  // and see the refusal. A call with only an image and a braced body lands here, since the query
  // overload has no default for its third argument.
  test::HttpResponse apply(std::int64_t image, const nlohmann::json& body, std::int64_t directory = 1,
                           const std::string& library_id = "primary") {
    return apply(image, body, fmt::format("?library_id={}&directory_id={}", library_id, directory));
  }
  // Headers passed here replace the default ones, so a caller that brings its own must include the
  // JSON content type itself.
  test::HttpResponse apply(std::int64_t image, const nlohmann::json& body, const std::string& query,
                           test::Headers headers = test::JSON_BODY, std::optional<std::string> peer = std::nullopt) {
    return server.request("POST", fmt::format("/api/images/{}/adjust{}", image, query), std::move(headers),
                          body.dump(), std::move(peer));
  }
  // Reads the row's hash just before sending, so the request is made against the current version
  // of the image. A test that needs a stale or shared hash has to pass a JSON body instead.
  test::HttpResponse apply(std::int64_t image, int brightness, std::int64_t directory = 1) {
    return apply(image, {{"brightness", brightness}, {"expected_file_hash", hash_of(image, directory)}}, directory);
  }

  // Whatever the program left beside the image.
  static std::vector<std::string> temporary_siblings(const fs::path& folder) {
    // Looks only at the folder itself, not below it. An empty result is what the tests expect
    // after success and refusal alike.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().starts_with(".quillmarsh-")) found.push_back(entry.path().filename());
    return found;
  }

  // The path depends on the library root and the content hash, not on the directory or image id,
  // so images with equal content in different directories share one thumbnail.
  fs::path thumbnail(const std::string& hash) { return ThumbnailSpec::path(library().root(), hash); }
};

std::string loader_of(const fs::path& path) {
  // libvips chooses its loader by looking into the file, so the answer shows the real format even
  // when the extension says something else.
  auto image = vips::VImage::new_from_file(path.c_str());
  return image.get_string("vips-loader");
}

}  // namespace

TEST_F(AdjustApply, EachFormatIsWrittenBackInPlaceInItsOwnFormat) {
  // The filename_extension column shows that the answer's filename takes the path's extension in
  // lower case and otherwise unchanged: "photo.JPG" gives "jpg", while "photo.jpeg" keeps "jpeg".
  // The grey case has no suffix because another writer makes its file.
  const struct {
    std::string name;
    std::string suffix;  // what the file really holds
    std::string loader;  // what it holds afterwards
    std::string filename_extension;
    bool grey16 = false;
  } cases[] = {
      {"photo.JPG", ".jpg", "jpegload", "jpg"},
      {"photo.jpeg", ".jpg", "jpegload", "jpeg"},
      {"photo.png", ".png", "pngload", "png"},
      {"grey.png", "", "pngload", "png", true},
      {"photo.bmp", ".bmp", "magickload", "bmp"},
      {"photo.tif", ".tif", "tiffload", "tif"},
      {"photo.webp", ".webp[lossless]", "webpload", "webp"},
  };
  // Raised by 20 before each colour picture, giving 30, 50, 70 and so on up to 130, so no two
  // cases start from the same pixels.
  int shade = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = media / "photos" / c.name;
    if (c.grey16) {
      test::write_grey16_png(path, 40, 30, 30000);
    } else {
      test::write_picture(path, 40, 30, {static_cast<double>(shade += 20), 120, 200}, c.suffix);
    }
    // Mode 0640 is set before the adjustment so that the check further down can tell whether the
    // rewritten file kept it.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto id = import(path);
    const std::string before = hash_of(id);
    // The old thumbnail has to exist at this point, or its absence after the adjustment would
    // prove nothing. Its content is never decoded here, so a few bytes will do.
    if (!fs::exists(thumbnail(before))) test::write_file(thumbnail(before), "webp");

    const auto answer = apply(id, {{"gamma", 20}, {"expected_file_hash", before}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto json = answer.json();
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys sorted, so the expected list is alphabetical. The
    // comparison is exact: a field added to the answer must be added here too.
    for (const auto& [key, _] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"adjusted", "brightness", "contrast", "file_hash", "file_modified_at",
                                              "file_size", "filename", "gamma", "height", "thumbnail_url", "url",
                                              "width"}));
    const std::string after = json["file_hash"];
    EXPECT_NE(after, before);
    // Hashes the file on disk again, so the answer's hash is checked against the bytes actually
    // written and not just against the database.
    EXPECT_EQ(services::importer::compute_quick_hash(path), after);
    EXPECT_EQ(json["filename"], after.substr(0, 16) + "." + c.filename_extension);
    // The request named the library "primary", but the links carry its uuid. They also carry the
    // new hash, so each version of the image has a different URL.
    EXPECT_EQ(json["url"], fmt::format("/api/images/{}/file?directory_id=1&library_id={}&file_hash={}", id,
                                       library().uuid(), after));
    EXPECT_EQ(json["thumbnail_url"], fmt::format("/api/images/{}/thumbnail?directory_id=1&library_id={}&file_hash={}",
                                                 id, library().uuid(), after));
    EXPECT_EQ(json["width"], 40);
    EXPECT_EQ(json["height"], 30);
    EXPECT_EQ(json["file_size"], fs::file_size(path));
    // The row must agree with both the answer and the disk. The three columns are joined into one
    // string, such as "name.jpg|812|40" for a file of 812 bytes.
    EXPECT_EQ(value(1, fmt::format("SELECT filename || '|' || file_size || '|' || width FROM images WHERE id = {}", id)),
              fmt::format("{}|{}|40", json["filename"].get<std::string>(), fs::file_size(path)));
    EXPECT_EQ(loader_of(path), c.loader);
    // A 16-bit grey source comes back as three bands of 8 bits: the format of the file is kept,
    // but not its depth or band count.
    if (c.grey16) {
      auto written = vips::VImage::new_from_file(path.c_str());
      EXPECT_EQ(written.bands(), 3);
      EXPECT_EQ(written.format(), VIPS_FORMAT_UCHAR);
    }
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(fs::exists(thumbnail(after)));
    // No other image has the previous content, so its thumbnail goes. The test on shared content
    // below covers the case where it has to stay.
    EXPECT_FALSE(fs::exists(thumbnail(before)));
    EXPECT_EQ(temporary_siblings(media / "photos"), std::vector<std::string>{});
  }
  // Locks are held per image, and the table must be empty again once the requests are over, or it
  // would grow with each image edited.
  EXPECT_EQ(services::images::image_lock_entries(), 0u);
}

TEST_F(AdjustApply, RefusalsLeaveFileAndRowAsTheyWere) {
  const auto photo = media / "photos" / "photo.png";
  test::write_picture(photo, 32, 24, {10, 120, 200}, ".png");
  const auto id = import(photo);
  const auto gif = media / "photos" / "photo.gif";
  test::write_picture(gif, 32, 24, {30, 120, 200}, ".gif");
  const auto gif_id = import(gif);
  const auto bare = media / "photos" / "photo";
  test::write_picture(bare, 32, 24, {50, 120, 200}, ".png");
  // This row is written by hand with an empty file_extension, which is why the refusal below reads
  // "Cannot adjust . files". last_insert_rowid() ties the file record to the image inserted just
  // before it.
  library().directory_dbs().get_pool(1).get()->exec(fmt::format(
      "INSERT INTO images (file_hash, filename, created_at) VALUES ('{}', 'photo', '2024-01-01');"
      "INSERT INTO image_files (image_id, original_path, file_extension) VALUES (last_insert_rowid(), '{}', '')",
      services::importer::compute_quick_hash(bare), bare.string()));
  // SQLite gives the next rowid after the highest one, so this holds only while the insert
  // directly follows the import of the GIF. Another import in between would shift the id.
  const std::int64_t bare_id = gif_id + 1;
  // PNG content under a .jpg name. It passes the check on extensions and fails only when the image
  // is opened, so the answer is a 500 and not a 400.
  const auto posing = media / "photos" / "posing.jpg";
  test::write_picture(posing, 32, 24, {70, 120, 200}, ".png");
  const auto posing_id = import(posing);
  // 14000 x 14000 RGB needs 588 MB decoded: over the decoder's limit, though the file is small.
  const auto huge = media / "photos" / "huge.png";
  test::write_picture(huge, 14000, 14000, {0, 0, 0}, ".png");
  const auto huge_id = import(huge);
  const std::string hash = hash_of(id);
  // Adds the current hash unless the body brings its own, so that each case is refused for the
  // reason it names and not for a stale version. Image 0 means the PNG photo.
  const auto with = [&](nlohmann::json body, std::int64_t image = 0) {
    if (!body.contains("expected_file_hash")) body["expected_file_hash"] = hash_of(image ? image : id);
    return body;
  };
  // Two cases pin the order of the checks. With brightness and gamma both at 300, the brightness
  // message wins. With brightness 0 and a wrong hash, the answer is the changed-image refusal, so
  // the hash is compared before the request is found to have nothing to do.
  const struct {
    std::int64_t image;
    nlohmann::json body;
    std::string expected;
  } cases[] = {
      {id, with({{"brightness", 201}}), "400 Brightness must be between -200 and +200"},
      {id, with({{"contrast", -101}}), "400 Contrast must be between -100 and +100"},
      {id, with({{"gamma", 101}}), "400 Gamma must be between -100 and +100"},
      {id, with({{"brightness", 300}, {"gamma", 300}}), "400 Brightness must be between -200 and +200"},
      {id, {{"brightness", 0}, {"expected_file_hash", "0000000000000000"}},
       "400 Image changed since the adjustment operation started"},
      {gif_id, with({{"brightness", 10}}, gif_id), "400 Cannot adjust .gif files"},
      {bare_id, with({{"brightness", 10}}, bare_id), "400 Cannot adjust . files"},
      {999, {{"brightness", 10}, {"expected_file_hash", hash}},
       fmt::format("404 Image 999 not found in library '{}' directory 1", library().uuid())},
  };
  for (const auto& c : cases) EXPECT_EQ(detail(apply(c.image, c.body)), c.expected) << c.body.dump();
  // Only the start of the message is compared, because the rest comes from the decoder.
  EXPECT_TRUE(detail(apply(posing_id, 10)).starts_with("500 Failed to open image: ")) << detail(apply(posing_id, 10));
  // The limit of 512 MiB is 536,870,912 bytes, and 14000 x 14000 x 3 is 588,000,000, so the
  // picture is turned down by its dimensions.
  EXPECT_EQ(detail(apply(huge_id, with({{"gamma", 10}}, huge_id))),
            "500 Failed to open image: Memory limit exceeded: a 14000x14000 picture needs more than 512 MiB");

  // A current hash and no settings is a success that changes nothing; the unchanged hash checked
  // at the end of the test covers this request as well.
  const auto none = apply(id, with({}));
  EXPECT_EQ(none.body, R"({"adjusted":false,"message":"No adjustments needed"})");
  EXPECT_EQ(apply(id, {{"brightness", 10}}).status, 422);  // no expected_file_hash: the body decoder's refusal
  // The query leaves out directory_id, which is refused with a 400 even though the body is valid.
  EXPECT_EQ(server
                .request("POST", fmt::format("/api/images/{}/adjust?library_id=primary", id),
                         {{"Content-Type", "application/json"}}, with({{"brightness", 10}}).dump())
                .status,
            400);
  // The body's hash is still looked up in directory 1, where the image exists; only the request
  // goes to directory 9.
  EXPECT_EQ(detail(apply(id, with({{"brightness", 10}}), 9)),
            fmt::format("404 Directory 9 not found in library '{}'", library().uuid()));
  EXPECT_EQ(detail(apply(id, with({{"brightness", 10}}), 1, "nope")), "404 Library 'nope' not found or not mounted");

  // Checked after all the requests, so one that wrote something and still answered with an error
  // would show up here.
  EXPECT_EQ(hash_of(id), hash);
  EXPECT_EQ(services::importer::compute_quick_hash(photo), hash);
  EXPECT_EQ(services::importer::compute_quick_hash(posing), hash_of(posing_id));
  EXPECT_EQ(services::importer::compute_quick_hash(huge), hash_of(huge_id));
  EXPECT_EQ(temporary_siblings(media / "photos"), std::vector<std::string>{});
}

TEST_F(AdjustApply, TheSourceIsResolvedAsForPreviewsAndNothingIsWritten) {
  // Runs before the first snapshot, so the files and rows it sets up count as the starting state.
  const auto refusals = refused_sources();
  // Every file of both folders (a link as its target's text) and every row's hash.
  const auto snapshot = [&] {
    std::map<std::string, std::string> seen;
    for (const auto& folder : {media / "photos", media / "hidden"})
      for (const auto& entry : fs::directory_iterator(folder))
        seen[entry.path().string()] =
            entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string() : test::read_file(entry.path());
    for (const std::int64_t directory : {1, 2})
      seen[fmt::format("directory {}", directory)] = value(directory, "SELECT group_concat(file_hash) FROM images");
    return seen;
  };
  const auto before = snapshot();
  for (const auto& refused : refusals) {
    auto headers = refused.from_lan ? lan_token() : test::Headers{};
    // The LAN headers replace apply's default, so the JSON content type is merged into them.
    headers.insert(test::JSON_BODY.begin(), test::JSON_BODY.end());
    // Outside directory 9 the row's own hash is sent, so a refusal cannot come from a stale
    // version and must come from how the source is resolved.
    const std::string current = refused.directory == 9 ? "0000000000000000" : hash_of(refused.image, refused.directory);
    EXPECT_EQ(detail(apply(refused.image, {{"brightness", 10}, {"expected_file_hash", current}}, refused.query,
                           headers, refused.from_lan ? std::optional(test::LAN_PEER) : std::nullopt)),
              refused.expected)
        << refused.what;
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(services::images::image_lock_entries(), 0u);
}

TEST_F(AdjustApply, ContentAnotherImageOfTheDirectoryHasIsRefusedAndSharedAcrossDirectories) {
  add_directory(2, media / "other");
  const auto photo = media / "photos" / "photo.png";
  test::write_picture(photo, 32, 24, {10, 120, 200}, ".png");
  const auto id = import(photo);
  // Copied before any adjustment, so both images start from identical bytes. The test relies on
  // the same input and the same brightness giving the same output bytes.
  fs::copy_file(photo, media / "other" / "copy.png");
  const auto copy = import(media / "other" / "copy.png", 2);

  // The copy adjusted first: its content is what the original's adjustment makes.
  const auto first = apply(copy, 40, 2);
  ASSERT_EQ(first.status, 200) << first.body;
  // Directory 1 now holds, as a second image, exactly the content that brightness 40 will make of
  // the original. Applying it there would give two images of one directory the same hash.
  fs::copy_file(media / "other" / "copy.png", media / "photos" / "adjusted-before.png");
  import(media / "photos" / "adjusted-before.png");
  const std::string before = hash_of(id);
  EXPECT_EQ(detail(apply(id, 40)), "400 Adjusted image duplicates another image in this directory");
  EXPECT_EQ(hash_of(id), before);
  EXPECT_EQ(services::importer::compute_quick_hash(photo), before);

  // In another directory the same content is welcome, and the two share one thumbnail.
  add_directory(3, media / "third");
  // The refusal left the original file untouched, so this copy starts from the same bytes as the
  // first one and must reach the same hash.
  fs::copy_file(photo, media / "third" / "again.png");
  const auto again = import(media / "third" / "again.png", 3);
  const auto second = apply(again, 40, 3);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json()["file_hash"], first.json()["file_hash"]);
  EXPECT_TRUE(fs::exists(thumbnail(first.json()["file_hash"])));
  // The previous content is still the original's in directory 1: its thumbnail stays.
  EXPECT_TRUE(fs::exists(thumbnail(before)));
  EXPECT_EQ(temporary_siblings(media / "third"), std::vector<std::string>{});
}

TEST_F(AdjustApply, APhotoKeepsItsOrientationColourProfileAndXmp) {
  const std::string xmp =
      R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
      R"(<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Harbour at dusk)"
      R"(</dc:title></rdf:Description></rdf:RDF></x:xmpmeta>)";
  // The type libvips reports for a field is 0 when the image does not have it.
  const auto has = [](const vips::VImage& image, const char* field) {
    return vips_image_get_typeof(image.get_image(), field) != 0;
  };
  const struct {
    std::string name;
    bool rotated_with_profile;  // EXIF orientation 6 and an sRGB profile
  } cases[] = {{"rotated.jpg", true}, {"tagged.png", false}, {"tagged.webp", false}};
  int shade = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto photo = media / "photos" / c.name;
    {
      // A black picture times 1 plus an offset is a flat colour: the first case gets red 70, the
      // next ones 100 and 130. The result is floating point, hence the cast to 8 bits below.
      auto picture = vips::VImage::black(48, 32, vips::VImage::option()->set("bands", 3))
                         .linear({1, 1, 1}, {static_cast<double>(shade += 30), 90, 160});
      picture = picture.cast(VIPS_FORMAT_UCHAR)
                    .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
      if (c.rotated_with_profile) {
        picture = picture.icc_transform("srgb", vips::VImage::option()->set("input_profile", "srgb"))
                      .cast(VIPS_FORMAT_UCHAR);
        picture.set(VIPS_META_ORIENTATION, 6);
      }
      // The copy gives the picture a header of its own before the XMP packet is attached to it.
      picture = picture.copy();
      vips_image_set_blob_copy(picture.get_image(), VIPS_META_XMP_NAME, xmp.data(), xmp.size());
      picture.write_to_file((photo.string() + (c.name.ends_with(".webp") ? "[lossless]" : "")).c_str());
    }
    {
      // Makes sure the metadata reached the source file. Without this, a field lost while writing
      // the fixture would look like one lost by the adjustment.
      auto source = vips::VImage::new_from_file(photo.c_str());
      ASSERT_TRUE(has(source, VIPS_META_XMP_NAME));
      if (c.rotated_with_profile) {
        ASSERT_EQ(source.get_int(VIPS_META_ORIENTATION), 6);
        ASSERT_TRUE(has(source, VIPS_META_ICC_NAME));
      }
    }
    const auto id = import(photo);
    const std::string before = hash_of(id);
    const auto answer = apply(id, 20);
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The hash must have changed, or the metadata read below could simply be that of an untouched
    // file.
    ASSERT_NE(services::importer::compute_quick_hash(photo), before);
    auto written = vips::VImage::new_from_file(photo.c_str());
    ASSERT_TRUE(has(written, VIPS_META_XMP_NAME));
    std::size_t length = 0;
    const auto* data = static_cast<const char*>(written.get_blob(VIPS_META_XMP_NAME, &length));
    // The blob has a length and no promised terminator, so the string is built from both. Only the
    // title is searched for, which leaves the packet around it free to differ.
    EXPECT_NE(std::string(data, length).find("<dc:title>Harbour at dusk</dc:title>"), std::string::npos);
    if (c.rotated_with_profile) {
      EXPECT_EQ(written.get_int(VIPS_META_ORIENTATION), 6);
      EXPECT_TRUE(has(written, VIPS_META_ICC_NAME));
    }
    // The stored size stays 48 x 32 while orientation 6 is kept. Had the pixels been turned
    // upright, the size would be 32 x 48, and a viewer following the kept tag would turn the
    // picture a second time.
    EXPECT_EQ(written.width(), 48);
    EXPECT_EQ(written.height(), 32);
  }
}

TEST_F(AdjustApply, EditsOfOneImageRunOneAfterTheOther) {
  const auto photo = media / "photos" / "photo.png";
  test::write_picture(photo, 64, 48, {10, 120, 200}, ".png");
  const auto id = import(photo);
  const std::string hash = hash_of(id);

  // Two adjustments made against the same version: the second meets the first one's result.
  auto one = std::async(std::launch::async, [&] { return apply(id, {{"brightness", 10}, {"expected_file_hash", hash}}); });
  auto two = std::async(std::launch::async, [&] { return apply(id, {{"brightness", 20}, {"expected_file_hash", hash}}); });
  const auto a = one.get();
  const auto b = two.get();
  // Either request may win, so the outcomes are compared as a multiset. Two successes would mean
  // that both passed the hash check before either had written, and one edit would be lost.
  std::multiset<std::string> outcomes = {a.status == 200 ? "200" : detail(a), b.status == 200 ? "200" : detail(b)};
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"200", "400 Image changed since the adjustment operation started"}));
  EXPECT_EQ(services::importer::compute_quick_hash(photo), hash_of(id));
  EXPECT_EQ(temporary_siblings(media / "photos"), std::vector<std::string>{});

  // An adjustment racing a delete: the delete always goes through; the adjustment either
  // finished before it or finds no image.
  const std::string current = hash_of(id);
  auto adjusting =
      std::async(std::launch::async, [&] { return apply(id, {{"brightness", -30}, {"expected_file_hash", current}}); });
  auto deleting = std::async(std::launch::async, [&] {
    return server.request("DELETE", fmt::format("/api/images/{}?directory_id=1&library_id=primary", id));
  });
  const auto adjusted = adjusting.get();
  // The delete must succeed in both orders. If it runs first, the adjustment finds no row and
  // answers 404; if it runs second, it removes the row of the adjusted image.
  EXPECT_EQ(deleting.get().body, R"({"deleted":true})");
  if (adjusted.status != 200) {
    EXPECT_EQ(detail(adjusted), fmt::format("404 Image {} not found in library '{}' directory 1", id, library().uuid()));
  }
  EXPECT_EQ(hash_of(id), "<no row>");
  // Deleting the image takes its row away but leaves the file, whichever request came first.
  EXPECT_TRUE(fs::exists(photo));
  EXPECT_EQ(temporary_siblings(media / "photos"), std::vector<std::string>{});
  EXPECT_EQ(services::images::image_lock_entries(), 0u);
}

namespace {

// The same server with the directory watcher running on real inotify.
class AdjustApplyWatched : public AdjustApply {
 protected:
  // The registry is swapped before a watcher is started or a request sent, so that both use the
  // same one. The work guard keeps io.run() from returning while there is nothing to do yet.
  AdjustApplyWatched() {
    // A short linger, so that the test can wait past it.
    server.state().suppressed_paths =
        std::make_shared<services::file_tracker::SuppressedPaths>(std::chrono::milliseconds(200));
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  // The watcher is stopped first, while the threads still run and can finish its pending work. The
  // threads are joined last but before the members go, because destroying a joinable std::thread
  // ends the program.
  ~AdjustApplyWatched() override {
    stop_watcher();
    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
  }

  void start_watcher() {
    watcher = test::start_watcher(server.state_ptr(), io.get_executor(), timings);
    // The watch is added here, as the directory routes add theirs.
    services::directory_watcher::add_watch(*watcher, 1, (media / "photos").string(), true,
                                           server.state().libraries.primary());
    ASSERT_TRUE(test::eventually([&] { return watcher->is_watching(library().uuid(), 1); }));
  }
  // Can be called twice: the test stops the watcher itself and the destructor calls this again.
  // Pending work gets up to three seconds to drain before the pointer is dropped.
  void stop_watcher() {
    if (!watcher) return;
    watcher->shutdown();
    test::eventually([&] { return watcher->watches->shared->pending.size() == 0; }, std::chrono::seconds(3));
    watcher.reset();
  }

  // inotify reports events in order: once a picture made after the changes is
  // imported and nothing is pending, the changes were handled.
  void handle_everything_so_far() {
    const auto later = media / "photos" / "later-sentinel.png";
    const auto recorded = [&] {
      return value(1, "SELECT COUNT(*) FROM image_files WHERE original_path = '" + later.string() + "'");
    };
    const auto idle = [&] { return watcher->watches->shared->pending.size() == 0; };
    test::write_picture(later, 16, 16, {99, 99, 99}, ".png");
    ASSERT_TRUE(test::eventually([&] { return recorded() == "1"; }, std::chrono::seconds(30)));
    // The sentinel's record alone is not enough, since an earlier path may still be pending when
    // it appears.
    ASSERT_TRUE(test::eventually(idle, std::chrono::seconds(30)));
    // Taking the sentinel away and waiting for its record to go leaves the directory as it was, so
    // the function can be called again with the same name.
    fs::remove(later);
    ASSERT_TRUE(test::eventually([&] { return recorded() == "0"; }, std::chrono::seconds(30)));
    ASSERT_TRUE(test::eventually(idle, std::chrono::seconds(30)));
  }

  services::directory_watcher::WatcherTimings timings{.import_delay = std::chrono::milliseconds(100),
                                                      .size_check_interval = std::chrono::milliseconds(50),
                                                      .unsettled_wait = std::chrono::milliseconds(100),
                                                      .busy_retry_step = std::chrono::milliseconds(50),
                                                      .music_delay = std::chrono::milliseconds(100),
                                                      .parent_poll_interval = std::chrono::milliseconds(200)};
  boost::asio::io_context io;
  // Built from io, so it must be declared after it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::shared_ptr<services::directory_watcher::DirectoryWatcher> watcher;
};

}  // namespace

TEST_F(AdjustApplyWatched, TheImageKeepsItsIdTagsRatingAndFavouriteWhileTheWatcherLooksOn) {
  const auto photo = media / "photos" / "photo.png";
  test::write_picture(photo, 48, 32, {10, 120, 200}, ".png");
  const auto id = import(photo);
  library().directory_dbs().get_pool(1).get()->exec(fmt::format(
      "INSERT INTO image_tags (image_id, tag_id) VALUES ({0}, 1), ({0}, 2);"
      "UPDATE images SET rating = 'r', is_favorite = 1 WHERE id = {0}",
      id));
  // The row, its tags, and the one file record of the path, which is still this image's.
  const auto marks = [&] {
    return value(1, fmt::format("SELECT id || '|' || rating || '|' || is_favorite || '|' || file_hash || '|' || "
                                "(SELECT COUNT(*) FROM image_tags WHERE image_id = {0}) || '|' || "
                                "(SELECT group_concat(image_id) FROM image_files WHERE original_path = '{1}') "
                                "FROM images WHERE id = {0}",
                                id, photo.string()));
  };
  // The watcher is brought up to date before the adjustment, so what it does afterwards comes from
  // the exchange of the file.
  start_watcher();
  handle_everything_so_far();

  const auto answer = apply(id, 30);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string hash = answer.json()["file_hash"];
  // For image 1 this reads "1|r|1|hash|2|1": id, rating, favourite, the new hash, two tags, and
  // the single owner of the path.
  const std::string expected = fmt::format("{0}|r|1|{1}|2|{0}", id, hash);
  // Past the registry's linger, once the watcher has handled the exchange's events.
  ASSERT_TRUE(test::eventually([&] { return !server.state().suppressed_paths->is_suppressed(photo.string()); }));
  handle_everything_so_far();
  EXPECT_EQ(marks(), expected);

  // As after a restart: the start-up scan, which also cleans up records of missing files.
  stop_watcher();
  services::file_tracker::rescan_directory(server.state_ptr(), library(),
                                           {1, (media / "photos").string(), true, true, false});
  EXPECT_EQ(marks(), expected);
  EXPECT_EQ(services::importer::compute_quick_hash(photo), hash);
}

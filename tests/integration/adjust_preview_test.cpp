// Adjustment previews through the real server: a preview is rendered from
// the image's one live file into the library's preview cache, served while
// the image still holds the content it was made from, and removed by the
// tokens its URL carries. Fixtures are pictures made by libvips and
// imported by the program's importer.
#include "support/adjustment_fixture.h"
#include "support/media_fixtures.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <fstream>
#include <regex>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using test::JSON_BODY;
using test::LAN_PEER;

// Drives the preview routes through a real HTTP server: a POST renders an adjusted copy of an
// imported picture, and the URL in its answer then serves or deletes that copy. The helpers send
// the POST, decode the served bytes back to pixels and list the preview cache, so each test can
// compare the answer with what is on disk. Three values tie a preview together: the hash of its
// source, a hash of the adjustment values and a key made for each render. The tests change one of
// these, the stored row or the file itself, and check which requests still succeed. Cache counts
// cover the whole library, so within a test the order of renders and deletions matters.
class AdjustPreview : public test::AdjustmentFixture {
 protected:
  fs::path cache() { return library().root() / "preview_cache"; }

  test::HttpResponse post_preview(std::int64_t image, const std::string& body, const std::string& query = "",
                                  test::Headers headers = JSON_BODY, std::optional<std::string> peer = std::nullopt) {
    // An empty query stands for the usual library and directory, so a test of missing parameters
    // has to pass a query that leaves one out.
    return server.request("POST",
                          fmt::format("/api/images/{}/preview-adjust{}", image,
                                      query.empty() ? "?library_id=primary&directory_id=1" : query),
                          std::move(headers), body, std::move(peer));
  }

  // The pixels of a served preview.
  test::DecodedPicture decode(const std::string& webp) {
    const fs::path file = media / "served.webp";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
    // stream would still be open when the file is decoded below.
    std::ofstream(file, std::ios::binary) << webp;
    auto picture = test::decode_picture(file);
    fs::remove(file);
    return picture;
  }

  // Files in the preview cache, working files included.
  std::vector<std::string> cache_entries() {
    std::vector<std::string> names;
    // Iterating a missing directory throws, and a test may ask before anything was rendered. No
    // directory counts as no entries.
    if (!fs::exists(cache())) return names;
    for (const auto& entry : fs::directory_iterator(cache())) names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting keeps lists and failure messages stable.
    std::sort(names.begin(), names.end());
    return names;
  }
};

std::string xxh64_text(const std::string& text) {
  // Seed 0, padded to 16 lower-case digits. This computes the adjustment hash apart from the
  // server, so a change in the server's format shows up as a mismatch.
  return fmt::format("{:016x}", XXH64(text.data(), text.size(), 0));
}

}  // namespace

TEST_F(AdjustPreview, PreviewsShowTheExactPixelsAndAreServedAndRemovedByTheirUrl) {
  const auto image = picture("dot.png", {100, 150, 200});
  const std::string hash = hash_of(image);

  struct Case {
    std::string body;
    std::vector<int> pixel;
  };
  // The expected pixels are exact, rounding included: with no adjustment 100 and 150 come out as
  // 99 and 149, while 200 stays. Brightness 50 fits a factor of 1.5: 150 and 225 come out as 149
  // and 224, and 300 is clamped to 255.
  for (const auto& c : {Case{"{}", {99, 149, 200}}, Case{R"({"brightness":50})", {149, 224, 255}}}) {
    auto made = post_preview(image, c.body);
    ASSERT_EQ(made.status, 200) << made.body;
    auto served = server.request("GET", made.json()["preview_url"]);
    ASSERT_EQ(served.status, 200) << served.body;
    const auto decoded = decode(served.body);
    ASSERT_EQ(decoded.width, 1);
    ASSERT_EQ(decoded.height, 1);
    EXPECT_EQ((std::vector<int>{decoded.at(0, 0, 0), decoded.at(0, 0, 1), decoded.at(0, 0, 2)}), c.pixel) << c.body;
  }

  // The expected hash does not match the image, yet the render succeeds: a preview does not
  // compare it, and it appears neither in the echoed adjustments nor in the hashed text.
  auto made = post_preview(image, R"({"brightness":10,"contrast":-5,"expected_file_hash":"ignored"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const json answer = made.json();
  const std::string key = answer["preview_key"];
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}"))) << key;
  // The hashed text is brightness, contrast and gamma joined by underscores. Gamma was not sent
  // and counts as 0, which gives "10_-5_0".
  const std::string adjustment = xxh64_text("10_-5_0");
  // The request said "primary", but the returned URL carries the library's uuid.
  const std::string url = fmt::format(
      "/api/images/{}/preview?library_id={}&directory_id=1&source_file_hash={}&adjustment_hash={}&preview_key={}",
      image, uuid(), hash, adjustment, key);
  // Compared as text, not as parsed JSON, so member order, spacing and the filled-in gamma of 0
  // are fixed too. Doubled braces are literal braces to fmt.
  EXPECT_EQ(made.body, fmt::format(R"({{"adjustment_hash":"{}","adjustments":{{"brightness":10,"contrast":-5,)"
                                   R"("gamma":0}},"preview_key":"{}","preview_url":"{}","source_file_hash":"{}"}})",
                                   adjustment, key, url, hash));
  // The file name holds every token of the URL: library, directory 1, image, source hash,
  // adjustment hash and key. Changing any of them names another file.
  EXPECT_TRUE(fs::is_regular_file(
      cache() / fmt::format("{}_1_{}_{}_{}_{}.webp", uuid(), image, hash, adjustment, key)));

  auto served = server.request("GET", url);
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(*served.header("content-type"), "image/webp");
  EXPECT_EQ(*served.header("content-length"), std::to_string(served.body.size()));
  EXPECT_EQ(*served.header("x-content-type-options"), "nosniff");
  // Not an immutable answer: the same URL stops being served once the image changes.
  EXPECT_TRUE(served.header("cache-control") == nullptr ||
              served.header("cache-control")->find("max-age") == std::string::npos);
  // The exact pixel values expected above can only be relied on if the encoding loses nothing.
  EXPECT_TRUE(test::inspect_webp(served.body).lossless);
  // "primary" names the same library.
  const std::string by_primary = std::regex_replace(url, std::regex("library_id=[^&]*"), "library_id=primary");
  EXPECT_EQ(server.request("GET", by_primary).body, served.body);

  // Every render is a file of its own; the same values hash the same.
  auto again = post_preview(image, R"({"brightness":10,"contrast":-5})").json();
  EXPECT_EQ(again["adjustment_hash"], adjustment);
  EXPECT_NE(again["preview_key"], key);

  // Deleting twice is not an error; the answer counts what was removed, 1 and then 0.
  EXPECT_EQ(server.request("DELETE", url).body, R"({"deleted":1})");
  EXPECT_EQ(server.request("DELETE", url).body, R"({"deleted":0})");
  EXPECT_EQ(detail(server.request("GET", url)), "404 No matching preview found");
  // A leading dot marks a working file. The other previews of this test are still in the cache, so
  // the loop has names to check.
  for (const auto& name : cache_entries()) EXPECT_NE(name.front(), '.') << "working file left: " << name;
}

TEST_F(AdjustPreview, PreviewsFullSizeTheSameWayUpAndWithAlpha) {
  // Stored 40 x 20 with the red block top left; orientation 6 shows it
  // turned a quarter clockwise: 20 x 40, the block top right.
  test::write_oriented_picture(media / "photos" / "turned.jpg", 40, 20, 6);
  const auto turned = import(media / "photos" / "turned.jpg");
  auto made = post_preview(turned, "{}");
  ASSERT_EQ(made.status, 200) << made.body;
  const auto upright = decode(server.request("GET", made.json()["preview_url"]).body);
  EXPECT_EQ(upright.width, 20);
  EXPECT_EQ(upright.height, 40);
  // Turned clockwise, stored (x, y) is shown at (19 - y, x), so (15, 4) comes from stored (4, 4)
  // inside the red block and (4, 4) from stored (4, 15) below it. An unturned picture would fail
  // both checks. The bounds are loose because JPEG changes colours slightly.
  EXPECT_GT(upright.at(15, 4, 0), 150);
  EXPECT_LT(upright.at(4, 4, 0), 100);

  // A transparent picture keeps its alpha; the size is the source's.
  const auto clear = picture("clear.png", {100, 150, 200, 0}, 300, 7);
  made = post_preview(clear, R"({"gamma":30})");
  ASSERT_EQ(made.status, 200) << made.body;
  const auto see_through = decode(server.request("GET", made.json()["preview_url"]).body);
  EXPECT_EQ(see_through.width, 300);
  EXPECT_EQ(see_through.height, 7);
  ASSERT_EQ(see_through.bands, 4);
  // The last pixel of the 300 x 7 picture, counted from zero; band 3 is alpha.
  EXPECT_EQ(see_through.at(299, 6, 3), 0);
  EXPECT_GT(see_through.at(299, 6, 2), 200);  // colours under the transparency were adjusted, not dropped
}

TEST_F(AdjustPreview, ValuesAndQueriesAreRefusedBeforeAnyWork) {
  const auto image = picture("dot.png", {100, 150, 200});
  // The first three bodies are one step past a limit. The last breaks two limits at once and shows
  // that brightness is reported first.
  const struct {
    std::string body;
    std::string expected;
  } values[] = {
      {R"({"brightness":201})", "400 Brightness must be between -200 and +200"},
      {R"({"contrast":-101})", "400 Contrast must be between -100 and +100"},
      {R"({"gamma":101})", "400 Gamma must be between -100 and +100"},
      {R"({"brightness":300,"gamma":300})", "400 Brightness must be between -200 and +200"},
  };
  for (const auto& c : values) EXPECT_EQ(detail(post_preview(image, c.body)), c.expected) << c.body;
  // The limits themselves are allowed. This is the one request here that renders, which the count
  // at the end relies on.
  EXPECT_EQ(post_preview(image, R"({"brightness":-200,"contrast":100,"gamma":-100})").status, 200);

  for (const std::string query : {"?directory_id=1", "?library_id=primary", "?library_id=primary&directory_id=x"})
    EXPECT_EQ(post_preview(image, "{}", query).status, 400) << query;
  // A fraction is refused as the wrong type with 422, unlike a whole number out of range, which is
  // a 400.
  EXPECT_EQ(post_preview(image, R"({"brightness":1.5})").status, 422);
  // Only the accepted request rendered anything.
  EXPECT_EQ(cache_entries().size(), 1u);
}

TEST_F(AdjustPreview, TheSourceIsResolvedWithItsOwnAnswers) {
  const auto refusals = refused_sources();
  for (const auto& refused : refusals) {
    // A refusal that depends on the caller is sent from a LAN address with a token; the others use
    // the default peer and no token.
    auto headers = refused.from_lan ? lan_token() : test::Headers{};
    headers.insert(JSON_BODY.begin(), JSON_BODY.end());
    EXPECT_EQ(detail(post_preview(refused.image, "{}", refused.query, headers,
                                  refused.from_lan ? std::optional(LAN_PEER) : std::nullopt)),
              refused.expected)
        << refused.what;
  }
  // The hidden directory's image is previewed for a caller who may see it,
  // and only that request rendered anything.
  const auto hidden = std::ranges::find(refusals, "hidden directory", &SourceRefusal::what);
  // Stops the test before the iterator is dereferenced if the fixture no longer has a case of that
  // name.
  ASSERT_NE(hidden, refusals.end());
  EXPECT_EQ(post_preview(hidden->image, "{}", hidden->query).status, 200);
  // One entry also proves that none of the refused requests above left a file.
  EXPECT_EQ(cache_entries().size(), 1u);
}

TEST_F(AdjustPreview, TokensAreCheckedAndStalePreviewsRefused) {
  const auto image = picture("dot.png", {100, 150, 200});
  const std::string hash = hash_of(image);
  const json made = post_preview(image, R"({"gamma":10})").json();
  const std::string adjustment = made["adjustment_hash"];
  const std::string key = made["preview_key"];
  // Tokens go into the URL as given, so a caller wanting a slash inside one writes it as %2F.
  auto target = [&](const std::string& source, const std::string& adjustment_hash, const std::string& preview_key) {
    return fmt::format("/api/images/{}/preview?library_id=primary&directory_id=1&source_file_hash={}"
                       "&adjustment_hash={}&preview_key={}",
                       image, source, adjustment_hash, preview_key);
  };
  // Malformed tokens answer 400. Well-formed ones answer 404: "ABCDEF" passes as a hash but is not
  // the image's current one, while a wrong adjustment hash beside the current source simply finds
  // no file.
  const struct {
    std::string target;
    std::string expected;
  } cases[] = {
      {target(hash, "", "../x"), "400 Invalid adjustment hash"},
      {target(hash, adjustment, "..%2Fx"), "400 Invalid preview key"},
      {target(hash, adjustment, std::string(129, 'a')), "400 Invalid preview key"},
      {target("a%2Fb", adjustment, key), "400 Invalid source file hash"},
      {target("ABCDEF", adjustment, key), "404 Preview source is no longer current"},
      {target(hash, adjustment, std::string(32, '0')), "404 No matching preview found"},
      {target(hash, "0123456789abcdef", key), "404 No matching preview found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail(server.request("GET", c.target)), c.expected) << c.target;
    // Both methods share the checks on a token's form. The 404 cases stay with GET, since DELETE
    // reports an unmatched preview as a count of 0.
    if (c.expected.starts_with("400")) {
      EXPECT_EQ(detail(server.request("DELETE", c.target)), c.expected) << c.target;
    }
  }
  const auto missing = server.request("GET", fmt::format("/api/images/{}/preview?library_id=primary&directory_id=1"
                                                         "&adjustment_hash={}&preview_key={}",
                                                         image, adjustment, key));
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("missing field `source_file_hash`"), std::string::npos) << missing.body;

  // Once the image holds other content, the preview is stale for GET but
  // DELETE still removes it.
  exec(fmt::format("UPDATE images SET file_hash = 'newer' WHERE id = {}", image));
  // GET compares the URL's source hash with the image's row, so changing the row is enough and the
  // file need not be touched.
  EXPECT_EQ(detail(server.request("GET", target(hash, adjustment, key))), "404 Preview source is no longer current");
  EXPECT_EQ(server.request("DELETE", target(hash, adjustment, key)).body, R"({"deleted":1})");
}

TEST_F(AdjustPreview, ARenderThatCannotFinishLeavesNothingBehind) {
  // The file changed on disk since its hash was recorded.
  const auto changed = picture("changed.png", {10, 20, 30});
  // Overwrites the file behind the importer's back, leaving the old hash in the row. The request
  // sends no expected hash, so the refusal comes from comparing the file with the recorded one.
  test::write_picture(media / "photos" / "changed.png", 3, 3, {40, 50, 60}, ".png");
  EXPECT_EQ(detail(post_preview(changed, "{}")), "400 Image changed since the adjustment operation started");
  EXPECT_TRUE(cache_entries().empty());

  // A stored hash that is no file name is never made into one.
  const auto crafted = picture("crafted.png", {13, 23, 33});
  // The source hash becomes part of the cache file's name, so path separators in it must be
  // refused before a name is built.
  exec(fmt::format("UPDATE images SET file_hash = '../../escape' WHERE id = {}", crafted));
  EXPECT_EQ(detail(post_preview(crafted, "{}")), "400 Invalid source file hash");
  EXPECT_TRUE(cache_entries().empty());
  EXPECT_FALSE(fs::exists(library().root() / "escape"));

  // No extension names no decoder.
  const auto plain = picture("plain.png", {11, 21, 31});
  fs::rename(media / "photos" / "plain.png", media / "photos" / "plain");
  // The row has to follow the renamed file; otherwise the request would end at the missing file
  // and never reach the decoder.
  exec(fmt::format("UPDATE image_files SET original_path = '{}' WHERE image_id = {}",
                   (media / "photos" / "plain").string(), plain));
  const auto refused = post_preview(plain, "{}");
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(refused.json().value("detail", "").starts_with("Failed to open image: ")) << refused.body;
  EXPECT_TRUE(cache_entries().empty()) << fmt::format("{}", fmt::join(cache_entries(), ", "));

  // A preview whose source can no longer be resolved stays until it can be.
  const auto kept = picture("kept.png", {12, 22, 32});
  const std::string url = post_preview(kept, "{}").json()["preview_url"];
  fs::rename(media / "photos" / "kept.png", media / "photos" / "away.png");
  // DELETE resolves the source first, so a missing original gives 404 instead of a count, and the
  // preview stays.
  EXPECT_EQ(detail(server.request("DELETE", url)), "404 Image file not found on disk");
  // Only the preview of this last picture is there, so the three failed renders above added
  // nothing.
  EXPECT_EQ(cache_entries().size(), 1u);
  fs::rename(media / "photos" / "away.png", media / "photos" / "kept.png");
  EXPECT_EQ(server.request("DELETE", url).body, R"({"deleted":1})");
}

TEST_F(AdjustPreview, AnApplyMakesOlderPreviewsStaleButStillDeletable) {
  const auto image = picture("dot.png", {100, 150, 200}, 8, 8);
  const std::string before = hash_of(image);
  const json made = post_preview(image, R"({"brightness":10})").json();
  const std::string url = made["preview_url"];
  // Must be fetched before the apply, because afterwards GET refuses this URL.
  const auto previewed = decode(server.request("GET", url).body);

  auto applied = server.request("POST", fmt::format("/api/images/{}/adjust?library_id=primary&directory_id=1", image),
                                JSON_BODY, fmt::format(R"({{"brightness":10,"expected_file_hash":"{}"}})", before));
  ASSERT_EQ(applied.status, 200) << applied.body;
  // Without a new hash the preview would still be current and the checks below would mean nothing.
  ASSERT_NE(hash_of(image), before);
  // The preview showed the very pixels that were written (PNG is lossless).
  const auto written = test::decode_picture(media / "photos" / "dot.png");
  // The apply wrote to the picture's own path, so the whole 8 x 8 image can be compared with what
  // the preview showed.
  EXPECT_EQ(written.pixels, previewed.pixels);

  EXPECT_EQ(detail(server.request("GET", url)), "404 Preview source is no longer current");
  // The URL still carries the hash from before the apply, and DELETE finds the file by it without
  // asking whether it is current.
  EXPECT_EQ(server.request("DELETE", url).body, R"({"deleted":1})");
}

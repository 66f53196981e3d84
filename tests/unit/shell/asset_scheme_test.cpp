/*
 * Checks how files on disk are served to the page. The request path is decoded to an absolute,
 * normalised path, which is then tested against a scope of allowed directories with links
 * resolved; only after that does a Range header decide between the whole file, a part of it or a
 * refusal. Path decoding and range reading are tested alone first, then plan() is run over real
 * files and links in a temporary directory.
 */
#include "shell/asset_scheme.h"

#include "support/temp_dir.h"

#include <glib.h>

#include <gtest/gtest.h>

using namespace quillmarsh;
using shell::asset_scheme::parse_range;
using shell::asset_scheme::plan;

namespace {

// With no characters exempted, GLib escapes the slashes too, so the whole file path becomes one
// segment behind the leading "/". The text is copied before the buffer, which belongs to the
// caller, is freed.
std::string encoded(const std::filesystem::path& path) {
  gchar* escaped = g_uri_escape_string(path.c_str(), nullptr, FALSE);
  std::string text = "/" + std::string(escaped);
  g_free(escaped);
  return text;
}

}  // namespace

// Decoding only normalises: the ".." parts are resolved to /etc/passwd without complaint, and
// keeping such a path out is left to the scope check. Relative paths, NUL bytes and broken escapes
// give no path.
TEST(AssetScheme, RequestPathsAreAbsoluteDecodedAndNormal) {
  using shell::asset_scheme::requested_path;
  EXPECT_EQ(requested_path("/%2Fhome%2Fu%2Fa%20b.png"), std::filesystem::path("/home/u/a b.png"));
  EXPECT_EQ(requested_path("/%2Fhome%2Fu%2F..%2F..%2Fetc%2Fpasswd"), std::filesystem::path("/etc/passwd"));
  EXPECT_EQ(requested_path("/relative.png"), std::nullopt);
  EXPECT_EQ(requested_path("/%2Fa%00b"), std::nullopt);
  EXPECT_EQ(requested_path("/%zz"), std::nullopt);
}

// Both ends of a range count, so 0-99 is 100 bytes. An end past the file is cut back, and a suffix
// longer than the file means all of it. A start at or past the end, or a suffix of 0, cannot be
// satisfied, while several ranges, a reversed one or another unit are ignored and the whole file
// is meant.
TEST(AssetScheme, RangesAreReadAsOneSpanCappedAndChecked) {
  struct Case {
    const char* header;
    std::uint64_t size;
    bool whole;
    bool unsatisfiable;
    std::uint64_t first;
    std::uint64_t length;
  };
  constexpr auto cap = shell::asset_scheme::MAX_RANGE_BYTES;
  for (const auto& c : std::initializer_list<Case>{
           {"bytes=0-99", 1000, false, false, 0, 100},
           {"bytes=900-", 1000, false, false, 900, 100},
           {"bytes=900-5000", 1000, false, false, 900, 100},
           {"bytes=-100", 1000, false, false, 900, 100},
           {"bytes=-5000", 1000, false, false, 0, 1000},
           {"bytes=0-", 100 * 1024 * 1024, false, false, 0, cap},
           {"bytes=1000-", 1000, false, true, 0, 0},
           {"bytes=-0", 1000, false, true, 0, 0},
           {"bytes=0-1,5-9", 1000, true, false, 0, 0},
           {"bytes=9-1", 1000, true, false, 0, 0},
           {"items=0-1", 1000, true, false, 0, 0},
           {"bytes=a-b", 1000, true, false, 0, 0},
       }) {
    SCOPED_TRACE(c.header);
    auto request = parse_range(c.header, c.size);
    EXPECT_EQ(request.unsatisfiable, c.unsatisfiable);
    // An ignored header and an unsatisfiable one both leave the range empty; only the flag tells
    // them apart.
    EXPECT_EQ(!request.range.has_value(), c.whole || c.unsatisfiable);
    if (request.range) {
      EXPECT_EQ(request.range->first, c.first);
      EXPECT_EQ(request.range->length, c.length);
    }
  }
}

TEST(AssetScheme, OnlyFilesInsideTheScopeAreServedAndLinksCannotEscape) {
  test::TempDir dir;
  const auto inside = dir / "library";
  const auto nested = inside / "sub";
  std::filesystem::create_directories(nested);
  test::write_file(inside / "a.png", "0123456789");
  test::write_file(nested / "b.mp4", "video");
  test::write_file(dir / "secret.txt", "secret");
  // The link lies inside the allowed directory but its target does not, so a check on the path's
  // text alone would let it through.
  std::filesystem::create_symlink(dir / "secret.txt", inside / "escape.png");
  std::filesystem::create_directories(dir / "real");
  test::write_file(dir / "real" / "c.png", "c");
  std::filesystem::create_directory_symlink(dir / "real", dir / "linked");

  shell::AssetScope scope;
  scope.allow_directory(inside, true);
  scope.allow_directory(dir / "linked", true);

  auto ok = plan(scope, encoded(inside / "a.png"), std::nullopt);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "image/png");
  EXPECT_EQ(ok.length, 10u);
  EXPECT_EQ(plan(scope, encoded(nested / "b.mp4"), std::nullopt).content_type, "video/mp4");
  // A directory allowed through a link serves the files it really holds.
  EXPECT_EQ(plan(scope, encoded(dir / "linked" / "c.png"), std::nullopt).status, 200);

  // A missing file and a directory get the same 403 as a path outside the scope, so the status
  // does not tell which of these it was.
  for (const auto& refused : {dir / "secret.txt", inside / "escape.png", inside / ".." / "secret.txt",
                              inside / "missing.png", inside, std::filesystem::path("/etc/passwd")}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(plan(scope, encoded(refused), std::nullopt).status, 403);
  }

  auto partial = plan(scope, encoded(inside / "a.png"), "bytes=2-5");
  EXPECT_EQ(partial.status, 206);
  EXPECT_EQ(partial.offset, 2u);
  // Bytes 2 to 5 inclusive are 4 bytes.
  EXPECT_EQ(partial.length, 4u);
  EXPECT_NE(std::find(partial.headers.begin(), partial.headers.end(),
                      std::pair<std::string, std::string>{"Content-Range", "bytes 2-5/10"}),
            partial.headers.end());
  // The file has 10 bytes, so the last valid start is 9.
  EXPECT_EQ(plan(scope, encoded(inside / "a.png"), "bytes=10-").status, 416);

  shell::AssetScope flat;
  // Without the recursive flag only files directly in the directory are allowed, not those in sub.
  flat.allow_directory(inside, false);
  EXPECT_EQ(plan(flat, encoded(inside / "a.png"), std::nullopt).status, 200);
  EXPECT_EQ(plan(flat, encoded(nested / "b.mp4"), std::nullopt).status, 403);
}

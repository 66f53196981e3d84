// The names an online import gives its file: the extension taken from the
// media URL or the board's Content-Type, and the safe name in the folder.
#include "online/import.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;

namespace {

// The extension comes from the last path segment after query and fragment are cut, and is
// lower-cased: "10.Png?x=1#y" gives "png". A trailing slash is ignored, a name needs something
// before its dot, percent escapes are not decoded, and text that is not an absolute URL gives
// nothing. Only the final extension counts, so "10.jpg.part" has none that is accepted.
TEST(OnlineImportName, UrlExtension) {
  struct Case {
    std::string url;
    std::optional<std::string> extension;
  };
  const std::vector<Case> cases{
      {"http://board.example/media/10.jpg", "jpg"},
      {"http://board.example/media/10.JPEG", "jpeg"},
      {"http://board.example/media/10.Png?x=1#y", "png"},
      {"http://board.example/media/a.b.webm", "webm"},
      {"http://board.example/media/clip.mov", "mov"},
      {"http://board.example/media/clip.mp4/", "mp4"},
      {"http://board.example/media/10.gif", "gif"},
      {"http://board.example/media/10.webp", "webp"},
      {"http://board.example/media/10.bmp", std::nullopt},
      {"http://board.example/media/10", std::nullopt},
      {"http://board.example/media/.jpg", std::nullopt},
      {"http://board.example/media/10.", std::nullopt},
      {"http://board.example/", std::nullopt},
      {"http://board.example/media/10.jpg.part", std::nullopt},
      {"http://board.example/media/10%2Ejpg", std::nullopt},
      {"not a url", std::nullopt},
      {"/media/10.jpg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(online::url_media_extension(c.url), c.extension);
  }
}

// Parameters after the semicolon and white space around the type are dropped, but letter case is
// not folded. A non-ASCII byte spoils the whole value even inside a parameter, as the last row
// shows with a type that would otherwise match.
TEST(OnlineImportName, ContentTypeExtension) {
  struct Case {
    std::optional<std::string> type;
    std::optional<std::string> extension;
  };
  const std::vector<Case> cases{
      {"image/jpeg", "jpg"},
      {"image/jpeg; q=1", "jpg"},
      {" image/jpeg\t;charset=x", "jpg"},
      {"image/png", "png"},
      {"image/gif", "gif"},
      {"image/webp", "webp"},
      {"video/mp4", "mp4"},
      {"video/quicktime", "mov"},
      {"video/webm", "webm"},
      {"IMAGE/JPEG", std::nullopt},
      {"image/jpg", std::nullopt},
      {"application/octet-stream", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"image/jpeg\x7f", std::nullopt},
      {"image/jpeg; name=\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.value_or("(none)"));
    // The view points into the row's own string, which outlives the call. An absent header stays
    // distinct from an empty one.
    std::optional<std::string_view> type;
    if (c.type) type = *c.type;
    EXPECT_EQ(online::content_type_media_extension(type), c.extension);
  }
}

TEST(OnlineImportName, FileNames) {
  struct Case {
    std::optional<std::string> filename;
    std::string extension;
    std::string name;
  };
  // Slashes, backslashes, spaces and non-ASCII characters become underscores, one for each
  // character and not for each byte: the four bytes of the emoji give a single one. The name's own
  // extension wins over the one passed in. Names such as "noext", ".hidden" and ".." count as
  // having none, so "." and the extension are added: ".." becomes "...jpg".
  const std::vector<Case> cases{
      {std::nullopt, "jpg", "remote-src-10.jpg"},
      {"x y.png", "jpg", "x_y.png"},
      {"../../x y.png", "jpg", ".._.._x_y.png"},
      {"..\\..\\x.png", "jpg", ".._.._x.png"},
      {"noext", "webp", "noext.webp"},
      {"trailing.", "png", "trailing."},
      {".hidden", "gif", ".hidden.gif"},
      {"", "jpg", ".jpg"},
      {"..", "jpg", "...jpg"},
      {".", "jpg", "..jpg"},
      {"caf\xc3\xa9.png", "png", "caf_.png"},
      {"\xf0\x9f\x90\x88", "png", "_.png"},
      {"photo.PNG", "jpg", "photo.PNG"},
      {"a/b/c", "mp4", "a_b_c.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename.value_or("(none)"));
    EXPECT_EQ(online::import_file_name(c.filename, "src", "10", c.extension), c.name);
  }
  // Without a file name, the source and post ids form the name, and they go through the same
  // replacement.
  EXPECT_EQ(online::import_file_name(std::nullopt, "s/1", "a b", "png"), "remote-s_1-a_b.png");
}

TEST(OnlineImportName, NumberedNames) {
  EXPECT_EQ(online::numbered_import_name("11", 1, "jpg"), "remote-11-1.jpg");
  EXPECT_EQ(online::numbered_import_name("11", 12, "mp4"), "remote-11-12.mp4");
  // The id is cleaned before it is put in, so the slash cannot lead out of the folder: "../x"
  // becomes ".._x".
  EXPECT_EQ(online::numbered_import_name("../x", 2, "png"), "remote-.._x-2.png");
}

}  // namespace

// The Content-Type table: the system's MIME list under the program's own
// rows, and the name rule that picks a file's extension.
#include "server/static_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

using namespace quillmarsh;

namespace {

TEST(MimeTable, TheRowsMusicFilesReachHoldOverTheSystemList) {
  // Each extension is looked up in lower and in upper case, so track.mp3 and TRACK.MP3 must both
  // give audio/mpeg. Extensions may share a type: ogg, oga and opus all answer audio/ogg.
  const std::pair<const char*, const char*> rows[] = {
      {"mp3", "audio/mpeg"},         {"flac", "audio/flac"},      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},          {"opus", "audio/ogg"},       {"m4a", "audio/m4a"},
      {"m4b", "audio/m4b"},          {"aac", "audio/aac"},        {"wav", "audio/wav"},
      {"aif", "audio/aiff"},         {"aiff", "audio/aiff"},      {"wma", "audio/x-ms-wma"},
      {"mka", "audio/x-matroska"},   {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"png", "image/png"},          {"webp", "image/webp"},      {"gif", "image/gif"},
      {"bmp", "image/bmp"},          {"mp4", "video/mp4"},        {"webm", "video/webm"},
      {"mkv", "video/x-matroska"},
  };
  for (const auto& [extension, type] : rows) {
    EXPECT_EQ(server::mime_type_for(std::string("track.") + extension), type) << extension;
    std::string upper = extension;
    // The parameter is unsigned char because std::toupper is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(server::mime_type_for("TRACK." + upper), type) << upper;
  }
}

TEST(MimeTable, TheProgramKeepsItsOwnRowsWhereTheSystemListSaysOtherwise) {
  // The whole string is compared, so a text row that loses its charset fails here. In app.js.map
  // only the last extension, map, counts, which is why the answer is JSON and not JavaScript.
  const std::pair<const char*, const char*> rows[] = {
      {"index.html", "text/html; charset=utf-8"},       {"app.js", "text/javascript; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},           {"notes.txt", "text/plain; charset=utf-8"},
      {"subtitles.vtt", "text/vtt; charset=utf-8"},     {"segment.ts", "video/mp2t"},
      {"clip.mts", "video/mp2t"},                       {"clip.m2ts", "video/mp2t"},
      {"favicon.ico", "image/x-icon"},                  {"app.js.map", "application/json"},
      {"clip.m4v", "video/x-m4v"},                      {"phone.3gp", "video/3gpp"},
      {"photo.jfif", "image/jpeg"},                     {"photo.heic", "image/heic"},
  };
  for (const auto& [name, type] : rows) EXPECT_EQ(server::mime_type_for(name), type) << name;
}

TEST(MimeTable, OtherExtensionsComeFromTheSystemList) {
  // The extension is found whatever its case, but the type comes back with the capitals it is
  // listed with: VOICE.AMR gives audio/AMR.
  const std::pair<const char*, const char*> rows[] = {
      {"backup.gz", "application/gzip"},
      {"book.epub", "application/epub+zip"},
      {"sheet.ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"VOICE.AMR", "audio/AMR"},                   // listed in upper case, found in any case
      {"help.chm", "application/vnd.ms-htmlhelp"},  // listed under two types: the first counts
  };
  for (const auto& [name, type] : rows) EXPECT_EQ(server::mime_type_for(name), type) << name;
}

TEST(MimeTable, TheNameRuleTakesTheTextAfterTheLastDot) {
  // Only the last path component is searched for a dot, so /music/a.mp3/README has no extension
  // although its directory seems to. A dot that starts the name or ends it gives none either, and
  // neither do the names . and .. themselves. Such names get application/octet-stream, just like
  // an unknown extension; there is no error result.
  const std::pair<const char*, const char*> names[] = {
      {"Song.FLAC", "audio/flac"},
      {"cover.jpeg", "image/jpeg"},
      {"track.opus", "audio/ogg"},
      {"album.2024.mp3", "audio/mpeg"},
      {"/music/a.b/Song.mp3", "audio/mpeg"},
      {"README", "application/octet-stream"},
      {".mp3", "application/octet-stream"},  // a hidden name, not an extension
      {"noext.", "application/octet-stream"},
      {"x.abcxyz", "application/octet-stream"},
      {"/music/a.mp3/README", "application/octet-stream"},
      {"/", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"a/..", "application/octet-stream"},
      {"a/.", "application/octet-stream"},
      {"song.mp\xff", "application/octet-stream"},  // not UTF-8
  };
  // The quotes in the message keep an empty name visible when its case fails.
  for (const auto& [name, type] : names) EXPECT_EQ(server::mime_type_for(name), type) << '"' << name << '"';
}

TEST(MimeTable, IsOneCompleteSortedTableWithOneRowPerLowerCaseExtension) {
  const auto table = server::mime_table();
  // A floor rather than an exact count, so the table can gain rows without breaking the test,
  // while a table that lost the bulk of its rows still fails.
  EXPECT_GT(table.size(), 1000u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& row = table[i];
    EXPECT_FALSE(row.extension.empty());
    // A name's extension is the text after its last dot, so a row with a dot in it could not be
    // reached by any name.
    EXPECT_TRUE(std::none_of(row.extension.begin(), row.extension.end(),
                             [](unsigned char c) { return std::isupper(c) || c == '.'; }))
        << row.extension;
    EXPECT_NE(row.type.find('/'), std::string_view::npos) << row.extension;
    if (i > 0) {
      // Strictly less, so one comparison of neighbours proves both the sort order and that no
      // extension occurs twice.
      EXPECT_LT(table[i - 1].extension, row.extension);
    }
    // Every row is what a name with that extension gets.
    EXPECT_EQ(server::mime_type_for("a." + std::string(row.extension)), row.type) << row.extension;
  }
}

}  // namespace

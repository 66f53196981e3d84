/*
 * Builds PNG chunk sequences by hand and checks which keyword and text pairs the metadata reader
 * returns, and when it returns an error instead. A table of byte strings goes through both the
 * in-memory reader and the file reader, so the two must agree on every case. The result is either
 * a PngTextMap or a ReadError, and an input without usable text gives an empty map, not an error.
 * The other tests cover the total size limit and the checks that only the file reader makes on
 * names and paths.
 */
#include "services/metadata/png_text.h"

#include "printers.h"
#include "support/png_chunks.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace quillmarsh;
using namespace quillmarsh::services::metadata;
namespace png = quillmarsh::test::png;

namespace {

// Results are compared whole, message included, so rewording either text in the reader breaks
// these tests.
constexpr const char* OVERRUN = "PNG chunk exceeds the remaining file length";
constexpr const char* TOO_MUCH_TEXT = "PNG generation metadata exceeds the size limit";

std::string text(std::string_view keyword, std::string_view value) {
  return png::chunk("tEXt", png::text_data(keyword, value));
}

// A flag of 1 marks the text as compressed. The default 0 makes a plain entry, which can replace a
// tEXt with the same keyword.
std::string itxt(std::string_view keyword, std::string_view value, std::uint8_t flag = 0) {
  return png::chunk("iTXt", png::international_text_data(keyword, value, flag));
}

const std::string IEND = png::chunk("IEND", "");

struct ChunkCase {
  const char* name;
  std::string bytes;
  PngTextResult expected;
};

std::vector<ChunkCase> chunk_cases() {
  const std::string sig = png::signature();
  const std::string idat = png::chunk("IDAT", std::string(40, 'x'));
  std::string cut_text = sig + text("a", "1") + text("parameters", "steps and more");
  // The data is 10 keyword bytes, a NUL and 14 text bytes. Dropping 6 bytes takes the 4 of the CRC
  // and the last 2 of the text, so 23 of the 25 declared bytes remain.
  cut_text.resize(cut_text.size() - 6);  // inside the data, the header still declaring all of it
  std::string cut_length = sig + text("a", "1");
  // The explicit size is needed because a plain C string would end at the first NUL and add
  // nothing. This leaves 2 of the 4 length bytes.
  cut_length += std::string("\x00\x00", 2);
  // A whole length field and half a type make 6 of the 8 header bytes. An incomplete header ends
  // the walk quietly and keeps the entries found so far.
  std::string cut_type = sig + text("a", "1") + std::string("\x00\x00\x00\x01tE", 6);
  std::string cut_crc = sig + text("a", "1") + text("b", "2");
  // Here the last header is complete, so the cut is an error: 3 data bytes and 4 CRC bytes are
  // due, but only 5 bytes are left.
  cut_crc.resize(cut_crc.size() - 2);

  // A chunk fits only if its data and its 4 CRC bytes both fit. In the case that declares 4 bytes
  // but holds 2, 6 bytes follow the header: enough for the data alone, too few for the 8 needed.
  // With a length of 2^32 - 1, adding 4 in 32 bits would wrap to 3 and seem to fit, so the sum
  // needs a wider type. An overrun discards entries already found, while a malformed text chunk
  // that fits is just skipped.
  return {
      {"the later of two chunks with one keyword wins", sig + text("parameters", "first") + idat +
                                                            text("parameters", "second") + IEND,
       PngTextMap{{"parameters", "second"}}},
      {"compressed iTXt text is never read", sig + text("prompt", "plain") + itxt("prompt", "packed", 1) + IEND,
       PngTextMap{{"prompt", "plain"}}},
      {"an uncompressed iTXt replaces a tEXt", sig + text("prompt", "plain") + itxt("prompt", "international") + IEND,
       PngTextMap{{"prompt", "international"}}},
      {"empty iTXt text adds nothing, empty tEXt text adds the keyword",
       sig + itxt("a", "") + text("b", "") + IEND, PngTextMap{{"b", ""}}},
      {"UTF-8 is decoded, a stray byte becomes U+FFFD",
       sig + text("good", "caf\xC3\xA9") + text("bad", "caf\xE9") + text("k\xFF", "v") + IEND,
       PngTextMap{{"good", "caf\xC3\xA9"}, {"bad", "caf\xEF\xBF\xBD"}, {"k\xEF\xBF\xBD", "v"}}},
      {"a wrong CRC does not matter", sig + png::chunk("tEXt", png::text_data("a", "1"), {}, 0xdeadbeef) + IEND,
       PngTextMap{{"a", "1"}}},
      {"chunks after IEND are never read", sig + text("a", "1") + IEND + text("b", "2") + png::chunk("XXXX", "", 999),
       PngTextMap{{"a", "1"}}},
      {"without IEND the entries at the end of the input count", sig + text("a", "1") + idat + text("b", "2"),
       PngTextMap{{"a", "1"}, {"b", "2"}}},
      {"an input ending inside a length", cut_length, PngTextMap{{"a", "1"}}},
      {"an input ending inside a type", cut_type, PngTextMap{{"a", "1"}}},
      {"an input ending inside the last CRC", cut_crc, ReadError{OVERRUN}},
      {"a text chunk cut off inside its data", cut_text, ReadError{OVERRUN}},
      {"another chunk longer than the rest", sig + text("a", "1") + png::chunk("IDAT", "xy", 1000) + IEND,
       ReadError{OVERRUN}},
      {"a data length that only fits without its CRC", sig + png::chunk("IDAT", "xy", 4).substr(0, 14),
       ReadError{OVERRUN}},
      {"IEND is measured like any chunk", sig + text("a", "1") + png::chunk("IEND", "", 5), ReadError{OVERRUN}},
      {"a length of 2^32 - 1", sig + png::chunk("tEXt", "a\0b", 0xffffffff), ReadError{OVERRUN}},
      {"tEXt without NUL or keyword gives nothing",
       sig + png::chunk("tEXt", "no separator") + text("", "no keyword") + IEND, PngTextMap{}},
      {"iTXt cut short before its translated keyword gives nothing",
       sig + png::chunk("iTXt", std::string("k\0\0", 3)) + png::chunk("iTXt", std::string("k\0\0\0en\0tr", 9)) +
           png::chunk("iTXt", std::string("\0\0\0\0\0text", 9)) + IEND,
       PngTextMap{}},
      {"iTXt with language and translated keyword",
       sig + png::chunk("iTXt", png::international_text_data("k", "value", 0, "en", "Key")) + IEND,
       PngTextMap{{"k", "value"}}},
      {"the first NUL ends the keyword", sig + png::chunk("tEXt", std::string("k\0a\0b", 5)) + IEND,
       PngTextMap{{"k", std::string("a\0b", 3)}}},
      {"zTXt is not read", sig + png::chunk("zTXt", std::string("k\0\0xxxx", 7)) + IEND, PngTextMap{}},
      {"not the PNG signature", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + text("a", "1"), PngTextMap{}},
      {"the signature alone", sig, PngTextMap{}},
  };
}

}  // namespace

TEST(PngTextChunks, ReadsTheTextEntriesOfAnyChunkSequence) {
  test::TempDir dir;
  for (const auto& c : chunk_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_png_text_chunks_from_bytes(c.bytes), c.expected);
    // The file reader walks the same way.
    const auto file = dir / "case.png";
    // The name must end in .png, or the file reader would return an empty map whatever the
    // content. Each case overwrites the file of the one before.
    test::write_file(file, c.bytes);
    EXPECT_EQ(read_png_text_chunks(file.string()), c.expected);
  }
}

TEST(PngTextChunks, TextAddsUpToThirtyTwoMebibytesAndNoMore) {
  const std::size_t limit = 32 * 1024 * 1024;
  // The keyword and its NUL take 4 bytes, so this chunk holds limit - 100 data bytes and leaves
  // room for exactly 100 more.
  const std::string first = png::chunk("tEXt", png::text_data("big", std::string(limit - 100 - 4, 'x')));
  // The chunk that reaches the limit carries no entry: its declared length counts all the same.
  const std::string filler = std::string(99, 'y');

  // 99 + 1 bytes bring the sum to exactly 33554432, which is still accepted.
  const std::string exact = png::signature() + first + png::chunk("tEXt", filler + "z") + IEND;
  const auto read = read_png_text_chunks_from_bytes(exact);
  ASSERT_TRUE(std::holds_alternative<PngTextMap>(read));
  EXPECT_EQ(std::get<PngTextMap>(read).at("big").size(), limit - 104);
  EXPECT_EQ(std::get<PngTextMap>(read).size(), 1u);

  // One byte more, 101 instead of 100, turns the whole result into an error, and the big entry is
  // lost with it.
  const std::string over = png::signature() + first + png::chunk("tEXt", filler + "zz") + IEND;
  EXPECT_EQ(read_png_text_chunks_from_bytes(over), PngTextResult(ReadError{TOO_MUCH_TEXT}));
  // Other chunks do not count.
  const std::string beside = png::signature() + first + png::chunk("IDAT", std::string(200, 'i')) +
                             png::chunk("tEXt", filler + "z") + IEND;
  // Counting the 200 IDAT bytes would put this input 200 over the limit.
  EXPECT_TRUE(std::holds_alternative<PngTextMap>(read_png_text_chunks_from_bytes(beside)));
}

TEST(PngTextChunks, OnlyFilesNamedPngAreRead) {
  test::TempDir dir;
  const std::string picture = png::picture_with_text({{"parameters", "a cat"}});
  const PngTextResult entries = PngTextMap{{"parameters", "a cat"}};
  std::filesystem::create_directory(dir / "folder.png");
  test::write_file(dir / "short.png", "\x89PNG\r");
  // The link dangles at first. Its target is written by the loop below, so the check through the
  // link has to come after the loop.
  std::filesystem::create_symlink(dir / "picture.PNG", dir / "link.png");

  struct NameCase {
    std::string name;
    std::string content;
    PngTextResult expected;
  };
  // The JPEG case has 10 bytes, enough to read a full 8-byte signature and find that it differs,
  // which gives an empty map.
  const std::vector<NameCase> cases = {
      {"picture.png", picture, entries},
      {"picture.PNG", picture, entries},
      {"picture.pNg", picture, entries},
      {"picture.dat", picture, PngTextMap{}},
      {"picture", picture, PngTextMap{}},
      {".png", picture, PngTextMap{}},
      {"picture.png.bak", picture, PngTextMap{}},
      {"jpeg.png", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), PngTextMap{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir / c.name, c.content);
    EXPECT_EQ(read_png_text_chunks((dir / c.name).string()), c.expected);
  }
  EXPECT_EQ(read_png_text_chunks((dir / "link.png").string()), entries);

  // Five bytes cannot fill the 8-byte signature, so unlike a wrong signature this is a read error.
  EXPECT_EQ(read_png_text_chunks((dir / "short.png").string()),
            PngTextResult(ReadError{"Failed to read PNG signature: failed to fill whole buffer"}));
  // The .png name lets the folder past the name check, and the failure comes from reading it. 21
  // is the Linux number for EISDIR.
  EXPECT_EQ(read_png_text_chunks((dir / "folder.png").string()),
            PngTextResult(ReadError{"Failed to read PNG signature: Is a directory (os error 21)"}));
  // A missing file is reported whatever its name.
  for (const char* missing : {"gone.png", "gone.txt", "gone"}) {
    const std::string path = (dir / missing).string();
    EXPECT_EQ(read_png_text_chunks(path), PngTextResult(ReadError{"File not found: " + path}));
  }
  // The parent folder exists, so it is not reported as missing, and without a .png name it is
  // never read as a picture.
  EXPECT_EQ(read_png_text_chunks((dir / "..").string()), PngTextResult(PngTextMap{}));
}

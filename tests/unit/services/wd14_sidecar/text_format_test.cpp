// The WD14 tag text form both ways: what a tag file's bytes mean, and the
// bytes written for a stored tag set.
#include "services/wd14_sidecar/text_format.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

using namespace quillmarsh::services::wd14_sidecar;
using namespace std::string_literals;

namespace {

// Index 0 of the result holds the tag set and index 1 the message. The placeholder for a
// successful parse matches no real message, so an input accepted by mistake shows up plainly in
// the comparison.
std::string parse_error(const std::string& bytes) {
  const auto result = parse_sidecar_text(bytes);
  return result.index() == 1 ? std::get<1>(result) : "(parsed)";
}

// ASSERT macros need a void function, so a failed parse is recorded with ADD_FAILURE and an empty
// set is returned; the caller's comparison still runs.
TagSet parsed(const std::string& bytes) {
  auto result = parse_sidecar_text(bytes);
  if (result.index() != 0) ADD_FAILURE() << "parse failed: " << std::get<1>(result);
  return result.index() == 0 ? std::get<0>(result) : TagSet{};
}

std::string rendered(const TagSet& names) {
  auto result = render_sidecar_text(names);
  if (result.index() != 0) ADD_FAILURE() << "render failed: " << std::get<1>(result);
  return result.index() == 0 ? std::get<0>(result) : "";
}

std::string render_error(const TagSet& names) {
  auto result = render_sidecar_text(names);
  return result.index() == 1 ? std::get<1>(result) : "(rendered)";
}

// Repeats whole strings, as the fill constructor of std::string takes a single byte and cannot
// repeat a multi-byte character.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kControl = "Tags may not contain control characters";
const std::string kNotUtf8 = "Sidecar is not valid UTF-8";

}  // namespace

// The text is split at commas, each piece is trimmed, and empty pieces are dropped. Trimming has
// to come before blanks become underscores, or " Solo " would end up as "_solo_". In the sample,
// the last piece is only a line break and vanishes.
TEST(Wd14SidecarText, ParsesNamesTrimmedLoweredAndBlanksAsUnderscores) {
  struct Case {
    const char* what;
    std::string bytes;
    TagSet names;
  };
  const Case cases[] = {
      {"the sample tag file", "1girl, Solo ,Long Hair,,\r\n", {"1girl", "long_hair", "solo"}},
      {"empty file", "", {}},
      {"whitespace and line breaks only", " \n\r\n\t \u3000", {}},
      {"leading, doubled and trailing commas", ",,a,,b,", {"a", "b"}},
      {"U+0085 and U+00A0 at both ends are trimmed", "\u0085a\u00A0, \u00A0b\u0085", {"a", "b"}},
      {"a no-break space inside stays", "a\u00A0b", {"a\u00A0b"}},
      {"every blank inside becomes an underscore", "Long  Hair , a b c", {"long__hair", "a_b_c"}},
      {"letter case folds names together", "Solo, SOLO, solo", {"solo"}},
      {"upper case beyond ASCII is lowered", "ÄPFEL, ÉTÉ", {"äpfel", "été"}},
      {"U+0130 becomes i with a combining dot", "\u0130stanbul", {"i\u0307stanbul"}},
      {"capital sigma ends a word as final sigma", "ΟΔΟΣ, ΣΑ", {"οδος", "σα"}},
      {"a leading byte-order mark stays part of the first name", "\xEF\xBB\xBFSolo, b", {"\uFEFFsolo", "b"}},
      {"other characters and escapes are kept as they are", "(a:b)\\n_c, x\\,y",
       {"(a:b)\\n_c", "x\\", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.bytes), c.names) << c.what;
}

// Control characters are refused only inside a name: a line break or U+0085 at either end is
// trimmed first. One bad name refuses the whole file, and the UTF-8 check covers all bytes before
// any name is looked at.
TEST(Wd14SidecarText, RefusesControlCharactersAndBrokenUtf8) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // The s suffix keeps the bytes after a NUL, which a plain literal would lose on conversion. The
  // DEL literal is split in two because \x takes every hex digit that follows, so an adjoining b
  // would become part of the escape.
  const Case cases[] = {
      {"line feed between names", "long hair\nsolo", kControl},
      {"tab inside a name", "long\thair", kControl},
      {"U+0085 inside a name", "long\u0085hair", kControl},
      {"NUL inside a name", "a\0b"s, kControl},
      {"DEL inside a name", "a\x7F" "b", kControl},
      {"U+009F inside a name", "a\u009Fb", kControl},
      {"a later bad name fails the whole file", "good, also good, bad\x01name", kControl},
      {"a stray continuation byte", "solo, \x80", kNotUtf8},
      {"a byte that never starts UTF-8", "\xFF", kNotUtf8},
      {"an overlong slash", "a\xC0\xAF", kNotUtf8},
      {"an encoded surrogate", "\xED\xA0\x80", kNotUtf8},
      {"a truncated sequence at the end", "solo, \xE3\x81", kNotUtf8},
      {"broken UTF-8 is found before any control character", "a\nb, \xFF", kNotUtf8},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.bytes), c.message) << c.what;
}

TEST(Wd14SidecarText, NameLengthIsMeasuredAfterLowering) {
  const std::string too_long = "Tag exceeds the 1024-byte limit";
  // Trailing blanks do not count: 1024 letters plus " \r\n" still fit. The next case reaches the
  // limit exactly with 500 + 1 + 523 bytes.
  EXPECT_EQ(parsed(std::string(1024, 'A') + " \r\n"), TagSet{std::string(1024, 'a')});
  EXPECT_EQ(parsed(std::string(500, 'a') + " " + std::string(523, 'b')),
            TagSet{std::string(500, 'a') + "_" + std::string(523, 'b')});
  EXPECT_EQ(parse_error("ok, " + std::string(1025, 'a')), too_long);
  // 512 two-byte capitals fit, but each lowers to three bytes.
  const std::string dotted = repeat("\u0130", 512);
  // Shows that the input itself is within the limit, so only lowering, to 512 * 3 = 1536 bytes,
  // can cause the refusal.
  ASSERT_EQ(dotted.size(), 1024u);
  EXPECT_EQ(parse_error(dotted), too_long);
}

// The upper-case half folds onto the lower-case names and adds nothing to the count. "extra" is
// the 10001st distinct name and tips it over.
TEST(Wd14SidecarText, TagCountLimitCountsDistinctLoweredNames) {
  std::string ten_thousand;
  std::string upper;
  for (int i = 0; i < 10000; ++i) {
    ten_thousand += "t" + std::to_string(i) + ",";
    upper += "T" + std::to_string(i) + ",";
  }
  EXPECT_EQ(parsed(ten_thousand).size(), 10000u);
  EXPECT_EQ(parsed(ten_thousand + upper).size(), 10000u) << "20000 pieces, 10000 names";
  EXPECT_EQ(parse_error(ten_thousand + "extra"), "Sidecar exceeds the 10000-tag limit");
}

TEST(Wd14SidecarText, ParsesAFileOfTheFullSizeLimit) {
  // "Solo," takes 5 bytes and "Blue" 4, so the blanks fill the rest up to the limit. They lead the
  // second piece and are trimmed; kept, they would break the length limit of a name.
  std::string bytes = "Solo," + std::string(kMaxSidecarBytes - 9, ' ') + "Blue";
  ASSERT_EQ(bytes.size(), kMaxSidecarBytes);
  EXPECT_EQ(parsed(bytes), (TagSet{"blue", "solo"}));
}

TEST(Wd14SidecarText, QuotedNameEscapesWhatCannotBeSeen) {
  struct Case {
    std::string name;
    std::string quoted;
  };
  const Case cases[] = {
      {"bad,tag", R"("bad,tag")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\tb\r\nc", R"("a\tb\r\nc")"},
      {"a\0b"s, R"("a\0b")"},
      {"a\u0085b", R"("a\u{85}b")"},
      {"\x7F\x01", R"("\u{7f}\u{1}")"},
      {"\u00A0nbsp\u2028", R"("\u{a0}nbsp\u{2028}")"},
      {"café 猫 ς", "\"café 猫 ς\""},
      {" lead", "\" lead\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_tag_name(c.name), c.quoted) << c.quoted;
}

TEST(Wd14SidecarText, RendersNamesAsStoredInByteOrder) {
  EXPECT_EQ(rendered({}), "");
  EXPECT_EQ(rendered({"solo"}), "solo\n");
  // The names go out as stored, with the blank in "long hair" kept: 5 + 9 + 4 bytes of names, two
  // separators of 2 and a line feed make 23.
  const std::string sample = rendered({"solo", "long hair", "1girl"});
  EXPECT_EQ(sample, "1girl, long hair, solo\n");
  EXPECT_EQ(sample.size(), 23u);
  // Byte order: "ab" (0x62) before "a\u00A0b" (0xC2).
  EXPECT_EQ(rendered({"Long_Hair", "a\u00A0b", "ab", "a"}), "Long_Hair, a, ab, a\u00A0b\n");
  EXPECT_EQ(rendered({std::string(1024, 'x')}), std::string(1024, 'x') + "\n");
}

// Refused are names that parsing would split, trim, drop or reject. Names are checked in byte
// order and the first bad one is reported, so "a\tb" comes before "z,". Within one name the form
// is checked before the length: 1100 letters with a comma get the form message, 1100 letters alone
// the length message.
TEST(Wd14SidecarText, RefusesNamesTheTextFormCannotCarry) {
  const std::string prefix = "Tag cannot be represented in WD14 text format: ";
  struct Case {
    TagSet names;
    std::string message;
  };
  const Case cases[] = {
      {{"bad,tag"}, prefix + R"("bad,tag")"},
      {{"ok", ""}, prefix + R"("")"},
      {{" lead"}, prefix + R"(" lead")"},
      {{"trail "}, prefix + R"("trail ")"},
      {{"\u00A0nbsp"}, prefix + R"("\u{a0}nbsp")"},
      {{"line\nbreak"}, prefix + R"("line\nbreak")"},
      {{"c1\u0085"}, prefix + R"("c1\u{85}")"},
      {{"a\xFF"}, prefix + R"("a\x{ff}")"},
      {{"z,", "a\tb"}, prefix + R"("a\tb")"},
      {{std::string(1025, 'a')}, "Tag exceeds the 1024-byte export limit"},
      {{std::string(1100, 'b'), "c,"}, "Tag exceeds the 1024-byte export limit"},
      {{std::string(1100, 'a') + ","}, prefix + "\"" + std::string(1100, 'a') + ",\""},
  };
  for (const auto& c : cases) EXPECT_EQ(render_error(c.names), c.message) << c.message.substr(0, 80);
}

TEST(Wd14SidecarText, RenderedTextStopsAtTheSizeLimit) {
  // 1023 names of 1022 bytes and one of 1023: with ", " between them and the
  // final line feed, exactly the limit.
  TagSet names;
  for (int i = 0; i < 1024; ++i) {
    // Starting at 10000 gives every name a distinct five-digit head, so padding cannot make two
    // alike and the set keeps all 1024.
    std::string name = std::to_string(10000 + i);
    name.resize(i == 0 ? 1023 : 1022, 'x');
    names.insert(name);
  }
  EXPECT_EQ(rendered(names).size(), kMaxSidecarBytes);
  auto longer = names;
  // One more name costs three bytes, its separator and the letter, which makes 1048579.
  longer.insert("y");
  EXPECT_EQ(render_error(longer), "Serialized tags exceed the 1048576-byte export limit");
}

// Writing and reading back is not lossless: "Long Hair" and "long_hair" merge, so eight stored
// names become seven. The second check shows that a set already in parsed form comes back
// unchanged.
TEST(Wd14SidecarText, RenderThenParseGivesTheSetLoweredWithUnderscores) {
  const TagSet stored = {"1girl", "Long Hair", "long_hair", "ÄPFEL", "a\u00A0b", "x:(y)\\z", "ΟΔΟΣ", "\u0130"};
  const TagSet expected = {"1girl", "long_hair", "äpfel", "a\u00A0b", "x:(y)\\z", "οδος", "i\u0307"};
  EXPECT_EQ(parsed(rendered(stored)), expected);
  EXPECT_EQ(parsed(rendered(expected)), expected);
}

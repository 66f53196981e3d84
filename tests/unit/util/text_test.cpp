#include "util/text.h"

#include <gtest/gtest.h>

using quillmarsh::util::is_valid_utf8;
using quillmarsh::util::utf8_lossy;

TEST(Text, Utf8ValidityAndLossyDecoding) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xB5", true, "caf\xC3\xA9 \xF0\x9F\x8E\xB5"},
      {"a\xFF" "b", false, "a" + replacement + "b"},
      {"\xC0\xAF", false, replacement + replacement},                  // overlong lead byte
      {"\xED\xA0\x80", false, replacement + replacement + replacement},  // surrogate
      {"x\xE2\x82", false, "x" + replacement},                         // truncated at the end: one maximal subpart
      {"\xE2\x82" "A", false, replacement + "A"},
      {"\xF4\x90\x80\x80", false, replacement + replacement + replacement + replacement},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
    EXPECT_EQ(utf8_lossy(c.input), c.lossy) << c.input;
  }
}

TEST(Text, UnicodeLowerCaseIsTheFullLocaleFreeMapping) {
  using quillmarsh::util::to_lower_unicode;
  const std::pair<std::string, std::string> cases[] = {
      {"IMG_10.PNG", "img_10.png"},
      {"\xC3\x89" "cole", "\xC3\xA9" "cole"},                          // É -> é
      {"\xC4\xB0", "i\xCC\x87"},                                          // İ -> i + combining dot above
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},          // ΣΑΣ -> σας (final sigma)
      {"\xC3\x84" "pfel", "\xC3\xA4" "pfel"},                            // Ä -> ä
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},          // no case: unchanged
      {"", ""},
  };
  for (const auto& [input, lowered] : cases) EXPECT_EQ(to_lower_unicode(input), lowered) << input;
}

TEST(Text, TrimmingRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  using quillmarsh::util::trim_unicode_whitespace;
  EXPECT_EQ(trim_unicode_whitespace("  Blue  Sky \t"), "Blue  Sky");
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0red\xE3\x80\x80"), "red");  // no-break space, ideographic space
  EXPECT_EQ(trim_unicode_whitespace(" \n "), "");
  EXPECT_EQ(trim_unicode_whitespace("\xFF "), "\xFF");  // ill-formed bytes are not white space
}

TEST(Text, NaturalOrderComparesNumbersByValueAndIgnoresCase) {
  using quillmarsh::util::natural_less;
  struct Case {
    std::string before;
    std::string after;
  };
  const Case ordered[] = {
      {"Shoot 2", "Shoot 10"},
      {"Dir 2", "dir 10"},
      {"img", "img9"},
      {"img9", "img10"},
      {"abc", "2024"},                        // text before number
      {"x", "x1"},                            // a prefix first
      {"", "a"},                              // the empty name first
      {"1234567890123456789012345", "1"},     // beyond 64 bits counts as 0
      {"\xC3\x89t\xC3\xA9 2", "\xC3\xA9t\xC3\xA9 3"},  // "Été 2" lower-cased before comparing
      {"a1", "a\xD9\xA3"},                    // Arabic-Indic digits are text: "a" + 1 before "a٣"
      {"a1", "a-1"},
  };
  for (const auto& c : ordered) {
    EXPECT_TRUE(natural_less(c.before, c.after)) << c.before << " < " << c.after;
    EXPECT_FALSE(natural_less(c.after, c.before)) << c.after << " < " << c.before;
  }
  const Case equal[] = {{"shoot 2", "Shoot 2"}, {"a7", "a007"}, {"img9", "Img9"}, {"", ""}};
  for (const auto& c : equal) {
    EXPECT_FALSE(natural_less(c.before, c.after)) << c.before;
    EXPECT_FALSE(natural_less(c.after, c.before)) << c.after;
  }
}

TEST(Text, EchoedTextIsClippedBetweenCharacters) {
  using quillmarsh::util::clip_for_echo;
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string e_acute = "\xC3\xA9";          // 2 bytes
  const std::string note = "\xF0\x9F\x8E\xB5";     // 4 bytes
  auto repeat = [](const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string input;
    std::string echoed;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + ellipsis},
      {std::string(16 * 1024 * 1024, 'a'), std::string(200, 'a') + ellipsis},
      // 200 characters in 400 bytes are not cut; the 201st is.
      {repeat(e_acute, 200), repeat(e_acute, 200)},
      {repeat(e_acute, 201), repeat(e_acute, 200) + ellipsis},
      // The cut never falls inside a sequence.
      {std::string(199, 'a') + note + "b", std::string(199, 'a') + note + ellipsis},
      {std::string(199, 'a') + e_acute + e_acute, std::string(199, 'a') + e_acute + ellipsis},
      // Each ill-formed piece is one character and is kept as it came.
      {std::string(300, '\x80'), std::string(200, '\x80') + ellipsis},
      {std::string(199, 'a') + "\xE2\x82" + "bc", std::string(199, 'a') + "\xE2\x82" + ellipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_for_echo(c.input), c.echoed) << c.input.substr(0, 40);
  EXPECT_EQ(clip_for_echo("abcdef", 3), "abc" + ellipsis);
}

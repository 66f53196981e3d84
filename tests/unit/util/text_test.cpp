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

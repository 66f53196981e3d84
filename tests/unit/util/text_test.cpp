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

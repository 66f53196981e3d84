/*
 * Compares percent-encoded output with literals, covering unreserved, reserved, non-ASCII and
 * empty input.
 */
#include "util/encoding.h"

#include <gtest/gtest.h>

TEST(Encoding, UriComponentsKeepOnlyUnreservedBytes) {
  using quillmarsh::util::encode_uri_component;
  EXPECT_EQ(encode_uri_component("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(encode_uri_component("my library/1"), "my%20library%2F1");
  EXPECT_EQ(encode_uri_component("a+b&c=d?%"), "a%2Bb%26c%3Dd%3F%25");
  // Escaping works per byte, so this two-byte character gives two escapes.
  EXPECT_EQ(encode_uri_component("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(encode_uri_component(""), "");
}

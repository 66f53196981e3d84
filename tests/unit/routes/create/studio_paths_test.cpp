// Which studio paths stay inside the studio, the ids the studio and output
// routes accept, and the prefix the controller is told.
#include "routes/create/studio.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmarsh {
namespace {

using routes::create::percent_decode_bytes;
using routes::create::studio_prefix_value;
using routes::create::studio_rest_is_safe;
using routes::create::valid_capability;
namespace http = server::http;

// Refusal holds for the plain and the encoded spelling alike: ".." and "%2E%2E", "/a" and "%2Fa".
// Broken escapes such as "%", "a%2" and "a%zzb" are refused rather than taken literally.
TEST(StudioRest, PathsThatLeaveTheStudioOrChangeTheQueryAreRefused) {
  for (const char* rest : {"..%2F", "%2E%2E", "a/../b", "a//b", "a%3Fb", "a%23b", "a%2525b", "a%5Cb", "a%00b", "..",
                           ".", "./a", "a/.", "/a", "%2Fa", "a/%2E%2E/b", "a\\b", "a%zzb", "a%2", "%", "a/%2e/b",
                           "//"}) {
    EXPECT_FALSE(studio_rest_is_safe(rest)) << rest;
  }
}

// An encoded slash inside a path is fine as long as the decoded segments are, and a dot at the
// start of a longer name, as in ".well-known", is no dot segment.
TEST(StudioRest, OrdinaryStudioPathsPass) {
  for (const char* rest : {"", "ws", "ws/", "wsx", "assets/app.js", "api/prompt", "a%20b", "a%2Fb", "...", "a..b",
                           "assets/", ".well-known/x", "caf%C3%A9"}) {
    EXPECT_TRUE(studio_rest_is_safe(rest)) << rest;
  }
}

// Decoding runs once and does not look at its own output: in "a%2525b" the "%25" becomes "%", and
// the following "25b" is copied, which leaves "a%25b".
TEST(StudioRest, DecodingIsByteForByteAndLeavesBrokenEscapes) {
  EXPECT_EQ(percent_decode_bytes("%41%42"), "AB");
  EXPECT_EQ(percent_decode_bytes("a%2525b"), "a%25b");
  // The size 3 keeps the zero byte and the "b" behind it in the expected text.
  EXPECT_EQ(percent_decode_bytes("a%00b"), std::string("a\0b", 3));
  EXPECT_EQ(percent_decode_bytes("a%zz"), "a%zz");
  EXPECT_EQ(percent_decode_bytes("a%4"), "a%4");
}

TEST(StudioCapability, OneTo128LettersDigitsDashesAndUnderscores) {
  EXPECT_TRUE(valid_capability("abc"));
  EXPECT_TRUE(valid_capability("A-z_09"));
  EXPECT_TRUE(valid_capability(std::string(128, 'a')));
  EXPECT_FALSE(valid_capability(std::string(129, 'a')));
  EXPECT_FALSE(valid_capability(""));
  EXPECT_FALSE(valid_capability("a.b"));
  EXPECT_FALSE(valid_capability("a b"));
  EXPECT_FALSE(valid_capability("a/b"));
  EXPECT_FALSE(valid_capability("caf\xc3\xa9"));
}

// The lambda sends no header for nullopt. Any value other than the exact remote prefix of "abc"
// yields the local one, even when only the final slash is missing.
TEST(StudioPrefix, OnlyTheRemoteFormOfTheSameSessionIsKept) {
  const auto prefix = [](std::optional<std::string> offered) {
    http::fields headers;
    if (offered) headers.set("x-qrv-studio-prefix", *offered);
    return studio_prefix_value("abc", headers);
  };
  EXPECT_EQ(prefix(std::nullopt), "/api/create/studio/abc/");
  EXPECT_EQ(prefix("/remote/api/create/studio/abc/"), "/remote/api/create/studio/abc/");
  EXPECT_EQ(prefix("/remote/api/create/studio/xyz/"), "/api/create/studio/abc/");
  EXPECT_EQ(prefix("/api/create/studio/abc/"), "/api/create/studio/abc/");
  EXPECT_EQ(prefix("/remote/api/create/studio/abc"), "/api/create/studio/abc/");
  EXPECT_EQ(prefix("/elsewhere/"), "/api/create/studio/abc/");
}

}  // namespace
}  // namespace quillmarsh

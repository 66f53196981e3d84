/*
 * Checks two helpers of the session relay by table. One takes the path text after the session
 * prefix and gives either the sidecar path or nothing; the other decides which content type is
 * passed on. The rows are independent of each other, and a failing row prints its input.
 */
#include "addons/svp/sessions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmarsh::addons::svp {
namespace {

TEST(SvpSessionPaths, OnlyTheSessionApiIsReached) {
  const struct {
    // A std::string, so that a row can hold a NUL: std::string("a\0b", 3) keeps three bytes, where
    // a plain literal would end at "a".
    std::string remainder;
    // Nothing means refused. An accepted remainder comes back unchanged behind "/svp/sessions/",
    // without any decoding or normalising.
    std::optional<std::string> sidecar_path;
  } cases[] = {
      {"abc", "/svp/sessions/abc"},
      {"abc/events", "/svp/sessions/abc/events"},
      {"abc/pause", "/svp/sessions/abc/pause"},
      {"abc/resume", "/svp/sessions/abc/resume"},
      {"abc/seek", "/svp/sessions/abc/seek"},
      {"abc/segments", "/svp/sessions/abc/segments"},
      {"abc/segments/init", "/svp/sessions/abc/segments/init"},
      {"abc/segments/2/2-0-ff.m4s", "/svp/sessions/abc/segments/2/2-0-ff.m4s"},
      {"A_b-9.x/segments/1/1-init-00.mp4", "/svp/sessions/A_b-9.x/segments/1/1-init-00.mp4"},
      // Traversal, decoded separators and queries, empty segments.
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"../../svp/play", std::nullopt},
      {"abc/../../health", std::nullopt},
      {"abc/segments/1/..", std::nullopt},
      {"abc/segments/../init", std::nullopt},
      {"a?b", std::nullopt},
      {"abc/events?after=1", std::nullopt},
      {"abc//events", std::nullopt},
      {"abc/", std::nullopt},
      {"/abc", std::nullopt},
      {"abc/segments//x.m4s", std::nullopt},
      {"a b", std::nullopt},
      {"a%2Fb", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"abc\\..", std::nullopt},
      // Shapes outside the API.
      {"abc/play", std::nullopt},
      {"abc/events/more", std::nullopt},
      {"abc/segments/1", std::nullopt},
      {"abc/segments/init/x", "/svp/sessions/abc/segments/init/x"},  // a generation named "init"
      {"abc/segments/1/x.m4s/y", std::nullopt},
      {"abc/pause/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_sidecar_path(c.remainder), c.sidecar_path) << c.remainder;
}

// An empty value is present and passes as it is, while a missing one becomes
// application/octet-stream. A tab is accepted; a newline, 0x7f or 0x80 replaces the whole value,
// not just the bad byte.
TEST(SvpSessionPaths, ContentTypePassesOnlyWhenPrintable) {
  const struct {
    std::optional<std::string> given;
    std::string relayed;
  } cases[] = {
      {"video/mp4", "video/mp4"},
      {"application/json", "application/json"},
      {"text/plain;\tcharset=utf-8", "text/plain;\tcharset=utf-8"},
      {"", ""},
      {std::nullopt, "application/octet-stream"},
      {"video/mp4\x80", "application/octet-stream"},
      {"video/\x7f", "application/octet-stream"},
      {"a\nb", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(relayed_content_type(c.given), c.relayed) << c.given.value_or("(none)");
}

}  // namespace
}  // namespace quillmarsh::addons::svp

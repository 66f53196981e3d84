/*
 * Checks how a command or an address is permitted: glob matching, then the verdict for a command,
 * a window label and an origin, then the URL scope of HTTP requests. Most cases use the configured
 * main capability, so editing that configuration can change the results here.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

using namespace quillmarsh;
using shell::permissions::Verdict;

TEST(Permissions, GlobsMatchAnyTextForStars) {
  using shell::permissions::glob_match;
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("ma*", "main"));
  EXPECT_TRUE(glob_match("*a*n*", "main"));
  EXPECT_FALSE(glob_match("*x*", "main"));
  // Two splits fit: the stars take X and YbZ, or XbY and Z.
  EXPECT_TRUE(glob_match("a*b*c", "aXbYbZc"));
}

TEST(Permissions, TheMainCapabilityDecidesPerCommandWindowAndOrigin) {
  const auto capability = config::main_capability();
  using shell::permissions::check;
  EXPECT_EQ(check(capability, "plugin:window|maximize", "main", true), Verdict::Allowed);
  EXPECT_EQ(check(capability, "plugin:window|unmaximize", "main", true), Verdict::Allowed);
  EXPECT_EQ(check(capability, "plugin:window|set_size", "main", true), Verdict::NotAllowed);
  EXPECT_EQ(check(capability, "plugin:window|toggle_maximize", "main", true), Verdict::NotAllowed);
  EXPECT_EQ(check(capability, "plugin:clipboard-manager|read_text", "main", true), Verdict::NotAllowed);
  EXPECT_EQ(check(capability, "plugin:log|log", "main", true), Verdict::NotAllowed);
  EXPECT_EQ(check(capability, "plugin:window|maximize", "studio", true), Verdict::NotAllowed);
  // Same command and window as the first check; only the origin differs, and it has a verdict of
  // its own.
  EXPECT_EQ(check(capability, "plugin:window|maximize", "main", false), Verdict::NotLocal);
  EXPECT_NE(shell::permissions::refusal(Verdict::NotAllowed, "plugin:window|set_size", "main").find("not allowed"),
            std::string::npos);
}

TEST(Permissions, TheHttpScopeTakesHttpAndHttpsOnAnyHostAndPort) {
  const auto scope = config::main_capability().http_scope;
  using shell::permissions::url_in_scope;
  // Scheme and host may be in capitals, the port may be absent, and an IPv6 host stands in
  // brackets.
  for (const char* allowed : {"http://example.com", "https://example.com/a?b", "http://192.168.1.5:8790/api",
                              "HTTPS://Example.COM:8443/x", "http://[::1]:80/"})
    EXPECT_TRUE(url_in_scope(scope, allowed)) << allowed;
  for (const char* refused : {"ftp://example.com/file", "file:///etc/passwd", "ws://example.com", "http:/nohost",
                              "mailto:a@b.c", "not a url", ""})
    EXPECT_FALSE(url_in_scope(scope, refused)) << refused;

  // The first list allows and the second denies. bad.example.com matches both, and the denial
  // wins; the port star also accepts an address that names no port.
  config::UrlScope narrow{{"https://*.example.com:*"}, {"https://bad.example.com:*"}};
  EXPECT_TRUE(url_in_scope(narrow, "https://api.example.com/x"));
  EXPECT_FALSE(url_in_scope(narrow, "https://bad.example.com/x"));
  EXPECT_FALSE(url_in_scope(narrow, "http://api.example.com/x"));
}

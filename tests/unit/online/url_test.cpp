#include "online/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace url = quillmarsh::online::url;

namespace {

struct ParseCase {
  const char* name;
  std::string input;
  std::optional<std::string> base;      // resolved against this when given
  std::optional<std::string> expected;  // href, or nothing when it must not parse
};

const ParseCase kParseCases[] = {
    // Case, default ports, trailing slashes as written.
    {"upper_case_scheme_host_default_port", "HTTPS://Board.Example:443/booru/", {}, "https://board.example/booru/"},
    {"empty_path_is_slash", "https://board.example", {}, "https://board.example/"},
    {"http_default_port", "http://a.example:80/x", {}, "http://a.example/x"},
    {"other_port_kept", "http://192.168.1.20:8080/", {}, "http://192.168.1.20:8080/"},
    {"ws_default_port", "ws://a.example:80/", {}, "ws://a.example/"},
    {"wss_default_port", "wss://a.example:443/", {}, "wss://a.example/"},
    {"ftp_default_port", "ftp://a.example:21/", {}, "ftp://a.example/"},
    {"empty_port", "http://a.example:/x", {}, "http://a.example/x"},
    {"port_zero_padded", "http://a.example:00080/", {}, "http://a.example/"},
    {"port_too_large", "http://a.example:65536/", {}, std::nullopt},
    {"port_not_digits", "http://a.example:8o/", {}, std::nullopt},
    // Spaces, controls, tabs and newlines.
    {"surrounding_spaces_and_controls", " \x01 https://a.example/x \x1f ", {}, "https://a.example/x"},
    {"tab_newline_removed", "ht\ttp://a.ex\nample/p\rq", {}, "http://a.example/pq"},
    // User information.
    {"empty_userinfo_dropped", "https://@a.example/", {}, "https://a.example/"},
    {"empty_user_and_password_dropped", "https://:@a.example/", {}, "https://a.example/"},
    {"user_kept", "https://user@a.example/", {}, "https://user@a.example/"},
    {"user_password_kept", "https://user:pw@a.example/", {}, "https://user:pw@a.example/"},
    {"password_only", "https://:pw@a.example/", {}, "https://:pw@a.example/"},
    {"userinfo_encoded", "https://us er:p@ss@a.example/", {}, "https://us%20er:p%40ss@a.example/"},
    {"userinfo_without_host", "https://user@/x", {}, std::nullopt},
    // IPv4 numeric forms.
    {"ipv4_hex_short", "http://0x7f.1/", {}, "http://127.0.0.1/"},
    {"ipv4_single_number", "http://2130706433/", {}, "http://127.0.0.1/"},
    {"ipv4_octal", "http://0177.0.0.1/", {}, "http://127.0.0.1/"},
    {"ipv4_two_parts", "http://127.1/", {}, "http://127.0.0.1/"},
    {"ipv4_three_parts", "http://10.1.258/", {}, "http://10.1.1.2/"},
    {"ipv4_hex_all", "http://0xC0.0xA8.0x1.0x14/", {}, "http://192.168.1.20/"},
    {"ipv4_upper_hex_prefix", "http://0X7F.0.0.1/", {}, "http://127.0.0.1/"},
    {"ipv4_bare_hex_prefixes", "http://0x.0x.0x.0x/", {}, "http://0.0.0.0/"},
    {"ipv4_empty_part", "http://1..2/", {}, std::nullopt},
    {"ipv4_trailing_dot", "http://127.0.0.1./", {}, "http://127.0.0.1/"},
    {"ipv4_percent_encoded", "http://127.0.0.%31/", {}, "http://127.0.0.1/"},
    {"ipv4_part_too_large", "http://256.0.0.1/", {}, std::nullopt},
    {"ipv4_last_too_large", "http://1.2.3.256/", {}, std::nullopt},
    {"ipv4_too_many_parts", "http://1.2.3.4.5/", {}, std::nullopt},
    {"ipv4_bad_octal", "http://09.0.0.1/", {}, std::nullopt},
    {"ipv4_number_too_large", "http://4294967296/", {}, std::nullopt},
    {"not_ipv4_name_with_digits", "http://1.2.example/", {}, "http://1.2.example/"},
    // IPv6.
    {"ipv6_loopback", "http://[::1]:8080/", {}, "http://[::1]:8080/"},
    {"ipv6_compressed", "http://[2001:DB8:0:0:0:0:0:1]/", {}, "http://[2001:db8::1]/"},
    {"ipv6_leading_zeros", "http://[2001:0db8:0000:0000:0001:0000:0000:0001]/", {}, "http://[2001:db8::1:0:0:1]/"},
    {"ipv6_single_zero_not_compressed", "http://[1:0:2:3:4:5:6:7]/", {}, "http://[1:0:2:3:4:5:6:7]/"},
    {"ipv6_unspecified", "http://[0:0:0:0:0:0:0:0]/", {}, "http://[::]/"},
    {"ipv6_mapped_ipv4", "http://[::ffff:192.168.1.1]/", {}, "http://[::ffff:c0a8:101]/"},
    {"ipv6_unclosed", "http://[::1/", {}, std::nullopt},
    {"ipv6_invalid", "http://[::g]/", {}, std::nullopt},
    // International and odd host names.
    {"idna_umlaut", "https://Bücher.Example/", {}, "https://xn--bcher-kva.example/"},
    {"idna_fullwidth", "https://\xEF\xBC\xA1.example/", {}, "https://a.example/"},
    {"idna_percent_encoded", "https://b%C3%BCcher.example/", {}, "https://xn--bcher-kva.example/"},
    {"idna_ascii_form_kept", "https://XN--BCHER-KVA.example/", {}, "https://xn--bcher-kva.example/"},
    {"idna_bad_ascii_form", "https://xn--a.example/", {}, std::nullopt},
    {"host_trailing_dot_kept", "https://Example.COM./", {}, "https://example.com./"},
    {"host_underscore_allowed", "https://my_board.example/", {}, "https://my_board.example/"},
    {"host_forbidden_char", "https://a<b.example/", {}, std::nullopt},
    {"host_percent_space", "https://a%20b.example/", {}, std::nullopt},
    {"empty_host", "https:///x", {}, "https://x/"},
    {"no_host_at_all", "https://", {}, std::nullopt},
    {"host_with_port_no_host", "http://:80/", {}, std::nullopt},
    // Paths and dot segments.
    {"dot_segments", "https://a.example/a/./b/../c", {}, "https://a.example/a/c"},
    {"dot_segments_encoded", "https://a.example/a/%2e/b/%2E%2e/c", {}, "https://a.example/a/c"},
    {"dot_dot_above_root", "https://a.example/../../x", {}, "https://a.example/x"},
    {"trailing_dot_dot", "https://a.example/a/b/..", {}, "https://a.example/a/"},
    {"backslash_as_slash", "https:\\\\a.example\\x\\y", {}, "https://a.example/x/y"},
    {"path_encode_set", "https://a.example/a b\"<>`{}^|", {}, "https://a.example/a%20b%22%3C%3E%60%7B%7D%5E|"},
    {"path_utf8", "https://a.example/ä", {}, "https://a.example/%C3%A4"},
    {"path_percent_kept", "https://a.example/%41%zz", {}, "https://a.example/%41%zz"},
    // Query and fragment.
    {"bare_query_kept", "https://a.example/x?", {}, "https://a.example/x?"},
    {"bare_fragment_kept", "https://a.example/x#", {}, "https://a.example/x#"},
    {"query_encode_set", "https://a.example/?a b\"<>'", {}, "https://a.example/?a%20b%22%3C%3E%27"},
    {"query_keeps_specials", "https://a.example/?a=b&c=d+e/f?g", {}, "https://a.example/?a=b&c=d+e/f?g"},
    {"fragment_encode_set", "https://a.example/#a b`<>\"#", {}, "https://a.example/#a%20b%60%3C%3E%22#"},
    {"query_utf8", "https://a.example/?q=ä", {}, "https://a.example/?q=%C3%A4"},
    // Other schemes.
    {"non_special_opaque", "mailto:User@Example.com", {}, "mailto:User@Example.com"},
    {"non_special_authority", "foo://Host:99/a/../b", {}, "foo://Host:99/b"},
    {"file_scheme", "file:///etc/passwd", {}, "file:///etc/passwd"},
    {"file_localhost", "file://localhost/etc/passwd", {}, "file:///etc/passwd"},
    {"scheme_case", "FTP://A.example/", {}, "ftp://a.example/"},
    // Not absolute.
    {"relative_without_base", "/x", {}, std::nullopt},
    {"empty_without_base", "", {}, std::nullopt},
    {"no_scheme", "board.example/x", {}, std::nullopt},
    // Redirect targets against a base.
    {"location_absolute_path", "/x", "https://a.example/b/c?q#f", "https://a.example/x"},
    {"location_relative_path", "x", "https://a.example/b/c?q#f", "https://a.example/b/x"},
    {"location_relative_dots", "../x?y", "https://a.example/b/c/d", "https://a.example/b/x?y"},
    {"location_scheme_relative", "//other.example/x", "https://a.example/b", "https://other.example/x"},
    {"location_query_only", "?q=2", "https://a.example/b/c?q=1#f", "https://a.example/b/c?q=2"},
    {"location_fragment_only", "#g", "https://a.example/b?q#f", "https://a.example/b?q#g"},
    {"location_empty", "", "https://a.example/b?q#f", "https://a.example/b?q"},
    {"location_keeps_port_and_user", "/x", "http://u:p@a.example:8080/b", "http://u:p@a.example:8080/x"},
    {"location_absolute_other_scheme", "file:///etc/passwd", "https://a.example/b", "file:///etc/passwd"},
    {"location_absolute_url", "HTTP://B.example:80/y", "https://a.example/b", "http://b.example/y"},
    {"location_same_scheme_relative", "https:x", "https://a.example/b/c", "https://a.example/b/x"},
    {"location_backslashes", "\\\\other.example\\x", "https://a.example/b", "https://other.example/x"},
    {"location_against_ipv6", "x", "http://[::1]:8080/a/b", "http://[::1]:8080/a/x"},
    {"location_bad_host", "//a b/x", "https://a.example/b", std::nullopt},
    {"location_against_opaque", "x", "mailto:a@b", std::nullopt},
};

class OnlineUrlParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(OnlineUrlParse, NormalisesAsTheStandardDoes) {
  const ParseCase& c = GetParam();
  std::optional<url::Url> base;
  if (c.base) {
    base = url::parse(*c.base);
    ASSERT_TRUE(base.has_value()) << *c.base;
  }
  auto parsed = url::parse(c.input, base ? &*base : nullptr);
  if (!c.expected) {
    EXPECT_FALSE(parsed.has_value()) << parsed->href();
    return;
  }
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->href(), *c.expected);
  // What href writes parses back to the same record.
  auto again = url::parse(parsed->href());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *parsed);
}

INSTANTIATE_TEST_SUITE_P(Table, OnlineUrlParse, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(OnlineUrl, ComponentsOfAParsedUrl) {
  auto u = url::parse("https://User:Pw@[2001:db8::1]:8443/a/b?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "User");
  EXPECT_EQ(u->password, "Pw");
  EXPECT_EQ(u->host, "[2001:db8::1]");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(url::host_for_connect(*u), "2001:db8::1");
  EXPECT_EQ(url::effective_port(*u), 8443);

  auto plain = url::parse("http://board.example/");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->port);
  EXPECT_FALSE(plain->query);
  EXPECT_FALSE(plain->fragment);
  EXPECT_EQ(url::effective_port(*plain), 80);
  EXPECT_EQ(url::host_for_connect(*plain), "board.example");

  auto other = url::parse("foo://host/x");
  ASSERT_TRUE(other);
  EXPECT_FALSE(url::effective_port(*other));
  auto opaque = url::parse("mailto:x");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host);
}

TEST(OnlineUrl, DefaultPorts) {
  struct Case {
    const char* scheme;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
                        {"ftp", 21},  {"file", {}},   {"foo", {}}, {"HTTP", {}}};
  for (const auto& c : cases) EXPECT_EQ(url::default_port(c.scheme), c.port) << c.scheme;
}

TEST(OnlineUrl, FormEncoding) {
  struct Case {
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"cat dog", "cat+dog"},
      {"cat,dog", "cat%2Cdog"},
      {"aZ09*-._", "aZ09*-._"},
      {"a+b&c=d", "a%2Bb%26c%3Dd"},
      {"~!'()", "%7E%21%27%28%29"},
      {"rating:safe", "rating%3Asafe"},
      {"ä", "%C3%A4"},
      {"%", "%25"},
      {std::string("\x00\x7f", 2), "%00%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(url::form_encode(c.value), c.expected) << c.value;
}

}  // namespace

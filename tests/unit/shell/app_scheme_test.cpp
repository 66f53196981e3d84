/*
 * Checks how the app's built-in pages are served from a table of compressed files. A request path
 * is looked up in the table; a known file is decompressed and given a content type, and any other
 * path gets the page shell. HTML also passes through the policy step, which adds script hashes and
 * fresh nonces to the base policy and sends the result as a header. The lower steps (type choice,
 * policy building, decompression) are also tested directly, with inputs the fixture page does not
 * contain.
 */
#include "shell/app_scheme.h"

#include "shell/page_fixture.h"

#include <gtest/gtest.h>

#include <regex>

using namespace quillmarsh;
using shell::app_scheme::serve;

namespace {

const std::string POLICY = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// Gives the first header with exactly this name, or an empty string, so a missing policy shows up
// as a failed check on its text.
std::string header(const shell::app_scheme::Response& response, const std::string& name) {
  for (const auto& [key, value] : response.headers)
    if (key == name) return value;
  return {};
}

// A SHA-256 digest of 32 bytes is 44 characters in base64, the last one a single '=', hence 43
// characters before it.
std::size_t count_hashes(const std::string& policy) {
  std::regex hash("'sha256-[A-Za-z0-9+/]{43}='");
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(policy.begin(), policy.end(), hash), {}));
}

}  // namespace

// Paths such as /settings/network exist only as routes inside the page, so they need status 200
// and the shell instead of an error. The same goes for an asset that is gone and for a path with a
// broken escape; "/%69ndex.html" decodes to the shell's own name.
TEST(AppScheme, RoutesAndUnknownFilesAnswerThePageShellWithItsPolicy) {
  const auto& page = test::test_page();
  for (const char* path : {"/", "", "/index.html", "index.html", "/index", "/settings/network", "/settings/network/",
                           "/collections/12", "/assets/index-Stale123.js", "/%69ndex.html", "/bad%zzpath"}) {
    SCOPED_TRACE(path);
    auto response = serve(page.table(), path, POLICY);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "text/html");
    EXPECT_EQ(response.body, page.plain("/index.html"));
    const auto policy = header(response, "Content-Security-Policy");
    EXPECT_EQ(count_hashes(policy), 2u);
    EXPECT_NE(policy.find("script-src 'self' " + test::policy_hash(page.plain("/assets/app-test.js"))),
              std::string::npos)
        << policy;
    // The directives the step does not extend must stay as they were, with default-src still in
    // front.
    EXPECT_EQ(policy.find("default-src 'self'; "), 0u);
  }
}

TEST(AppScheme, FilesKeepTheirBytesAndGetTheirTypes) {
  const auto& page = test::test_page();
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  };
  for (const auto& [path, key, type] : std::initializer_list<Case>{
           {"/assets/app-test.js", "/assets/app-test.js", "text/javascript"},
           {"/assets/style-test.css", "/assets/style-test.css", "text/css"},
           {"/icon.png", "/icon.png", "image/png"},
           {"/logo.png", "/logo.png", "image/png"},
           {"/vite.svg", "/vite.svg", "image/svg+xml"},
       }) {
    SCOPED_TRACE(path);
    auto response = serve(page.table(), path, POLICY);
    EXPECT_EQ(response.content_type, type);
    EXPECT_EQ(response.body, page.plain(key));
    // Only HTML carries a policy; other files go out without extra headers.
    EXPECT_TRUE(response.headers.empty());
  }
  // The noisy logo is stored in uncompressed blocks, larger than the file.
  EXPECT_GT(page.compressed_size("/logo.png"), page.plain("/logo.png").size());
}

// An svg extension decides first, in any letter case and even against PNG bytes. Next come the
// known leading bytes, which is why a.bin is a JPEG, then the extension, and last the general
// binary type.
TEST(AppScheme, ContentTypesByNameBytesAndExtension) {
  using shell::app_scheme::content_type_of;
  EXPECT_EQ(content_type_of("/a.svg", "<svg/>"), "image/svg+xml");
  EXPECT_EQ(content_type_of("/a.SVG", "\x89PNG\r\n\x1a\n"), "image/svg+xml");
  EXPECT_EQ(content_type_of("/noext", "\x89PNG\r\n\x1a\nrest"), "image/png");
  EXPECT_EQ(content_type_of("/a.bin", "\xff\xd8\xff\xe0"), "image/jpeg");
  EXPECT_EQ(content_type_of("/a", "GIF89a..."), "image/gif");
  // The length is given because the size field contains NUL bytes, at which a plain literal would
  // be cut; 4 + 4 + 4 + 4 bytes make 16.
  EXPECT_EQ(content_type_of("/a", std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(content_type_of("/a.html", "<p>"), "text/html");
  EXPECT_EQ(content_type_of("/a.mjs", "x"), "text/javascript");
  EXPECT_EQ(content_type_of("/a.woff2", "wOF2"), "font/woff2");
  EXPECT_EQ(content_type_of("/a.unknown", "data"), "application/octet-stream");
}

// The text is changed in place, and each placeholder gets its own nonce, even two of the same
// kind. The existing script-src gains 'self', the nonces and then the hashes; style-src is missing
// from the base policy and is created with its nonce alone.
TEST(AppScheme, NoncePlaceholdersGetFreshNoncesInTheTextAndThePolicy) {
  std::string html = "<script nonce=\"__QUILLMARSH_SCRIPT_NONCE__\"></script>"
                     "<script nonce=\"__QUILLMARSH_SCRIPT_NONCE__\"></script>"
                     "<style nonce=\"__QUILLMARSH_STYLE_NONCE__\"></style>";
  const std::string_view hashes[] = {"'sha256-a'", "'sha256-b'"};
  const std::string_view inline_hashes[] = {"'sha256-inline'"};
  auto policy = shell::app_scheme::policy_for_html(html, "default-src 'self'; script-src https:", hashes, inline_hashes);
  std::smatch found;
  ASSERT_TRUE(std::regex_search(html, found, std::regex("nonce=\"(\\d+)\"></script><script nonce=\"(\\d+)\"></script>"
                                                        "<style nonce=\"(\\d+)\"")));
  EXPECT_NE(found[1], found[2]);
  EXPECT_EQ(policy, "default-src 'self'; script-src 'self' https: 'nonce-" + found[1].str() + "' 'nonce-" +
                        found[2].str() + "' 'sha256-a' 'sha256-b' 'sha256-inline'; style-src 'nonce-" +
                        found[3].str() + "'");
  // Each answer gets its own numbers.
  std::string again = "<script nonce=\"__QUILLMARSH_SCRIPT_NONCE__\"></script>";
  shell::app_scheme::policy_for_html(again, "", {}, {});
  EXPECT_EQ(again.find(found[1].str()), std::string::npos);
}

TEST(AppScheme, DamagedStreamsFailAndAMissingShellIsNotFound) {
  const std::uint8_t damaged[] = {0x1b, 0xff, 0xff, 0x00, 0x12};
  EXPECT_THROW(shell::app_scheme::decompress(damaged), std::runtime_error);
  const std::uint8_t empty_stream[] = {0x06};  // a valid, empty Brotli stream
  EXPECT_EQ(shell::app_scheme::decompress(empty_stream), "");
  std::string two_streams = "\x06\x06";
  // Bytes left over after the end of a stream count as damage, even when they form a valid stream
  // themselves.
  EXPECT_THROW(shell::app_scheme::decompress(std::span(reinterpret_cast<const std::uint8_t*>(two_streams.data()), 2)),
               std::runtime_error);

  // Without an /index.html there is nothing to fall back on, so an unknown path gives 404 while
  // the files that exist are still served.
  test::FixtureUi without_shell(std::vector<test::FixtureFile>{{"/app.js", "1"}});
  EXPECT_EQ(serve(without_shell.table(), "/missing", POLICY).status, 404);
  EXPECT_EQ(serve(without_shell.table(), "/app.js", POLICY).body, "1");
}

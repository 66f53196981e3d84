/*
 * Checks the build tool that turns a web page build into a C++ source table: hashes for inline
 * scripts, compression of the files, and the order and escaping of the generated entries.
 * Compressed data goes through the program's own decompressor, so both sides must agree on the
 * format.
 */
#include "web_ui_bundle.h"

#include "config/embedded_ui.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <span>

using namespace quillmarsh;

TEST(EmbedWebUi, PolicyHashesAreBase64Sha256InQuotes) {
  EXPECT_EQ(tools::csp_sha256(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(tools::csp_sha256("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
}

TEST(EmbedWebUi, InlineScriptsAreTheScriptElementsWithoutSource) {
  // Tag names match in upper case too, a script with src is skipped, and an empty inline script is
  // kept as an empty text. Line breaks stay in the text because the hash covers them.
  const auto texts = tools::inline_script_texts(
      "<!doctype html><html><head><script>alert(1)</script>"
      "<script type=\"module\" src=\"./assets/a.js\"></script></head>"
      "<body><SCRIPT type=\"module\">\nlet a = 1\n</SCRIPT><script></script><p>x</p></body></html>");
  EXPECT_EQ(texts, (std::vector<std::string>{"alert(1)", "\nlet a = 1\n", ""}));
  EXPECT_TRUE(tools::inline_script_texts("<html><body><div id=\"root\"></div></body></html>").empty());
}

TEST(EmbedWebUi, CompressedStreamsDecompressToThePlainBytes) {
  std::string binary;
  // Steps through all values from 0 to 250, so the data holds zero bytes and bytes above 127, and
  // it repeats after 251 bytes.
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) % 251);
  for (const auto& [plain, text] : {std::pair<std::string, bool>{"", true}, {"console.log('x')\n", true},
                                    {std::string(300000, 'a'), true}, {binary, false}}) {
    const auto stream = tools::brotli_compress(plain, text);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size());
    EXPECT_EQ(config::embedded_ui::decompress({"/x", bytes}), plain);
  }
}

TEST(EmbedWebUi, GeneratedSourceListsFilesInKeyOrderWithTheirHashes) {
  test::TempDir dist;
  std::filesystem::create_directories(dist.path() / "assets" / "nested");
  test::write_file(dist / "index.html", "<html><body><div id=\"root\"></div></body></html>");
  test::write_file(dist / "inline.html", "<html><head><script>alert(1)</script></head></html>");
  test::write_file(dist.path() / "assets" / "b.js", "alert(1)");
  test::write_file(dist.path() / "assets" / "nested" / "a\"q.css", "body{}");
  const auto source = tools::generate_table_source(dist.path());

  const auto css = source.find("{\"/assets/nested/a\\\"q.css\", FILE_");
  const auto script = source.find("{\"/assets/b.js\", FILE_");
  const auto shell = source.find("{\"/index.html\", FILE_");
  ASSERT_NE(css, std::string::npos);
  ASSERT_NE(script, std::string::npos);
  ASSERT_NE(shell, std::string::npos);
  // Plain byte order of the keys: "b" comes before "n" inside assets, and "/assets" before
  // "/index.html".
  EXPECT_LT(script, css);
  EXPECT_LT(css, shell);
  // The shared list holds one hash, since index.html has no inline script.
  EXPECT_NE(source.find("SCRIPT_HASHES[] = {\n    \"'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='\",\n};"),
            std::string::npos);
  EXPECT_NE(source.find("{\"/index.html\", {}}"), std::string::npos);
  EXPECT_NE(source.find("{\"/inline.html\", INLINE_HASHES_"), std::string::npos);
}

TEST(EmbedWebUi, ABuildWithoutThePageShellIsRefused) {
  test::TempDir dist;
  test::write_file(dist / "app.js", "x");
  // A build without index.html and a directory that does not exist are refused alike.
  EXPECT_THROW(tools::generate_table_source(dist.path()), std::runtime_error);
  EXPECT_THROW(tools::generate_table_source(dist.path() / "missing"), std::runtime_error);
}

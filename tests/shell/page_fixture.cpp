/*
 * Turns plain files into the kind of table the shell serves pages from, and supplies the sample
 * page and its pictures. FixtureUi sorts the files, compresses each one, hashes the scripts and
 * keeps the plain text beside them for comparison. The table refers to storage inside the
 * FixtureUi object, so it is usable only while that object lives.
 */
#include "shell/page_fixture.h"

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/sha.h>

#include <algorithm>
#include <random>
#include <stdexcept>

namespace quillmarsh::test {

namespace {

std::vector<std::uint8_t> brotli(const std::string& plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 1024);
  // Goes in as the room available and comes back as the bytes written, which is why the buffer is
  // cut to it afterwards.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                             &size, out.data()))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

// The raw 32 bytes, which policy_hash encodes as base64 and sha256_hex as 64 hex digits.
std::string sha256(std::string_view bytes) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

}  // namespace

std::string policy_hash(std::string_view bytes) {
  const auto digest = sha256(bytes);
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(digest.data()), digest.size());
  // The single quotes are part of a hash source in a content security policy, so they belong to
  // the text.
  std::string text = "'sha256-" + std::string(encoded) + "'";
  g_free(encoded);
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  // The bytes must be unsigned: a negative char would index before the digits. For example 0xAF
  // gives digits[10] and digits[15], "af".
  for (unsigned char c : sha256(bytes)) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

FixtureUi::FixtureUi(std::vector<FixtureFile> files) {
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  for (auto& file : files) {
    // The references taken here stay valid because a deque does not move its elements when it
    // grows at the end; a vector would.
    const auto& key = keys_.emplace_back(file.key);
    const auto& stream = streams_.emplace_back(brotli(file.plain));
    files_.push_back(config::embedded_ui::File{key, stream});
    // Only keys ending in .js get a hash, so the inline script in /index.html has none in the
    // table.
    if (key.ends_with(".js")) hashes_.push_back(hash_texts_.emplace_back(policy_hash(file.plain)));
    // The text is moved away last, since compressing and hashing both read it.
    plain_.emplace(file.key, std::move(file.plain));
  }
  table_.files = files_;
  table_.script_hashes = hashes_;
}

std::size_t FixtureUi::compressed_size(const std::string& key) const {
  for (const auto& file : files_)
    if (file.key == key) return file.brotli.size();
  // An unknown key throws, just as plain() does.
  throw std::out_of_range(key);
}

std::string png_bytes(int width, int height, bool noise) {
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  guchar* pixels = gdk_pixbuf_get_pixels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  // The fixed seed makes the noise the same in every run.
  std::mt19937 random(7);
  // x counts bytes, four to a pixel, so x % 4 == 3 is the alpha byte: the flat picture is opaque
  // grey 90, while noise fills alpha too. Rows start at multiples of the stride, which may be
  // larger than width * 4.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width * 4; ++x)
      pixels[y * stride + x] = noise ? static_cast<guchar>(random()) : static_cast<guchar>(x % 4 == 3 ? 255 : 90);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "png", nullptr, nullptr);
  // Copied by length, because PNG data contains zero bytes.
  std::string bytes(buffer, size);
  g_free(buffer);
  g_object_unref(picture);
  return bytes;
}

const FixtureUi& test_page() {
  // Built on the first call and kept until the process exits, so contexts made around it can hold
  // its table's address.
  static const FixtureUi page({
      {"/index.html",
       "<!doctype html>\n<html lang=\"en\" style=\"background-color: #141414;\"><head><meta charset=\"UTF-8\">"
       "<title>Hollowmere</title>"
       "<script type=\"module\" crossorigin src=\"./assets/app-test.js\"></script>"
       "<link rel=\"stylesheet\" crossorigin href=\"./assets/style-test.css\">"
       "<script>window.inlineRan = true;</script>"
       "</head><body style=\"background-color: #141414;\"><div id=\"root\">page-shell-marker</div></body></html>\n"},
      {"/assets/app-test.js", R"JS(
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillmarsh;
window.invoke = (cmd, args) =>
  handler.postMessage(JSON.stringify({ cmd, args: args || {} })).then((text) => JSON.parse(text));
window.report = (key, value) => window.invoke('test_report', { key, value });
window.__QUILLMARSH_SHELL__ = { dispatch(name, payload) { window.report('event:' + name, payload); } };
window.addEventListener('message', (event) => { window.report('frame-message', event.data); });
requestAnimationFrame(() => requestAnimationFrame(() => window.report('ready', {
  href: location.href,
  inlineRan: window.inlineRan === true,
  ownPostMessage: Object.prototype.hasOwnProperty.call(handler, 'postMessage'),
})));
)JS"},
      {"/assets/extra-test.js", "export const unused = 1;\n"},
      {"/assets/style-test.css", "#root { position: fixed; inset: 0; background: rgb(40, 170, 90); color: rgb(40, 170, 90); }\n"},
      {"/icon.png", png_bytes(64, 64, false)},
      {"/logo.png", png_bytes(120, 40, true)},
      {"/vite.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>\n"},
  });
  return page;
}

}  // namespace quillmarsh::test

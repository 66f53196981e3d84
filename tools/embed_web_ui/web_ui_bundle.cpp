/*
 * Turns a directory of built web pages into C++ source text holding the compressed files and their
 * script hashes. The directory is first read into a key-sorted list of entries, and the later
 * passes walk that list in the same order. An entry's index ties the passes together, because it
 * names the byte array that the file table refers to afterwards. Hashes are taken from the plain
 * bytes, not the compressed ones. Failures surface as exceptions, so no partial source is
 * returned.
 */
#include "web_ui_bundle.h"

#include <brotli/encode.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace quillmarsh::tools {

namespace {

constexpr int BROTLI_QUALITY = 11;
constexpr int BROTLI_WINDOW_BITS = 22;

// `key` is the path from the build root with a leading slash, and `plain` holds the file's
// uncompressed bytes.
struct Entry {
  std::string key;
  std::string plain;
};

bool has_extension(std::string_view key, std::initializer_list<std::string_view> extensions) {
  return std::any_of(extensions.begin(), extensions.end(), [&](std::string_view ext) { return key.ends_with(ext); });
}

bool is_script(std::string_view key) { return has_extension(key, {".js", ".mjs"}); }
bool is_html(std::string_view key) { return has_extension(key, {".html", ".htm"}); }
// Only selects the encoder mode, so a text file missing from this list may compress less well but
// still decodes to the same bytes. Matching is case-sensitive.
bool is_text(std::string_view key) {
  return has_extension(key, {".js", ".mjs", ".css", ".html", ".htm", ".svg", ".json", ".txt", ".webmanifest"});
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  // An empty file inserts nothing and sets the fail bit on `bytes`, not on `in`, so the result is
  // an empty string and no error.
  bytes << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + path.string());
  return std::move(bytes).str();
}

std::vector<Entry> read_build(const std::filesystem::path& dist) {
  std::vector<Entry> entries;
  for (const auto& item : std::filesystem::recursive_directory_iterator(dist)) {
    if (!item.is_regular_file()) continue;
    // For example, dist/assets/app.js becomes "/assets/app.js", with forward slashes on every
    // platform.
    auto key = "/" + item.path().lexically_relative(dist).generic_string();
    entries.push_back({std::move(key), read_file(item.path())});
  }
  // Directory iteration order is unspecified; sorting makes the same build always give the same
  // source, which the caller's comparison with the existing output relies on.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  return entries;
}

// A C++ string literal of any bytes. Octal escapes end after three digits, so the character after one is
// never read into it.
std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  // Taking each byte as unsigned keeps values from 0x80 up positive, so 0xC3 is written as \303
  // and a newline as \012.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      std::array<char, 5> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\%03o", c);
      out += escaped.data();
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Visits a node, then its children, then its next sibling, which yields document order. A null
// node ends the walk, so an empty tree adds nothing.
void collect_inline_scripts(xmlNode* node, std::vector<std::string>& texts) {
  for (; node; node = node->next) {
    if (node->type == XML_ELEMENT_NODE && xmlStrcasecmp(node->name, BAD_CAST "script") == 0 &&
        !xmlHasProp(node, BAD_CAST "src")) {
      // The content is a fresh libxml2 allocation that must be released with xmlFree. A script
      // without content still adds an empty string, and so gets a hash.
      std::unique_ptr<xmlChar, decltype(xmlFree)> content(xmlNodeGetContent(node), xmlFree);
      texts.emplace_back(content ? reinterpret_cast<const char*>(content.get()) : "");
    }
    collect_inline_scripts(node->children, texts);
  }
}

}  // namespace

std::string csp_sha256(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digest_size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  // Base64 writes 4 characters for every 3 bytes or part of them, plus a terminating zero. The
  // 32-byte digest gives 44 characters, and the returned length leaves out the zero.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> base64{};
  const int length = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(length)) +
         "'";
}

std::string brotli_compress(std::string_view plain, bool text) {
  std::string out(std::max<std::size_t>(BrotliEncoderMaxCompressedSize(plain.size()), 64), '\0');
  // Passed in as the buffer's capacity and overwritten with the stream's real length, to which the
  // string is then cut.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_QUALITY, BROTLI_WINDOW_BITS, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("Brotli compression failed");
  out.resize(size);
  return out;
}

std::vector<std::string> inline_script_texts(std::string_view html) {
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                     HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET),
      &xmlFreeDoc);
  std::vector<std::string> texts;
  // Without a parsed document the result is an empty list, not an exception.
  if (doc) collect_inline_scripts(xmlDocGetRootElement(doc.get()), texts);
  return texts;
}

std::string generate_table_source(const std::filesystem::path& dist) {
  std::error_code ec;
  // The error_code overload returns false for a missing or unreadable path, so both end in the
  // message below.
  if (!std::filesystem::is_directory(dist, ec))
    throw std::runtime_error("the page build " + dist.string() + " is not a directory");
  const auto entries = read_build(dist);
  if (std::none_of(entries.begin(), entries.end(), [](const Entry& e) { return e.key == "/index.html"; }))
    throw std::runtime_error("the page build " + dist.string() + " has no index.html");

  std::ostringstream out;
  out << "// Generated at build time from the page build; never edit or commit.\n"
         "#include \"config/embedded_ui.h\"\n\n"
         "namespace quillmarsh::config::embedded_ui {\n\nnamespace {\n\n";

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto compressed = brotli_compress(entries[i].plain, is_text(entries[i].key));
    // Escaping the key also keeps a line break in a file name from ending the generated comment
    // early.
    out << "// " << cpp_literal(entries[i].key) << ", " << entries[i].plain.size() << " plain bytes\n"
        << "constexpr std::uint8_t FILE_" << i << "[] = {";
    for (std::size_t b = 0; b < compressed.size(); ++b) {
      if (b % 24 == 0) out << "\n   ";
      // Converting through unsigned char prints a number from 0 to 255; a plain char would be
      // written as a character.
      out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(compressed[b])) << ',';
    }
    out << "\n};\n\n";
  }

  out << "constexpr File FILES[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i)
    out << "    {" << cpp_literal(entries[i].key) << ", FILE_" << i << "},\n";
  out << "};\n\n";

  std::vector<std::string> script_hashes;
  for (const auto& entry : entries)
    if (is_script(entry.key)) script_hashes.push_back(csp_sha256(entry.plain));
  // C++ has no zero-length arrays, so without scripts the array is left out and the table
  // initializer gets "{}" instead.
  if (!script_hashes.empty()) {
    out << "constexpr std::string_view SCRIPT_HASHES[] = {\n";
    for (const auto& hash : script_hashes) out << "    " << cpp_literal(hash) << ",\n";
    out << "};\n\n";
  }

  // Rows are held back because each may name an INLINE_HASHES array that must be declared before
  // the table using it. The required index.html guarantees at least one row.
  std::vector<std::string> inline_entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!is_html(entries[i].key)) continue;
    const auto scripts = inline_script_texts(entries[i].plain);
    std::string hashes_name = "{}";
    if (!scripts.empty()) {
      // The number is the entry's index, so it is unique but may skip values: if only entry 3 has
      // inline scripts, the sole array is INLINE_HASHES_3.
      hashes_name = "INLINE_HASHES_" + std::to_string(i);
      out << "constexpr std::string_view " << hashes_name << "[] = {\n";
      for (const auto& script : scripts) out << "    " << cpp_literal(csp_sha256(script)) << ",\n";
      out << "};\n\n";
    }
    inline_entries.push_back("    {" + cpp_literal(entries[i].key) + ", " + hashes_name + "},\n");
  }
  out << "constexpr InlineScriptHashes INLINE_SCRIPT_HASHES[] = {\n";
  for (const auto& line : inline_entries) out << line;
  out << "};\n\n";

  out << "constexpr Table TABLE{FILES, " << (script_hashes.empty() ? "{}" : "SCRIPT_HASHES")
      << ", INLINE_SCRIPT_HASHES};\n\n"
         "}  // namespace\n\n"
         "const Table& table() { return TABLE; }\n\n"
         "}  // namespace quillmarsh::config::embedded_ui\n";
  return std::move(out).str();
}

}  // namespace quillmarsh::tools

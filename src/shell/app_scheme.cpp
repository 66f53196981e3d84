/*
 * Turns a request path into a finished web response from a table of Brotli-compressed files. A
 * request enters through the callback given to WebKit, which hands its path to serve; there the
 * path is matched to a table entry, the bytes are decompressed, their type is worked out, and an
 * HTML text gets its nonces and policy. The order matters: the type check reads the plain bytes,
 * and the policy step rewrites the body it describes. Nothing is kept between requests, and
 * failures travel as exceptions up to the callback, which turns them into WebKit errors.
 */
#include "shell/app_scheme.h"

#include "config/shell_origins.h"
#include "shell/startup_context.h"
#include "util/log.h"

#include <boost/url/pct_string_view.hpp>
#include <brotli/decode.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quillmarsh::shell::app_scheme {

namespace {

using config::embedded_ui::File;
using config::embedded_ui::Table;

// Binary search, so table.files must be sorted ascending by key; in an unsorted table existing
// entries could be missed. lower_bound stops at the first key not less than the wanted one, which
// may be a different key, hence the equality test. The pointer refers into the table's own
// storage.
const File* find(const Table& table, std::string_view key) {
  auto found = std::lower_bound(table.files.begin(), table.files.end(), key,
                                [](const File& file, std::string_view wanted) { return file.key < wanted; });
  return found != table.files.end() && found->key == key ? &*found : nullptr;
}

// The table's own lookups live with the generated table; the shell keeps to
// the table's data so it runs against any table, a test fixture included.
std::span<const std::string_view> inline_hashes(const Table& table, std::string_view html_key) {
  for (const auto& entry : table.inline_script_hashes)
    if (entry.html_key == html_key) return entry.hashes;
  return {};
}

// Checks the escapes before decoding: a malformed one such as "%zz" gives nullopt, while "/a%20b"
// gives "/a b".
std::optional<std::string> percent_decoded(std::string_view raw) {
  auto checked = boost::urls::make_pct_string_view(raw);
  if (!checked) return std::nullopt;
  return checked->decode();
}

// Only the characters of text are lowered, so the suffix must be passed in lower case: "LOGO.SVG"
// matches ".svg", but a suffix ".SVG" would match nothing.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char wanted, char c) { return std::tolower(static_cast<unsigned char>(c)) == wanted; });
}

std::string fresh_nonce() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
    throw std::runtime_error("no random bytes for a policy nonce");
  return std::to_string(value);
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits at semicolons, then at spaces; the first word of a piece is the name and the others are
// its sources. "default-src 'self'; img-src data: blob:" gives two directives with one and two
// sources. Pieces without a word, as after a trailing semicolon, are dropped, and the order of the
// text is kept.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t at = 0;
  // Here at may equal the size, where substr still gives an empty piece. After the last piece end
  // is the size, so at becomes size + 1 and the loop ends.
  while (at <= policy.size()) {
    auto end = policy.find(';', at);
    if (end == std::string_view::npos) end = policy.size();
    auto text = policy.substr(at, end - at);
    Directive directive;
    std::size_t word = 0;
    while (word < text.size()) {
      while (word < text.size() && text[word] == ' ') ++word;
      auto stop = text.find(' ', word);
      if (stop == std::string_view::npos) stop = text.size();
      if (stop > word) {
        auto token = std::string(text.substr(word, stop - word));
        if (directive.name.empty())
          directive.name = std::move(token);
        else
          directive.sources.push_back(std::move(token));
      }
      word = stop;
    }
    if (!directive.name.empty()) directives.push_back(std::move(directive));
    at = end + 1;
  }
  return directives;
}

// Adds an empty directive at the end when the name is missing. That push_back may move the
// elements, so a reference from an earlier call must not be used after a later one.
Directive& directive_named(std::vector<Directive>& directives, std::string_view name) {
  auto found = std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == name; });
  if (found != directives.end()) return *found;
  directives.push_back(Directive{std::string(name), {}});
  return directives.back();
}

void ensure_self_first(Directive& directive) {
  if (std::find(directive.sources.begin(), directive.sources.end(), "'self'") == directive.sources.end())
    directive.sources.insert(directive.sources.begin(), "'self'");
}

// Replaces each occurrence of `placeholder` by its own fresh nonce.
std::vector<std::string> replace_placeholders(std::string& html, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  while ((at = html.find(placeholder, at)) != std::string::npos) {
    auto nonce = fresh_nonce();
    html.replace(at, placeholder.size(), nonce);
    // Continues behind the inserted nonce, so the new text is not searched again; the nonces come
    // back in document order.
    at += nonce.size();
    nonces.push_back(std::move(nonce));
  }
  return nonces;
}

}  // namespace

// Candidates are tried from the most to the least specific: "/docs/" becomes "/docs", then
// "/docs.html", "/docs/index.html" and last "/index.html". A malformed escape decodes to an empty
// path and so ends at the index page too.
const File* resolve(const Table& table, std::string_view raw_path) {
  auto decoded = percent_decoded(raw_path);
  std::string path = decoded.value_or("");
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  for (const auto& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")})
    if (const File* file = find(table, candidate)) return file;
  return nullptr;
}

std::string content_type_of(std::string_view key, std::string_view bytes) {
  if (ends_with_ignoring_case(key, ".svg")) return "image/svg+xml";
  struct Signature {
    std::string_view magic;
    std::size_t offset;
    std::string_view type;
  };
  // Signatures are tried before extensions, so a PNG stored under a ".jpg" key is still answered
  // as image/png.
  static constexpr std::array<Signature, 5> signatures = {{
      {"\x89PNG\r\n\x1a\n", 0, "image/png"},
      {"\xff\xd8\xff", 0, "image/jpeg"},
      {"GIF87a", 0, "image/gif"},
      {"GIF89a", 0, "image/gif"},
      {"WEBP", 8, "image/webp"},
  }};
  // The size is tested first because substr throws when the offset lies past the end. WebP needs
  // 12 bytes, 8 + 4, and also "RIFF" at the start, since its own magic only begins at byte 8.
  for (const auto& signature : signatures)
    if (bytes.size() >= signature.offset + signature.magic.size() &&
        bytes.substr(signature.offset, signature.magic.size()) == signature.magic &&
        (signature.type != "image/webp" || bytes.substr(0, 4) == "RIFF"))
      return std::string(signature.type);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> extensions = {{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain"},
      {".webmanifest", "application/manifest+json"},
  }};
  for (const auto& [extension, type] : extensions)
    if (ends_with_ignoring_case(key, extension)) return std::string(type);
  return "application/octet-stream";
}

std::string policy_for_html(std::string& html, std::string_view base_policy,
                            std::span<const std::string_view> script_hashes,
                            std::span<const std::string_view> inline_hashes) {
  auto directives = parse_policy(base_policy);
  const auto script_nonces = replace_placeholders(html, SCRIPT_NONCE_PLACEHOLDER);
  const auto style_nonces = replace_placeholders(html, STYLE_NONCE_PLACEHOLDER);

  // This reference points into directives and is used up before style-src is looked up below,
  // because that lookup may append and move the elements.
  auto& script = directive_named(directives, "script-src");
  ensure_self_first(script);
  for (const auto& nonce : script_nonces) script.sources.push_back("'nonce-" + nonce + "'");
  for (auto hash : script_hashes) script.sources.emplace_back(hash);
  for (auto hash : inline_hashes) script.sources.emplace_back(hash);
  // Without a style placeholder in the text, style-src stays as the base policy has it and is not
  // created.
  if (!style_nonces.empty()) {
    auto& style = directive_named(directives, "style-src");
    for (const auto& nonce : style_nonces) style.sources.push_back("'nonce-" + nonce + "'");
  }

  std::string policy;
  for (const auto& directive : directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    for (const auto& source : directive.sources) policy += " " + source;
  }
  return policy;
}

// Feeds the whole input at once and drains the output in 64 KiB pieces until the decoder reports
// the end. Since no further input can follow, a request for more means a truncated stream, and
// empty input ends there as well.
std::string decompress(std::span<const std::uint8_t> brotli) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) throw std::runtime_error("cannot create a Brotli decoder");
  std::string plain;
  std::size_t available_in = brotli.size();
  const std::uint8_t* next_in = brotli.data();
  std::array<std::uint8_t, 64 * 1024> chunk;
  for (;;) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Taken before the result is examined, because the call that reports success can also deliver
    // the last bytes. Only the filled part counts: with 65,000 of 65,536 bytes left free, 536 are
    // appended.
    plain.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) throw std::runtime_error("trailing bytes after the Brotli stream");
      return plain;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) throw std::runtime_error("truncated Brotli stream");
    throw std::runtime_error(std::string("damaged Brotli stream: ") +
                             BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
  }
}

Response serve(const Table& table, std::string_view raw_path, std::string_view base_policy) {
  const File* file = resolve(table, raw_path);
  if (!file) return Response{404, "text/plain", {}, "not found"};
  Response response;
  response.body = decompress(file->brotli);
  // Uses the key of the entry found, not the requested path, so a client-side route that fell back
  // to "/index.html" is typed as HTML and gets a policy.
  response.content_type = content_type_of(file->key, response.body);
  if (response.content_type == "text/html") {
    auto policy = policy_for_html(response.body, base_policy, table.script_hashes, inline_hashes(table, file->key));
    response.headers.emplace_back("Content-Security-Policy", std::move(policy));
  }
  return response;
}

namespace {

// Exceptions are caught here because they must not unwind through WebKit's C code. A missing file
// is not an error in this sense: it goes out as a normal response with status 404.
void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const StartupContext*>(data);
  Response response;
  try {
    const char* path = webkit_uri_scheme_request_get_path(request);
    response = serve(*context.ui, path ? path : "", context.config.content_security_policy);
  } catch (const std::exception& error) {
    util::log::get("quillmarsh_lib::shell::app_scheme")
        ->error("[Shell] cannot serve {}: {}", webkit_uri_scheme_request_get_uri(request), error.what());
    GError* failure = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, error.what());
    webkit_uri_scheme_request_finish_error(request, failure);
    g_error_free(failure);
    return;
  }
  // The string moves to the heap so that its bytes stay in place while WebKit reads the stream;
  // the GBytes deletes it when its last reference goes.
  auto* bytes = new std::string(std::move(response.body));
  GBytes* body = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
  // The type also goes in the header list, which is what the page's fetch() reads.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes over the headers here, so they are not released below, unlike the reply,
  // the stream and the bytes.
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

// WebKit keeps the bare address of context for later requests, so it must outlive the web context;
// the const_cast only fits the gpointer parameter, and answer reads it as const again.
void register_scheme(WebKitWebContext* web_context, const StartupContext& context) {
  const std::string scheme(config::SHELL_SCHEME);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &answer, const_cast<StartupContext*>(&context),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace quillmarsh::shell::app_scheme

// The app's own URI scheme ("quillmarsh://localhost/..."): serves the
// embedded page table, decompressing each file per request. A path that is
// not in the table (a client-side route such as "/settings/network", or a
// stale script name) is answered with the page shell. HTML answers carry the
// content security policy with the table's script hashes and fresh nonces for
// the nonce placeholders of the HTML text.
#pragma once

#include "config/embedded_ui.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace quillmarsh::shell {

struct StartupContext;

namespace app_scheme {

// Placeholders in an HTML file that are replaced by a fresh nonce per answer.
inline constexpr std::string_view SCRIPT_NONCE_PLACEHOLDER = "__QUILLMARSH_SCRIPT_NONCE__";
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__QUILLMARSH_STYLE_NONCE__";

struct Response {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The answer for a request path as it stands in the URL (percent-encoded).
// Throws std::runtime_error when the stored file does not decompress.
Response serve(const config::embedded_ui::Table& table, std::string_view raw_path, std::string_view base_policy);

// The table entry a request path resolves to (after the fallbacks), or null
// when even "/index.html" is missing.
const config::embedded_ui::File* resolve(const config::embedded_ui::Table& table, std::string_view raw_path);

// SVG by name; PNG, JPEG, GIF and WebP by their bytes; else by extension;
// "application/octet-stream" when nothing is known.
std::string content_type_of(std::string_view key, std::string_view bytes);

// Replaces the nonce placeholders in `html` and answers the policy for it:
// `base_policy` with the nonces, the script hashes and the file's inline
// script hashes added ("'self'" first in script-src when it lacks it).
std::string policy_for_html(std::string& html, std::string_view base_policy,
                            std::span<const std::string_view> script_hashes,
                            std::span<const std::string_view> inline_hashes);

// The plain bytes of one Brotli stream; throws std::runtime_error when the
// stream is damaged or incomplete.
std::string decompress(std::span<const std::uint8_t> brotli);

// Registers the scheme with the web context (secure and CORS-enabled, so the
// page may call the loopback API); requests are served from `context`.
void register_scheme(WebKitWebContext* web_context, const StartupContext& context);

}  // namespace app_scheme
}  // namespace quillmarsh::shell

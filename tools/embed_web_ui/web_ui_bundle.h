// Build-time half of the embedded web UI: turns a page build directory
// (frontend/dist) into the C++ source of config::embedded_ui::table(). Every
// file becomes one Brotli stream (22-bit window), keyed by its path from the
// build root and sorted by key; every script module gets the content security
// policy hash of its plain bytes, and every HTML file the hashes of its inline
// scripts. Runs only inside the build, never in the program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::tools {

// "'sha256-<standard Base64 of the SHA-256 digest of bytes>'".
std::string csp_sha256(std::string_view bytes);

// One Brotli stream of `plain` (quality 11, 22-bit window). Throws std::runtime_error when the encoder fails.
std::string brotli_compress(std::string_view plain, bool text);

// The text of every inline script (a script element without a src attribute) of an HTML document, in
// document order, as a browser hashes it for the policy.
std::vector<std::string> inline_script_texts(std::string_view html);

// The complete generated source for the build directory `dist`. Throws std::runtime_error when the
// directory cannot be read or has no "/index.html" (the page shell every unknown path falls back to).
std::string generate_table_source(const std::filesystem::path& dist);

}  // namespace quillmarsh::tools

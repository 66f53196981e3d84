// File services of the HTTP server: the thumbnails directory, the web UI
// bundles, the icon and the single-page fallback (from the page folder, or
// from the page compiled into the program when there is no folder). GET and HEAD only, single
// byte ranges, content type by extension; nothing outside the served
// directory can be reached.
//
// Every function here but serve_directory_from_cache touches the file
// system (it opens the file to check that it can be read, the connection
// sends it later): call them through run_blocking (server/blocking.h), never
// on an io_context thread.
#pragma once

#include "server/http.h"

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmarsh::server {

// Serves `relative_path` (the raw request path with the mount prefix
// removed; "" or "/" is the directory itself) from `root`. Methods other
// than GET and HEAD get 405 with Allow "GET,HEAD". A path ending in "/"
// names that directory's index.html. A missing file (also one whose name is
// too long for the system), a directory, or a path that is not a plain
// relative path below `root` (".." or "." segments, empty segments, encoded
// "/" or NUL, bad escapes, a symbolic link leading outside) answers 404 with
// an empty body, unless `not_found_file` is given:
// then that file is served instead (the single-page fallback's start page).
// Other read errors answer 500 and log "Failed to read file".
Response serve_directory(const std::filesystem::path& root, const Request& request,
                         std::string_view relative_path,
                         const std::optional<std::filesystem::path>& not_found_file = std::nullopt);

// The same answer as serve_directory, given only when it can be had from
// the kernel's caches alone (every name on the file's path already looked up
// once, so the lookup cannot wait for the disk): cheap enough to call on a
// network thread. Nothing when the lookup would have to wait, or the system
// cannot look up from its caches alone (before Linux 5.12): call
// serve_directory on the blocking pool then.
std::optional<Response> serve_directory_from_cache(
    const std::filesystem::path& root, const Request& request, std::string_view relative_path,
    const std::optional<std::filesystem::path>& not_found_file = std::nullopt);

// Serves one fixed file whatever the path.
Response serve_file(const std::filesystem::path& file, const Request& request);

// The page compiled into the program, for a start without a page folder:
// `read` gives the plain bytes of the file stored under a key (the path from
// the page build's root: "/index.html", "/assets/index-<hash>.js"), or
// nothing; `modified` stands for every file's modification time (the
// program's own). `read` may be called from any thread at once.
struct EmbeddedFiles {
  std::function<std::optional<std::string>(std::string_view key)> read;
  std::time_t modified = 0;
};

// Serves `relative_path` (as for serve_directory) of the compiled-in files
// below `prefix` ("" for the root, "/assets"), with the same answers as
// serve_directory over a folder that holds them: GET and HEAD only, a plain
// relative path, "index.html" for a path ending in "/", Content-Type by
// extension, Last-Modified, single byte ranges. A missing file answers 404
// with an empty body, or with `not_found_key` the file stored there (the
// start page). May decompress: call it through run_blocking too.
Response serve_embedded(const EmbeddedFiles& files, const Request& request, std::string_view prefix,
                        std::string_view relative_path,
                        const std::optional<std::string>& not_found_key = std::nullopt);

// Answers a file region for the request's Range header: 200 for the whole
// file, 206 with Content-Range for one satisfiable range, 416 otherwise
// ("Cannot serve multipart range requests" for several ranges), with
// Content-Range "bytes */size". A Range value that does not parse, a Range
// on HEAD and a Range whose If-Range does not match the file's date are
// ignored (200). Sets Content-Type from `content_type`, Content-Length,
// Accept-Ranges, Last-Modified; the body is a FileBody region. Does not
// check the method.
Response file_response(const std::filesystem::path& file, const Request& request, std::string_view content_type);
// The same for a file the caller already opened (read-only) and checked:
// the answer is sent from `opened`; anything but a regular file answers 404.
Response file_response(const std::filesystem::path& file, std::shared_ptr<OpenFile> opened, const Request& request,
                       std::string_view content_type);

// One row of the Content-Type table: an extension in lower case and its type.
struct MimeRow {
  std::string_view extension;
  std::string_view type;
};

// The Content-Type table, sorted by extension: the system's MIME list
// (media-types, read at build time; the first type listed for an extension)
// with the program's own rows over it.
std::span<const MimeRow> mime_table();

// The Content-Type of a file by its name: the table's type for the text
// after the name's last dot, compared without regard to letter case.
// "application/octet-stream" when there is no such text (README, "noext.",
// a hidden name such as ".mp3", "..", "/") or the table lacks it.
std::string_view mime_type_for(const std::filesystem::path& file);

}  // namespace quillmarsh::server

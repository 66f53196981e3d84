// A file fetched over the upstream client (server/upstream.h) straight to
// disk: the answer is read piece by piece and each piece is written before
// the next is read, the SHA-256 is taken as the bytes arrive (never in a
// second pass; on a thread of its own, one piece behind the reading), and the file is flushed to disk (fsync) before it counts as
// complete. Redirects are followed by hand, at most `max_redirects` in a
// row, and optionally only to https:// addresses.
//
// Callers choose their own limits and texts: the outcome says what went
// wrong (`failure`) and carries the client's own description (`detail`).
//
// Blocking: the exchange runs on a runtime of its own, made and ended here.
// `stop` is asked every few milliseconds; once it answers true the transfer
// ends at once with Failure::Stopped and the file is removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::server {

struct StreamedDownload {
  std::string url;
  // Where the bytes go. Created (or truncated) only once a success status
  // arrived, so a refused request leaves no file.
  std::filesystem::path file;
  // Set: after the checks pass, `file` is renamed onto this path (replacing
  // a non-directory entry). A failed rename keeps `file`.
  std::optional<std::filesystem::path> rename_to;
  // Permission bits of a created file (before the process's umask).
  unsigned file_mode = 0644;
  // The body must be exactly this long; a longer one is given up at its
  // first extra byte.
  std::optional<std::uint64_t> expected_size;
  // Lower-case hexadecimal SHA-256 the body must have.
  std::optional<std::string> expected_sha256;
  bool https_only = false;
  unsigned max_redirects = 10;
  // Connecting, name resolution and the TLS handshake included.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // Given up when no byte arrives for this long (the answer's head too).
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Everything, from the first connection to the last byte.
  std::optional<std::chrono::milliseconds> whole_timeout;
  // After each piece was written: bytes so far, and the length the answer
  // declared (Content-Length, when not 0).
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> declared)> on_progress;
  // Asked every few milliseconds; true ends the transfer.
  std::function<bool()> stop;
};

struct DownloadOutcome {
  enum class Failure {
    None,
    Stopped,      // `stop` said so
    Request,      // no answer head: connection, TLS, protocol, time
    Redirect,     // too many redirects, or one to a refused address
    Status,       // the final answer's status is not 2xx (`status` holds it)
    CreateFile,   // the file could not be created
    Body,         // the body broke off or stalled
    Write,        // a write, the flush or the close failed
    TooLong,      // more bytes than `expected_size`
    SizeMismatch, // fewer bytes than `expected_size`
    Digest,       // another SHA-256 than `expected_sha256`
    Rename,       // the rename onto `rename_to` failed (`file` kept)
  };
  Failure failure = Failure::None;
  std::string detail;
  unsigned status = 0;
  std::uint64_t received = 0;
  std::string sha256;
  bool ok() const { return failure == Failure::None; }
};

DownloadOutcome download_to_file(const StreamedDownload& download);

// Whether `status` sends the client elsewhere (301, 302, 303, 307, 308).
bool is_redirect_status(unsigned status);
// The address a Location field leads to from `base` (fragment dropped), or
// nothing when it cannot be understood.
std::optional<std::string> resolve_redirect_location(const std::string& base, std::string_view location);

// The lower-case hexadecimal form of `length` bytes.
std::string lower_hex(const unsigned char* bytes, std::size_t length);

}  // namespace quillmarsh::server

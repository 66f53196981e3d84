/*
 * Supplies the working parts behind the request and response records: splitting a target, looking
 * up headers, building buffered answers and keeping a large body in a file. A spooled body is
 * filled by appends that advance one byte count, and both ways of reading it back are bounded by
 * that count, so appending has to be finished first. File errors surface as exceptions carrying
 * the system's error code, while a missing header or route capture is an empty optional. Lookups
 * return views into the record's own storage rather than copies.
 */
#include "server/http.h"

#include <boost/beast/core/string.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace quillmarsh::server {

// The view points into `headers`, so it must not be used after that field is erased or replaced.
// Names match without regard to case.
std::optional<std::string_view> Request::header(http::field name) const {
  auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto found = headers.find(boost::beast::string_view(name.data(), name.size()));
  if (found == headers.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

void Request::set_target(std::string target_text) {
  target = std::move(target_text);
  // The view is taken from the stored member, after the move, because the argument no longer holds
  // the text. "/a?x=1" gives path "/a" and query "x=1"; "/a?" gives a query that is present but
  // empty; "?x" gives path "/".
  const std::string_view whole = target;
  const auto question = whole.find('?');
  path.assign(whole.substr(0, question));
  if (question == std::string_view::npos) {
    query.reset();
  } else {
    query.emplace(whole.substr(question + 1));
  }
  if (path.empty()) path = "/";
}

Response Response::json(const nlohmann::json& value, http::status status) {
  Response response;
  response.status = status;
  response.headers.set(http::field::content_type, "application/json");
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw here.
  response.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return response;
}

Response Response::text(http::status status, std::string body, std::string_view content_type) {
  Response response;
  response.status = status;
  response.headers.set(http::field::content_type, content_type);
  response.body = std::move(body);
  return response;
}

Response Response::empty(http::status status) {
  Response response;
  response.status = status;
  response.body = std::string();
  return response;
}

const std::string& Response::text_body() const {
  // Static, so that the returned reference stays valid after the call.
  static const std::string none;
  if (auto* text = std::get_if<std::string>(&body)) return *text;
  return none;
}

namespace {

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// An unnamed file in `folder`; where the file system has no unnamed files,
// a named one that is removed at once.
int open_unnamed_file(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // These errors lead to the named fallback; any other, such as a full disk or missing permission,
  // is thrown.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_errno("cannot create the request body file");
  // mkostemp writes the chosen name over the X characters, so the string must be writable, and the
  // unlink below needs that result.
  std::string pattern = (folder / ".request-body-XXXXXX").string();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw_errno("cannot create the request body file");
  ::unlink(pattern.c_str());
  return fd;
}

}  // namespace

void SpooledBody::append(std::string_view bytes) {
  if (!fd_) fd_.reset(open_unnamed_file(folder_));
  while (!bytes.empty()) {
    // Writing at `size_` needs no file position. After a short write, say 600 of 1000 bytes,
    // `size_` grows by 600 and the loop writes the other 400 behind them.
    const ssize_t written = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write the request body file");
    }
    size_ += static_cast<std::uint64_t>(written);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::size_t SpooledBody::read_at(std::uint64_t offset, char* buffer, std::size_t length) const {
  if (!fd_ || offset >= size_) return 0;
  for (;;) {
    const ssize_t got = ::pread(fd_.get(), buffer, length, static_cast<off_t>(offset));
    // May be fewer bytes than asked for; callers that need them all must loop, as copy_to does.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw_errno("cannot read the request body file");
  }
}

void SpooledBody::copy_to(int out_fd, std::uint64_t offset, std::uint64_t length) const {
  if (offset + length > size_ || (length > 0 && !fd_))
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "range outside the request body");
  // The kernel advances this offset as it copies, so the buffered loop resumes exactly where
  // copying stopped: if 4 of 10 MiB went through, it starts 4 MiB further on with 6 left.
  auto in_offset = static_cast<off64_t>(offset);
  std::uint64_t left = length;
  while (left > 0) {
    const ssize_t copied = ::copy_file_range(fd_.get(), &in_offset, out_fd, nullptr, left, 0);
    if (copied > 0) {
      left -= static_cast<std::uint64_t>(copied);
      continue;
    }
    if (copied < 0 && errno == EINTR) continue;
    // The kernel cannot copy between these two files, or copied nothing; the remainder is left to
    // the loop below.
    if (copied == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    throw_errno("cannot copy the request body");
  }
  // What the kernel would not copy goes through a buffer.
  std::string buffer(std::min<std::uint64_t>(left, 1024 * 1024), '\0');
  while (left > 0) {
    const std::size_t got = read_at(static_cast<std::uint64_t>(in_offset), buffer.data(),
                                    static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
    // Without this check a file shorter than `size_` would keep the loop running forever, since
    // `left` would stop shrinking.
    if (got == 0) throw std::system_error(std::make_error_code(std::errc::io_error), "request body file ended early");
    std::string_view piece(buffer.data(), got);
    while (!piece.empty()) {
      const ssize_t written = ::write(out_fd, piece.data(), piece.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        throw_errno("cannot write the copy of the request body");
      }
      piece.remove_prefix(static_cast<std::size_t>(written));
    }
    in_offset += static_cast<off64_t>(got);
    left -= got;
  }
}

std::shared_ptr<OpenFile> OpenFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    throw std::filesystem::filesystem_error("Failed to open file", path, std::error_code(errno, std::generic_category()));
  return std::make_shared<OpenFile>(fd);
}

// The earliest capture added under a name wins. The view is into `values_`, so a later add or pop
// can invalidate it.
std::optional<std::string_view> RouteParams::get(std::string_view name) const {
  for (const auto& [key, value] : values_)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

}  // namespace quillmarsh::server

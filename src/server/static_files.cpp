#include "server/static_files.h"

#include "util/encoding.h"
#include "util/log.h"
#include "util/text.h"
#include "util/unique_fd.h"

#include <boost/url/pct_string_view.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <limits>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace quillmarsh::server {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOG_TARGET = "quillmarsh_lib::server";
constexpr std::string_view MULTIPART_REFUSAL = "Cannot serve multipart range requests";

// --- looking at the file -------------------------------------------------

struct FileInfo {
  std::uint64_t size = 0;
  std::time_t modified = 0;
};


// WouldWait: the lookup was to answer from the kernel's caches alone and
// could not (or the system cannot tell).
enum class Probe { Found, Missing, Failed, WouldWait };

// How a file is looked up: as any open does, or only when every name on its
// path is in the kernel's cache already (openat2's RESOLVE_CACHED), so that
// the lookup never waits for the disk.
enum class Lookup { MayWait, CachedOnly };

struct ProbeResult {
  Probe kind = Probe::Missing;
  FileInfo info;
  std::error_code error;
  std::shared_ptr<OpenFile> opened;
};

// Opens the file once so that an unreadable file is an error here rather
// than a dropped connection later; the connection sends from this descriptor.
// O_NONBLOCK keeps a FIFO from stalling the open; such entries are refused
// below anyway. Directories and other non-regular entries count as missing:
// the served directories hold plain files only, and there are no listings.
constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

int open2(int directory, const char* path, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, directory, path, &how, sizeof how));
}

int open_for_reading(const fs::path& file, Lookup lookup) {
  if (lookup == Lookup::MayWait) return ::open(file.c_str(), READ_FLAGS);
  return open2(AT_FDCWD, file.c_str(), READ_FLAGS, RESOLVE_CACHED);
}

// What openat2 fails with when it cannot do what was asked rather than
// because of the file: EAGAIN when a cached-only lookup would have to wait,
// the others on kernels without RESOLVE_CACHED (EINVAL) or openat2 (ENOSYS),
// or where a sandbox refuses the call.
bool openat2_declined(int error) {
  return error == EAGAIN || error == EINVAL || error == ENOSYS || error == E2BIG || error == EPERM;
}

// The probe of an open that failed with `error`.
ProbeResult failed_open(int error, Lookup lookup) {
  ProbeResult result;
  if (lookup == Lookup::CachedOnly && openat2_declined(error)) {
    result.kind = Probe::WouldWait;
  } else if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) {
    // A name longer than the system takes cannot name a file that exists.
    result.kind = Probe::Missing;
  } else {
    result.kind = Probe::Failed;
    result.error = std::error_code(error, std::generic_category());
  }
  return result;
}

ProbeResult probe_opened(std::shared_ptr<OpenFile> fd) {
  ProbeResult result;
  struct stat info {};
  if (::fstat(fd->fd(), &info) != 0) {
    result.kind = Probe::Failed;
    result.error = std::error_code(errno, std::generic_category());
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.kind = Probe::Missing;
    return result;
  }
  result.kind = Probe::Found;
  result.info.size = static_cast<std::uint64_t>(info.st_size);
  result.info.modified = info.st_mtim.tv_sec;
  result.opened = std::move(fd);
  return result;
}

ProbeResult probe_file(const fs::path& file, Lookup lookup) {
  const int fd = open_for_reading(file, lookup);
  if (fd < 0) return failed_open(errno, lookup);
  return probe_opened(std::make_shared<OpenFile>(fd));
}

// Opens `relative` (a plain relative path) below the directory `root` when
// no symbolic link lies on the way from the directory to the file, which
// puts the file below the directory's real location without looking at
// either's real location. -1 and the error otherwise: ELOOP when a link was met.
int open_below(const fs::path& root, const fs::path& relative, Lookup lookup, int& error) {
  const std::uint64_t cached = lookup == Lookup::CachedOnly ? RESOLVE_CACHED : 0;
  util::UniqueFd directory(open2(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, cached));
  if (!directory) {
    error = errno;
    return -1;
  }
  const int fd = open2(directory.get(), relative.c_str(), READ_FLAGS, RESOLVE_NO_SYMLINKS | cached);
  error = fd < 0 ? errno : 0;
  return fd;
}

Response read_failure(const fs::path& file, const std::error_code& error) {
  util::log::get(LOG_TARGET)->error("Failed to read file: {}: {}", file.string(), error.message());
  return Response::empty(http::status::internal_server_error);
}

bool is_served_method(const Request& request) { return request.method == "GET" || request.method == "HEAD"; }

Response method_not_allowed() {
  Response response = Response::empty(http::status::method_not_allowed);
  response.set_header(http::field::allow, "GET,HEAD");
  return response;
}

// --- paths ---------------------------------------------------------------

// The file below the served directory that `raw` names (with "index.html"
// appended for a directory request), or nothing when `raw` is not a plain
// relative path: every segment must decode to a real name, so "..", ".",
// empty segments, encoded slashes and NUL bytes are all refused.
std::optional<fs::path> plain_relative_path(std::string_view raw) {
  if (raw.starts_with('/')) raw.remove_prefix(1);
  fs::path relative;
  bool directory_request = raw.empty();
  while (!raw.empty()) {
    auto slash = raw.find('/');
    std::string_view encoded = raw.substr(0, slash);
    if (slash == std::string_view::npos) {
      raw = {};
    } else {
      raw.remove_prefix(slash + 1);
      if (raw.empty()) directory_request = true;
    }
    auto checked = boost::urls::make_pct_string_view(encoded);
    if (!checked) return std::nullopt;
    std::string segment = checked->decode();
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return std::nullopt;
    relative /= segment;
  }
  if (directory_request) relative /= "index.html";
  return relative;
}

// A symbolic link inside the directory may still point outside it; only
// files whose real location is below the directory's real location are
// served.
bool stays_under(const fs::path& root, const fs::path& file, std::error_code& error) {
  auto real_root = fs::weakly_canonical(root, error);
  if (error) return false;
  auto real_file = fs::weakly_canonical(file, error);
  if (error) return false;
  auto relative = real_file.lexically_relative(real_root);
  if (relative.empty()) return false;
  auto first = *relative.begin();
  return first != ".." && first != ".";
}

// --- the answer ------------------------------------------------------------

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Decimal digits only; a value too large for 64 bits saturates, which keeps
// its meaning ("past the end") for every use below.
std::optional<std::uint64_t> parse_position(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (MAX - digit) / 10 ? MAX : value * 10 + digit;
  }
  return value;
}

struct RangeSpec {
  std::optional<std::uint64_t> first;  // absent for a suffix range
  std::optional<std::uint64_t> last;   // absent for "first-"; the suffix length otherwise
};

// The ranges of a "bytes=" Range value, or nothing when the value is not
// one (another unit, a malformed element, a first position after the last).
std::optional<std::vector<RangeSpec>> parse_ranges(std::string_view value) {
  value = trim(value);
  constexpr std::string_view UNIT = "bytes=";
  if (value.size() < UNIT.size()) return std::nullopt;
  for (std::size_t i = 0; i < UNIT.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(value[i])) != UNIT[i]) return std::nullopt;
  value.remove_prefix(UNIT.size());

  std::vector<RangeSpec> ranges;
  while (true) {
    auto comma = value.find(',');
    auto element = trim(value.substr(0, comma));
    if (!element.empty()) {
      auto dash = element.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      auto before = element.substr(0, dash);
      auto after = element.substr(dash + 1);
      RangeSpec spec;
      if (before.empty()) {
        spec.last = parse_position(after);
        if (!spec.last) return std::nullopt;
      } else {
        spec.first = parse_position(before);
        if (!spec.first) return std::nullopt;
        if (!after.empty()) {
          spec.last = parse_position(after);
          if (!spec.last || *spec.last < *spec.first) return std::nullopt;
        }
      }
      ranges.push_back(spec);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (ranges.empty()) return std::nullopt;
  return ranges;
}

// The byte span [offset, offset + length) of one range in a file of `size`
// bytes, or nothing when no byte of the file is in it.
std::optional<std::pair<std::uint64_t, std::uint64_t>> resolve_range(const RangeSpec& spec, std::uint64_t size) {
  if (size == 0) return std::nullopt;
  if (!spec.first) {
    if (*spec.last == 0) return std::nullopt;
    auto length = std::min(*spec.last, size);
    return std::pair{size - length, length};
  }
  if (*spec.first >= size) return std::nullopt;
  auto last = spec.last ? std::min(*spec.last, size - 1) : size - 1;
  return std::pair{*spec.first, last - *spec.first + 1};
}

Response range_not_satisfiable(std::uint64_t size, std::string body = {}) {
  Response response = body.empty()
                          ? Response::empty(http::status::range_not_satisfiable)
                          : Response::text(http::status::range_not_satisfiable, std::move(body));
  response.set_header(http::field::content_range, fmt::format("bytes */{}", size));
  response.set_header(http::field::accept_ranges, "bytes");
  return response;
}

// The head of the answer for a file of `info.size` bytes: 200 or 206 with its
// fields, and the bytes to send, or a refusal (416) to answer as it is.
struct FileHead {
  Response response;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool refused = false;
};

FileHead file_head(const FileInfo& info, const Request& request, std::string_view content_type) {
  std::string last_modified = util::http_date(info.modified);

  // Ranges apply to GET only; a HEAD describes the whole file. An If-Range
  // that does not match the file's current date means the client's partial
  // copy is stale, so it gets the whole file instead of a piece of another one.
  std::optional<std::vector<RangeSpec>> ranges;
  if (request.method == "GET") {
    if (auto range_value = request.header(http::field::range)) {
      auto if_range = request.header(http::field::if_range);
      if (!if_range || trim(*if_range) == last_modified) ranges = parse_ranges(*range_value);
    }
  }

  FileHead head;
  head.length = info.size;
  if (ranges) {
    if (ranges->size() > 1)
      return {range_not_satisfiable(info.size, std::string(MULTIPART_REFUSAL)), 0, 0, true};
    auto span = resolve_range(ranges->front(), info.size);
    if (!span) return {range_not_satisfiable(info.size), 0, 0, true};
    std::tie(head.offset, head.length) = *span;
    head.response.status = http::status::partial_content;
    head.response.set_header(http::field::content_range,
                             fmt::format("bytes {}-{}/{}", head.offset, head.offset + head.length - 1, info.size));
  }
  head.response.set_header(http::field::content_type, content_type);
  head.response.set_header(http::field::content_length, std::to_string(head.length));
  head.response.set_header(http::field::last_modified, last_modified);
  head.response.set_header(http::field::accept_ranges, "bytes");
  return head;
}

Response answer_found(const fs::path& file, const FileInfo& info, std::shared_ptr<OpenFile> opened,
                      const Request& request, std::string_view content_type) {
  auto head = file_head(info, request, content_type);
  if (head.refused) return std::move(head.response);
  head.response.body = FileBody{file, head.offset, head.length, std::move(opened)};
  return std::move(head.response);
}

std::string lower_extension(const fs::path& file) {
  std::string extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  return util::ascii_lower(extension);
}

}  // namespace

namespace {

// The rows that hold over the system's MIME list (/etc/mime.types, read at
// build time into mime_types.inc). First the types music files, their
// artwork and the videos beside them are answered with, which players and
// the page expect as they are (the system list says audio/x-wav, audio/mp4
// for m4a, audio/x-aiff, and knows no m4b or mka). Then the program's own
// choices: text is declared UTF-8, transport streams are video whatever
// else ts and mts may be, and the rest keep what the program always served
// whichever media-types release the builder has.
constexpr MimeRow OWN_ROWS[] = {
    // music, artwork and video
    {"mp3", "audio/mpeg"},
    {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"m4a", "audio/m4a"},
    {"m4b", "audio/m4b"},
    {"aac", "audio/aac"},
    {"wav", "audio/wav"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"wma", "audio/x-ms-wma"},
    {"mka", "audio/x-matroska"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"webp", "image/webp"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mkv", "video/x-matroska"},
    // images
    {"jfif", "image/jpeg"},
    {"avif", "image/avif"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"jxl", "image/jxl"},
    // web UI
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
    {"wasm", "application/wasm"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    // video
    {"mov", "video/quicktime"},
    {"m4v", "video/x-m4v"},
    {"avi", "video/x-msvideo"},
    {"ts", "video/mp2t"},
    {"m2ts", "video/mp2t"},
    {"mts", "video/mp2t"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"ogv", "video/ogg"},
    {"3gp", "video/3gpp"},
    {"flv", "video/x-flv"},
    {"wmv", "video/x-ms-wmv"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"vtt", "text/vtt; charset=utf-8"},
};

constexpr MimeRow SYSTEM_ROWS[] = {
#include "mime_types.inc"
};

constexpr bool is_own(std::string_view extension) {
  return std::any_of(std::begin(OWN_ROWS), std::end(OWN_ROWS),
                     [&](const MimeRow& row) { return row.extension == extension; });
}

constexpr std::size_t TABLE_SIZE =
    std::size(OWN_ROWS) + static_cast<std::size_t>(std::count_if(std::begin(SYSTEM_ROWS), std::end(SYSTEM_ROWS),
                                                                 [](const MimeRow& row) { return !is_own(row.extension); }));

constexpr bool by_extension(const MimeRow& a, const MimeRow& b) { return a.extension < b.extension; }

// One table, merged and sorted while compiling, looked up by binary search.
constexpr std::array<MimeRow, TABLE_SIZE> TABLE = [] {
  std::array<MimeRow, TABLE_SIZE> table{};
  auto end = std::copy(std::begin(OWN_ROWS), std::end(OWN_ROWS), table.begin());
  std::copy_if(std::begin(SYSTEM_ROWS), std::end(SYSTEM_ROWS), end,
               [](const MimeRow& row) { return !is_own(row.extension); });
  std::sort(table.begin(), table.end(), by_extension);
  return table;
}();

static_assert(std::adjacent_find(TABLE.begin(), TABLE.end(), [](const MimeRow& a, const MimeRow& b) {
                return a.extension == b.extension;
              }) == TABLE.end(),
              "an extension has two rows");

}  // namespace

std::span<const MimeRow> mime_table() { return TABLE; }

std::string_view mime_type_for(const fs::path& file) {
  const std::string extension = lower_extension(file);
  if (extension.empty()) return "application/octet-stream";
  const auto found = std::lower_bound(TABLE.begin(), TABLE.end(), MimeRow{extension, {}}, by_extension);
  if (found == TABLE.end() || found->extension != extension) return "application/octet-stream";
  return found->type;
}

namespace {

// Nothing only when `lookup` is CachedOnly and the answer would have needed
// the disk.
// The answer for a file once probed: nothing when the lookup would have had
// to wait, 404 when there is no regular file.
std::optional<Response> answer_probed(const fs::path& file, ProbeResult probe, const Request& request,
                                      std::string_view content_type) {
  switch (probe.kind) {
    case Probe::WouldWait:
      return std::nullopt;
    case Probe::Missing:
      return Response::empty(http::status::not_found);
    case Probe::Failed:
      return read_failure(file, probe.error);
    case Probe::Found:
      break;
  }
  return answer_found(file, probe.info, std::move(probe.opened), request, content_type);
}

std::optional<Response> answer_file(const fs::path& file, const Request& request, std::string_view content_type,
                                    Lookup lookup) {
  return answer_probed(file, probe_file(file, lookup), request, content_type);
}

std::optional<Response> answer_directory(const fs::path& root, const Request& request, std::string_view relative_path,
                                         const std::optional<fs::path>& not_found_file, Lookup lookup) {
  if (!is_served_method(request)) return method_not_allowed();

  auto not_found = [&]() -> std::optional<Response> {
    if (not_found_file) return answer_file(*not_found_file, request, mime_type_for(*not_found_file), lookup);
    return Response::empty(http::status::not_found);
  };

  auto relative = plain_relative_path(relative_path);
  if (!relative) return not_found();
  fs::path file = root / *relative;

  // Nearly always no link lies on the way and the file is known to be
  // inside; otherwise (or without openat2) both real locations are looked up.
  bool inside = false;
  ProbeResult probe;
  int error = 0;
  if (auto fd = std::make_shared<OpenFile>(open_below(root, *relative, lookup, error)); fd->fd() >= 0) {
    probe = probe_opened(std::move(fd));
    inside = true;
  } else if (error != ELOOP && !(lookup == Lookup::MayWait && openat2_declined(error))) {
    probe = failed_open(error, lookup);
  } else {
    probe = probe_file(file, lookup);
  }
  switch (probe.kind) {
    case Probe::WouldWait:
      return std::nullopt;
    case Probe::Missing:
      return not_found();
    case Probe::Failed:
      return read_failure(file, probe.error);
    case Probe::Found:
      break;
  }

  if (!inside) {
    std::error_code real_location_error;
    inside = stays_under(root, file, real_location_error);
    if (real_location_error) return read_failure(file, real_location_error);
    if (!inside) return not_found();
  }
  return answer_found(file, probe.info, std::move(probe.opened), request, mime_type_for(file));
}

}  // namespace

Response file_response(const fs::path& file, const Request& request, std::string_view content_type) {
  return *answer_file(file, request, content_type, Lookup::MayWait);
}

Response file_response(const fs::path& file, std::shared_ptr<OpenFile> opened, const Request& request,
                       std::string_view content_type) {
  // A file already open never waits on a lookup, so there is always an answer.
  return *answer_probed(file, probe_opened(std::move(opened)), request, content_type);
}

Response serve_file(const fs::path& file, const Request& request) {
  if (!is_served_method(request)) return method_not_allowed();
  return file_response(file, request, mime_type_for(file));
}

Response serve_directory(const fs::path& root, const Request& request, std::string_view relative_path,
                         const std::optional<fs::path>& not_found_file) {
  return *answer_directory(root, request, relative_path, not_found_file, Lookup::MayWait);
}

std::optional<Response> serve_directory_from_cache(const fs::path& root, const Request& request,
                                                   std::string_view relative_path,
                                                   const std::optional<fs::path>& not_found_file) {
  return answer_directory(root, request, relative_path, not_found_file, Lookup::CachedOnly);
}

Response serve_embedded(const EmbeddedFiles& files, const Request& request, std::string_view prefix,
                        std::string_view relative_path, const std::optional<std::string>& not_found_key) {
  if (!is_served_method(request)) return method_not_allowed();

  const auto answer = [&](const std::string& key, std::string bytes) {
    const FileInfo info{bytes.size(), files.modified};
    auto head = file_head(info, request, mime_type_for(fs::path(key)));
    if (head.refused) return std::move(head.response);
    if (head.offset != 0 || head.length != bytes.size()) bytes = bytes.substr(head.offset, head.length);
    head.response.body = std::move(bytes);
    return std::move(head.response);
  };
  const auto not_found = [&] {
    if (!not_found_key) return Response::empty(http::status::not_found);
    auto bytes = files.read(*not_found_key);
    if (!bytes) return Response::empty(http::status::not_found);
    return answer(*not_found_key, std::move(*bytes));
  };

  // The same names as a folder of these files would have: plain segments only.
  const auto relative = plain_relative_path(relative_path);
  if (!relative) return not_found();
  const std::string key = std::string(prefix) + "/" + relative->generic_string();
  auto bytes = files.read(key);
  if (!bytes) return not_found();
  return answer(key, std::move(*bytes));
}

}  // namespace quillmarsh::server

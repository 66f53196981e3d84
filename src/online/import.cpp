/*
 * Imports one cached remote post into a watched folder: a coroutine streams the download, and the
 * database and file steps run on the blocking pool. import_remote_item loads the source and item,
 * checks that the folder is visible, and returns early if a provenance row already matches.
 * Otherwise the body goes to a staging file that is hashed as it is written, then moved into the
 * folder and given to the importer. The provenance row is written last, once an image ID exists.
 * An exception removes the staging file in an awaited step, while a destroyed coroutine leaves
 * that to StagingGuard; clear_import_staging collects leftovers at start-up.
 */
#include "online/import.h"

#include "app/state.h"
#include "online/asset.h"
#include "online/client.h"
#include "online/db.h"
#include "online/limits.h"
#include "online/sources.h"
#include "online/url.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/importer/import.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"
#include "util/work_files.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/post.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

// GCC 12 takes the coroutine frame's own operator delete in these functions
// for a mismatch with the frame's allocation; the frame is asio's, allocated
// and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillmarsh::online {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using server::AppError;

namespace {

// Lower case and without the dot, because the lookup compares exactly; url_media_extension lowers
// its text before asking. Both "jpg" and "jpeg" are accepted from a URL and kept as written there.
constexpr std::array<std::string_view, 8> MEDIA_EXTENSIONS{"jpg", "jpeg", "png", "gif", "webp", "mp4", "mov", "webm"};

// Pieces gathered before one write: few trips to the blocking pool, and
// memory stays bounded whatever the media's size.
constexpr std::size_t WRITE_BATCH = 1024 * 1024;

// The copy across file systems goes in pieces of this size.
constexpr std::size_t COPY_PIECE = 1024 * 1024;

bool known_media_extension(std::string_view extension) {
  return std::find(MEDIA_EXTENSIONS.begin(), MEDIA_EXTENSIONS.end(), extension) != MEDIA_EXTENSIONS.end();
}

// Changes only A to Z, whatever the locale, and leaves bytes above ASCII as they are. That is
// enough for its two uses, extensions and hex digests.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A path's last component as file names count it: empty and "." steps are
// no components; ".." is one that has no name.
std::optional<std::string_view> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // The "<=" lets an empty final part be looked at once before the loop ends. For "a/b/" the
  // starts are 0, 2 and 4, giving "a", "b" and ""; the empty part is ignored, so "b" remains, and
  // start becomes 5.
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  // Only a final ".." counts here: "x/../y.png" still gives "y.png", while "x/y.png/.." gives
  // nothing rather than "y.png".
  if (last && *last == "..") return std::nullopt;
  return last;
}

// The text after a name's last dot; none without a dot, or when the only
// dot starts the name (".png" is a name, not an extension).
std::optional<std::string_view> name_extension(std::string_view path) {
  const auto name = last_component(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  // "photo.tar.gz" gives "gz". A name ending in a dot gives a present but empty extension, which
  // url_media_extension then turns down as unknown.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

// Letters, digits, ".", "_" and "-" stay; every other character becomes one
// "_", however many bytes it takes (continuation bytes add nothing).
std::string safe_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      out.push_back(ch);
    } else if ((c & 0xC0) != 0x80) {
      // Masking with 0xC0 leaves 0x80 just for UTF-8 continuation bytes. "é" is C3 A9: C3 writes
      // the "_" and A9 is skipped. A "/" also becomes "_", so the result is always a single path
      // component.
      out.push_back('_');
    }
  }
  return out;
}

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Takes the error number as an argument so that a caller can save errno before a close or a
// removal overwrites it.
AppError io_error(int error) { return AppError::internal("IO error: " + system_text(error)); }

// Incremental SHA-256 on an OpenSSL context that the object owns. Call update any number of times
// and hex once at the end, since finalizing ends the computation and the context isn't initialized
// again. Every OpenSSL failure is thrown as an internal error.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
      throw AppError::internal("IO error: SHA-256 is unavailable");
  }
  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1)
      throw AppError::internal("IO error: SHA-256 failed");
  }
  std::string hex() {
    // The buffer fits the largest digest OpenSSL knows; length receives the real size, 32 bytes
    // here, which makes 64 hex digits.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1)
      throw AppError::internal("IO error: SHA-256 failed");
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
      // High four bits first, so the byte 0xA7 becomes "a7". The digits are lower case, which
      // same_digest relies on.
      out.push_back(DIGITS[digest[i] >> 4]);
      out.push_back(DIGITS[digest[i] & 0x0f]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// Writes all of `bytes`; false (errno set) when the file takes none or fails.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than offered, so the loop drops what was taken and offers the
    // rest again. An interrupted call is simply repeated.
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      // A write of zero bytes sets no error number. Clearing errno keeps a stale value from being
      // reported and lets write_error recognize this case.
      errno = 0;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Reads errno, so it must be called directly after the failed write_all, on the same thread and
// with no other system call in between.
AppError write_error() {
  if (errno == 0) return AppError::internal("IO error: failed to write whole buffer");
  return io_error(errno);
}

// The download in the staging folder: its descriptor while it is written,
// its digest, and removal on every way out but the move into the folder.
struct StagingFile {
  fs::path path;
  // -1 means that no descriptor is held. The prepare step opens it, and the finish step takes it
  // over to close it with an error check.
  int fd = -1;
  Sha256 digest;

  // Releases the descriptor only. The file on disk is removed by the discard step or by
  // StagingGuard.
  ~StagingFile() { close_file(); }
  // May be called repeatedly: resetting fd keeps a later call from closing a number the system has
  // meanwhile given to another file.
  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Removes a file, ignoring a failure.
void remove_quietly(const fs::path& path) {
  // The error_code overload reports instead of throwing, so this can be called inside a catch
  // block without replacing the exception being handled.
  std::error_code ignored;
  fs::remove(path, ignored);
}

// If the request goes away while the staging file exists (the client left,
// the server stops), the file is removed on the blocking pool rather than
// on the runtime thread that drops the request.
struct StagingGuard {
  std::shared_ptr<asio::thread_pool> pool;
  std::optional<fs::path> path;
  ~StagingGuard() {
    // An empty path is the disarmed state: the coroutine resets it once the file has been moved or
    // discarded.
    if (!path || !pool) return;
    // The job owns its path, because the guard is gone by the time the pool runs it.
    asio::post(*pool, [path = std::move(*path)] { remove_quietly(path); });
  }
};

// A rename that fails with EEXIST rather than replace what is at `to`. A
// file system without the flag (some network and FUSE ones) gets the same
// from a hard link and the removal of the old name.
int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two codes mean that the flag or the call itself isn't supported. Everything else,
  // EEXIST and EXDEV included, goes back to move_into_folder, which decides on them.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // link also refuses an existing name with EEXIST, so the caller's search for a free name works
  // the same on this path.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

// Copies `from` into a new work-named file of `folder` and syncs it. The
// work name is no media name, so no scan or watcher takes the copy for a
// picture while it is written. The copy's path; a failure removes it.
fs::path copy_into_work_file(const fs::path& from, const fs::path& folder) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw io_error(errno);
  fs::path work;
  int out = -1;
  // O_EXCL makes open fail rather than reuse an existing file. Only that collision is worth
  // another name, up to eight in all; any other error ends the loop at once.
  for (int attempt = 0; attempt < 8 && out < 0; ++attempt) {
    work = folder / util::work_file_name(".tmp");
    out = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    // Saved first, since closing the input may change errno.
    const int error = errno;
    ::close(in);
    throw io_error(error);
  }
  int error = 0;
  std::vector<char> buffer(COPY_PIECE);
  for (;;) {
    const auto got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (got == 0) break;
    if (!write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      error = errno;
      break;
    }
  }
  // The data is synced before the caller renames the copy, so the final name isn't given to bytes
  // that are still only in memory.
  if (error == 0 && ::fsync(out) != 0) error = errno;
  // A failing close counts as a failed copy too, but an earlier error is kept because it is nearer
  // the cause.
  if (::close(out) != 0 && error == 0) error = errno;
  ::close(in);
  if (error != 0) {
    remove_quietly(work);
    throw io_error(error);
  }
  return work;
}

// Moves the staged download into `folder` under the first free name of the
// sequence, never replacing anything (a name taken meanwhile, even by a
// dangling link, moves on to the next). Across file systems the bytes are
// copied beside the destination first. The final path. On failure the
// staging file is still where it was; a copy made is gone.
fs::path move_into_folder(const fs::path& staged, const fs::path& folder, const std::string& first_name,
                          const std::string& post_id, const std::string& extension) {
  fs::path moving = staged;
  bool copied = false;
  // Removes the copy if one was made, never the staging file, which the caller's discard step
  // still expects to find.
  auto fail = [&](int error) -> AppError {
    if (copied) remove_quietly(moving);
    return io_error(error);
  };
  std::uint64_t n = 0;
  fs::path candidate = folder / first_name;
  for (;;) {
    if (rename_noreplace(moving, candidate) == 0) break;
    const int error = errno;
    if (error == EEXIST) {
      if (n == std::numeric_limits<std::uint64_t>::max()) throw fail(error);
      // The counter rises before use: for post 42 and "jpg", a taken first name leads to
      // "remote-42-1.jpg", then "remote-42-2.jpg". A file name chosen by the caller is not carried
      // into these.
      candidate = folder / numbered_import_name(post_id, ++n, extension);
      continue;
    }
    // Happens at most once. The copy lies in the destination folder, so the same candidate is
    // tried again with a rename inside one file system; a second EXDEV is reported as an error.
    if (error == EXDEV && !copied) {
      moving = copy_into_work_file(staged, folder);
      copied = true;
      continue;
    }
    throw fail(error);
  }
  // Here the rename took the copy, so the staged original still exists. Without a copy, the rename
  // has already taken the staged name away.
  if (copied) remove_quietly(staged);
  return candidate;
}

// The view points into the answer's own header storage, so it must be used before the answer is
// moved or destroyed.
std::optional<std::string_view> header_text(const RemoteAnswer& answer, http::field field) {
  const auto found = answer.head.find(field);
  if (found == answer.head.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

// Only the expected digest is lowered, because the computed one is lower case already. Hex in
// either case from the request therefore matches.
bool same_digest(const std::string& expected, const std::string& computed) {
  if (expected.size() != computed.size()) return false;
  return ascii_lower(expected) == computed;
}

AppError from_domain(const util::DomainError& error) { return server::api_error_from_domain(error); }

// What the steps before the download found.
struct Destination {
  fs::path folder;  // canonical
  // Shared because the coroutine and several pool jobs work on the same file; the descriptor
  // closes when the last holder lets go, if not before.
  std::shared_ptr<StagingFile> staging;
};

}  // namespace

// A path ending in "cat.JPEG" gives "jpeg". One ending in "cat.php" gives nothing, and the import
// then falls back on the Content-Type.
std::optional<std::string> url_media_extension(std::string_view asset_url) {
  const auto parsed = url::parse(asset_url);
  if (!parsed) return std::nullopt;
  const auto extension = name_extension(parsed->path);
  if (!extension) return std::nullopt;
  auto lowered = ascii_lower(*extension);
  if (!known_media_extension(lowered)) return std::nullopt;
  return lowered;
}

std::optional<std::string> content_type_media_extension(std::optional<std::string_view> content_type) {
  if (!content_type || !plain_header_text(*content_type)) return std::nullopt;
  // Without a ";" find returns npos and substr keeps the whole text. " image/png ; q=1" is cut to
  // " image/png " and then trimmed to "image/png".
  auto essence = content_type->substr(0, content_type->find(';'));
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> TYPES{{
      {"image/jpeg", "jpg"},
      {"image/png", "png"},
      {"image/gif", "gif"},
      {"image/webp", "webp"},
      {"video/mp4", "mp4"},
      {"video/quicktime", "mov"},
      {"video/webm", "webm"},
  }};
  for (const auto& [type, extension] : TYPES)
    if (essence == type) return std::string(extension);
  return std::nullopt;
}

std::string import_file_name(const std::optional<std::string>& filename, std::string_view source_id,
                             std::string_view post_id, std::string_view extension) {
  std::string base;
  if (filename) {
    base = *filename;
  } else {
    base = "remote-";
    base += source_id;
    base += '-';
    base += post_id;
    base += '.';
    base += extension;
  }
  std::string name = safe_name(base);
  // Tested on the cleaned name: "a/b" has become "a_b" and gets ".png" for a PNG, while "pic.jpg"
  // keeps its own extension even if the media is of another type.
  if (!name_extension(name)) {
    name += '.';
    name += extension;
  }
  return name;
}

// The post ID passes through safe_name as well, so "a/7" with n = 1 and "png" gives
// "remote-a_7-1.png".
std::string numbered_import_name(std::string_view post_id, std::uint64_t n, std::string_view extension) {
  std::string name = "remote-";
  name += post_id;
  name += '-';
  name += std::to_string(n);
  name += '.';
  name += extension;
  return safe_name(name);
}

// The default nlohmann object sorts its keys, and these four are already alphabetical; a new key
// would appear at its sorted place, not where it is assigned.
nlohmann::json import_answer_json(const ImportAnswer& answer) {
  nlohmann::json out = nlohmann::json::object();
  out["directory_id"] = answer.directory_id;
  out["image_id"] = answer.image_id;
  out["sha256"] = answer.sha256;
  out["status"] = answer.already_imported ? "already_imported" : "imported";
  return out;
}

asio::awaitable<ImportAnswer> import_remote_item(const app::AppState& state, const std::string& source_id,
                                                 const std::string& post_id, const ImportRequest& request,
                                                 const services::visibility::Viewer& viewer) {
  const auto data_dir = state.data_dir();
  const auto primary = state.libraries.primary();
  const std::int64_t directory_id = request.directory_id;
  auto& pool = *state.blocking_pool;

  auto find_source = [data_dir, source_id]() { return load_source(data_dir, source_id); };
  const auto source = co_await server::run_blocking(pool, find_source);
  auto find_item = [data_dir, source_id, post_id]() { return load_cached_item(data_dir, source_id, post_id); };
  const auto item = co_await server::run_blocking(pool, find_item);

  // A folder hidden from the caller is answered as one that is not watched,
  // before anything could tell that something was imported into it.
  auto visible = [primary, directory_id, viewer]() {
    try {
      return services::visibility::is_directory_visible(*primary, directory_id, viewer);
    } catch (const util::DomainError& error) {
      throw from_domain(error);
    }
  };
  if (!co_await server::run_blocking(pool, visible))
    throw AppError::bad_request("Import destination is not a watched directory");

  // The folder is part of the lookup, so the same post can still be imported into another folder.
  // The newest matching row supplies the image ID and the digest.
  auto find_earlier = [data_dir, source_id, post_id, directory_id]() -> std::optional<ImportAnswer> {
    auto db = open_online_db(data_dir);
    try {
      SQLite::Statement query(*db,
                              "SELECT image_id,content_sha256 FROM import_provenance WHERE source_id=?1 AND "
                              "remote_post_id=?2 AND directory_id=?3 ORDER BY imported_at DESC LIMIT 1");
      query.bind(1, source_id);
      query.bind(2, post_id);
      query.bind(3, directory_id);
      if (!query.executeStep()) return std::nullopt;
      ImportAnswer answer;
      answer.already_imported = true;
      answer.directory_id = directory_id;
      answer.image_id = query.getColumn(0).getInt64();
      answer.sha256 = query.getColumn(1).getString();
      return answer;
    } catch (const SQLite::Exception& error) {
      throw server::api_error_from_sqlite(error);
    }
  };
  if (auto earlier = co_await server::run_blocking(pool, find_earlier)) co_return std::move(*earlier);

  const std::string kind = request.kind.value_or("original");
  // The first variant of the wanted kind is used, "original" when the request names none. Finding
  // none ends the import before any network access.
  const auto variant = std::find_if(item.media.begin(), item.media.end(),
                                    [&kind](const RemoteMediaVariant& media) { return media.kind == kind; });
  if (variant == item.media.end()) throw AppError::not_found("Requested media variant is unavailable");
  const auto url_extension = url_media_extension(variant->asset_url);

  auto answer = co_await fetch_remote_media(state, source, variant->asset_url, std::nullopt);

  // The URL's extension wins and the Content-Type is only a fallback. An unsupported format is
  // refused here, before a staging file exists.
  const std::string extension = [&] {
    if (url_extension) return *url_extension;
    auto from_type = content_type_media_extension(header_text(answer, http::field::content_type));
    if (!from_type) throw AppError::bad_request("Remote media format is unsupported");
    return *from_type;
  }();

  auto prepare = [primary, data_dir, directory_id]() {
    std::string folder_text;
    {
      // The inner scope returns the pooled connection before the file system work below, which may
      // be slow.
      std::optional<db::DbPool::Connection> connection;
      try {
        connection.emplace(primary->pool().get());
      } catch (const std::exception& error) {
        throw server::api_error_from_pool_error(error);
      }
      try {
        SQLite::Statement query(**connection, "SELECT path FROM watch_directories WHERE id=?1");
        query.bind(1, directory_id);
        // Asked again even though visibility was checked, because the folder's row may have been
        // removed while the remote server was answering.
        if (!query.executeStep()) throw AppError::bad_request("Import destination is not a watched directory");
        folder_text = query.getColumn(0).getString();
      } catch (const SQLite::Exception& error) {
        throw server::api_error_from_sqlite(error);
      }
    }
    Destination destination;
    std::error_code failure;
    // Resolves symbolic links and fails when the path doesn't exist, so a folder that is
    // registered but not mounted is refused here.
    destination.folder = fs::canonical(fs::path(folder_text), failure);
    if (failure) throw AppError::bad_request("Import destination is unavailable");

    const auto staging_folder = data_dir / IMPORT_STAGING_FOLDER;
    fs::create_directories(staging_folder, failure);
    if (failure) throw AppError::internal("IO error: " + failure.message());
    auto staging = std::make_shared<StagingFile>();
    // A fresh UUID keeps simultaneous imports apart, and ".part" is the extension
    // clear_import_staging looks for.
    staging->path = staging_folder / (util::make_uuid_v4() + ".part");
    staging->fd = ::open(staging->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (staging->fd < 0) throw io_error(errno);
    destination.staging = std::move(staging);
    return destination;
  };
  Destination destination = co_await server::run_blocking(pool, prepare);
  const auto staging = destination.staging;
  StagingGuard guard{state.blocking_pool, staging->path};

  // From here every refusal removes the staging file before it is answered.
  std::exception_ptr failure;
  std::string sha256;
  fs::path moved;
  try {
    const std::uint64_t cap = remote_limits().import_cap;
    // The reader itself gets no practical limit; the loop below enforces the cap so that exceeding
    // it gives this route's own message.
    auto pieces = remote_media_pieces(std::move(answer), std::numeric_limits<std::uint64_t>::max());
    std::uint64_t total = 0;
    auto batch = std::make_shared<std::string>();
    batch->reserve(WRITE_BATCH);
    // Each run is awaited before the coroutine appends again, so the shared batch is never used by
    // two threads at once. Hashing and writing the same buffer keeps the digest in step with the
    // file.
    auto write_batch = [staging, batch]() {
      staging->digest.update(*batch);
      if (!write_all(staging->fd, *batch)) throw write_error();
      batch->clear();
    };
    for (;;) {
      std::optional<std::string> piece;
      try {
        piece = co_await pieces();
      } catch (const RemoteTransportError& error) {
        throw AppError::service_unavailable(error.what());
      }
      if (!piece) break;
      total += piece->size();
      // Checked before the piece is buffered. With a cap of 100 bytes, pieces of 60 and 40 pass,
      // while 60 and 50 are refused at 110.
      if (total > cap) throw AppError::bad_request("Remote media exceeds import limit");
      batch->append(*piece);
      // The batch was below the limit before this piece, so it overshoots WRITE_BATCH by less than
      // one piece.
      if (batch->size() >= WRITE_BATCH) co_await server::run_blocking(pool, write_batch);
    }
    auto finish = [staging, batch, write_batch]() {
      if (!batch->empty()) write_batch();
      const int fd = staging->fd;
      // Given up before the close, so that the destructor doesn't close the same number again if
      // the close reports an error.
      staging->fd = -1;
      // Some file systems report a failed write only at close, so the result is checked before the
      // digest is accepted.
      if (::close(fd) != 0) throw io_error(errno);
      return staging->digest.hex();
    };
    sha256 = co_await server::run_blocking(pool, finish);

    // Compared before the move, so a file with the wrong content never appears in the watched
    // folder.
    if (request.expected_sha256 && !same_digest(*request.expected_sha256, sha256))
      throw AppError::bad_request("Downloaded media hash did not match");

    const std::string first_name = import_file_name(request.filename, source_id, post_id, extension);
    auto move = [staging, folder = destination.folder, first_name, post_id, extension]() {
      return move_into_folder(staging->path, folder, first_name, post_id, extension);
    };
    moved = co_await server::run_blocking(pool, move);
  } catch (...) {
    // co_await isn't allowed inside a catch handler, so the exception is kept and the cleanup
    // awaited after the block.
    failure = std::current_exception();
  }
  if (failure) {
    auto discard = [staging]() {
      staging->close_file();
      remove_quietly(staging->path);
    };
    co_await server::run_blocking(pool, discard);
    // Disarmed only after the removal has finished; if the coroutine is destroyed during the wait
    // above, the guard still removes the file.
    guard.path.reset();
    std::rethrow_exception(failure);
  }
  // The staged name no longer belongs to this import: the file now stands in the watched folder,
  // and the steps below deal with it under that name.
  guard.path.reset();

  auto import = [&state, primary, moved, directory_id]() {
    const std::string path_text = util::utf8_lossy(moved.native());
    services::importer::ImportResult result;
    try {
      result = services::importer::import_file(state, *primary, path_text, directory_id, false);
    } catch (const util::DomainError& error) {
      // A refused import takes its file out of the watched folder again, here and in the other
      // failure branches that call remove_quietly.
      remove_quietly(moved);
      throw from_domain(error);
    } catch (...) {
      remove_quietly(moved);
      throw;
    }
    // The importer can also report failure through its status instead of throwing. Its own message
    // is passed on when there is one.
    if (result.status == services::importer::ImportStatus::Error) {
      remove_quietly(moved);
      throw AppError::bad_request(result.message.value_or("Could not import remote media"));
    }
    if (!result.image_id) throw AppError::internal("Importer returned no image ID");
    return *result.image_id;
  };
  const std::int64_t image_id = co_await server::run_blocking(pool, import);

  auto record = [data_dir, source_id, post_id, library_id = primary->uuid(), directory_id, image_id, sha256,
                 canonical_url = item.canonical_url]() {
    auto db = open_online_db(data_dir);
    try {
      // The values are bound by position, so their order must follow the table's columns. A row
      // that conflicts with an existing one is ignored, leaving the earlier record as it was.
      SQLite::Statement insert(*db, "INSERT OR IGNORE INTO import_provenance VALUES(?1,?2,?3,?4,?5,?6,?7,?8)");
      insert.bind(1, source_id);
      insert.bind(2, post_id);
      insert.bind(3, library_id);
      insert.bind(4, directory_id);
      insert.bind(5, image_id);
      insert.bind(6, sha256);
      insert.bind(7, canonical_url);
      insert.bind(8, util::format_rfc3339_utc(std::chrono::system_clock::now()));
      insert.exec();
    } catch (const SQLite::Exception& error) {
      throw server::api_error_from_sqlite(error);
    }
  };
  co_await server::run_blocking(pool, record);

  // already_imported keeps its default of false, which import_answer_json turns into "imported".
  ImportAnswer result;
  result.directory_id = directory_id;
  result.image_id = image_id;
  result.sha256 = sha256;
  co_return result;
}

void clear_import_staging(const fs::path& data_dir, fs::file_time_type started) {
  const auto folder = data_dir / IMPORT_STAGING_FOLDER;
  std::error_code failure;
  fs::directory_iterator entries(folder, failure);
  // A staging folder that is missing or can't be read simply means there is nothing to clear.
  if (failure) return;
  std::size_t removed = 0;
  for (const auto& entry : entries) {
    const auto& path = entry.path();
    if (path.extension() != ".part") continue;
    std::error_code error;
    if (!entry.is_regular_file(error) || error) continue;
    const auto written = entry.last_write_time(error);
    // A file written at or after `started` may belong to an import of the running process, so it
    // stays, as does one whose time can't be read.
    if (error || written >= started) continue;
    if (fs::remove(path, error)) ++removed;
  }
  if (removed > 0)
    util::log::get("quillmarsh_lib")->info("[Startup] Removed {} unfinished online imports from {}", removed,
                                           folder.string());
}

}  // namespace quillmarsh::online

#pragma GCC diagnostic pop

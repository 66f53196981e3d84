/*
 * Brings the selected packages one after another into the archive folder and checks them against
 * the size and SHA-256 in the manifest. download_packages walks the keys; for each, download_one
 * opens a source, creates the destination, then loops over read, hash and write until the source
 * ends. Source hides whether the bytes come from a local bundle or an HTTPS answer, so the loop is
 * the same for both. Opens, file reads, writes and syncs run on a pool through run_blocking, and
 * the coroutine awaits each job before it touches the shared buffer, digest or descriptor again.
 * The first failure ends the run, and files written so far stay on disk.
 */
#include "addons/lada_install/download.h"

#include "addons/lada_install/trust.h"
#include "server/blocking.h"
#include "util/unique_fd.h"

#include <boost/url/parse.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

namespace quillmarsh::addons::lada_install {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Changes A to Z whatever the locale, so that a manifest digest written in upper case still equals
// the lower-case text of Sha256::hex.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A running digest whose failure sticks: once a step fails, ok_ stays false, later updates do
// nothing and hex gives empty text, so the caller needs no check until the final comparison. hex
// finishes the context, so it is called once, after the last update.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(const char* data, std::size_t size) {
    if (ok_) ok_ = EVP_DigestUpdate(context_.get(), data, size) == 1;
  }
  // Lower-case hexadecimal; empty when the digest could not be taken (it then
  // matches no manifest value).
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_.get(), bytes.data(), &length) != 1) return {};
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      // The high half of the byte comes first: 0xa7 gives "a7".
      text.push_back(DIGITS[bytes[i] >> 4]);
      text.push_back(DIGITS[bytes[i] & 0x0f]);
    }
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
  bool ok_ = false;
};

// Nothing, or the error number.
using Errno = std::optional<int>;

// A write may take less than it was offered, so the loop moves on by what was taken: 600 of 1000
// bytes written leaves data 600 further on and size at 400. An interrupted call is simply
// repeated.
Errno write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;  // a write that takes nothing would never end
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return std::nullopt;
}

// Where one package's bytes come from: the local bundle's file, or the answer.
struct Source {
  // After a successful open_source one of the two is set, and read_source decides by response.
  // Assigning an empty Source lets go of whichever was held.
  util::UniqueFd file;
  std::shared_ptr<LadaResponse> response;
};

// Carries the error number out of the pool job: errno belongs to the thread that made the call, so
// the coroutine could not read it afterwards.
struct Opened {
  util::UniqueFd fd;
  int error = 0;
};

// A manifest from a local file selects the file beside it and sends nothing; otherwise the address
// is checked, requested and checked again. Failures from the helpers are passed on unchanged.
asio::awaitable<Result<Source>> open_source(const DownloadContext& context, const std::string& key,
                                            const LadaArtifact& artifact, asio::thread_pool& pool) {
  Source source;
  if (context.source.local_file) {
    auto resolved = resolve_local_package(*context.source.local_file, artifact.url);
    if (auto* failure = std::get_if<Failure>(&resolved)) co_return *failure;
    const fs::path package = std::get<fs::path>(std::move(resolved));
    auto open_package = [package] {
      Opened opened;
      opened.fd = util::UniqueFd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
      if (!opened.fd) opened.error = errno;
      return opened;
    };
    Opened opened = co_await server::run_blocking(pool, open_package);
    if (!opened.fd) co_return Failure{"Failed to open local LADA package: " + system_text(opened.error)};
    source.file = std::move(opened.fd);
    co_return source;
  }
  auto secure = parse_secure_url(artifact.url, "artifact");
  if (auto* failure = std::get_if<Failure>(&secure)) co_return *failure;
  auto sent = co_await send_cancellable(context.client, artifact.url, key, context.cancel);
  if (auto* failure = std::get_if<Failure>(&sent)) co_return *failure;
  source.response = std::get<std::shared_ptr<LadaResponse>>(std::move(sent));
  // send_cancellable does not follow a redirect to a plain address but reports that address as the
  // final one, so this test is what turns such an answer into a failure.
  const auto final_url = boost::urls::parse_uri(response_final_url(*source.response));
  if (!final_url || final_url->scheme_id() != boost::urls::scheme::https)
    co_return Failure{key + " download redirected away from HTTPS"};
  // A wrong declared length is refused before the destination file exists. An answer that declares
  // none passes here, and the byte count in download_one decides.
  const auto declared = response_declared_length(*source.response);
  if (declared && *declared != artifact.size) co_return Failure{key + " download size did not match its manifest"};
  co_return source;
}

// One read of the source: bytes, the end (0), nothing yet, or an error.
struct Piece {
  std::size_t bytes = 0;
  bool end = false;
  // Sends the loop in download_one back to its cancel check; without it, zero bytes would be taken
  // for the end of the package.
  bool nothing_yet = false;
  std::optional<std::string> error;
};

asio::awaitable<Piece> read_source(Source& source, std::vector<char>& buffer, asio::thread_pool& pool) {
  if (source.response) {
    const BodyRead read = co_await read_body(*source.response, buffer);
    // A read that brought no bytes but did not end the body counts as nothing yet, just as a
    // timed-out wait does.
    co_return Piece{.bytes = read.bytes, .end = read.end, .nothing_yet = read.timed_out || (!read.end && read.bytes == 0),
                    .error = read.error};
  }
  const int fd = source.file.get();
  // The job fills the coroutine's buffer by reference, which holds because the coroutine stays
  // suspended until the job is done.
  auto read_file = [fd, &buffer]() -> std::pair<ssize_t, int> {
    for (;;) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      return {got, got < 0 ? errno : 0};
    }
  };
  const auto [got, error] = co_await server::run_blocking(pool, read_file);
  if (got < 0) co_return Piece{.bytes = 0, .end = false, .nothing_yet = false, .error = system_text(error)};
  co_return Piece{.bytes = static_cast<std::size_t>(got), .end = got == 0, .nothing_yet = false, .error = {}};
}

// `completed` is the byte total of the packages before this one and serves progress reports only.
// On failure the descriptors close with their owners, and a partly written file is left behind.
asio::awaitable<Result<LadaPackageArchive>> download_one(const DownloadContext& context, const std::string& key,
                                                         std::uint64_t completed, asio::thread_pool& pool) {
  const auto found = context.manifest.packages.find(key);
  if (found == context.manifest.packages.end()) co_return Failure{"The LADA release manifest has no package " + key};
  const LadaArtifact& artifact = found->second;
  // The package key names the file, never the address.
  const fs::path destination = context.archive_dir / (key + ".tar.zst");

  // The source is opened before the destination is created, so a refused address or a missing
  // local package leaves no empty file.
  auto opened = co_await open_source(context, key, artifact, pool);
  if (auto* failure = std::get_if<Failure>(&opened)) co_return *failure;
  Source source = std::get<Source>(std::move(opened));

  auto create = [destination] {
    Opened made;
    // O_EXCL makes the open fail if anything, a symbolic link included, already has this name, so
    // nothing existing is written over.
    made.fd = util::UniqueFd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!made.fd) made.error = errno;
    return made;
  };
  Opened created = co_await server::run_blocking(pool, create);
  if (!created.fd) co_return Failure{"Failed to create LADA package: " + system_text(created.error)};
  // A borrowed number: created.fd owns the descriptor until the closing job below takes it, and
  // `out` must not be used after that.
  const int out = created.fd.get();

  std::vector<char> buffer(TRANSFER_BUFFER_BYTES, '\0');
  Sha256 digest;
  std::uint64_t received = 0;
  for (;;) {
    // Looked at before each read. A silent network read comes back after one tick, so a stalled
    // transfer reaches this line too.
    if (context.cancel && context.cancel->load()) co_return Failure{std::string(CANCELLED_TEXT)};
    const Piece piece = co_await read_source(source, buffer, pool);
    if (piece.error) co_return Failure{"Failed to read LADA package: " + *piece.error};
    if (piece.nothing_yet) continue;
    if (piece.end || piece.bytes == 0) break;
    const std::uint64_t count = piece.bytes;
    // The first test keeps the sum from wrapping, the second holds the limit. With a size of 1000
    // and 900 received, a piece of 100 passes and one of 101 fails before any of it is written.
    if (count > std::numeric_limits<std::uint64_t>::max() - received || received + count > artifact.size)
      co_return Failure{key + " exceeded its declared size"};
    // Hashed and written off the runtime's threads; the buffer is not
    // touched meanwhile.
    auto hash_and_write = [&digest, &buffer, out, count]() -> Errno {
      digest.update(buffer.data(), static_cast<std::size_t>(count));
      return write_all(out, buffer.data(), static_cast<std::size_t>(count));
    };
    const Errno written = co_await server::run_blocking(pool, hash_and_write);
    if (written) co_return Failure{"Failed to write LADA package: " + system_text(*written)};
    received += count;
    // Reports the run as a whole: 50 bytes into the second package, after a first one of 300,
    // gives 350.
    if (context.progress)
      context.progress(lada::LadaInstallProgress{.stage = lada::LadaInstallStage::Downloading,
                                                 .completed_bytes = completed + received,
                                                 .total_bytes = context.download_total,
                                                 .package = key});
  }
  // Nothing more is read, so the answer or input file is released here and not held through the
  // sync.
  source = Source{};
  auto sync = [out]() -> Errno {
    if (::fsync(out) != 0) return errno;
    return std::nullopt;
  };
  const Errno synced = co_await server::run_blocking(pool, sync);
  if (synced) co_return Failure{"Failed to sync LADA package: " + system_text(*synced)};
  // The shared pointer lets the job own the descriptor and still be copyable, and closing happens
  // on the pool like the other file work.
  auto close_file = [file = std::make_shared<util::UniqueFd>(std::move(created.fd))] { file->reset(); };
  co_await server::run_blocking(pool, close_file);
  // The loop refuses only too many bytes, so a source that ended early is caught here by the size.
  // The digest is finished only when the size matches.
  if (received != artifact.size || digest.hex() != lower_ascii(artifact.sha256))
    co_return Failure{key + " failed size or SHA-256 verification"};
  // extract.cpp takes installed_size as an upper limit, so a manifest without one (0 here) lets
  // through no file that has content. root is the top folder the entries must lie under.
  co_return LadaPackageArchive{.name = key,
                               .archive = destination,
                               .installed_size = artifact.installed_size.value_or(0),
                               .root = key == lada::MODEL_PACKAGE_KEY ? "models" : "runtime"};
}

}  // namespace

// The context is taken by value, so the coroutine owns it and the references handed to
// download_one stay valid across its suspensions.
asio::awaitable<Result<DownloadedPackages>> download_packages(DownloadContext context) {
  // Used only when the caller gave no pool: one thread, living as long as this coroutine.
  std::optional<asio::thread_pool> own_pool;
  asio::thread_pool* pool = context.pool;
  if (!pool) pool = &own_pool.emplace(1);
  DownloadedPackages done;
  for (const std::string& key : context.package_keys) {
    auto one = co_await download_one(context, key, done.completed_bytes, *pool);
    if (auto* failure = std::get_if<Failure>(&one)) co_return *failure;
    auto archive = std::get<LadaPackageArchive>(std::move(one));
    // at() finds the key because download_one has already looked it up, and the manifest's size
    // equals the bytes received once that call succeeded.
    done.completed_bytes += context.manifest.packages.at(key).size;
    done.archives.push_back(std::move(archive));
  }
  co_return done;
}

// Beside /x/manifest.json, an address with the path /a/b.tar.zst gives /x/b.tar.zst; the folders
// in the address play no part. Both the folder and the package must exist, since their resolved
// paths are compared.
Result<fs::path> resolve_local_package(const fs::path& manifest_path, std::string_view url) {
  const fs::path folder = manifest_path.parent_path();
  if (folder.empty()) return Failure{"Local LADA manifest has no parent directory"};
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Failure{"Invalid LADA artifact URL: " + parsed.error().message()};
  // The path stays percent-encoded, so an escaped slash or dot remains part of a literal file name
  // and does not become a separator or "..".
  const std::string_view path(parsed->encoded_path().data(), parsed->encoded_path().size());
  const auto slash = path.rfind('/');
  if (path.empty() || path.front() != '/' || slash + 1 == path.size())
    return Failure{"LADA artifact URL has no filename"};
  const std::string name(path.substr(slash + 1));
  const fs::path as_path(name);
  if (name == "." || name == ".." || std::distance(as_path.begin(), as_path.end()) != 1 ||
      as_path.filename().string() != name)
    return Failure{"LADA artifact URL has an unsafe filename"};
  const fs::path candidate = folder / name;
  std::error_code error;
  // canonical follows symbolic links, so a link in the folder that leads elsewhere shows its real
  // place to the comparison below.
  const fs::path bundle = fs::canonical(folder, error);
  if (error) return Failure{"Local LADA bundle directory is unavailable"};
  const fs::path package = fs::canonical(candidate, error);
  if (error) return Failure{"Local LADA package is unavailable: " + error.message()};
  auto inside = package.begin();
  // Compared component by component, not as text: /data/bundle2/p begins with the letters of
  // /data/bundle but does not lie inside it.
  for (const auto& part : bundle) {
    if (inside == package.end() || *inside != part) return Failure{"Local LADA package escaped its bundle directory"};
    ++inside;
  }
  return package;
}

}  // namespace quillmarsh::addons::lada_install

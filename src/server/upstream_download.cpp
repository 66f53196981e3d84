/*
 * Fetches a URL into a file and hashes the bytes on the way. download_to_file blocks its caller
 * while a private io_context runs the transfer coroutine beside a timer that polls `stop`. The
 * coroutine follows redirects until a 2xx head arrives, then loops over the body: it checks the
 * size, writes the piece, and hands it to BackgroundDigest's thread. Flush and close come next,
 * then the size and digest checks, and last the rename, so a file that fails a check does not
 * reach the final path. After the runtime has ended, an empty outcome means the coroutine threw or
 * was stopped, and the file is removed.
 */
#include "server/upstream_download.h"

#include "server/upstream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace quillmarsh::server {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Failure = DownloadOutcome::Failure;

// How often a running transfer asks whether it should stop.
constexpr auto STOP_POLL = std::chrono::milliseconds(20);

std::string system_text(int error) { return std::system_category().message(error); }

DownloadOutcome failed(Failure failure, std::string detail) {
  DownloadOutcome outcome;
  outcome.failure = failure;
  outcome.detail = std::move(detail);
  return outcome;
}

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

// Owns the file being written until it is handed over complete.
struct OpenFile {
  // -1 means nothing is owned. Code that closes the descriptor itself must put -1 back first or
  // right after, or the destructor would close a number that may by then belong to another file.
  int fd = -1;
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The SHA-256 of the body, taken on a thread of its own one piece behind
// the reading: piece k is hashed while piece k+1 arrives (and is written),
// so the digest costs the transfer next to nothing. At most two pieces are
// held at once.
class BackgroundDigest {
 public:
  BackgroundDigest() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    // The thread starts only when the context is ready. Otherwise thread_ stays unjoinable, which
    // the destructor takes as its sign that there is nothing to end.
    ready_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
    if (ready_) thread_ = std::thread([this] { run(); });
  }
  ~BackgroundDigest() {
    if (!thread_.joinable()) return;
    {
      // Set under the mutex so that the worker cannot check its condition, miss the change and
      // then sleep through the notification, which would leave join() waiting forever.
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  bool ready() const { return ready_; }
  // Waits until the piece before is hashed, then hands this one over.
  void add(std::string piece) {
    // Blocks the calling thread while the previous piece is still being hashed. That bounds the
    // memory held and slows the reading down to the hashing when hashing is the slower of the two.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
    piece_ = std::move(piece);
    pending_ = true;
    changed_.notify_all();
  }
  // The digest of everything added, in lower-case hexadecimal.
  std::string finish() {
    // Waiting for the last piece also leaves the worker idle, so the context can be finalised from
    // this thread. Finalising ends the context's use: call this once, after the last add().
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
    std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
    unsigned length = 0;
    EVP_DigestFinal_ex(context_.get(), bytes.data(), &length);
    return lower_hex(bytes.data(), length);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return pending_ || quit_; });
      // pending_ is looked at before leaving, so a piece handed over before quit_ was set is still
      // hashed.
      if (!pending_) return;
      // Hashing runs without the mutex. While pending_ is true neither add() nor finish() gets
      // past its wait, so piece_ and the context belong to this thread until pending_ is cleared
      // under the lock again.
      lock.unlock();
      EVP_DigestUpdate(context_.get(), piece_.data(), piece_.size());
      lock.lock();
      pending_ = false;
      changed_.notify_all();
    }
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
  bool ready_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string piece_;
  bool pending_ = false;
  bool quit_ = false;
  std::thread thread_;
};

// Everything but the waiting for a stop: one transfer on the runtime it
// runs on.
asio::awaitable<DownloadOutcome> transfer(const StreamedDownload& download) {
  const auto started = Clock::now();
  const std::optional<Clock::time_point> whole_deadline =
      download.whole_timeout ? std::optional(started + *download.whole_timeout) : std::nullopt;
  // The earlier of the fixed end of the whole transfer and a fresh idle limit counted from now.
  // With 60 s for the whole and 10 s idle, a call at 0 s gives 10 s and a call at 55 s gives 60 s,
  // not 65 s. With neither limit set there is no deadline.
  auto next_deadline = [&]() -> std::optional<Clock::time_point> {
    std::optional<Clock::time_point> deadline = whole_deadline;
    if (download.idle_timeout) {
      const auto idle = Clock::now() + *download.idle_timeout;
      if (!deadline || idle < *deadline) deadline = idle;
    }
    return deadline;
  };

  std::string url = download.url;
  std::shared_ptr<UpstreamExchange> exchange;
  for (unsigned redirects = 0;; ++redirects) {
    // Checked on each pass of the loop, so the first address and each redirect target meet the
    // same rule before a request is sent.
    if (download.https_only && !is_https(url))
      co_return failed(Failure::Redirect, fmt::format("Refusing to fetch {}: only https:// addresses are followed", url));
    RemoteProxyRequest request = make_upstream_request("GET", url);
    const auto head_deadline = next_deadline();
    std::optional<std::chrono::milliseconds> head_limit;
    if (head_deadline) {
      // The cast drops fractions of a millisecond, so a remainder under 1 ms becomes 0 and counts
      // as timed out.
      head_limit = std::chrono::duration_cast<std::chrono::milliseconds>(*head_deadline - Clock::now());
      if (head_limit->count() <= 0) co_return failed(Failure::Request, "Operation timed out");
    }
    UpstreamAttempt attempt = co_await send_upstream(request, download.connect_timeout, false, head_limit);
    if (!attempt.exchange) co_return failed(Failure::Request, std::move(attempt.error));
    const auto& head = upstream_head(*attempt.exchange);
    const unsigned status = head.result_int();
    if (is_redirect_status(status)) {
      const auto location = head.find(http::field::location);
      if (location == head.end())
        co_return failed(Failure::Redirect, fmt::format("HTTP {} without a Location", status));
      // `redirects` is the number already followed. With a maximum of 10, the answers seen at 0 to
      // 9 are followed and an eleventh redirect is refused; with 0 the first one is.
      if (redirects >= download.max_redirects)
        co_return failed(Failure::Redirect,
                         fmt::format("Too many redirects: more than {} in a row", download.max_redirects));
      // Resolved against the address just asked, not the original one, so a relative Location
      // works at any point in a chain.
      std::optional<std::string> next = resolve_redirect_location(url, std::string_view(location->value()));
      if (!next) co_return failed(Failure::Redirect, "Redirect to an address that cannot be understood");
      url = std::move(*next);
      continue;
    }
    if (status < 200 || status > 299) {
      DownloadOutcome outcome = failed(Failure::Status, fmt::format("HTTP {} {}", status, reason_phrase(status)));
      outcome.status = status;
      co_return outcome;
    }
    exchange = std::move(attempt.exchange);
    break;
  }

  DownloadOutcome outcome;
  outcome.status = upstream_head(*exchange).result_int();
  std::optional<std::uint64_t> declared = upstream_body_length(*exchange);
  if (declared && *declared == 0) declared.reset();

  // Set up before the file is opened, so a failure here neither creates nor truncates anything.
  BackgroundDigest digest;
  if (!digest.ready()) co_return failed(Failure::Write, "Could not start SHA-256");

  OpenFile file;
  file.fd = ::open(download.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, download.file_mode);
  if (file.fd < 0) co_return failed(Failure::CreateFile, system_text(errno));
  // From here on every failure but the rename takes the file away again.
  auto give_up = [&](Failure failure, std::string detail) {
    ::close(file.fd);
    file.fd = -1;
    std::error_code ignored;
    std::filesystem::remove(download.file, ignored);
    DownloadOutcome result = failed(failure, std::move(detail));
    result.status = outcome.status;
    result.received = outcome.received;
    return result;
  };

  while (true) {
    // Renewed before each piece: an idle limit restarts whenever bytes arrive, while the whole
    // deadline stays where it was.
    if (const auto deadline = next_deadline()) set_upstream_deadline(*exchange, *deadline);
    std::optional<std::string> piece;
    try {
      piece = co_await next_upstream_piece(exchange);
    } catch (const boost::system::system_error& error) {
      co_return give_up(Failure::Body, error.code().message());
    }
    if (!piece) break;
    std::string_view bytes = *piece;
    // Tested before the write and before counting. With 100 expected and 90 received, a 20-byte
    // piece makes 110 and is dropped whole, and the outcome reports 90.
    if (download.expected_size && outcome.received + bytes.size() > *download.expected_size) {
      // Nothing past the pinned size is written: the first extra byte ends it.
      co_return give_up(Failure::TooLong, "the body is longer than expected");
    }
    while (!bytes.empty()) {
      // write() may take part of the data, so the loop goes on with the rest. An interrupted call
      // wrote nothing and is repeated.
      const ssize_t written = ::write(file.fd, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) co_return give_up(Failure::Write, system_text(errno));
      if (written == 0) co_return give_up(Failure::Write, "The file system accepted no bytes");
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // The size is read before the piece is moved away. `bytes` points into the piece as well, so
    // the writing has to be over before add().
    outcome.received += piece->size();
    digest.add(std::move(*piece));
    if (download.on_progress) download.on_progress(outcome.received, declared);
  }

  // Some write errors surface only at the flush or the close, so both results are checked before
  // the body counts as stored.
  if (::fsync(file.fd) != 0) co_return give_up(Failure::Write, system_text(errno));
  const int fd = file.fd;
  // Ownership is dropped before close(), so that the destructor does not close the same number
  // again even when close() reports an error.
  file.fd = -1;
  if (::close(fd) != 0) {
    // Kept because removing the file may overwrite errno.
    const int close_error = errno;
    std::error_code ignored;
    std::filesystem::remove(download.file, ignored);
    co_return failed(Failure::Write, system_text(close_error));
  }
  outcome.sha256 = digest.finish();
  // Counterpart of give_up for the time after the close: there is no descriptor left to end, and
  // the digest is known, so it goes into the outcome.
  auto remove_file = [&](Failure failure, std::string detail) {
    std::error_code ignored;
    std::filesystem::remove(download.file, ignored);
    DownloadOutcome result = failed(failure, std::move(detail));
    result.status = outcome.status;
    result.received = outcome.received;
    result.sha256 = outcome.sha256;
    return result;
  };
  // Only a shorter body can differ here, since a longer one ended the loop above.
  if (download.expected_size && outcome.received != *download.expected_size)
    co_return remove_file(Failure::SizeMismatch, "the body is shorter than expected");
  // Compared as text against lower_hex output, so upper-case letters in the expected value make it
  // differ.
  if (download.expected_sha256 && outcome.sha256 != *download.expected_sha256)
    co_return remove_file(Failure::Digest, "the body's SHA-256 differs");
  if (download.rename_to && ::rename(download.file.c_str(), download.rename_to->c_str()) != 0) {
    DownloadOutcome result = failed(Failure::Rename, system_text(errno));
    result.received = outcome.received;
    result.sha256 = outcome.sha256;
    co_return result;
  }
  co_return outcome;
}

}  // namespace

// Writes the high half of each byte first: 0xa5 gives index 10, then 5, and so "a5".
std::string lower_hex(const unsigned char* bytes, std::size_t length) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    text += DIGITS[bytes[i] >> 4];
    text += DIGITS[bytes[i] & 0x0f];
  }
  return text;
}

DownloadOutcome download_to_file(const StreamedDownload& download) {
  if (download.stop && download.stop()) return failed(Failure::Stopped, "stopped");
  std::optional<DownloadOutcome> outcome;
  std::string thrown;
  {
    // The runtime goes before the file is looked at again: ending it ends
    // a transfer that was stopped midway, and its file with it.
    auto io = std::make_unique<asio::io_context>(1);
    // Optional so that it can be destroyed before the io_context it refers to.
    std::optional<asio::steady_timer> watch(std::in_place, *io);
    bool finished = false;
    asio::co_spawn(*io, transfer(download), [&](std::exception_ptr error, DownloadOutcome result) {
      // Set before the cancel: a timer wait that has already expired arrives without an error, and
      // this flag keeps it from arming again and holding run() open.
      finished = true;
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          thrown = e.what();
        }
      } else {
        outcome = std::move(result);
      }
      watch->cancel();
    });
    // Waits STOP_POLL, asks `stop`, and arms itself again while the answer is no. The handlers
    // refer to this variable, so it has to live until the runtime is gone.
    std::function<void()> arm = [&] {
      watch->expires_after(STOP_POLL);
      watch->async_wait([&](const boost::system::error_code& ec) {
        if (ec || finished) return;
        if (download.stop()) {
          // Makes run() return with the transfer still suspended. No outcome is stored in that
          // case, which is how the code below recognises a stop.
          io->stop();
          return;
        }
        arm();
      });
    };
    // Without a `stop` function no timer is armed, and run() returns once the transfer has ended.
    if (download.stop) arm();
    io->run();
    watch.reset();
    io.reset();
  }
  if (outcome) return std::move(*outcome);
  std::error_code ignored;
  std::filesystem::remove(download.file, ignored);
  if (!thrown.empty()) return failed(Failure::Write, thrown);
  return failed(Failure::Stopped, "stopped");
}

bool is_redirect_status(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The parsed values are views into `base` and `location`, and the result is copied out. From a
// base path /a/b, the location "c#top" leads to /a/c. A base without a scheme does not parse and
// gives nothing.
std::optional<std::string> resolve_redirect_location(const std::string& base, std::string_view location) {
  auto parsed_base = boost::urls::parse_uri(base);
  auto reference = boost::urls::parse_uri_reference(location);
  if (!parsed_base || !reference) return std::nullopt;
  boost::urls::url target;
  if (boost::urls::resolve(*parsed_base, *reference, target).has_error()) return std::nullopt;
  target.remove_fragment();
  return std::string(target.buffer());
}

}  // namespace quillmarsh::server

#include "online/upload_body.h"

#include "server/blocking.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/uuid.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace quillmarsh::online {
namespace {

// The file goes out in pieces of this size: large enough that a fast board
// costs few round trips through the pool, small enough to stay flat in
// memory whatever the file's size.
constexpr std::size_t FILE_PIECE = 1024 * 1024;

constexpr std::string_view CHANGED_TEXT = "Publication media changed after the immutable snapshot was created";
constexpr std::string_view UNREADABLE_TEXT = "Publication media is unavailable";

struct DigestContext {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  DigestContext() {
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is unavailable");
  }
  ~DigestContext() { EVP_MD_CTX_free(context); }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  void update(const char* data, std::size_t size) { EVP_DigestUpdate(context, data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
      out += DIGITS[digest[i] >> 4];
      out += DIGITS[digest[i] & 0x0f];
    }
    return out;
  }
};

// A file name as a quoted header parameter: a quote or a line break would
// end the parameter or the header, so they go percent-encoded, as browsers
// send them.
std::string quoted_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

}  // namespace

struct PublicationUploadBody::State {
  boost::asio::thread_pool* pool = nullptr;
  std::filesystem::path file;
  std::uint64_t size = 0;
  std::string expected_sha256;
  std::string boundary;
  std::string opening;  // from the first boundary to the "file" part's bytes
  std::string closing;  // after the file's bytes: the last boundary

  enum class Phase { Opening, File, Closing, Done };
  Phase phase = Phase::Opening;
  util::UniqueFd fd;
  std::uint64_t offset = 0;
  std::unique_ptr<DigestContext> digest = std::make_unique<DigestContext>();
  std::vector<char> buffer;
  // The first failure, given again on every later call.
  std::optional<server::BodyReadError> failure;
  bool changed = false;
};

PublicationUploadBody::PublicationUploadBody(boost::asio::thread_pool& pool, std::filesystem::path file,
                                             std::uint64_t size, std::string file_name, std::string snapshot_json,
                                             std::string expected_sha256)
    : state_(std::make_unique<State>()) {
  auto& state = *state_;
  state.pool = &pool;
  state.file = std::move(file);
  state.size = size;
  state.expected_sha256 = std::move(expected_sha256);
  // Random enough that no file will hold it by chance; drawn again in the
  // unlikely case that the snapshot's text does.
  do {
    state.boundary = "----HollowmereUpload" + util::random_hex(16);
  } while (snapshot_json.find(state.boundary) != std::string::npos);
  state.opening = "--" + state.boundary +
                  "\r\nContent-Disposition: form-data; name=\"snapshot_json\"\r\n\r\n" + snapshot_json + "\r\n--" +
                  state.boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                  quoted_file_name(file_name) + "\"\r\n\r\n";
  state.closing = "\r\n--" + state.boundary + "--\r\n";
}

PublicationUploadBody::~PublicationUploadBody() = default;

std::string PublicationUploadBody::content_type() const { return "multipart/form-data; boundary=" + state_->boundary; }

std::optional<std::uint64_t> PublicationUploadBody::declared_length() const {
  return state_->opening.size() + state_->size + state_->closing.size();
}

bool PublicationUploadBody::media_changed() const { return state_->changed; }

boost::asio::awaitable<std::optional<std::string_view>> PublicationUploadBody::next() {
  auto& state = *state_;
  if (state.failure) throw *state.failure;
  switch (state.phase) {
    case State::Phase::Opening:
      state.phase = State::Phase::File;
      co_return std::string_view(state.opening);
    case State::Phase::File: {
      // What one read on the pool came to.
      struct Read {
        std::size_t got = 0;
        bool changed = false;
        std::optional<std::string> error;
      };
      State* shared = &state;
      auto read_piece = [shared]() -> Read {
        auto& s = *shared;
        Read read;
        if (!s.fd) {
          s.fd = util::UniqueFd(::open(s.file.c_str(), O_RDONLY | O_CLOEXEC));
          if (!s.fd) {
            read.error = std::error_code(errno, std::generic_category()).message();
            return read;
          }
        }
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(FILE_PIECE, s.size - s.offset));
        if (s.buffer.size() < want) s.buffer.resize(want);
        while (read.got < want) {
          const ssize_t n = ::read(s.fd.get(), s.buffer.data() + read.got, want - read.got);
          if (n < 0) {
            if (errno == EINTR) continue;
            read.error = std::error_code(errno, std::generic_category()).message();
            return read;
          }
          if (n == 0) break;
          read.got += static_cast<std::size_t>(n);
        }
        s.digest->update(s.buffer.data(), read.got);
        s.offset += read.got;
        if (read.got < want) {
          read.changed = true;  // the file became shorter
          return read;
        }
        if (s.offset == s.size) {
          // The whole length was read: a longer file, or other bytes, is
          // other content than the snapshot's.
          char extra = 0;
          ssize_t n = 0;
          do {
            n = ::read(s.fd.get(), &extra, 1);
          } while (n < 0 && errno == EINTR);
          if (n < 0) {
            read.error = std::error_code(errno, std::generic_category()).message();
            return read;
          }
          if (n > 0 || s.digest->hex() != s.expected_sha256) read.changed = true;
          s.fd.reset();
        }
        return read;
      };
      const Read read = co_await server::run_blocking(*state.pool, read_piece);
      if (read.error) {
        state.failure.emplace(server::BodyReadError::Kind::Broken, std::string(UNREADABLE_TEXT) + ": " + *read.error);
        throw *state.failure;
      }
      if (read.changed) {
        state.changed = true;
        state.failure.emplace(server::BodyReadError::Kind::Broken, std::string(CHANGED_TEXT));
        throw *state.failure;
      }
      if (state.offset == state.size && !state.fd) state.phase = State::Phase::Closing;
      if (read.got > 0) co_return std::string_view(state.buffer.data(), read.got);
      if (state.phase != State::Phase::Closing) co_return std::string_view();
      [[fallthrough]];
    }
    case State::Phase::Closing:
      // Only reached once the digest matched: the last boundary ends the
      // body the board may then take as whole.
      state.phase = State::Phase::Done;
      co_return std::string_view(state.closing);
    case State::Phase::Done:
      break;
  }
  co_return std::nullopt;
}

std::string upload_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) return "publication.bin";
  return name;
}

}  // namespace quillmarsh::online

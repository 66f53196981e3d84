/*
 * Reads a file through a private read-only handle, feeds chosen parts of it to a streaming XXH64
 * state and turns the digest into text. The quick and sampled hashes first feed the size, then
 * blocks at fixed offsets; the full hash feeds just the content, front to back. Failures travel as
 * exceptions from the file wrapper: the full and quick hashes pass them on, while the sampled hash
 * and the match test turn them into an empty or false result. The order of the updates is part of
 * each hash, so reordering them changes stored values.
 */
#include "services/importer/hashing.h"

#include "util/unique_fd.h"

#include <xxhash.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace quillmarsh::services::importer {
namespace {

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  }

  // Taken from the open descriptor, so it describes the same file as the later reads even if the
  // path is replaced meanwhile.
  std::uint64_t size() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat");
    return static_cast<std::uint64_t>(st.st_size);
  }

  // Exactly `count` bytes at `offset`; short reads are continued, an end of
  // file before the count is an error.
  void read_exact(char* buffer, std::size_t count, std::uint64_t offset) const {
    std::size_t done = 0;
    while (done < count) {
      const ssize_t got = ::pread(fd_.get(), buffer + done, count - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "read");
      }
      // The file became shorter than the size the caller worked from. Without this throw the loop
      // would never end, since `done` stops growing.
      if (got == 0) throw std::system_error(std::make_error_code(std::errc::io_error), "failed to fill whole buffer");
      done += static_cast<std::size_t>(got);
    }
  }

  // Up to `count` bytes from the current position; 0 at the end.
  std::size_t read_some(char* buffer, std::size_t count) const {
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buffer, count);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
    }
  }

 private:
  util::UniqueFd fd_;
};

struct StateDeleter {
  void operator()(XXH64_state_t* state) const { XXH64_freeState(state); }
};

class Xxh64 {
 public:
  Xxh64() : state_(XXH64_createState()) {
    if (!state_) throw std::bad_alloc();
    // A newly created state holds no defined content, so the reset has to come before the first
    // update.
    XXH64_reset(state_.get(), 0);
  }
  void update(const void* data, std::size_t size) { XXH64_update(state_.get(), data, size); }
  // Shifts the bytes out lowest first, so the result does not depend on the host's byte order:
  // 70000 (0x11170) is fed as 70 11 01 and five zero bytes.
  void update_size(std::uint64_t size) {
    std::array<unsigned char, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(size >> (8 * i));
    update(bytes.data(), bytes.size());
  }
  std::string text() const { return hash_text(XXH64_digest(state_.get())); }

 private:
  std::unique_ptr<XXH64_state_t, StateDeleter> state_;
};

}  // namespace

std::string hash_text(std::uint64_t digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text(16, '0');
  // Fills from the last digit backwards and runs all 16 places, so leading zeros stay: 0x2f
  // becomes fourteen zeros and "2f".
  for (int i = 15; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = DIGITS[digest & 0xf];
    digest >>= 4;
  }
  return text;
}

std::string compute_file_hash(const std::filesystem::path& path) {
  ReadOnlyFile file(path);
  Xxh64 hash;
  std::vector<char> buffer(QUICK_HASH_BLOCK);
  // The digest does not depend on how the content is split into updates, so short reads need no
  // topping up here.
  for (;;) {
    const std::size_t got = file.read_some(buffer.data(), buffer.size());
    if (got == 0) break;
    hash.update(buffer.data(), got);
  }
  return hash.text();
}

QuickHashRead read_quick_hash(const std::filesystem::path& path) {
  ReadOnlyFile file(path);
  const std::uint64_t size = file.size();
  Xxh64 hash;
  hash.update_size(size);
  QuickHashRead read;
  read.head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, QUICK_HASH_BLOCK)));
  file.read_exact(read.head.data(), read.head.size(), 0);
  hash.update(read.head.data(), read.head.size());
  // At exactly 128 KiB no tail is read. A 200 KiB file adds the 64 KiB from offset 136 KiB.
  if (size > 2 * QUICK_HASH_BLOCK) {
    std::vector<char> tail(QUICK_HASH_BLOCK);
    file.read_exact(tail.data(), tail.size(), size - QUICK_HASH_BLOCK);
    hash.update(tail.data(), tail.size());
  }
  read.hash = hash.text();
  return read;
}

std::string compute_quick_hash(const std::filesystem::path& path) { return read_quick_hash(path).hash; }

std::optional<std::string> compute_sampled_hash(const std::filesystem::path& path) {
  try {
    ReadOnlyFile file(path);
    const std::uint64_t size = file.size();
    Xxh64 hash;
    hash.update_size(size);
    if (size > SAMPLED_HASH_WHOLE_LIMIT) {
      std::array<char, SAMPLED_HASH_BLOCK> block;
      // Above the limit the three blocks cannot overlap: a size of 49153 gives offsets 0, 16384
      // and 32769. An empty file takes neither branch and hashes its size alone.
      for (const std::uint64_t offset : {std::uint64_t{0}, size / 2 - SAMPLED_HASH_BLOCK / 2, size - SAMPLED_HASH_BLOCK}) {
        file.read_exact(block.data(), block.size(), offset);
        hash.update(block.data(), block.size());
      }
    } else if (size > 0) {
      std::vector<char> whole(static_cast<std::size_t>(size));
      file.read_exact(whole.data(), whole.size(), 0);
      hash.update(whole.data(), whole.size());
    }
    return hash.text();
  } catch (const std::exception&) {
    // The sampled hash is optional by nature: the import stores NULL instead.
    return std::nullopt;
  }
}

bool file_matches_image_hash(const std::filesystem::path& path, std::string_view file_hash) {
  try {
    if (compute_quick_hash(path) == file_hash) return true;
  } catch (const std::exception&) {
    // A short read of the quick hash's blocks: the full hash decides.
  }
  // The full hash never asks for the size, so it can succeed where the quick hash met an early
  // end; a file that cannot be opened fails here again.
  try {
    return compute_file_hash(path) == file_hash;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace quillmarsh::services::importer

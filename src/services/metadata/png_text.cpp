/*
 * Collects keyword and text pairs from the chunks of a PNG, given as a path or as bytes in memory.
 * Both public readers wrap their input in a ChunkSource and hand it to walk_chunks, which tests
 * the signature and then goes from chunk header to chunk header until IEND, a short read or a
 * refusal. The source keeps the read position, so the order of reads and skips is what keeps the
 * walk aligned on chunk borders. Text chunks go through one of two parsers into the map; a chunk
 * the parser rejects leaves no entry and does not stop the walk.
 */
#include "services/metadata/png_text.h"

#include "services/metadata/file_access.h"
#include "util/text.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace quillmarsh::services::metadata {
namespace {

constexpr std::string_view PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);
constexpr std::size_t READ_BUFFER_SIZE = 8192;

// Where the chunk walk reads from. Each operation gives nothing on success and
// the error's text on failure.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The input's length as known when it was opened: it bounds every chunk.
  virtual std::uint64_t length() const = 0;
  // Fills `out` completely; an early end is a failure too.
  virtual std::optional<std::string> read_exact(char* out, std::size_t count) = 0;
  // Gives the offset of the next byte the walk has not consumed, which for a buffered source
  // differs from the file offset.
  virtual std::optional<std::string> position(std::uint64_t& out) = 0;
  // May succeed past the end of the input, so the walk tests a chunk's length before it skips.
  virtual std::optional<std::string> skip(std::uint64_t count) = 0;
};

class MemorySource final : public ChunkSource {
 public:
  // Holds a view, not a copy: the bytes must outlive the source.
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}

  std::uint64_t length() const override { return bytes_.size(); }

  std::optional<std::string> read_exact(char* out, std::size_t count) override {
    // The first test keeps the unsigned subtraction from wrapping, since skip() can move at_
    // beyond the end.
    if (at_ > bytes_.size() || bytes_.size() - at_ < count) {
      at_ = bytes_.size();
      return std::string(detail::EARLY_END_TEXT);
    }
    std::memcpy(out, bytes_.data() + at_, count);
    at_ += count;
    return std::nullopt;
  }

  std::optional<std::string> position(std::uint64_t& out) override {
    out = at_;
    return std::nullopt;
  }

  std::optional<std::string> skip(std::uint64_t count) override {
    at_ += count;
    return std::nullopt;
  }

 private:
  std::string_view bytes_;
  std::uint64_t at_ = 0;
};

// An open file read through a buffer; skips move the file offset without reading.
class FileSource final : public ChunkSource {
 public:
  FileSource(util::UniqueFd fd, std::uint64_t length) : fd_(std::move(fd)), length_(length) {}

  std::uint64_t length() const override { return length_; }

  std::optional<std::string> read_exact(char* out, std::size_t count) override {
    while (count > 0) {
      if (begin_ == end_) {
        if (auto error = fill()) return error;
        // An empty buffer straight after a successful fill() means end of file.
        if (begin_ == end_) return std::string(detail::EARLY_END_TEXT);
      }
      const std::size_t take = std::min(count, end_ - begin_);
      std::memcpy(out, buffer_.data() + begin_, take);
      begin_ += take;
      out += take;
      count -= take;
    }
    return std::nullopt;
  }

  std::optional<std::string> position(std::uint64_t& out) override {
    const off_t offset = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (offset < 0) return detail::system_error_text(errno);
    // The kernel's offset is ahead by the bytes still buffered. With 16 bytes consumed from a full
    // first buffer, the offset is 8192 and 8176 bytes remain, which gives 16.
    out = static_cast<std::uint64_t>(offset) - (end_ - begin_);
    return std::nullopt;
  }

  std::optional<std::string> skip(std::uint64_t count) override {
    const std::size_t buffered = end_ - begin_;
    if (count <= buffered) {
      begin_ += count;
      return std::nullopt;
    }
    // The descriptor already stands past the buffered bytes, so it moves by the rest alone.
    // Skipping 10000 bytes with 8176 buffered at offset 8192 seeks 1824 further, to 10016. The
    // buffer must be emptied as well, or the next read would return bytes from before the skip.
    const std::uint64_t beyond = count - buffered;
    begin_ = end_ = 0;
    if (::lseek(fd_.get(), static_cast<off_t>(beyond), SEEK_CUR) < 0) return detail::system_error_text(errno);
    return std::nullopt;
  }

 private:
  std::optional<std::string> fill() {
    begin_ = end_ = 0;
    while (true) {
      const ssize_t got = ::read(fd_.get(), buffer_.data(), buffer_.size());
      if (got >= 0) {
        end_ = static_cast<std::size_t>(got);
        return std::nullopt;
      }
      // A read interrupted by a signal is tried again; other errors end the fill with the buffer
      // empty.
      if (errno != EINTR) return detail::system_error_text(errno);
    }
  }

  util::UniqueFd fd_;
  std::uint64_t length_;
  std::array<char, READ_BUFFER_SIZE> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

std::uint32_t big_endian(const char* bytes) {
  // Plain char may be signed, and a byte such as 0x89 would then spread its sign bit over the
  // higher bytes. The bytes 00 00 01 0D give 269.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

struct TextEntry {
  std::string keyword;
  std::string text;
};

// tEXt: keyword, NUL, text.
std::optional<TextEntry> parse_text_chunk(std::string_view data) {
  const auto nul = data.find('\0');
  if (nul == std::string_view::npos || nul == 0) return std::nullopt;
  // A NUL as the last byte leaves an empty text, which is kept here, unlike in an iTXt chunk.
  return TextEntry{util::utf8_lossy(data.substr(0, nul)), util::utf8_lossy(data.substr(nul + 1))};
}

// iTXt: keyword, NUL, compression flag, compression method, language tag, NUL,
// translated keyword, NUL, text. Only uncompressed, non-empty text counts.
std::optional<TextEntry> parse_international_text_chunk(std::string_view data) {
  const auto nul = data.find('\0');
  if (nul == std::string_view::npos || nul == 0) return std::nullopt;
  std::string_view rest = data.substr(nul + 1);
  if (rest.size() < 2) return std::nullopt;
  const char compression_flag = rest[0];
  rest.remove_prefix(2);
  // Language tag and translated keyword may both be empty. After the two compression bytes, 00 00
  // 7B 7D loses one NUL for each of them and leaves the text "{}".
  const auto language_end = rest.find('\0');
  if (language_end == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(language_end + 1);
  const auto translated_end = rest.find('\0');
  if (translated_end == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(translated_end + 1);
  if (compression_flag != 0 || rest.empty()) return std::nullopt;
  return TextEntry{util::utf8_lossy(data.substr(0, nul)), util::utf8_lossy(rest)};
}

PngTextResult walk_chunks(ChunkSource& source) {
  std::array<char, 8> signature{};
  if (auto error = source.read_exact(signature.data(), signature.size()))
    return ReadError{"Failed to read PNG signature: " + *error};
  if (std::string_view(signature.data(), signature.size()) != PNG_SIGNATURE) return PngTextMap{};

  PngTextMap entries;
  std::uint64_t text_total = 0;
  while (true) {
    std::array<char, 4> length_bytes{};
    std::array<char, 4> type{};
    if (source.read_exact(length_bytes.data(), 4)) return entries;
    if (source.read_exact(type.data(), 4)) return entries;
    std::uint64_t position = 0;
    if (auto error = source.position(position)) return ReadError{*error};

    const std::uint64_t length = big_endian(length_bytes.data());
    // The position lies just after the chunk type. It can exceed the length taken at opening if
    // the file has grown since, hence the clamp to 0 before the unsigned subtraction.
    const std::uint64_t remaining = source.length() > position ? source.length() - position : 0;
    // The 4 is the CRC. The sum is made in 64 bits, so a declared length of 0xFFFFFFFF cannot wrap
    // round to a small number. An IEND chunk has to pass this test too before it ends the walk.
    if (length + 4 > remaining) return ReadError{"PNG chunk exceeds the remaining file length"};

    const std::string_view kind(type.data(), type.size());
    if (kind == "IEND") return entries;
    if (kind == "tEXt" || kind == "iTXt") {
      // Counted before parsing, so compressed, malformed and repeated text chunks use up the limit
      // as well.
      text_total += length;
      if (text_total > MAX_PNG_TEXT_BYTES) return ReadError{"PNG generation metadata exceeds the size limit"};
      // Allocated only now: the length fits in what the input still holds.
      std::string data(length, '\0');
      if (source.read_exact(data.data(), data.size())) return entries;
      // Read just to reach the next chunk. A failure can be ignored because the chunk's data is
      // already complete.
      std::array<char, 4> crc{};
      (void)source.read_exact(crc.data(), crc.size());
      auto entry = kind == "tEXt" ? parse_text_chunk(data) : parse_international_text_chunk(data);
      if (entry) entries.insert_or_assign(std::move(entry->keyword), std::move(entry->text));
    } else if (auto error = source.skip(length + 4)) {
      return ReadError{*error};
    }
  }
}

// Looks at what follows the last dot: "a.PNG" passes, while "a.png.bak" and the bare name ".png"
// do not.
bool has_png_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto lowered = util::unicode_lower(name.substr(dot + 1));
  return lowered && *lowered == "png";
}

}  // namespace

PngTextResult read_png_text_chunks(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return ReadError{"File not found: " + path};
  const auto name = detail::split_path_name(path);
  if (!name || !has_png_extension(name->name)) return PngTextMap{};

  // Non-blocking, so a FIFO given a .png name reads as an empty file instead of waiting for a writer.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return ReadError{"Failed to open file: " + detail::system_error_text(errno)};
  // Asked again of the open descriptor, because the path may have come to name another file since
  // the first stat and this size bounds every chunk.
  if (::fstat(fd.get(), &status) != 0) return ReadError{detail::system_error_text(errno)};
  FileSource source(std::move(fd), static_cast<std::uint64_t>(status.st_size));
  return walk_chunks(source);
}

PngTextResult read_png_text_chunks_from_bytes(std::string_view bytes) {
  MemorySource source(bytes);
  return walk_chunks(source);
}

}  // namespace quillmarsh::services::metadata

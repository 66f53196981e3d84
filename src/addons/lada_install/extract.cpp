/*
 * Unpacks the packages into one destination folder, accepting plain files and directories under
 * each package's root and refusing other entries. extract_packages runs one PackageExtraction per
 * archive; inside it ZstdTarSource decompresses the file, libarchive parses the tar stream, and
 * take judges an entry before copy_data writes it. take also reads the entry's raw header back
 * from the source's ring, because libarchive's own view is not strict enough. An empty Done means
 * success and a filled one holds the failure text. The first failure or a cancel ends the run, and
 * files already written stay in place.
 */
#include "addons/lada_install/extract.h"

#include "util/unique_fd.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace quillmarsh::addons::lada_install {

namespace {

constexpr std::string_view NOT_PLAIN_TEXT = "LADA package contains links, special files, or duplicate entries";
constexpr std::string_view TOO_MANY_TEXT = "LADA package contains too many entries";
constexpr std::string_view OVER_SIZE_TEXT = "LADA package exceeded its declared installed size";
// Ends in a space because the package's root is appended: "... outside its models".
constexpr std::string_view OUTSIDE_TEXT = "LADA package contains a path outside its ";

constexpr std::size_t TAR_BLOCK = 512;
// Given to a file whose header has no readable mode field.
constexpr mode_t FALLBACK_MODE = 0644;

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

Done fail(std::string_view prefix, std::string_view detail) { return std::string(prefix) + std::string(detail); }

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The decompressed tar stream as libarchive reads it, through archive_read_open's read callback. Each block
// handed out is kept in a ring of a few blocks, so that an entry's own ustar header, the 512 bytes just before
// its data, can be read back after libarchive has parsed it: libarchive reports neither the raw type flag
// (it reads unknown flags, contiguous files included, as regular files) nor whether the mode field was octal.
class ZstdTarSource {
 public:
  // The descriptor and context are borrowed and must outlive this object. The ring is never
  // resized, because libarchive is given pointers into it; block_size_ must stay declared before
  // ring_, whose size is computed from it.
  ZstdTarSource(int fd, ZSTD_DCtx* context)
      : fd_(fd), context_(context), input_(ZSTD_DStreamInSize()), block_size_(ZSTD_DStreamOutSize()),
        ring_(block_size_ * RING_BLOCKS) {}

  // libarchive calls a plain function, so the object travels as the client data given to
  // archive_read_open.
  static la_ssize_t read_callback(archive*, void* self, const void** buffer) {
    return static_cast<ZstdTarSource*>(self)->next_block(buffer);
  }

  // What went wrong below libarchive (file read, zstd), if anything.
  const std::string& error() const { return error_; }

  // The 512 bytes of the stream that end at `end`, while they are still held.
  std::optional<std::array<unsigned char, TAR_BLOCK>> block_before(std::uint64_t end) const {
    // Without this the subtraction below would wrap for a position inside the first block.
    if (end < TAR_BLOCK) return std::nullopt;
    const std::uint64_t begin = end - TAR_BLOCK;
    std::array<unsigned char, TAR_BLOCK> block{};
    std::size_t found = 0;
    for (std::size_t slot = 0; slot < RING_BLOCKS; ++slot) {
      const Held& held = held_[slot];
      // The wanted range may straddle two held blocks, so each slot gives its overlap. If blocks
      // held 1000 bytes, an end of 1200 would begin at 688 and take 312 bytes from the first block
      // and 200 from the second.
      const std::uint64_t from = std::max(begin, held.start);
      const std::uint64_t to = std::min(end, held.start + held.length);
      if (from >= to) continue;
      const auto* data = reinterpret_cast<const unsigned char*>(ring_.data() + slot * block_size_);
      std::copy(data + (from - held.start), data + (to - held.start), block.begin() + (from - begin));
      found += to - from;
    }
    // The slots hold separate stretches of the stream, so 512 bytes found means the whole range
    // was covered. Less means that part of it has been overwritten or not produced, and a
    // half-filled header is never returned.
    if (found != TAR_BLOCK) return std::nullopt;
    return block;
  }

 private:
  // libarchive keeps only the block it was handed last (it copies what it must keep across blocks), and an
  // entry's header lies at most about one block behind the newest: a few blocks are ample.
  static constexpr std::size_t RING_BLOCKS = 8;

  // Where a slot's bytes lie in the decompressed stream. A slot not yet used has length 0 and so
  // overlaps nothing.
  struct Held {
    std::uint64_t start = 0;
    std::size_t length = 0;
  };

  // Decompresses until there is some output, then hands it out. Returns the byte count, 0 at the
  // end of the stream, or -1 with error_ set. Slots are used in turn, so a block is overwritten
  // eight calls later.
  la_ssize_t next_block(const void** buffer) {
    char* block = ring_.data() + next_slot_ * block_size_;
    ZSTD_outBuffer out{block, block_size_, 0};
    for (;;) {
      // The file is read again only when zstd has used up the previous input, since in_ points
      // into the same buffer.
      if (in_.pos == in_.size && !input_ended_) {
        const ssize_t got = ::read(fd_, input_.data(), input_.size());
        if (got < 0) {
          if (errno == EINTR) continue;
          error_ = system_text(errno);
          return -1;
        }
        if (got == 0)
          input_ended_ = true;
        else
          in_ = ZSTD_inBuffer{input_.data(), static_cast<std::size_t>(got), 0};
      }
      // The regular end: no input is left and the last frame is complete, so out.pos is 0, which
      // libarchive takes as the end of the file.
      if (in_.pos == in_.size && input_ended_ && !frame_open_) break;
      // Also called with no input left while a frame is open, because zstd may still hold output
      // that did not fit into the previous block.
      const std::size_t left = ZSTD_decompressStream(context_, &out, &in_);
      if (ZSTD_isError(left)) {
        error_ = ZSTD_getErrorName(left);
        return -1;
      }
      // A return of 0 means that the frame is decoded and fully handed out. If more input follows,
      // the next call starts a new frame, so several frames in a row read as one stream.
      frame_open_ = left != 0;
      // A partly filled block is handed out as it is. An empty one must not be, as 0 bytes would
      // look like the end.
      if (out.pos > 0) break;
      // No output, no input and an unfinished frame: the file was cut short, and further calls
      // could not get on.
      if (in_.pos == in_.size && input_ended_ && frame_open_) {
        error_ = "the compressed data ends inside a zstd frame";
        return -1;
      }
    }
    held_[next_slot_] = Held{produced_, out.pos};
    produced_ += out.pos;
    next_slot_ = (next_slot_ + 1) % RING_BLOCKS;
    *buffer = block;
    return static_cast<la_ssize_t>(out.pos);
  }

  int fd_;
  ZSTD_DCtx* context_;
  std::vector<char> input_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool input_ended_ = false;
  bool frame_open_ = false;
  std::size_t block_size_;
  std::vector<char> ring_;
  std::array<Held, RING_BLOCKS> held_{};
  std::size_t next_slot_ = 0;
  std::uint64_t produced_ = 0;
  std::string error_;
};

// A ustar header is valid when its checksum field matches the byte sum with that field read as spaces (some
// writers summed signed bytes; libarchive takes either).
bool header_checksum_holds(const std::array<unsigned char, TAR_BLOCK>& header) {
  std::uint64_t stored = 0;
  // The checksum field is bytes 148 to 155: spaces are skipped, then octal digits are read up to
  // the first other byte.
  std::size_t at = 148;
  while (at < 156 && header[at] == ' ') ++at;
  bool any = false;
  for (; at < 156 && header[at] >= '0' && header[at] <= '7'; ++at) {
    stored = stored * 8 + (header[at] - '0');
    any = true;
  }
  // A field without digits is not a checksum of 0; this also refuses a block filled with zero
  // bytes.
  if (!any) return false;
  // Eight spaces, 256 in sum, stand in for the checksum field, which the loop jumps over. The two
  // sums differ only for bytes above 127: 0xE9 adds 233 to one and takes 23 from the other.
  std::int64_t unsigned_sum = 8 * ' ';
  std::int64_t signed_sum = 8 * ' ';
  for (std::size_t i = 0; i < TAR_BLOCK; ++i) {
    if (i == 148) i = 156;
    unsigned_sum += header[i];
    signed_sum += static_cast<signed char>(header[i]);
  }
  return static_cast<std::int64_t>(stored) == unsigned_sum || static_cast<std::int64_t>(stored) == signed_sum;
}

}  // namespace

// Reads either octal text or base-256 and gives nothing when the field is neither, so that the
// caller can fall back. "0000755" with a closing zero byte gives 0755; "64x" gives nothing.
std::optional<std::uint32_t> parse_tar_mode_field(std::string_view field) {
  if (field.empty()) return std::nullopt;
  const auto first = static_cast<unsigned char>(field.front());
  if (first & 0x80) {
    // Base-256, as GNU tar writes numbers too large for octal: a negative value is no mode.
    if (first & 0x40) return std::nullopt;
    std::uint64_t value = first & 0x3f;
    for (std::size_t i = 1; i < field.size(); ++i) {
      // Checked before the shift, so that moving the value up by eight bits cannot push any out at
      // the top.
      if (value > (std::uint64_t{1} << 55)) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(field[i]);
    }
    if (value > 0xffffffffULL) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  std::size_t at = 0;
  while (at < field.size() && field[at] == ' ') ++at;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; at < field.size() && field[at] >= '0' && field[at] <= '7'; ++at, ++digits) {
    value = value * 8 + static_cast<std::uint64_t>(field[at] - '0');
  }
  if (digits == 0 || value > 0xffffffffULL) return std::nullopt;
  // Only terminators may follow the digits.
  for (; at < field.size(); ++at) {
    if (field[at] != ' ' && field[at] != '\0') return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Returns the path with its root kept and empty or "." parts dropped. With the root "models",
// "models/a//./b" becomes "models/a/b", while "./models/a", "modelsx/a" and "/models/a" are
// refused.
std::optional<std::string> package_entry_path(std::string_view path, std::string_view root) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::string joined;
  bool first = true;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(at, end - at);
    at = end + 1;
    // Refused wherever it stands, even where the path would still end up under the root.
    if (component == "..") return std::nullopt;
    if (component == ".") {
      if (first) return std::nullopt;
      continue;
    }
    if (component.empty()) continue;
    // Compares the whole first component, so a name that merely begins with the root does not
    // pass.
    if (first && component != root) return std::nullopt;
    if (!first) joined += '/';
    joined += component;
    first = false;
  }
  if (first) return std::nullopt;
  return joined;
}

namespace {

// One package: its state lives exactly as long as this object.
class PackageExtraction {
 public:
  // Keeps references, so the package, destination, flag and buffer must outlive the object. The
  // counters are never reset: one object serves one run.
  PackageExtraction(const LadaPackageArchive& package, const std::filesystem::path& destination,
                    const std::atomic<bool>& cancel, std::vector<char>& buffer)
      : package_(package), destination_(destination), cancel_(cancel), buffer_(buffer) {}

  Done run() {
    util::UniqueFd input(::open(package_.archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input) return fail("Failed to open LADA package: ", system_text(errno));
    const std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
    if (!context) return fail("Failed to decompress LADA package: ", ZSTD_getErrorString(ZSTD_error_memory_allocation));
    for (const std::size_t status : {ZSTD_DCtx_reset(context.get(), ZSTD_reset_session_and_parameters),
                                     ZSTD_DCtx_loadDictionary(context.get(), nullptr, 0)}) {
      if (ZSTD_isError(status)) return fail("Failed to decompress LADA package: ", ZSTD_getErrorName(status));
    }
    // The reader calls into source, which uses input and context. Locals are destroyed in reverse
    // order, so the reader goes first, and these declarations must keep their order.
    ZstdTarSource source(input.get(), context.get());
    const std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    if (!reader) return fail("Failed to read LADA package: ", system_text(ENOMEM));
    // Only the tar format is enabled and no libarchive decompression, since the source already
    // delivers plain tar bytes. The byte count that take asks for is therefore a position in the
    // source's own stream.
    archive_read_support_format_tar(reader.get());
    // Opening already reads the first blocks; a failure there is the first entry's.
    const int opened = archive_read_open(reader.get(), &source, nullptr, &ZstdTarSource::read_callback, nullptr);

    for (;;) {
      archive_entry* entry = nullptr;
      // After a failed open no header is asked for; the status of the open takes its place and
      // leaves through the same failure return below.
      const bool open_failed = opened != ARCHIVE_OK && opened != ARCHIVE_WARN;
      const int taken = open_failed ? opened : archive_read_next_header(reader.get(), &entry);
      // The end is tested before the cancel flag and the entry limit, so a package with exactly
      // the permitted number of entries passes.
      if (taken == ARCHIVE_EOF) return std::nullopt;
      if (cancelled()) return std::string(CANCELLED_TEXT);
      if (entries_ >= MAX_PACKAGE_ENTRIES) return std::string(TOO_MANY_TEXT);
      // A warning (a name that does not convert to the locale's character set) still gives the whole entry.
      if (taken != ARCHIVE_OK && taken != ARCHIVE_WARN)
        return fail("Failed to read LADA package: ", read_error(source, reader.get()));
      if (Done failed = take(reader.get(), entry, source)) return failed;
    }
  }

 private:
  // Relaxed order is enough, as the flag guards no other data; a cancel need only be seen soon.
  bool cancelled() const { return cancel_.load(std::memory_order_relaxed); }

  // The source's own text comes first: the read callback just returns -1, so libarchive does not
  // know the cause.
  static std::string read_error(const ZstdTarSource& source, archive* reader) {
    if (!source.error().empty()) return source.error();
    const char* text = archive_error_string(reader);
    return text ? text : "unknown error";
  }

  // Path, raw header, type, duplicates and size are judged in this order before anything is made
  // on disk for the entry. Directories leave early: they count as entries but may repeat and add
  // nothing to the size.
  Done take(archive* reader, archive_entry* entry, const ZstdTarSource& source) {
    const char* raw_path = archive_entry_pathname(entry);
    const std::optional<std::string> path = package_entry_path(raw_path ? raw_path : "", package_.root);
    if (!path) return fail(OUTSIDE_TEXT, package_.root);
    ++entries_;

    // The entry's own header is the block just before its data.
    const auto header = source.block_before(static_cast<std::uint64_t>(archive_filter_bytes(reader, 0)));
    // This relies on being asked before any data is read, while the stream position still stands
    // right after the header. A block that is gone or fails its checksum gives no type flag to go
    // by, so the entry is refused.
    if (!header || !header_checksum_holds(*header)) return std::string(NOT_PLAIN_TEXT);
    // Byte 156 is the type flag: '0' or a zero byte for a regular file, '5' for a directory.
    const char type = static_cast<char>((*header)[156]);
    const bool plain = archive_entry_hardlink(entry) == nullptr && archive_entry_symlink(entry) == nullptr &&
                       archive_entry_sparse_count(entry) == 0;
    if (type == '5' && plain && archive_entry_filetype(entry) == AE_IFDIR) return make_directory(*path);
    // The raw flag and libarchive must both say regular file. A contiguous file (flag '7') looks
    // regular to libarchive and is stopped by the flag.
    if ((type != '0' && type != '\0') || !plain || archive_entry_filetype(entry) != AE_IFREG)
      return std::string(NOT_PLAIN_TEXT);

    // The set holds cleaned paths, so "models/a" and "models//a" count as the same file.
    if (!written_.insert(*path).second) return std::string(NOT_PLAIN_TEXT);
    const la_int64_t size = archive_entry_size(entry);
    if (size < 0) return std::string(OVER_SIZE_TEXT);
    const auto bytes = static_cast<std::uint64_t>(size);
    // The first test keeps the sum from wrapping. With an installed size of 5000 and 4000 already
    // counted, a file of 1000 bytes fits and one of 1001 is refused before it is created.
    if (bytes > UINT64_MAX - total_ || total_ + bytes > package_.installed_size) return std::string(OVER_SIZE_TEXT);
    total_ += bytes;

    const std::filesystem::path target = destination_ / *path;
    // An archive need not list a folder before its files, or at all, so the parent is made here.
    if (Done failed = make_parent(target.parent_path())) return failed;
    // O_NOFOLLOW makes the open fail when the final name is a symbolic link, so the data does not
    // land in the link's target.
    util::UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!file) return fail("Failed to extract LADA package: ", system_text(errno));
    if (cancelled()) return std::string(CANCELLED_TEXT);
    if (Done failed = copy_data(reader, source, file.get())) return failed;

    // The mode field is the eight bytes at offset 100 of the header.
    const std::string_view mode_field(reinterpret_cast<const char*>(header->data()) + 100, 8);
    const std::optional<std::uint32_t> mode = parse_tar_mode_field(mode_field);
    // Set on the open descriptor after the data, so the umask does not narrow it. The mask drops
    // the set-user, set-group and sticky bits: 04755 becomes 0755.
    if (::fchmod(file.get(), mode ? static_cast<mode_t>(*mode & 0777) : FALLBACK_MODE) != 0)
      return fail("Failed to set LADA package permissions: ", system_text(errno));
    // Closed by hand because a file system may report a failed write only at this point, and the
    // destructor could not pass that on.
    if (const int closed = file.close(); closed != 0)
      return fail("Failed to extract LADA package: ", system_text(closed));
    return std::nullopt;
  }

  // Copies until libarchive reports 0 bytes, the end of the entry. A short write goes on from
  // where it stopped, and the cancel flag is read after each piece, so a large file does not delay
  // a cancel until its end.
  Done copy_data(archive* reader, const ZstdTarSource& source, int fd) {
    for (;;) {
      const la_ssize_t got = archive_read_data(reader, buffer_.data(), buffer_.size());
      if (got < 0) return fail("Failed to extract LADA package: ", read_error(source, reader));
      if (got == 0) return std::nullopt;
      std::size_t done = 0;
      while (done < static_cast<std::size_t>(got)) {
        const ssize_t wrote = ::write(fd, buffer_.data() + done, static_cast<std::size_t>(got) - done);
        if (wrote < 0) {
          if (errno == EINTR) continue;
          return fail("Failed to extract LADA package: ", system_text(errno));
        }
        done += static_cast<std::size_t>(wrote);
      }
      if (cancelled()) return std::string(CANCELLED_TEXT);
    }
  }

  // A directory that already exists is no error. The mode in a directory's header is not applied.
  Done make_directory(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(destination_ / path, error);
    if (error) return fail("Failed to create LADA package directory: ", error.message());
    return std::nullopt;
  }

  // Files of one folder usually follow each other: the folder made for the previous file is not asked after again.
  Done make_parent(const std::filesystem::path& parent) {
    if (parent == last_parent_) return std::nullopt;
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return fail("Failed to create LADA package directory: ", error.message());
    // Remembered only after success, so the shortcut above never skips a folder that could not be
    // made.
    last_parent_ = parent;
    return std::nullopt;
  }

  const LadaPackageArchive& package_;
  const std::filesystem::path& destination_;
  const std::atomic<bool>& cancel_;
  std::vector<char>& buffer_;
  std::uint64_t entries_ = 0;
  // The sum of the sizes declared by the accepted files, never above the package's installed_size.
  std::uint64_t total_ = 0;
  std::unordered_set<std::string> written_;
  std::filesystem::path last_parent_;
};

}  // namespace

Done extract_packages(const std::vector<LadaPackageArchive>& packages, const std::filesystem::path& destination,
                      const std::atomic<bool>& cancel) {
  // One buffer serves the packages in turn, as they are extracted one after another.
  std::vector<char> buffer(TRANSFER_BUFFER_BYTES);
  for (const LadaPackageArchive& package : packages) {
    if (Done failed = PackageExtraction(package, destination, cancel, buffer).run()) return failed;
  }
  return std::nullopt;
}

}  // namespace quillmarsh::addons::lada_install

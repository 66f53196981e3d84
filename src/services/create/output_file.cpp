/*
 * Holds a picture being downloaded in a randomly named temporary file that vanishes unless its
 * name is dealt with first. create makes the file, opens it a second time by name and proves both
 * descriptors reach the same file; write_all then fills it through the second one, and finish
 * syncs and closes that one alone. The object owns the path and both descriptors, and its
 * destructor unlinks and closes what is left. The two test hooks are process-wide and share one
 * mutex.
 */
#include "services/create/output_file.h"

#include "services/metadata/file_access.h"
#include "util/domain_error.h"
#include "util/random.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace quillmarsh::services::create {

namespace {

using util::DomainError;

constexpr std::string_view NAME_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::mutex override_mutex;
std::function<std::string()> name_override;
std::function<void(const std::filesystem::path&)> before_reopen;

[[noreturn]] void throw_io(std::string_view text) { throw DomainError::from_io(std::runtime_error(std::string(text))); }
// The system's words and the error number, as every "IO error" of the program says them.
[[noreturn]] void throw_errno(int error) { throw_io(metadata::detail::system_error_text(error)); }

std::uint64_t system_seed() {
  std::uint64_t seed = 0;
  if (::getentropy(&seed, sizeof seed) != 0) seed = std::random_device{}();
  return seed;
}

std::string next_name_part(TempNameDraws& draws) {
  {
    std::lock_guard lock(override_mutex);
    // The override runs with the mutex held, so it must not call the setters below: they would
    // wait on the same lock.
    if (name_override) return name_override();
  }
  return draws.next();
}

}  // namespace

TempNameDraws::TempNameDraws() : generator_(util::thread_random().next_u64()) {}

std::string TempNameDraws::next() {
  // The first three names come from the thread generator's seed. The fourth call finds drawn_ at 3
  // and reseeds from the system, in case the first seed repeats another's names; later calls have
  // passed 3 and do not reseed.
  if (drawn_ == 3) {
    generator_.seed(system_seed());
    ++reseeds_;
  }
  ++drawn_;
  std::string part;
  part.reserve(OUTPUT_TEMP_RANDOM_CHARS);
  // Both bounds are inclusive, hence the -1: 62 characters give indexes 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, NAME_ALPHABET.size() - 1);
  for (std::size_t i = 0; i < OUTPUT_TEMP_RANDOM_CHARS; ++i) part += NAME_ALPHABET[pick(generator_)];
  return part;
}

OutputTempFile::OutputTempFile(std::filesystem::path path, int fd, int write_fd)
    : path_(std::move(path)), fd_(fd), write_fd_(write_fd) {}

OutputTempFile OutputTempFile::create(const std::filesystem::path& folder) {
  TempNameDraws draws;
  std::filesystem::path path;
  int fd = -1;
  for (std::uint64_t attempt = 0; attempt < OUTPUT_TEMP_ATTEMPTS; ++attempt) {
    std::filesystem::path candidate =
        folder / (std::string(OUTPUT_TEMP_PREFIX) + next_name_part(draws) + std::string(OUTPUT_TEMP_SUFFIX));
    // O_EXCL makes the open fail with EEXIST if anything, even a dangling link, has the name, so
    // an existing file is never opened or cut short.
    fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      path = std::move(candidate);
      break;
    }
    // Only a taken name is worth another draw; a missing folder or a full disk would fail each
    // time.
    if (errno != EEXIST) throw_errno(errno);
  }
  if (fd < 0) throw_io("too many temporary files exist");
  // The umask may have taken bits away; the file is the owner's, read and write.
  ::fchmod(fd, 0600);
  // From here the object owns the file, so every throw below unlinks it and closes its
  // descriptors.
  OutputTempFile file(std::move(path), fd, -1);
  {
    std::function<void(const std::filesystem::path&)> hook;
    {
      std::lock_guard lock(override_mutex);
      // Copied out so that the hook runs without the lock.
      hook = before_reopen;
    }
    if (hook) hook(file.path_);
  }

  // The download writes through a handle of its own, opened by the name:
  // it must reach the file just made, not one put in its place meanwhile.
  const int write_fd = ::open(file.path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (write_fd < 0) throw_errno(errno);
  // Stored before the checks so that the destructor closes it if they throw.
  file.write_fd_ = write_fd;
  struct stat created {};
  struct stat reopened {};
  if (::fstat(file.fd_, &created) != 0 || ::fstat(write_fd, &reopened) != 0) throw_errno(errno);
  // Device and inode together identify a file, and the inode cannot be reused while fd_ keeps it
  // open, so equal pairs mean the same file.
  if (created.st_dev != reopened.st_dev || created.st_ino != reopened.st_ino)
    throw_io("the original temporary file has been replaced");
  return file;
}

void OutputTempFile::write_all(std::span<const std::byte> bytes) {
  if (write_fd_ < 0) throw_errno(EBADF);
  // write may take only part: of 10 bytes with 4 written, the next round offers the last 6. An
  // empty span writes nothing.
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(write_fd_, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    // Without this a write that makes no progress would loop forever.
    if (wrote == 0) throw_io("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
}

void OutputTempFile::finish() {
  if (write_fd_ < 0) throw_errno(EBADF);
  // Nothing is buffered above the descriptor: the flush is the sync of data
  // and metadata, then the close, whose failure may also report lost data.
  if (::fsync(write_fd_) != 0) throw_errno(errno);
  // Cleared before the close, so that the destructor cannot close the number again after another
  // thread has been given it. Later writes fail with EBADF, while path_ stays set and the file is
  // still removed on destruction.
  const int fd = std::exchange(write_fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) throw_errno(errno);
}

void OutputTempFile::remove() {
  // A failed unlink is ignored. Clearing the path makes a second call harmless.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

void OutputTempFile::close_handles() noexcept {
  if (write_fd_ >= 0) ::close(std::exchange(write_fd_, -1));
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// The source is left with an empty path and -1 descriptors, so its destructor neither unlinks nor
// closes what has moved.
OutputTempFile::OutputTempFile(OutputTempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      fd_(std::exchange(other.fd_, -1)),
      write_fd_(std::exchange(other.write_fd_, -1)) {}

OutputTempFile& OutputTempFile::operator=(OutputTempFile&& other) noexcept {
  if (this != &other) {
    // The file held until now is unlinked and closed first, or its name and descriptors would be
    // lost.
    remove();
    close_handles();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
    write_fd_ = std::exchange(other.write_fd_, -1);
  }
  return *this;
}

OutputTempFile::~OutputTempFile() {
  remove();
  close_handles();
}

namespace testing {
// An empty function brings back the random names.
void set_temp_name_override(std::function<std::string()> draw) {
  std::lock_guard lock(override_mutex);
  name_override = std::move(draw);
}
void set_before_reopen(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(override_mutex);
  before_reopen = std::move(hook);
}
}  // namespace testing

}  // namespace quillmarsh::services::create

// The temporary file a generation output is downloaded into: in the
// destination folder itself, ".tarvo-create-" + 6 random letters or digits
// + ".part" (never a media extension, so the watcher leaves it alone),
// created exclusively with mode 0600 and then opened a second time by its
// path for the download, which must be the same file (device and inode).
// Whoever holds it owns it: the destructor closes both handles and removes
// the file while it is still under its temporary name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace quillmarsh::services::create {

inline constexpr std::string_view OUTPUT_TEMP_PREFIX = ".tarvo-create-";
inline constexpr std::string_view OUTPUT_TEMP_SUFFIX = ".part";
inline constexpr std::size_t OUTPUT_TEMP_RANDOM_CHARS = 6;
inline constexpr std::uint64_t OUTPUT_TEMP_ATTEMPTS = 65'536;

// The random part of each attempt's name: six fresh ASCII letters or digits
// per draw. The generator is seeded from the thread's secure generator and
// reseeded from the system before the fourth draw: names that keep being
// taken may mean a generator state copied into another process (a fork),
// which would go on drawing that process's names.
class TempNameDraws {
 public:
  TempNameDraws();
  std::string next();
  int reseeds() const { return reseeds_; }

 private:
  std::mt19937_64 generator_;
  std::uint64_t drawn_ = 0;
  int reseeds_ = 0;
};

class OutputTempFile {
 public:
  // Draws fresh names until one is free (the generator reseeded from the
  // system before the fourth attempt; "too many temporary files exist"
  // after 65,536), then reopens it. Throws util::DomainError Internal
  // "IO error: {}" ("... the original temporary file has been replaced"
  // when the reopened file is another). Blocking.
  static OutputTempFile create(const std::filesystem::path& folder);

  const std::filesystem::path& path() const { return path_; }
  // The handle of the creation (kept for the placement step).
  int fd() const { return fd_; }

  // Appends all of `bytes` through the download handle. Throws
  // util::DomainError Internal "IO error: {}" ("failed to write whole
  // buffer" for a write that took nothing). Blocking.
  void write_all(std::span<const std::byte> bytes);
  // Flushes and syncs data and metadata, then closes the download handle.
  // Throws as write_all. Blocking.
  void finish();

  // The file no longer lies under its temporary name (it was moved or
  // removed by its new owner): the destructor leaves the path alone.
  void forget_path() { path_.clear(); }
  // Removes the file now (errors ignored) and forgets its path.
  void remove();

  OutputTempFile(OutputTempFile&& other) noexcept;
  OutputTempFile& operator=(OutputTempFile&& other) noexcept;
  ~OutputTempFile();

 private:
  OutputTempFile(std::filesystem::path path, int fd, int write_fd);
  void close_handles() noexcept;
  std::filesystem::path path_;
  int fd_ = -1;
  int write_fd_ = -1;
};

namespace testing {
// Tests only: the random part of every name drawn from now on (empty: the
// real draws), so that a test can make every name taken.
void set_temp_name_override(std::function<std::string()> draw);
// Tests only: called with the new file's path between its creation and its
// second opening (empty: nothing).
void set_before_reopen(std::function<void(const std::filesystem::path&)> hook);
}  // namespace testing

}  // namespace quillmarsh::services::create

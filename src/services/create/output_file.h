// The temporary file a generation output is downloaded into: in the
// destination folder itself, ".tarvo-create-" + 6 random letters or digits
// + ".part" (never a media extension, so the watcher leaves it alone),
// created exclusively with mode 0600 and then opened a second time by its
// path for the download, which must be the same file (device and inode).
// Whoever holds it owns it: the destructor closes both handles and removes
// the file while it is still under its temporary name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

namespace quillmarsh::services::create {

inline constexpr std::string_view OUTPUT_TEMP_PREFIX = ".tarvo-create-";
inline constexpr std::string_view OUTPUT_TEMP_SUFFIX = ".part";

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
  std::filesystem::path path_;
  int fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace quillmarsh::services::create

// A folder on a named kind of file system for tests that must behave the
// same on each: "disk" (the temporary directory's, the machine's disk) or
// "tmpfs" (one mounted for the test, else the shared-memory tmpfs when
// mounting is not allowed). Removed with what it holds when it goes.
#pragma once

#include "support/temp_dir.h"

#include <filesystem>
#include <optional>
#include <string>

namespace quillmarsh::test {

class FileSystemFolder {
 public:
  explicit FileSystemFolder(const std::string& kind);
  ~FileSystemFolder();
  FileSystemFolder(const FileSystemFolder&) = delete;
  FileSystemFolder& operator=(const FileSystemFolder&) = delete;

  const std::filesystem::path& path() const { return folder_; }
  // Why no such folder can be had here (empty when it can).
  const std::string& skip_reason() const { return skip_reason_; }

 private:
  TempDir dir_;
  std::filesystem::path folder_;
  std::optional<std::filesystem::path> mounted_;
  std::optional<std::filesystem::path> shared_;
  std::string skip_reason_;
};

}  // namespace quillmarsh::test

// Every touch of a tag file goes through here: no symbolic link followed
// out of a registered folder, nothing read or deleted that was swapped
// between two steps, nothing half-written left under a tag file's name.
#pragma once

#include "services/wd14_sidecar/types.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace quillmarsh::services::wd14_sidecar {

struct SidecarMissing {};
struct SidecarReadFailed {
  std::string message;
};
struct SidecarRead {
  std::string bytes;
  dev_t device = 0;
  ino_t inode = 0;
};
using SidecarReadOutcome = std::variant<SidecarMissing, SidecarReadFailed, SidecarRead>;

SidecarReadOutcome read_sidecar_safely(const std::filesystem::path& sidecar,
                                       const std::vector<std::filesystem::path>& roots);

enum class SidecarWriteOutcome { Written, Exists };

// Thrown by write_sidecar_safely and restore_sidecar_name: its what() is the
// text a report shows, the operating system's text of `code()` unless one of
// this module's own texts was given.
class SidecarFileError : public std::system_error {
 public:
  explicit SidecarFileError(std::error_code code);
  SidecarFileError(std::error_code code, const std::string& text);
  const char* what() const noexcept override;

 private:
  // A runtime_error keeps the text shared, so copying the error cannot throw.
  std::runtime_error text_;
};

// Writes through a fresh temporary name in the folder whose identity the
// caller validated. Throws SidecarFileError.
SidecarWriteOutcome write_sidecar_safely(const std::filesystem::path& sidecar, std::string_view bytes,
                                         bool overwrite, dev_t folder_device, ino_t folder_inode);

// Puts a claimed tag file back under its name, never over an entry that took
// the name meanwhile. Throws SidecarFileError.
void restore_sidecar_name(const std::filesystem::path& claim, const std::filesystem::path& sidecar,
                          const std::optional<std::string>& known_bytes);

// Absorb's removal of an imported tag file: nothing when it was removed,
// else the report message.
std::optional<std::string> claim_sidecar_for_removal(const std::filesystem::path& sidecar,
                                                     const std::vector<std::filesystem::path>& roots,
                                                     const SidecarRead& imported);

// A UTF-8 path as itself, any other as "unix-bytes:" and its bytes in hex.
std::string sidecar_path_text(const std::filesystem::path& path);

// Whether `path` lies under `root`, component by component.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Test seams: the hard links this module makes, the one a write without
// overwrite publishes through and the one a restoration re-creates the name
// with (file systems without hard links cannot be mounted in a test, and a
// name taken between a claim and its restoration cannot be timed from
// outside), and a hook between absorb's import and its claim.
namespace testing {
using LinkAt = std::function<int(int, const char*, int, const char*, int)>;
void set_linkat(LinkAt link);  // empty: the system's linkat
void set_before_claim(std::function<void(const std::filesystem::path&)> hook);
void run_before_claim(const std::filesystem::path& sidecar);
}  // namespace testing

}  // namespace quillmarsh::services::wd14_sidecar

// The one atomic file writer of the program. The settings document, the
// signing secret, stored credentials and thumbnails are all written through
// it, so a reader sees either the old file or the new one, never a torn one.
// Its temporary files have work names (work_files.h), so that what a crash
// leaves behind can be told from real files.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace quillmarsh::util {

// Writes `bytes` to a temporary file beside `target` (created exclusively;
// mode 0600 when `private_mode`, else 0666 before the umask), syncs it,
// renames it over `target` and syncs the directory. With `private_mode` the
// parent directory is created if needed and forced to 0700.
// Throws std::system_error; on failure the target is untouched and the
// temporary file is removed.
void write_private_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               bool private_mode);

// Mode 0600 like the private write, for files that hold private records in a
// folder the user chose (a library root's settings.json): missing folders are
// created with default modes, an existing one keeps its mode. The rename is
// synced.
void write_owner_only_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// For files the program can make again (thumbnails): the same exclusive
// temporary file, written and synced before it is renamed over `target`,
// so that `target` is never torn, even after a crash. The folder must
// exist; neither it nor the rename is synced (a lost file is made again).
// Throws std::system_error; on failure the target is untouched and the
// temporary file is removed.
void write_cache_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// For small records whose loss would change what the program does (an
// add-on's state.json): written through the same temporary file and synced,
// mode 0666 before the umask, and the rename synced too. The folder must
// exist and is never created, so a record of a folder that was removed
// meanwhile does not bring the folder back.
// Throws std::system_error; on failure the target is untouched.
void write_file_atomic_in_existing_folder(const std::filesystem::path& target, std::string_view bytes);

class InvalidCredentialReference : public std::runtime_error {
 public:
  InvalidCredentialReference() : std::runtime_error("Invalid credential reference") {}
};

// The file of a stored credential: data_dir/online-credentials/<reference>.
// The reference must be a single plain file name (not empty, no "/", not "."
// or ".."); anything else throws InvalidCredentialReference.
std::filesystem::path credential_path(const std::filesystem::path& data_dir, std::string_view reference);

}  // namespace quillmarsh::util

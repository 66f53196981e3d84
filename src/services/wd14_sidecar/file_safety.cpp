/*
 * Reads, writes, removes and restores the text files that hold tags, on the assumption that a path
 * can change between two system calls. A read opens the file once, checks the handle against the
 * path and the roots, and returns the bytes with their device and inode, which removal later
 * compares against. A write fills a fresh temporary file beside the target and publishes it by
 * rename or hard link. Removal renames the file aside, rereads it, then deletes it or hands it to
 * restore_sidecar_name, which can fall back on the write. One mutex guards the test hooks.
 */
#include "services/wd14_sidecar/file_safety.h"

#include "util/log.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <utility>

namespace quillmarsh::services::wd14_sidecar {
namespace fs = std::filesystem;

SidecarFileError::SidecarFileError(std::error_code code)
    : std::system_error(code), text_(code.message()) {}

SidecarFileError::SidecarFileError(std::error_code code, const std::string& text)
    : std::system_error(code, text), text_(text) {}

// The base class may add the code's own message to a given text, for instance "path has no parent:
// Invalid argument". Returning text_ keeps the wording exactly as it was passed in.
const char* SidecarFileError::what() const noexcept { return text_.what(); }

namespace {

// Guards both hooks below. It is held only while a hook is copied or replaced, never while one
// runs.
std::mutex seams_mutex;
testing::LinkAt link_seam;
std::function<void(const fs::path&)> before_claim_hook;

// The hook is copied under the lock and called after the lock is released, so a hook may itself
// call set_linkat without a deadlock. Callers read errno after a nonzero result, so a replacement
// has to set it as linkat does.
int hard_link(int old_dir, const char* old_name, int new_dir, const char* new_name) {
  testing::LinkAt link;
  {
    std::lock_guard lock(seams_mutex);
    link = link_seam;
  }
  if (link) return link(old_dir, old_name, new_dir, new_name, 0);
  return ::linkat(old_dir, old_name, new_dir, new_name, 0);
}

std::error_code os_error(int error) { return {error, std::generic_category()}; }
std::string os_text(int error) { return os_error(error).message(); }

[[noreturn]] void throw_os(int error) { throw SidecarFileError(os_error(error)); }
[[noreturn]] void throw_text(std::errc kind, const std::string& text) {
  throw SidecarFileError(std::make_error_code(kind), text);
}

SidecarReadFailed failed(std::string message) { return SidecarReadFailed{std::move(message)}; }

// The folder a path names its entry in; nothing when the last component is
// a root or there is no folder part at all.
std::optional<fs::path> folder_of(const fs::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  fs::path folder = path.parent_path();
  // A bare name such as "tags.txt" has an empty parent and is refused instead of being taken as
  // relative to the current directory; "/a/tags.txt" gives "/a".
  if (folder.empty()) return std::nullopt;
  return folder;
}

std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  // Iterating over a path with a trailing slash yields an empty last element. Dropping it makes
  // "/a/b/" and "/a/b" compare equal in path_within.
  for (const auto& part : path)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// The whole content, read from the handle that was checked, never from the
// path. One byte past the limit is enough to know the file is too long.
std::variant<std::string, int> read_bounded(int fd, off_t reported_size) {
  constexpr std::size_t most = kMaxSidecarBytes + 1;
  // The reported size is only a hint for the first allocation: it is cut to the bound, and a zero
  // or negative size starts with an empty buffer.
  std::string bytes(std::min<std::size_t>(reported_size > 0 ? static_cast<std::size_t>(reported_size) : 0, most),
                    '\0');
  std::size_t total = 0;
  while (total < most) {
    ssize_t got;
    if (total < bytes.size()) {
      got = ::read(fd, bytes.data() + total, bytes.size() - total);
      if (got > 0) total += static_cast<std::size_t>(got);
    } else {
      // The buffer holds what the size promised; a file that grew since is
      // taken on in small steps up to the bound.
      std::array<char, 4096> more;
      // Also runs once when the file has exactly the reported size, and then returns 0 to confirm
      // the end. From here on the buffer and total grow together, so the loop stays in this
      // branch.
      got = ::read(fd, more.data(), std::min(more.size(), most - total));
      if (got > 0) {
        bytes.append(more.data(), static_cast<std::size_t>(got));
        total += static_cast<std::size_t>(got);
      }
    }
    if (got == 0) break;
    if (got < 0 && errno != EINTR) return errno;
  }
  // A file that shrank after fstat leaves unused zero bytes at the end: with 100 bytes promised
  // and 60 read, the string is cut to 60.
  bytes.resize(total);
  return bytes;
}

}  // namespace

SidecarReadOutcome read_sidecar_safely(const fs::path& sidecar, const std::vector<fs::path>& roots) {
  // Non-blocking, so a named pipe or a device at the name is opened at once
  // and then refused as not regular instead of waiting for a writer.
  util::UniqueFd fd(::open(sidecar.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    const int error = errno;
    // Only a name that does not exist counts as missing. A symbolic link as the last component
    // makes the open fail with another error because of O_NOFOLLOW, and so becomes a failed read.
    if (error == ENOENT) return SidecarMissing{};
    return failed("Could not open sidecar safely: " + os_text(error));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return failed("Could not inspect opened sidecar: " + os_text(errno));
  if (!S_ISREG(opened.st_mode)) return failed("Sidecar must be a regular non-symlink file");
  struct stat at_path {};
  if (::lstat(sidecar.c_str(), &at_path) != 0) return failed("Could not inspect sidecar path: " + os_text(errno));
  // Ties the path to the handle: the name must still lead to the opened inode, otherwise the
  // canonical path worked out next would describe a different file from the one being read.
  if (S_ISLNK(at_path.st_mode) || at_path.st_dev != opened.st_dev || at_path.st_ino != opened.st_ino)
    return failed("Sidecar changed or became a symlink while it was opened");
  std::error_code resolve_error;
  const fs::path canonical = fs::canonical(sidecar, resolve_error);
  if (resolve_error) return failed("Could not resolve sidecar: " + resolve_error.message());
  // O_NOFOLLOW covers only the last component, so links among the parent folders are caught here,
  // on the resolved path. A sidecar shared by several targets must lie under the root of each one.
  for (const auto& root : roots)
    if (!path_within(canonical, root)) return failed("Sidecar path escapes a registered directory");
  auto content = read_bounded(fd.get(), opened.st_size);
  if (const int* error = std::get_if<int>(&content)) return failed("Could not read sidecar: " + os_text(*error));
  auto& bytes = std::get<std::string>(content);
  if (bytes.size() > kMaxSidecarBytes)
    return failed("Sidecar exceeds the " + std::to_string(kMaxSidecarBytes) + "-byte limit");
  // Device and inode come from the opened handle, so they identify the file these bytes were read
  // from; claim_sidecar_for_removal relies on that.
  return SidecarRead{std::move(bytes), opened.st_dev, opened.st_ino};
}

SidecarWriteOutcome write_sidecar_safely(const fs::path& sidecar, std::string_view bytes, bool overwrite,
                                         dev_t folder_device, ino_t folder_inode) {
  const auto folder = folder_of(sidecar);
  if (!folder) throw_text(std::errc::invalid_argument, "path has no parent");
  const std::string name = sidecar.filename().native();
  if (name.empty() || name == "." || name == "..") throw_text(std::errc::invalid_argument, "path has no file name");
  // The system calls below take C strings, so a NUL would silently cut the name short and address
  // another entry.
  if (name.find('\0') != std::string::npos) throw_text(std::errc::invalid_argument, "file name contains NUL");

  // Every later step works relative to this handle, so a folder swapped
  // after the check below cannot redirect the write.
  util::UniqueFd dir(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) throw_os(errno);
  struct stat dir_status {};
  if (::fstat(dir.get(), &dir_status) != 0) throw_os(errno);
  if (dir_status.st_dev != folder_device || dir_status.st_ino != folder_inode)
    throw_text(std::errc::permission_denied, "sidecar directory changed after validation");

  // Placed in the target's own folder, so the later rename or link never crosses a file system.
  // O_EXCL then guarantees a new file, and mode 0600 keeps it private until a replaced file's mode
  // is copied.
  const std::string temp = ".wd14-" + util::make_uuid_v4() + ".tmp";
  util::UniqueFd file(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) throw_os(errno);
  // Takes the error by value, since closing and unlinking may overwrite errno before the throw. It
  // serves only while the temporary file is open; the later failures unlink it themselves.
  const auto discard = [&](int error) {
    file.reset();
    ::unlinkat(dir.get(), temp.c_str(), 0);
    throw_os(error);
  };

  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t put = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      discard(errno);
    }
    // A write may take fewer bytes than offered: if 6 of 10 are accepted, the next round starts at
    // offset 6 with 4 left.
    written += static_cast<std::size_t>(put);
  }
  if (overwrite) {
    // A replaced file keeps who may read it: a 0644 tag file must not turn
    // private because it was exported over.
    struct stat replaced {};
    // Nothing at the name, or something other than a regular file, leaves the mode at 0600. The
    // mask keeps only the permission bits, so 0100644 becomes 0644 and set-user-ID bits are not
    // carried over.
    if (::fstatat(dir.get(), name.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(replaced.st_mode) &&
        ::fchmod(file.get(), replaced.st_mode & 0777) != 0)
      discard(errno);
  }
  // The content is flushed before the name is given, so that a crash does not leave the final name
  // on a file whose data never reached the disk.
  while (::fsync(file.get()) != 0) {
    if (errno != EINTR) discard(errno);
  }
  file.reset();

  if (overwrite) {
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
      const int error = errno;
      ::unlinkat(dir.get(), temp.c_str(), 0);
      throw_os(error);
    }
  } else {
    // A link fails when anything holds the name, so nothing that appeared
    // meanwhile is replaced.
    if (hard_link(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
      const int error = errno;
      ::unlinkat(dir.get(), temp.c_str(), 0);
      if (error == EEXIST) return SidecarWriteOutcome::Exists;
      throw_os(error);
    }
    // By now the file stands complete under its real name, so a leftover temporary link is worth a
    // warning but does not turn the write into a failure.
    if (::unlinkat(dir.get(), temp.c_str(), 0) != 0)
      util::log::get("quillmarsh_lib::services::wd14_sidecar")
          ->warn("WD14 export wrote {} but could not remove its temporary link: {}", sidecar_path_text(sidecar),
                 os_text(errno));
  }
  // Flushes the folder entry itself, which the file's own fsync does not cover. A failure here
  // throws although the new file is already in place.
  while (::fsync(dir.get()) != 0) {
    if (errno != EINTR) throw_os(errno);
  }
  return SidecarWriteOutcome::Written;
}

void restore_sidecar_name(const fs::path& claim, const fs::path& sidecar,
                          const std::optional<std::string>& known_bytes) {
  // Linking refuses a name that is taken, where a rename would replace it. Until the unlink both
  // names lead to the same inode, so the content is never without a name.
  if (hard_link(AT_FDCWD, claim.c_str(), AT_FDCWD, sidecar.c_str()) == 0) {
    if (::unlink(claim.c_str()) != 0) throw_os(errno);
    return;
  }
  const int link_error = errno;
  struct stat taken {};
  // Something already holds the name, so the link's own error is reported and the claim stays
  // where it is. link_error was saved earlier because this stat changes errno.
  if (::stat(sidecar.c_str(), &taken) == 0) throw_os(link_error);
  if (!known_bytes)
    throw SidecarFileError(os_error(link_error), "sidecar bytes are unavailable for safe restoration");
  const auto folder = folder_of(sidecar);
  if (!folder) throw_text(std::errc::invalid_argument, "path has no parent");
  struct stat folder_status {};
  if (::stat(folder->c_str(), &folder_status) != 0) throw_os(errno);
  // The name looked free but the link failed, so the bytes are written as a new file. With
  // overwrite off, an entry that appeared after the stat comes back as Exists and is left alone.
  // The claim is deleted only once this write has succeeded.
  if (write_sidecar_safely(sidecar, *known_bytes, false, folder_status.st_dev, folder_status.st_ino) ==
      SidecarWriteOutcome::Exists)
    throw_text(std::errc::file_exists, "same-stem sidecar already exists");
  if (::unlink(claim.c_str()) != 0) throw_os(errno);
}

std::optional<std::string> claim_sidecar_for_removal(const fs::path& sidecar, const std::vector<fs::path>& roots,
                                                     const SidecarRead& imported) {
  testing::run_before_claim(sidecar);
  const auto folder = folder_of(sidecar);
  if (!folder) return "Sidecar path has no parent directory";
  std::string file_name = sidecar.filename().native();
  // Keeps the claim's own file name valid UTF-8. A sidecar "cat.txt" is claimed as ".cat.txt.", a
  // fresh UUID and ".absorbing".
  if (!util::is_valid_utf8(file_name)) file_name = "sidecar.txt";
  const fs::path claim = *folder / ("." + file_name + "." + util::make_uuid_v4() + ".absorbing");
  // Moved aside first, so what is compared below is what gets deleted.
  if (::rename(sidecar.c_str(), claim.c_str()) != 0)
    return "Could not claim sidecar for removal: " + os_text(errno);

  const SidecarReadOutcome reread = read_sidecar_safely(claim, roots);
  const auto* read = std::get_if<SidecarRead>(&reread);
  // All three must match: identity alone would miss an edit made in place, and bytes alone would
  // accept a different file with equal content.
  if (read != nullptr && read->device == imported.device && read->inode == imported.inode &&
      read->bytes == imported.bytes) {
    if (::unlink(claim.c_str()) == 0) return std::nullopt;
    std::string message = "Could not remove imported sidecar: " + os_text(errno);
    // Restoration errors are added to the message instead of leaving the function, because the
    // caller expects a text for its report entry.
    try {
      restore_sidecar_name(claim, sidecar, imported.bytes);
    } catch (const std::exception& error) {
      message += "; restoring its same-stem name failed: " + std::string(error.what());
    }
    return message;
  }

  // Holds what the file contains now, not what was imported, so a restoration by rewriting keeps
  // the newer content. It stays empty when the reread failed.
  std::optional<std::string> known_bytes;
  if (read != nullptr) known_bytes = read->bytes;
  try {
    restore_sidecar_name(claim, sidecar, known_bytes);
  } catch (const std::exception& error) {
    return "Sidecar changed after import and was preserved at " + sidecar_path_text(claim) +
           "; restoring its original name failed: " + error.what();
  }
  if (const auto* failure = std::get_if<SidecarReadFailed>(&reread)) return failure->message;
  if (std::holds_alternative<SidecarMissing>(reread)) return "Sidecar disappeared while it was being removed";
  return "Sidecar changed after it was imported";
}

std::string sidecar_path_text(const fs::path& path) {
  const std::string& bytes = path.native();
  if (util::is_valid_utf8(bytes)) return bytes;
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text = "unix-bytes:";
  text.reserve(text.size() + bytes.size() * 2);
  for (const char c : bytes) {
    // A plain char may be negative, which would give a negative index. The bytes 61 and FF come
    // out as "unix-bytes:61FF".
    const auto byte = static_cast<unsigned char>(c);
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

// Compares whole components, so "/a/bc" is not within "/a/b", while a root is within itself.
// Nothing is resolved here: links and ".." must be gone before the call, which is why callers pass
// a canonical path.
bool path_within(const fs::path& path, const fs::path& root) {
  const auto inside = components(path);
  const auto outer = components(root);
  if (outer.size() > inside.size()) return false;
  return std::equal(outer.begin(), outer.end(), inside.begin());
}

namespace testing {

void set_linkat(LinkAt link) {
  std::lock_guard lock(seams_mutex);
  link_seam = std::move(link);
}

void set_before_claim(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(seams_mutex);
  before_claim_hook = std::move(hook);
}

void run_before_claim(const fs::path& sidecar) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(seams_mutex);
    hook = before_claim_hook;
  }
  if (hook) hook(sidecar);
}

}  // namespace testing

}  // namespace quillmarsh::services::wd14_sidecar

/*
 * Finds the companion package on disk, tells a client whether it and a different version are on
 * offer, and opens it for sending. check_update() and open_apk() both start from find_apk(), which
 * may return a path that does not exist, so each tests the result in its own way. open_apk() hands
 * over an open descriptor with the path and size, and the caller then owns the descriptor.
 */
#include "services/network/app_update.h"

#include "server/app_error.h"
#include "util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace quillmarsh::services::network {

namespace {

using server::AppError;

constexpr std::array<std::string_view, 2> PACKAGE_NAMES = {"Hollowmere.apk", "QuillMarsh.apk"};

// Error 2, for example, reads "No such file or directory (os error 2)" on Linux.
std::string os_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

// Links followed; a FIFO, a directory or a device is no package.
bool is_package(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::optional<std::filesystem::path> executable_folder() {
  std::error_code error;
  // On Linux this link names the running binary. The error_code overload makes a failed read an
  // empty result instead of an exception.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !executable.has_parent_path()) return std::nullopt;
  return executable.parent_path();
}

std::optional<std::filesystem::path> find_apk(const std::filesystem::path& data_dir,
                                              const std::optional<std::filesystem::path>& executable_dir) {
  // "a/b/" names the folder b: its parent is a, not a/b.
  const auto folder = data_dir.has_filename() ? data_dir : data_dir.parent_path();
  // For /srv/app/data the folder searched is /srv/app/updates. A bare relative name such as "data"
  // has no parent, and "/" is its own parent; both give nothing, even when executable_dir holds a
  // package.
  if (!folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
  std::vector<std::filesystem::path> folders{folder.parent_path() / "updates"};
  if (executable_dir) folders.push_back(*executable_dir);
  for (const auto& candidate_folder : folders)
    for (const auto name : PACKAGE_NAMES)
      if (auto candidate = candidate_folder / name; is_package(candidate)) return candidate;
  // Keeps "nothing found" apart from "no parent folder": open_apk() fails to open this path and
  // answers with a different 404.
  return folders.front() / PACKAGE_NAMES.front();
}

std::optional<std::filesystem::path> find_apk(const std::filesystem::path& data_dir) {
  return find_apk(data_dir, executable_folder());
}

nlohmann::json check_update(const std::filesystem::path& data_dir, const std::optional<std::string>& platform,
                            const std::optional<std::string>& current_version) {
  const auto package = find_apk(data_dir);
  const bool present = package && is_package(*package);
  // update_available does not depend on a package being present, and a client on 2.2.0 also gets
  // true. Only apk_available says there is something to download, and it is false for a platform
  // other than "android".
  return nlohmann::json{
      {"apk_available", present && platform.value_or("android") == "android"},
      {"update_available", current_version.value_or("0.0.0") != COMPANION_VERSION},
      {"version", COMPANION_VERSION},
  };
}

OpenPackage open_apk(const std::filesystem::path& data_dir) {
  const auto package = find_apk(data_dir);
  if (!package) throw AppError::not_found("No APK file found");
  // Not blocking on open: should the name have become a FIFO since the
  // lookup, the open must not wait for a writer that never comes.
  util::UniqueFd fd(::open(package->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // Copied at once, because later calls, even those that build the message, may change errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) throw AppError::not_found("APK file not found");
    throw AppError::internal("IO error: " + os_error_text(error));
  }
  // Asks the descriptor and not the path, so the type and size belong to the file that was opened
  // even if the name is replaced meanwhile.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw AppError::internal("IO error: " + os_error_text(errno));
  if (!S_ISREG(info.st_mode)) throw AppError::not_found("APK file not found");
  // Reads from here on wait for the disk as usual.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and just
  // O_NONBLOCK is taken out.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  util::log::get("quillmarsh_lib::routes::app_update")
      ->info("[AppUpdate] Serving {} ({} bytes)", package->string(), size);
  return OpenPackage{*package, std::move(fd), size};
}

}  // namespace quillmarsh::services::network

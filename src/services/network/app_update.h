// The companion app's package: a file the user placed in `updates` beside
// the data directory (or beside the program), offered to phones that ask.
// The program fetches nothing: there is no feed and no signature to check
// beyond Android's own.
#pragma once

#include "util/unique_fd.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::network {

// The companion version this program offers; any other version asking
// counts as wanting it (no ordering of versions is applied).
inline constexpr std::string_view COMPANION_VERSION = "2.1.0";
inline constexpr std::string_view APK_CONTENT_TYPE = "application/vnd.android.package-archive";
inline constexpr std::string_view APK_DISPOSITION = "attachment; filename=\"Hollowmere.apk\"";

// The package to serve: in `updates` inside the data directory's parent,
// then in `executable_dir` (when given), "Hollowmere.apk" before
// "QuillMarsh.apk" in each. Only a regular file (links followed) counts: a
// FIFO would hold a reader forever and a directory has no bytes to send.
// When none is found, the first folder's "Hollowmere.apk" (which does not
// exist; callers test again). Nothing when the data directory has no parent.
std::optional<std::filesystem::path> find_apk(const std::filesystem::path& data_dir,
                                              const std::optional<std::filesystem::path>& executable_dir);
// The same with the running program's folder.
std::optional<std::filesystem::path> find_apk(const std::filesystem::path& data_dir);

// The folder of the running executable, when the system reports it.
std::optional<std::filesystem::path> executable_folder();

// {apk_available, update_available, version}; `platform` defaults to
// "android", `current_version` to "0.0.0".
nlohmann::json check_update(const std::filesystem::path& data_dir, const std::optional<std::string>& platform,
                            const std::optional<std::string>& current_version);

struct OpenPackage {
  std::filesystem::path path;
  util::UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens the package for a download (blocking: run it on the blocking pool)
// and logs "[AppUpdate] Serving <path> (<size> bytes)". Throws AppError: 404
// "No APK file found" (no parent folder), 404 "APK file not found" (no
// regular file), 500 "IO error: {}".
OpenPackage open_apk(const std::filesystem::path& data_dir);

}  // namespace quillmarsh::services::network

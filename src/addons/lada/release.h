// The LADA release this build trusts. Only a deployment that carries these
// pins is ever run, and only this release is ever installed. Every value is
// a build-time value (cmake/generate_lada_release.cmake), empty unless a
// release sets them: an empty revision matches no deployment, and a release
// with any value missing cannot be installed, so the default build never
// installs or runs a LADA runtime. No setting, file or environment variable
// reaches them: only tests hand the manager a record of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::addons::lada {

inline constexpr std::string_view REQUIRED_ADDON_VERSION = "0.1.0";
inline constexpr std::uint32_t REQUIRED_PROTOCOL_VERSION = 1;
inline constexpr std::string_view COMMON_PACKAGE_KEY = "linux_x86_64_common";
inline constexpr std::string_view MODEL_PACKAGE_KEY = "model_bundle";

// One row of the release's model table.
struct PinnedLadaModel {
  std::string name;
  std::string sha256;  // 64 lower-case hexadecimal characters (empty: not pinned)
  std::string role;    // "detection" or "restoration"
  std::string variant;
  std::uint64_t size = 0;
  bool is_default = false;
  bool operator==(const PinnedLadaModel&) const = default;
};

struct LadaTrustedRelease {
  std::string upstream_revision;  // 40 lower-case hexadecimal characters, or empty
  std::string model_revision;
  // https://.../release-manifest.json, and the SHA-256 of its exact bytes.
  std::string manifest_url;
  std::string manifest_sha256;
  std::string source_url;           // the release's source tree
  std::string upstream_repository;  // the restoration tool's source repository
  std::string model_repository;     // the model hub repository
  std::vector<PinnedLadaModel> models;
  bool operator==(const LadaTrustedRelease&) const = default;
};

// Whether every value of the release is set (an installable release).
bool carries_release(const LadaTrustedRelease& release);

// The record compiled into this build.
const LadaTrustedRelease& compiled_trusted_release();

// Whether a pin is usable: exactly 40 characters of 0-9 and a-f.
bool is_pinned_revision(std::string_view revision);

}  // namespace quillmarsh::addons::lada

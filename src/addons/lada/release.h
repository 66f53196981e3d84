// The LADA release this build trusts. Only a deployment that carries these
// pins is ever run. The two revisions are build-time values
// (QUILLMARSH_LADA_UPSTREAM_REVISION, QUILLMARSH_LADA_MODEL_REVISION), empty
// unless a release sets them; an empty pin matches no deployment, so such a
// build never runs a LADA runtime. No setting, file or environment variable
// reaches them: only tests hand the manager a record of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmarsh::addons::lada {

inline constexpr std::string_view REQUIRED_ADDON_VERSION = "0.1.0";
inline constexpr std::uint32_t REQUIRED_PROTOCOL_VERSION = 1;
inline constexpr std::string_view COMMON_PACKAGE_KEY = "linux_x86_64_common";
inline constexpr std::string_view MODEL_PACKAGE_KEY = "model_bundle";

struct LadaTrustedRelease {
  std::string upstream_revision;  // 40 lower-case hexadecimal characters, or empty
  std::string model_revision;
  bool operator==(const LadaTrustedRelease&) const = default;
};

// The record compiled into this build.
const LadaTrustedRelease& compiled_trusted_release();

// Whether a pin is usable: exactly 40 characters of 0-9 and a-f.
bool is_pinned_revision(std::string_view revision);

}  // namespace quillmarsh::addons::lada

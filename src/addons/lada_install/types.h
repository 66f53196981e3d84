// What the steps of one LADA installation hand each other: a value or the
// one message that ends the installation, where the release manifest came
// from, the verified archives, and the progress sink.
#pragma once

#include "addons/status.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillmarsh::addons::lada_install {

// The message that ends an installation.
struct Failure {
  std::string message;
};

// A value, or the failure.
template <class T>
using Result = std::variant<T, Failure>;

// Nothing, or the failure's message.
using Done = std::optional<std::string>;

inline constexpr std::string_view CANCELLED_TEXT = "LADA installation was cancelled";
inline constexpr std::string_view MANIFEST_ENV = "QUILLMARSH_LADA_RELEASE_MANIFEST";
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 2097152;
inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 21474836480ULL;
inline constexpr std::uint64_t MAX_INSTALLED_BYTES = 32212254720ULL;
// Transfers, digests and extraction stream through one buffer of this size.
inline constexpr std::size_t TRANSFER_BUFFER_BYTES = 1048576;

// Where an accepted manifest came from: a local file (the packages then come
// from its folder) or, without one, the release's pinned address.
struct LadaManifestSource {
  std::optional<std::filesystem::path> local_file;
  bool operator==(const LadaManifestSource&) const = default;
};

// One verified archive, ready to unpack.
struct LadaPackageArchive {
  std::string name;                // the package key
  std::filesystem::path archive;   // <staging>/.downloads/<key>.tar.zst
  std::uint64_t installed_size = 0;
  std::string root;                // "models" for model_bundle, else "runtime"
  bool operator==(const LadaPackageArchive&) const = default;
};

// Publishes one progress report on the add-on's record.
using ProgressSink = std::function<void(const lada::LadaInstallProgress&)>;

}  // namespace quillmarsh::addons::lada_install

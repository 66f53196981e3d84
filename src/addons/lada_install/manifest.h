// The release manifest of a LADA add-on release (release-manifest.json):
// its records, the strict reader and the writer, and the pinned model table
// the manifest's model list must match.
//
// Reader: unknown keys skipped, a key given twice names the field, the first
// missing required field (declaration order) is named, 32/64-bit bounds,
// `default` false when absent, `installed_size` none when absent or null, a
// later `packages` key replaces an earlier one.
// Writer: two-space pretty JSON, members in declaration order, `default`
// always written, `installed_size` null when none, no final newline.
#pragma once

#include "addons/lada/records.h"
#include "addons/lada/release.h"
#include "addons/lada_install/types.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::addons::lada_install {

struct LadaReleaseIdentity {
  std::string repository;
  std::string revision;
  std::string license;
  bool operator==(const LadaReleaseIdentity&) const = default;
};

struct LadaModel {
  std::string name;
  std::string role;
  std::string variant;
  bool is_default = false;  // JSON "default"
  std::uint64_t size = 0;
  std::string sha256;
  std::string source_url;
  bool operator==(const LadaModel&) const = default;
};

struct LadaArtifact {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> installed_size;
  bool operator==(const LadaArtifact&) const = default;
};

struct LadaReleaseManifest {
  std::uint32_t schema_version = 0;
  std::string addon_id;
  std::string version;
  std::uint32_t protocol_version = 0;
  std::string license;
  std::string source_url;
  LadaReleaseIdentity upstream;
  LadaReleaseIdentity model_repository;
  std::vector<LadaModel> models;
  lada::LadaBackendCompatibility backend_compatibility;
  std::map<std::string, LadaArtifact> packages;  // sorted by key
  LadaArtifact corresponding_source;
  bool operator==(const LadaReleaseManifest&) const = default;
};

// The whole text of one manifest; the reader's error text otherwise (the
// caller adds "Failed to parse LADA release manifest: ").
lada::Read<LadaReleaseManifest> parse_release_manifest(std::string_view text);

// The file form into `out`; the error text (without the caller's
// "Failed to serialize LADA release manifest: ") when it cannot be written
// (text that is not UTF-8).
std::optional<std::string> serialise_release_manifest(const LadaReleaseManifest& manifest, std::string& out);

// The pinned model table of the compiled release, keyed by file name, built
// anew on each call; and the table of a given release (tests hand in theirs).
std::map<std::string, lada::PinnedLadaModel> pinned_models();
std::map<std::string, lada::PinnedLadaModel> pinned_models(const lada::LadaTrustedRelease& release);

}  // namespace quillmarsh::addons::lada_install

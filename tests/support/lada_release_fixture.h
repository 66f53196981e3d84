// LADA releases made at test time by support/lada_release/make.py (see its
// header for the files and the variants), and the release record a test
// hands the program as its trusted release: the revisions, the manifest's
// address and digest, the source and repository addresses and the model
// table of the release's small model files.
#pragma once

#include "addons/lada/release.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::test {

// The trusted release a record names. Only the two revisions are required
// (the record of a deployment check); every other value is taken when
// present, each as given (a test may hand in one the program must refuse).
// Throws std::runtime_error naming a member of the wrong type.
addons::lada::LadaTrustedRelease lada_release_from_record(const nlohmann::json& record);

struct LadaFixtureRelease {
  std::filesystem::path folder;  // the release's files
  std::string base_url;          // the release download base
  nlohmann::json record;         // as make.py wrote it
  addons::lada::LadaTrustedRelease release;

  std::filesystem::path manifest_path() const { return folder / "release-manifest.json"; }
  // The archive of a package key, as written (before any test changes it).
  std::filesystem::path archive(std::string_view key) const;
  std::string archive_file(std::string_view key) const;
  std::uint64_t package_size(std::string_view key) const;
  std::string package_sha256(std::string_view key) const;
  std::uint64_t installed_size(std::string_view key) const;
  // common + cuda + models.
  std::uint64_t download_total() const;
};

// Runs make.py into `folder` (made if missing) for the download base
// `base_url` ("https://127.0.0.1:<port>/<folder's name>"); throws when it
// fails. With `control_file` the stand-in runtime of the release reads that
// file at each run while it exists (see fake_lada_runtime.py).
LadaFixtureRelease make_lada_release(const std::filesystem::path& folder, const std::string& base_url,
                                     const std::string& variant = "good",
                                     const std::optional<std::filesystem::path>& control_file = std::nullopt);

// The source tree's make.py.
std::filesystem::path lada_release_maker_script();

}  // namespace quillmarsh::test

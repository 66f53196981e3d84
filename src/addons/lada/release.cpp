/*
 * Builds the one release record compiled into the program and decides whether a record is complete
 * enough to install from. The pins come from the generated lada_release.inc, while the rest of the
 * model table is written out here, so the two have to describe the same release. carries_release
 * takes the record as an argument, so it judges a record handed in by a caller just as it does the
 * compiled one.
 */
#include "addons/lada/release.h"

#include <algorithm>

namespace quillmarsh::addons::lada {
namespace {
#include "lada_release.inc"
}  // namespace

const LadaTrustedRelease& compiled_trusted_release() {
  // The model table's names, roles, variants, sizes and defaults are those
  // of the one release this program installs; only the digests come from
  // the build.
  static const LadaTrustedRelease release{
      .upstream_revision = std::string(LADA_UPSTREAM_REVISION),
      .model_revision = std::string(LADA_MODEL_REVISION),
      .manifest_url = std::string(LADA_MANIFEST_URL),
      .manifest_sha256 = std::string(LADA_MANIFEST_SHA256),
      .source_url = std::string(LADA_SOURCE_URL),
      .upstream_repository = std::string(LADA_UPSTREAM_REPOSITORY),
      .model_repository = std::string(LADA_MODEL_REPOSITORY),
      .models = {
          {"lada_mosaic_detection_model_v2.pt", std::string(LADA_MODEL_SHA256_DETECTION_V2), "detection", "v2",
           45153839, false},
          {"lada_mosaic_detection_model_v4_accurate.pt", std::string(LADA_MODEL_SHA256_DETECTION_V4_ACCURATE),
           "detection", "v4-accurate", 45136630, false},
          {"lada_mosaic_detection_model_v4_fast.pt", std::string(LADA_MODEL_SHA256_DETECTION_V4_FAST), "detection",
           "v4-fast", 5981796, true},
          {"lada_mosaic_restoration_model_generic_v1.2.pth", std::string(LADA_MODEL_SHA256_RESTORATION_V1_2),
           "restoration", "basicvsrpp-v1.2", 78441770, true},
      }};
  return release;
}

bool is_pinned_revision(std::string_view revision) {
  return revision.size() == 40 &&
         std::all_of(revision.begin(), revision.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The two revisions must be full 40-character pins; the addresses, the repositories and the model
// digests need only be non-empty, and their form is not looked at here.
bool carries_release(const LadaTrustedRelease& release) {
  if (!is_pinned_revision(release.upstream_revision) || !is_pinned_revision(release.model_revision)) return false;
  for (const std::string* value : {&release.manifest_url, &release.manifest_sha256, &release.source_url,
                                   &release.upstream_repository, &release.model_repository})
    if (value->empty()) return false;
  // none_of is true for an empty list, so without this line a release with no models would count
  // as complete.
  if (release.models.empty()) return false;
  return std::none_of(release.models.begin(), release.models.end(),
                      [](const PinnedLadaModel& model) { return model.sha256.empty(); });
}

}  // namespace quillmarsh::addons::lada

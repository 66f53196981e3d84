#include "addons/lada/release.h"

#include <algorithm>

namespace quillmarsh::addons::lada {
namespace {
#include "lada_release.inc"
}  // namespace

const LadaTrustedRelease& compiled_trusted_release() {
  static const LadaTrustedRelease release{std::string(LADA_UPSTREAM_REVISION), std::string(LADA_MODEL_REVISION)};
  return release;
}

bool is_pinned_revision(std::string_view revision) {
  return revision.size() == 40 &&
         std::all_of(revision.begin(), revision.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace quillmarsh::addons::lada

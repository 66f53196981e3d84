#include "addons/lada_install/manifest.h"

namespace quillmarsh::addons::lada_install {

lada::Read<LadaReleaseManifest> parse_release_manifest(std::string_view) { return std::string("not built yet"); }

std::optional<std::string> serialise_release_manifest(const LadaReleaseManifest&, std::string&) {
  return std::string("not built yet");
}

std::map<std::string, lada::PinnedLadaModel> pinned_models() { return pinned_models(lada::compiled_trusted_release()); }

std::map<std::string, lada::PinnedLadaModel> pinned_models(const lada::LadaTrustedRelease& release) {
  std::map<std::string, lada::PinnedLadaModel> table;
  for (const auto& model : release.models) table.emplace(model.name, model);
  return table;
}

}  // namespace quillmarsh::addons::lada_install

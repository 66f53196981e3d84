#include "addons/lada_install/trust.h"

namespace quillmarsh::addons::lada_install {

Result<boost::urls::url> parse_secure_url(std::string_view, std::string_view) { return Failure{"not built yet"}; }
Done check_digest_form(std::string_view, std::string_view) { return std::string("not built yet"); }
std::string release_download_base(const lada::LadaTrustedRelease&) { return {}; }
std::optional<std::string> package_file_name(std::string_view) { return std::nullopt; }
Result<LadaManifestSource> choose_manifest_source() { return Failure{"not built yet"}; }
Result<std::string> read_local_manifest(const std::filesystem::path&) { return Failure{"not built yet"}; }
Result<LadaReleaseManifest> trust_release_manifest(std::string_view, const lada::LadaTrustedRelease&) {
  return Failure{"not built yet"};
}

}  // namespace quillmarsh::addons::lada_install

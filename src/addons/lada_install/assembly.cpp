/*
 * Turns a release manifest into the record of a deployment under a given root, and checks the
 * model files under such a root against the manifest's sizes and digests. The two functions share
 * no state and do not depend on each other's order. build_deployment only computes and touches no
 * file, while verify_installed_models reads the files from start to end and stops at the first
 * that fails.
 */
#include "addons/lada_install/assembly.h"

#include "util/unique_fd.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

namespace quillmarsh::addons::lada_install {
namespace {

namespace fs = std::filesystem;

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// Writes two digits per byte, high half first: 0xa5 gives 10 and 5, so "a5".
std::string lower_hex(const unsigned char* bytes, unsigned int length) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(DIGITS[bytes[i] >> 4]);
    text.push_back(DIGITS[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace

lada::LadaDeployment build_deployment(const std::filesystem::path& root, const LadaReleaseManifest& manifest,
                                      lada::LadaBackend selected, const std::string& selected_package) {
  lada::LadaDeployment deployment;
  deployment.addon_version = manifest.version;
  deployment.protocol_version = manifest.protocol_version;
  deployment.upstream_revision = manifest.upstream.revision;
  deployment.model_revision = manifest.model_repository.revision;
  deployment.backend_compatibility = manifest.backend_compatibility;
  deployment.selected_backend = selected;
  deployment.selected_package = selected_package;
  // The trust check has made sure all three keys are there; a missing one
  // would leave the record short, which its own reader then refuses.
  for (const std::string& key :
       {std::string(lada::COMMON_PACKAGE_KEY), selected_package, std::string(lada::MODEL_PACKAGE_KEY)}) {
    if (const auto package = manifest.packages.find(key); package != manifest.packages.end())
      deployment.artifact_sha256[key] = package->second.sha256;
  }
  // Both paths hang on `root`, so a record built for the staging folder no longer fits once that
  // folder is renamed; the live place needs a record built with its own root.
  deployment.executable = root / SIDECAR_RELATIVE_PATH;
  deployment.probe_config = root / "probe.json";
  return deployment;
}

Done verify_installed_models(const std::filesystem::path& root, const std::vector<LadaModel>& models) {
  // No models means nothing to check, which counts as success.
  if (models.empty()) return std::nullopt;
  // One buffer for every model: the files can be gigabytes, the buffer never grows.
  auto buffer = std::make_unique<std::array<unsigned char, TRANSFER_BUFFER_BYTES>>();
  const Digest digest(EVP_MD_CTX_new());
  if (!digest) return std::string("Failed to verify LADA models: no digest context");

  for (const LadaModel& model : models) {
    const fs::path path = root / "models" / model.name;
    util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return "Failed to open " + path.string() + ": " + system_text(errno);

    // Starts the shared context afresh, so nothing of the previous model's bytes enters this
    // digest.
    if (EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
      return "Failed to verify " + path.string() + ": SHA-256 is unavailable";
    std::uint64_t count = 0;
    for (;;) {
      const ssize_t got = ::read(file.get(), buffer->data(), buffer->size());
      if (got < 0) return "Failed to verify " + path.string() + ": " + system_text(errno);
      if (got == 0) break;
      EVP_DigestUpdate(digest.get(), buffer->data(), static_cast<std::size_t>(got));
      count += static_cast<std::uint64_t>(got);
    }
    file.reset();

    std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.get(), value.data(), &length);
    // SHA-256 gives a length of 32, so the text has 64 characters. The comparison is by character,
    // so the manifest's digest has to be in lower case to match. `count` is the number of bytes
    // really read, not a size asked of the file system.
    if (lower_hex(value.data(), length) != model.sha256 || count != model.size)
      return "Installed LADA model failed verification: " + model.name;
  }
  return std::nullopt;
}

}  // namespace quillmarsh::addons::lada_install

/*
 * Finds out where a release manifest comes from, reads a local one within a size bound, and
 * decides whether its bytes may be accepted for a given release. trust_release_manifest first
 * compares the digest of the raw bytes with the pinned one, then parses them and runs the check
 * functions in a fixed order, stopping at the first failure. The checks return Done, which is
 * empty on success and holds the error text otherwise; the caller wraps that text in a Failure.
 * The order matters, because check_topology relies on package names that check_backends has
 * already compared with constants.
 */
#include "addons/lada_install/trust.h"

#include "util/unique_fd.h"

#include <boost/url/parse.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

namespace quillmarsh::addons::lada_install {
namespace {

// Includes the slash, so the base left after cutting it off has none at its end and callers add
// their own.
constexpr std::string_view MANIFEST_FILE_SUFFIX = "/release-manifest.json";
constexpr std::string_view LICENSE = "AGPL-3.0-only";
// This key and the next are also spelled out in package_file_name. The spellings must agree, or
// check_packages finds no file name for a key that check_backends requires.
constexpr std::string_view CUDA_PACKAGE_KEY = "linux_x86_64_cuda";
constexpr std::string_view XPU_PACKAGE_KEY = "linux_x86_64_xpu";

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Compares characters directly, so the result does not depend on the locale as isxdigit's may.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Lower-case hexadecimal SHA-256 of the bytes; empty if OpenSSL fails.
std::string sha256_hex(std::string_view bytes) {
  // Sized for the largest digest OpenSSL can produce. SHA-256 fills 32 bytes and reports that in
  // `length`, which gives 64 characters.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half comes first: the byte 0xa7 becomes "a7".
    hex += DIGITS[digest[i] >> 4];
    hex += DIGITS[digest[i] & 0x0f];
  }
  return hex;
}

Done check_address(std::string_view text, std::string_view label) {
  auto parsed = parse_secure_url(text, label);
  // The parsed URL is dropped; callers of this helper want to know no more than whether the text
  // passes.
  if (auto* failure = std::get_if<Failure>(&parsed)) return std::move(failure->message);
  return std::nullopt;
}

// A name that stays one entry of the models folder: no folder part, not
// empty, not "." or "..".
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

Done check_identity(const LadaReleaseManifest& manifest, const lada::LadaTrustedRelease& release) {
  const LadaReleaseIdentity upstream{release.upstream_repository, release.upstream_revision, std::string(LICENSE)};
  const LadaReleaseIdentity models{release.model_repository, release.model_revision, std::string(LICENSE)};
  // These are exact comparisons with one shared text, so the error does not tell which field
  // differed. The two identity records are compared whole, licence included.
  if (manifest.schema_version != 1 || manifest.addon_id != "lada" || manifest.version != lada::REQUIRED_ADDON_VERSION ||
      manifest.protocol_version != lada::REQUIRED_PROTOCOL_VERSION || manifest.license != LICENSE ||
      manifest.source_url != release.source_url || manifest.upstream != upstream || manifest.model_repository != models)
    return std::string("The LADA release manifest does not match QuillMarsh's trusted release identity");
  // By now the three addresses equal those of `release`, so these calls test the form of the
  // pinned values as well.
  if (auto failure = check_address(manifest.source_url, "source")) return failure;
  if (auto failure = check_address(manifest.upstream.repository, "upstream repository")) return failure;
  return check_address(manifest.model_repository.repository, "model repository");
}

Done check_models(const LadaReleaseManifest& manifest, const lada::LadaTrustedRelease& release) {
  const auto table = pinned_models(release);
  // An equal count, distinct names and a successful lookup of each name together prove that both
  // sets are the same. With A and B pinned, a list of A and A passes the count but fails at its
  // second A.
  if (manifest.models.size() != table.size()) return std::string("The LADA release manifest has an unexpected model set");
  // The views point into manifest.models, which must stay unchanged while this set is in use.
  std::set<std::string_view> names;
  for (const LadaModel& model : manifest.models) {
    if (!is_plain_file_name(model.name) || !names.insert(model.name).second)
      return std::string("The LADA release manifest contains an unsafe or duplicate model name");
    const auto row = table.find(model.name);
    if (row == table.end()) return "Unexpected LADA model: " + model.name;
    const lada::PinnedLadaModel& pinned = row->second;
    // Built from the pinned repository and revision, so an address naming another revision is
    // refused even when digest and size match.
    const std::string expected_url = release.model_repository + "/resolve/" + release.model_revision + "/" + model.name;
    if (model.sha256 != pinned.sha256 || model.size != pinned.size || model.role != pinned.role ||
        model.variant != pinned.variant || model.is_default != pinned.is_default || model.source_url != expected_url)
      return "LADA model identity mismatch: " + model.name;
    if (auto failure = check_address(model.source_url, "model source")) return failure;
  }
  // Counts the default models of one role. Roles other than the two asked for below may have any
  // number of defaults.
  const auto defaults_of = [&](std::string_view role) {
    return std::count_if(manifest.models.begin(), manifest.models.end(),
                         [&](const LadaModel& model) { return model.is_default && model.role == role; });
  };
  if (defaults_of("detection") != 1 || defaults_of("restoration") != 1)
    return std::string("The LADA manifest must select one default detection and restoration model");
  return std::nullopt;
}

Done check_backends(const lada::LadaBackendCompatibility& compatibility) {
  const lada::CudaCompatibility& cuda = compatibility.cuda;
  const lada::XpuCompatibility& xpu = compatibility.xpu;
  // The build and its driver number are accepted as a pair: "cu128" with 570 passes, "cu128" with
  // 560 does not. A higher number is refused too, because the test is for equality.
  const bool cuda_build = (cuda.variant == "cu128" && cuda.minimum_driver_major == 570) ||
                          (cuda.variant == "cu126" && cuda.minimum_driver_major == 560);
  // The driver lists are compared as vectors, so order counts and "xe" before "i915" would fail.
  if (!cuda_build || cuda.package != CUDA_PACKAGE_KEY || xpu.package != XPU_PACKAGE_KEY ||
      xpu.kernel_drivers != std::vector<std::string>{"i915", "xe"} || !xpu.requires_render_node)
    return std::string("The LADA release manifest has incompatible backend metadata");
  return std::nullopt;
}

Done check_topology(const LadaReleaseManifest& manifest) {
  // Two of the expected keys come from the manifest itself. They mean something because
  // check_backends has already held them to the constants above, so that check has to run first.
  const std::set<std::string> expected{std::string(lada::COMMON_PACKAGE_KEY),
                                       manifest.backend_compatibility.cuda.package,
                                       manifest.backend_compatibility.xpu.package, std::string(lada::MODEL_PACKAGE_KEY)};
  std::set<std::string> keys;
  for (const auto& entry : manifest.packages) keys.insert(entry.first);
  // Comparing whole sets catches a missing package and an extra one alike.
  if (keys != expected) return std::string("The LADA release manifest has an unexpected package topology");
  return std::nullopt;
}

Done check_packages(const LadaReleaseManifest& manifest, const lada::LadaTrustedRelease& release) {
  const std::string base = release_download_base(release);
  for (const auto& [key, package] : manifest.packages) {  // ascending key order
    const std::string label = key + " package";
    if (auto failure = check_address(package.url, label)) return failure;
    const auto file_name = package_file_name(key);
    // A key without a known file name gives an empty optional, which must be tested before it is
    // dereferenced. Both cases share one error text.
    if (!file_name || package.url != base + "/" + *file_name) return label + " has an unexpected package URL";
    if (auto failure = check_digest_form(package.sha256, label)) return failure;
    // Both ends are inclusive: 0 is refused, 1 and exactly MAX_DOWNLOAD_BYTES are accepted.
    if (package.size < 1 || package.size > MAX_DOWNLOAD_BYTES) return label + " has an invalid download size";
    // The parser lets this field be absent or null, so the demand for it is made here, before the
    // value is used.
    if (!package.installed_size) return label + " is missing its installed size";
    if (*package.installed_size < 1 || *package.installed_size > MAX_INSTALLED_BYTES)
      return label + " has an invalid installed size";
  }
  return std::nullopt;
}

Done check_corresponding_source(const LadaArtifact& source, const lada::LadaTrustedRelease& release) {
  if (auto failure = check_address(source.url, "corresponding source")) return failure;
  // This archive is not an entry of `packages`, so its name is written here and does not come from
  // package_file_name.
  if (source.url != release_download_base(release) + "/source.tar.zst")
    return std::string("The LADA corresponding source has an unexpected URL");
  if (auto failure = check_digest_form(source.sha256, "corresponding_source")) return failure;
  // The archive is offered, never unpacked: its installed size is not ours to check.
  if (source.size < 1 || source.size > MAX_DOWNLOAD_BYTES)
    return std::string("The LADA corresponding source has an invalid download size");
  return std::nullopt;
}

}  // namespace

Result<boost::urls::url> parse_secure_url(std::string_view text, std::string_view label) {
  // An absolute URI needs a scheme and has no fragment, so a relative address or one with a "#"
  // part fails at this point.
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return Failure{"Invalid " + std::string(label) + " URL: " + parsed.error().message()};
  // The parse result is a view into `text`; the copy owns its characters and can be returned after
  // `text` is gone.
  boost::urls::url url(*parsed);
  // A scheme is case-insensitive: "HTTPS://" is https.
  url.normalize_scheme();
  if (url.scheme() != "https" || !url.has_authority() || url.encoded_host().empty())
    return Failure{std::string(label) + " URL must use HTTPS"};
  return url;
}

Done check_digest_form(std::string_view text, std::string_view label) {
  // Upper-case digits are accepted, so a digest that passes need not be spelled the way sha256_hex
  // writes it.
  if (text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit)) return std::nullopt;
  return std::string(label) + " has an invalid SHA-256 digest";
}

std::string release_download_base(const lada::LadaTrustedRelease& release) {
  std::string_view url = release.manifest_url;
  // An address with another ending is used whole. One ending in "/v1/release-manifest.json" leaves
  // the part up to and including "/v1".
  if (url.ends_with(MANIFEST_FILE_SUFFIX)) url.remove_suffix(MANIFEST_FILE_SUFFIX.size());
  return std::string(url);
}

// The names are listed one by one because no plain replacement yields them: "linux_x86_64_cuda"
// keeps the underscore inside "x86_64" but changes the others to hyphens.
std::optional<std::string> package_file_name(std::string_view key) {
  if (key == "linux_x86_64_common") return "linux-x86_64-common.tar.zst";
  if (key == "linux_x86_64_cuda") return "linux-x86_64-cuda.tar.zst";
  if (key == "linux_x86_64_xpu") return "linux-x86_64-xpu.tar.zst";
  if (key == "model_bundle") return "models.tar.zst";
  return std::nullopt;
}

Result<LadaManifestSource> choose_manifest_source() {
  const std::string name(MANIFEST_ENV);
  const char* value = std::getenv(name.c_str());
  if (!value) return LadaManifestSource{};
  // Set at all, even empty, it decides: a mistyped path must not quietly
  // become a download.
  const std::string_view path(value);
  // Emptiness is tested first because front() on an empty view is undefined.
  if (path.empty() || path.front() != '/') return Failure{name + " must be an absolute path"};
  return LadaManifestSource{std::filesystem::path(path)};
}

Result<std::string> read_local_manifest(const std::filesystem::path& path) {
  struct stat info {};
  // Refuses an oversized file before it is opened. stat follows symbolic links, so the size is
  // that of the target.
  if (::stat(path.c_str(), &info) != 0)
    return Failure{"Failed to inspect local LADA release manifest: " + system_text(errno)};
  // The sign is tested before the cast, since a negative length would turn into a huge unsigned
  // one.
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > MAX_MANIFEST_BYTES)
    return Failure{"Local LADA release manifest exceeded its maximum size"};

  const auto read_failure = [](int error) {
    return Failure{"Failed to read local LADA release manifest: " + system_text(error)};
  };
  // The descriptor is owned from here on, so the early returns below close it as well.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return read_failure(errno);
  // One byte more than the bound is room enough to see a file that grew
  // after its length was taken.
  std::string bytes(static_cast<std::size_t>(MAX_MANIFEST_BYTES) + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // read may deliver less than was asked for, so the loop goes on behind the bytes already
    // stored until the end of the file or a full buffer.
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      // A signal interrupted the call before any byte arrived; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return read_failure(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // A file of exactly MAX_MANIFEST_BYTES leaves the extra byte unused and passes. Filling that
  // byte proves the file is too long.
  if (filled > MAX_MANIFEST_BYTES) return Failure{"Local LADA release manifest exceeded its maximum size"};
  // Cuts off the unused zero bytes, which would otherwise change the digest and upset the parser.
  bytes.resize(filled);
  return bytes;
}

Result<LadaReleaseManifest> trust_release_manifest(std::string_view bytes, const lada::LadaTrustedRelease& release) {
  // The pin covers every package digest and size the manifest lists, so it
  // comes before anything the manifest says is believed.
  const std::string digest = sha256_hex(bytes);
  // An empty digest means that hashing failed and is refused whatever the pin holds. The
  // comparison is by character, so the pin must be in lower case to match.
  if (digest.empty() || digest != release.manifest_sha256)
    return Failure{"LADA release manifest failed SHA-256 verification"};

  // Parses the same bytes that were hashed, so the text cannot change between the two steps.
  auto read = parse_release_manifest(bytes);
  if (auto* error = std::get_if<std::string>(&read)) return Failure{"Failed to parse LADA release manifest: " + *error};
  LadaReleaseManifest manifest = std::move(std::get<LadaReleaseManifest>(read));

  if (auto failure = check_identity(manifest, release)) return Failure{std::move(*failure)};
  if (auto failure = check_models(manifest, release)) return Failure{std::move(*failure)};
  if (auto failure = check_backends(manifest.backend_compatibility)) return Failure{std::move(*failure)};
  if (auto failure = check_topology(manifest)) return Failure{std::move(*failure)};
  if (auto failure = check_packages(manifest, release)) return Failure{std::move(*failure)};
  if (auto failure = check_corresponding_source(manifest.corresponding_source, release))
    return Failure{std::move(*failure)};
  return manifest;
}

}  // namespace quillmarsh::addons::lada_install

// Whether a release manifest is the one release this build trusts: the
// manifest's exact bytes against the build's pin, then every field against
// the trusted release's constants. Also the HTTPS address test and the
// digest-form test the download uses, and reading a local manifest.
#pragma once

#include "addons/lada/release.h"
#include "addons/lada_install/manifest.h"
#include "addons/lada_install/types.h"

#include <boost/url/url.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmarsh::addons::lada_install {

inline constexpr std::string_view NO_TRUSTED_RELEASE_TEXT =
    "This build carries no trusted LADA release; LADA cannot be installed";

// The address as an absolute https:// URL with a host: "Invalid <label> URL:
// <parser error>" or "<label> URL must use HTTPS" otherwise.
Result<boost::urls::url> parse_secure_url(std::string_view text, std::string_view label);

// Exactly 64 characters of 0-9, a-f, A-F; "<label> has an invalid SHA-256
// digest" otherwise.
Done check_digest_form(std::string_view text, std::string_view label);

// The release download base (the manifest address without its final
// "/release-manifest.json"), and the addresses the manifest must carry.
std::string release_download_base(const lada::LadaTrustedRelease& release);
// "linux_x86_64_common" -> "linux-x86_64-common.tar.zst", ...,
// "model_bundle" -> "models.tar.zst"; nothing for another key.
std::optional<std::string> package_file_name(std::string_view key);

// The source named by QUILLMARSH_LADA_RELEASE_MANIFEST when it is set (any
// value, also empty; it must be an absolute path), else the pinned address.
Result<LadaManifestSource> choose_manifest_source();

// A local manifest: its length checked before it is read (at most 2 MiB).
Result<std::string> read_local_manifest(const std::filesystem::path& path);

// The manifest's bytes (already read whole, at most 2 MiB): their SHA-256
// against the release's pin ("LADA release manifest failed SHA-256
// verification"), then read and compared with the trusted release, in order.
Result<LadaReleaseManifest> trust_release_manifest(std::string_view bytes, const lada::LadaTrustedRelease& release);

}  // namespace quillmarsh::addons::lada_install

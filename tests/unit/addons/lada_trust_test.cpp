// Trusting a LADA release manifest: the pinned bytes first, then every
// field against the trusted release, each fault with its own message and in
// its order; the HTTPS address and digest-form tests; where the manifest
// comes from and the bound on a local one. The release here is the test's
// own, with addresses that are never contacted, and its manifest pin is the
// digest of the very bytes each case hands in.
#include "addons/lada_install/trust.h"
#include "support/lada_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace quillmarsh::addons::lada_install {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Kept without a trailing slash: test_release appends "/release-manifest.json" to it, the package
// cases append names such as "/source.tar.zst", and ReleaseAddresses expects release_download_base
// to return exactly this text.
const std::string BASE = "https://releases.example.test/v0.1.0";
const std::string MODEL_REPOSITORY = "https://models.example.test/lada";

// Gives the digest as lower-case hexadecimal, 64 characters for SHA-256. If hashing fails, the
// expectation is recorded and the test goes on, with whatever length was reported deciding how
// much text comes back.
std::string sha256_of(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // EVP_Digest hashes in one call and reports the digest's length through `length`; the buffer has
  // room for the largest digest OpenSSL produces. The null engine argument selects the default
  // implementation.
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    // The high half of each byte goes first, so a byte 0xba becomes "b" and then "a". Swapping
    // these two lines would give text of the right form that matches no real digest.
    hex += DIGITS[digest[i] >> 4];
    hex += DIGITS[digest[i] & 0x0f];
  }
  return hex;
}

// Starts from the shared fixture and replaces its addresses and model table. Fields not set here,
// such as the upstream and model revisions, keep the fixture's values, and trusted_manifest copies
// them from there.
lada::LadaTrustedRelease test_release() {
  lada::LadaTrustedRelease release = test::test_lada_release();
  release.manifest_url = BASE + "/release-manifest.json";
  release.source_url = "https://source.example.test/lada/tree/v0.1.0";
  release.upstream_repository = "https://code.example.test/lada";
  release.model_repository = MODEL_REPOSITORY;
  // Each row is name, digest, role, variant, size and default flag. The cases below reach models
  // by index and expect these names in messages, so the order of rows matters. The first digest
  // holds an "a" on purpose: upper-casing one made of digits alone would change nothing and the
  // upper-case case would test nothing. Exactly one detection row and one restoration row are
  // defaults, which the trust check demands.
  release.models = {
      {"lada_mosaic_detection_model_v2.pt", "1a" + std::string(62, '1'), "detection", "v2", 11, false},
      {"lada_mosaic_detection_model_v4_accurate.pt", std::string(64, '2'), "detection", "v4-accurate", 12, false},
      {"lada_mosaic_detection_model_v4_fast.pt", std::string(64, '3'), "detection", "v4-fast", 13, true},
      {"lada_mosaic_restoration_model_generic_v1.2.pth", std::string(64, '4'), "restoration", "basicvsrpp-v1.2", 14,
       true},
  };
  return release;
}

// Turns a table row into the manifest's form of the same model. The table holds no address per
// model, so it is put together as repository, "/resolve/", revision, "/" and name; the trust check
// refuses a model whose address differs from that. A table name with a space in it therefore ends
// up in the address too.
LadaModel model_of(const lada::PinnedLadaModel& row, const lada::LadaTrustedRelease& release) {
  return {row.name,   row.role,   row.variant,
          row.is_default, row.size, row.sha256,
          release.model_repository + "/resolve/" + release.model_revision + "/" + row.name};
}

// The manifest that `release` trusts, its models in the table's order.
LadaReleaseManifest trusted_manifest(const lada::LadaTrustedRelease& release) {
  // Whatever comes from `release` is copied rather than written out again, so a release changed by
  // a test still agrees with its manifest. The literals are the values that the identity cases
  // below alter one at a time.
  LadaReleaseManifest manifest;
  manifest.schema_version = 1;
  manifest.addon_id = "lada";
  manifest.version = "0.1.0";
  manifest.protocol_version = 1;
  manifest.license = "AGPL-3.0-only";
  manifest.source_url = release.source_url;
  manifest.upstream = {release.upstream_repository, release.upstream_revision, "AGPL-3.0-only"};
  manifest.model_repository = {release.model_repository, release.model_revision, "AGPL-3.0-only"};
  for (const auto& row : release.models) manifest.models.push_back(model_of(row, release));
  // CUDA variant and driver are accepted as a pair: cu128 goes with 570, and the cases below show
  // cu126 going with 560. Mixing the two pairs is refused in both directions.
  manifest.backend_compatibility.cuda = {"linux_x86_64_cuda", "cu128", 570};
  manifest.backend_compatibility.xpu = {"linux_x86_64_xpu", {"i915", "xe"}, true};
  // The package addresses build on the function under test, while the cases that move a package
  // write BASE out. ReleaseAddresses ties the two together by expecting them to be equal.
  const std::string base = release_download_base(release);
  // Each package gets its own digest letter and sizes, so a result that mixed up two packages
  // would fail the comparison with the original manifest. The file name has a hyphen after "linux"
  // where the key has an underscore.
  manifest.packages["linux_x86_64_common"] = {base + "/linux-x86_64-common.tar.zst", std::string(64, 'a'), 100, 1000};
  manifest.packages["linux_x86_64_cuda"] = {base + "/linux-x86_64-cuda.tar.zst", std::string(64, 'b'), 200, 2000};
  manifest.packages["linux_x86_64_xpu"] = {base + "/linux-x86_64-xpu.tar.zst", std::string(64, 'c'), 300, 3000};
  manifest.packages["model_bundle"] = {base + "/models.tar.zst", std::string(64, 'd'), 400, 4000};
  // The source archive has no installed size. The trust check accepts that here, although it
  // refuses a package without one.
  manifest.corresponding_source = {base + "/source.tar.zst", std::string(64, 'e'), 500, std::nullopt};
  return manifest;
}

// Serialises the manifest as it stands, so edits must be made before this call. A failure to write
// is recorded but does not stop the test; the text gathered so far is still returned.
std::string written(const LadaReleaseManifest& manifest) {
  std::string out;
  if (auto failure = serialise_release_manifest(manifest, out)) ADD_FAILURE() << "cannot write: " << *failure;
  return out;
}

// An empty result means the manifest was accepted, which is why the case tables use an empty
// message for success. Check it before std::get on the manifest, because std::get throws when the
// result holds a Failure.
std::string message_of(const Result<LadaReleaseManifest>& result) {
  if (const Failure* failure = std::get_if<Failure>(&result)) return failure->message;
  return "";
}

// Hands `bytes` to the trust check with the release pinned to exactly them.
Result<LadaReleaseManifest> trust_pinned(const std::string& bytes, lada::LadaTrustedRelease release) {
  // `release` is a by-value copy, so the caller's pin stays as it was. Computing the pin from the
  // bytes at hand lets every call pass the digest check, and the outcome then depends on the
  // reader and the field checks.
  release.manifest_sha256 = sha256_of(bytes);
  return trust_release_manifest(bytes, release);
}

TEST(LadaTrust, TheTrustedManifestIsAccepted) {
  const auto release = test_release();
  // The lambda builds a copy with a 64-character pin and leaves `release` untouched. The pin
  // matches no manifest here; this asserts that a release filled in this way counts as present,
  // before the rest relies on it.
  ASSERT_TRUE(lada::carries_release([&] {
    auto pinned = release;
    pinned.manifest_sha256 = std::string(64, '0');
    return pinned;
  }()));
  const LadaReleaseManifest manifest = trusted_manifest(release);
  const auto result = trust_pinned(written(manifest), release);
  ASSERT_EQ(message_of(result), "");
  // Comparing whole manifests covers the round trip: a field lost or altered between serialising,
  // parsing and checking shows up here.
  EXPECT_EQ(std::get<LadaReleaseManifest>(result), manifest);
}

// One manifest, changed from the trusted one by `edit`, against the test
// release changed by `release_edit`; `message` empty means it is accepted.
struct TrustCase {
  // Shown through SCOPED_TRACE when a case fails. Many cases expect the same message, so this is
  // what tells them apart.
  std::string name;
  // Null leaves the manifest as trusted_manifest built it, for cases where only the release is
  // changed.
  std::function<void(LadaReleaseManifest&)> edit;
  // Text ending in ": " is taken as a prefix that must be followed by something more; other text
  // must match in full.
  std::string message;
  // Runs before the manifest is built, so the manifest carries the changed value as well. The
  // default lets rows that change only the manifest leave it out.
  std::function<void(lada::LadaTrustedRelease&)> release_edit = nullptr;
};

// Wraps a change to one package as a change to the manifest. The key and the change are captured
// by value because the returned function outlives this call. `at` throws on a mistyped key, where
// operator[] would quietly add a fifth package and test the wrong fault.
std::function<void(LadaReleaseManifest&)> on_package(std::string key, std::function<void(LadaArtifact&)> change) {
  return [key, change](LadaReleaseManifest& m) { change(m.packages.at(key)); };
}

TEST(LadaTrust, EachFaultHasItsMessage) {
  // 64 hexadecimal digits in mixed case. A package digest is checked for its form, so this one is
  // accepted, whereas a model digest is compared with the table as text and must match in case
  // too.
  const std::string upper_common = "ABCDEF0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789ABCD";
  // The rows follow the order of the checks: identity, addresses, models, backends, package set,
  // each package, source archive. A bad address in the release is put on both sides, since a
  // manifest that differed from the release would stop at the identity check. The size limits are
  // tested on both sides: 21474836480 bytes (20 times 2^30) may be downloaded and 32212254720 (30
  // times 2^30) installed, and one byte more is refused.
  const std::vector<TrustCase> cases = {
      // The release's identity.
      {"version 0.1.1", [](auto& m) { m.version = "0.1.1"; },
       "The LADA release manifest does not match QuillMarsh's trusted release identity"},
      {"schema_version 2", [](auto& m) { m.schema_version = 2; },
       "The LADA release manifest does not match QuillMarsh's trusted release identity"},
      {"another add-on", [](auto& m) { m.addon_id = "lada2"; },
       "The LADA release manifest does not match QuillMarsh's trusted release identity"},
      {"protocol 2", [](auto& m) { m.protocol_version = 2; },
       "The LADA release manifest does not match QuillMarsh's trusted release identity"},
      {"another licence", [](auto& m) { m.license = "MIT"; },
       "The LADA release manifest does not match QuillMarsh's trusted release identity"},
      {"another source tree", [](auto& m) { m.source_url += "/"; },
       "The LADA release manifest does not match QuillMarsh's trusted release identity"},
      {"upstream under another licence", [](auto& m) { m.upstream.license = "GPL-3.0-only"; },
       "The LADA release manifest does not match QuillMarsh's trusted release identity"},
      {"another upstream repository", [](auto& m) { m.upstream.repository = "https://code.example.test/fork"; },
       "The LADA release manifest does not match QuillMarsh's trusted release identity"},
      {"another upstream revision", [](auto& m) { m.upstream.revision = std::string(40, 'f'); },
       "The LADA release manifest does not match QuillMarsh's trusted release identity"},
      {"another model revision", [](auto& m) { m.model_repository.revision = std::string(40, 'f'); },
       "The LADA release manifest does not match QuillMarsh's trusted release identity"},
      {"models under another licence", [](auto& m) { m.model_repository.license = "CC0-1.0"; },
       "The LADA release manifest does not match QuillMarsh's trusted release identity"},
      // The release's addresses, when its own values are not HTTPS.
      {"a source tree over http", nullptr, "source URL must use HTTPS",
       [](auto& r) { r.source_url = "http://source.example.test/lada/tree/v0.1.0"; }},
      {"an upstream repository without a host", nullptr, "upstream repository URL must use HTTPS",
       [](auto& r) { r.upstream_repository = "https:///lada"; }},
      {"a model repository that is no URL", nullptr, "Invalid model repository URL: ",
       [](auto& r) { r.model_repository = "models example"; }},
      // The models.
      {"models in another order", [](auto& m) { std::reverse(m.models.begin(), m.models.end()); }, ""},
      {"a fifth model",
       [](auto& m) {
         // Copied from a valid model so that the count, five against four, is the first thing
         // wrong. The new name is not in the table either, yet the message expected is the one
         // about the set, so the count has to be checked before the names.
         LadaModel extra = m.models[0];
         extra.name = "lada_extra.pt";
         m.models.push_back(extra);
       },
       "The LADA release manifest has an unexpected model set"},
      {"three models", [](auto& m) { m.models.pop_back(); }, "The LADA release manifest has an unexpected model set"},
      {"a model name with a folder in front", [](auto& m) { m.models[1].name = "models/" + m.models[1].name; },
       "The LADA release manifest contains an unsafe or duplicate model name"},
      {"a model named ..", [](auto& m) { m.models[2].name = ".."; },
       "The LADA release manifest contains an unsafe or duplicate model name"},
      {"a model named .", [](auto& m) { m.models[2].name = "."; },
       "The LADA release manifest contains an unsafe or duplicate model name"},
      {"a model without a name", [](auto& m) { m.models[3].name = ""; },
       "The LADA release manifest contains an unsafe or duplicate model name"},
      {"two models of one name", [](auto& m) { m.models[3] = m.models[0]; },
       "The LADA release manifest contains an unsafe or duplicate model name"},
      {"a model outside the table", [](auto& m) { m.models[1].name = "lada_mosaic_detection_model_v3.pt"; },
       "Unexpected LADA model: lada_mosaic_detection_model_v3.pt"},
      {"a model digest in upper case",
       [](auto& m) {
         // The cast to unsigned char is needed because std::toupper is undefined for negative
         // values other than EOF. The digest "1a11..." becomes "1A11...", the same number in other
         // letters, and is still refused.
         for (char& c : m.models[0].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "LADA model identity mismatch: lada_mosaic_detection_model_v2.pt"},
      {"a model of another size", [](auto& m) { m.models[1].size += 1; },
       "LADA model identity mismatch: lada_mosaic_detection_model_v4_accurate.pt"},
      {"a model of another role", [](auto& m) { m.models[0].role = "restoration"; },
       "LADA model identity mismatch: lada_mosaic_detection_model_v2.pt"},
      {"a model of another variant", [](auto& m) { m.models[2].variant = "v4"; },
       "LADA model identity mismatch: lada_mosaic_detection_model_v4_fast.pt"},
      {"a model's default flipped", [](auto& m) { m.models[0].is_default = true; },
       "LADA model identity mismatch: lada_mosaic_detection_model_v2.pt"},
      {"a model published elsewhere",
       [](auto& m) { m.models[3].source_url = "https://mirror.example.test/lada_mosaic_restoration_model_generic_v1.2.pth"; },
       "LADA model identity mismatch: lada_mosaic_restoration_model_generic_v1.2.pth"},
      {"a model address that is no URL", nullptr, "Invalid model source URL: ",
       [](auto& r) { r.models[0].name = "lada mosaic.pt"; }},
      {"a table with two default detection models", nullptr,
       "The LADA manifest must select one default detection and restoration model",
       [](auto& r) { r.models[0].is_default = true; }},
      {"a table without a default restoration model", nullptr,
       "The LADA manifest must select one default detection and restoration model",
       [](auto& r) { r.models[3].is_default = false; }},
      // The backends.
      {"cu126 with driver 560", [](auto& m) { m.backend_compatibility.cuda = {"linux_x86_64_cuda", "cu126", 560}; }, ""},
      {"cu128 with driver 560", [](auto& m) { m.backend_compatibility.cuda.minimum_driver_major = 560; },
       "The LADA release manifest has incompatible backend metadata"},
      {"cu126 with driver 570", [](auto& m) { m.backend_compatibility.cuda.variant = "cu126"; },
       "The LADA release manifest has incompatible backend metadata"},
      {"another CUDA package", [](auto& m) { m.backend_compatibility.cuda.package = "linux_x86_64_common"; },
       "The LADA release manifest has incompatible backend metadata"},
      {"another XPU package", [](auto& m) { m.backend_compatibility.xpu.package = "linux_x86_64_cuda"; },
       "The LADA release manifest has incompatible backend metadata"},
      {"kernel drivers in another order", [](auto& m) { m.backend_compatibility.xpu.kernel_drivers = {"xe", "i915"}; },
       "The LADA release manifest has incompatible backend metadata"},
      {"one kernel driver", [](auto& m) { m.backend_compatibility.xpu.kernel_drivers = {"i915"}; },
       "The LADA release manifest has incompatible backend metadata"},
      {"no render node required", [](auto& m) { m.backend_compatibility.xpu.requires_render_node = false; },
       "The LADA release manifest has incompatible backend metadata"},
      // The package set.
      {"a fifth package key",
       [](auto& m) { m.packages["linux_x86_64_rocm"] = m.packages.at("linux_x86_64_cuda"); },
       "The LADA release manifest has an unexpected package topology"},
      {"no XPU package", [](auto& m) { m.packages.erase("linux_x86_64_xpu"); },
       "The LADA release manifest has an unexpected package topology"},
      {"no model bundle", [](auto& m) { m.packages.erase("model_bundle"); },
       "The LADA release manifest has an unexpected package topology"},
      // Each package.
      {"a package over http",
       on_package("linux_x86_64_cuda", [](auto& p) { p.url = "http://releases.example.test/v0.1.0/linux-x86_64-cuda.tar.zst"; }),
       "linux_x86_64_cuda package URL must use HTTPS"},
      {"a package that is no URL", on_package("linux_x86_64_cuda", [](auto& p) { p.url = "linux-x86_64-cuda.tar.zst"; }),
       "Invalid linux_x86_64_cuda package URL: "},
      {"a package elsewhere", on_package("linux_x86_64_cuda", [](auto& p) { p.url = BASE + "/other/linux-x86_64-cuda.tar.zst"; }),
       "linux_x86_64_cuda package has an unexpected package URL"},
      {"a package under another package's name",
       on_package("linux_x86_64_cuda", [](auto& p) { p.url = BASE + "/linux-x86_64-xpu.tar.zst"; }),
       "linux_x86_64_cuda package has an unexpected package URL"},
      {"a package address with an upper-case scheme",
       on_package("linux_x86_64_cuda", [](auto& p) { p.url = "HTTPS://releases.example.test/v0.1.0/linux-x86_64-cuda.tar.zst"; }),
       "linux_x86_64_cuda package has an unexpected package URL"},
      {"a package digest of 63 characters", on_package("linux_x86_64_cuda", [](auto& p) { p.sha256.pop_back(); }),
       "linux_x86_64_cuda package has an invalid SHA-256 digest"},
      {"a package digest that is not hexadecimal", on_package("model_bundle", [](auto& p) { p.sha256[10] = 'g'; }),
       "model_bundle package has an invalid SHA-256 digest"},
      {"a package digest in upper case", on_package("linux_x86_64_common", [upper_common](auto& p) { p.sha256 = upper_common; }),
       ""},
      {"a package of the largest download size", on_package("linux_x86_64_cuda", [](auto& p) { p.size = 21474836480ULL; }), ""},
      {"a package of size 0", on_package("linux_x86_64_cuda", [](auto& p) { p.size = 0; }),
       "linux_x86_64_cuda package has an invalid download size"},
      {"a package one byte above the largest download size",
       on_package("linux_x86_64_cuda", [](auto& p) { p.size = 21474836481ULL; }),
       "linux_x86_64_cuda package has an invalid download size"},
      {"a package without its installed size", on_package("linux_x86_64_xpu", [](auto& p) { p.installed_size.reset(); }),
       "linux_x86_64_xpu package is missing its installed size"},
      {"a package of installed size 0", on_package("linux_x86_64_xpu", [](auto& p) { p.installed_size = 0; }),
       "linux_x86_64_xpu package has an invalid installed size"},
      {"a package of the largest installed size",
       on_package("linux_x86_64_xpu", [](auto& p) { p.installed_size = 32212254720ULL; }), ""},
      {"a package one byte above the largest installed size",
       on_package("linux_x86_64_xpu", [](auto& p) { p.installed_size = 32212254721ULL; }),
       "linux_x86_64_xpu package has an invalid installed size"},
      {"packages are checked in key order",
       [](auto& m) {
         // Three packages are faulty in three ways. In key order "linux_x86_64_common" precedes
         // "linux_x86_64_cuda", and "model_bundle" comes last, so the first one's missing
         // installed size is reported. This also shows that one package is checked to its end
         // before the next begins: the malformed CUDA digest does not win.
         m.packages.at("model_bundle").size = 0;
         m.packages.at("linux_x86_64_common").installed_size.reset();
         m.packages.at("linux_x86_64_cuda").sha256 = "x";
       },
       "linux_x86_64_common package is missing its installed size"},
      // The corresponding source.
      {"the source archive over http", [](auto& m) { m.corresponding_source.url = "http://releases.example.test/v0.1.0/source.tar.zst"; },
       "corresponding source URL must use HTTPS"},
      {"the source archive elsewhere", [](auto& m) { m.corresponding_source.url = BASE + "/src.tar.zst"; },
       "The LADA corresponding source has an unexpected URL"},
      {"the source archive with a short digest", [](auto& m) { m.corresponding_source.sha256 = "abc"; },
       "corresponding_source has an invalid SHA-256 digest"},
      {"the source archive of size 0", [](auto& m) { m.corresponding_source.size = 0; },
       "The LADA corresponding source has an invalid download size"},
      {"the source archive one byte above the largest download size",
       [](auto& m) { m.corresponding_source.size = 21474836481ULL; },
       "The LADA corresponding source has an invalid download size"},
      {"the source archive of the largest download size", [](auto& m) { m.corresponding_source.size = 21474836480ULL; }, ""},
      {"the source archive's installed size is not checked", [](auto& m) { m.corresponding_source.installed_size = 0; }, ""},
      // Earlier checks come first.
      {"identity before models",
       [](auto& m) {
         // The emptied model list would fail as well, with the message about the model set; the
         // version must be reported instead.
         m.version = "0.2.0";
         m.models.clear();
       },
       "The LADA release manifest does not match QuillMarsh's trusted release identity"},
      {"models before backends",
       [](auto& m) {
         // Leaves three models and an unknown CUDA variant, so the model message shows which of
         // the two checks runs first.
         m.models.pop_back();
         m.backend_compatibility.cuda.variant = "cu999";
       },
       "The LADA release manifest has an unexpected model set"},
      {"backends before topology",
       [](auto& m) {
         // An empty package map would fail the topology check, so the backend message proves that
         // the backends are looked at earlier.
         m.backend_compatibility.xpu.requires_render_node = false;
         m.packages.clear();
       },
       "The LADA release manifest has incompatible backend metadata"},
      {"packages before the source archive",
       [](auto& m) {
         // "model_bundle" is the last package in key order, so even the last package is checked
         // before the source archive. The two messages for size 0 differ, which makes the winner
         // visible.
         m.packages.at("model_bundle").size = 0;
         m.corresponding_source.size = 0;
       },
       "model_bundle package has an invalid download size"},
  };
  // The order inside the loop matters: change the release, build the manifest from it, change the
  // manifest, and only then serialise and pin it. A manifest edited after pinning would fail its
  // digest and never reach the check under test.
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so one row's changes cannot leak into the next.
    lada::LadaTrustedRelease release = test_release();
    if (c.release_edit) c.release_edit(release);
    LadaReleaseManifest manifest = trusted_manifest(release);
    if (c.edit) c.edit(manifest);
    const auto result = trust_pinned(written(manifest), release);
    const std::string message = message_of(result);
    // The text after the prefix comes from the URL parser. Requiring only that there is some keeps
    // the test independent of the parser's wording.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.message) && message.size() > c.message.size()) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    // Both conditions are needed: when a case expected to pass is refused, the expectation above
    // has already reported it, and std::get would throw on the Failure. For the reversed models,
    // equality also means that the manifest comes back in its own order, not sorted into the
    // table's.
    if (c.message.empty() && message.empty()) {
      EXPECT_EQ(std::get<LadaReleaseManifest>(result), manifest);
    }
  }
}

TEST(LadaTrust, ReadFaultsAreNamedAfterTheDigestMatched) {
  const auto release = test_release();
  // With the pin matching, an empty object gets as far as the reader, whose complaint about the
  // first missing field is passed on behind the common prefix.
  EXPECT_EQ(message_of(trust_pinned("{}", release)), "Failed to parse LADA release manifest: missing field `schema_version`");
  EXPECT_TRUE(message_of(trust_pinned("not json", release)).starts_with("Failed to parse LADA release manifest: parse error"));
  // The reader's rules hold: a manifest without installed_size reads, and
  // only the trust check refuses it.
  LadaReleaseManifest manifest = trusted_manifest(release);
  // The serialiser writes an absent installed size as null. The lines below cut that member out of
  // the text to get a manifest in which it is missing altogether.
  manifest.packages.at("model_bundle").installed_size.reset();
  std::string text = written(manifest);
  const std::string null_member = "\"installed_size\": null";
  // The search starts at the "model_bundle" key because the source archive has no installed size
  // either and is also written as null. Searching from the start of the text could find the wrong
  // one.
  const std::size_t at = text.find(null_member, text.find("\"model_bundle\""));
  // Must hold before the erase below, which throws when given npos.
  ASSERT_NE(at, std::string::npos);
  text.erase(at, null_member.size());
  // JSON allows no comma before a closing brace. After the first erase `at` marks the place where
  // the member stood, so looking backwards from it finds the comma that preceded it.
  text.erase(text.rfind(',', at), 1);  // the comma before the removed member
  // Shows that the reader accepts the shortened text, so the refusal expected next can come only
  // from the trust check.
  ASSERT_TRUE(std::holds_alternative<LadaReleaseManifest>(parse_release_manifest(text))) << text;
  EXPECT_EQ(message_of(trust_pinned(text, release)), "model_bundle package is missing its installed size");
}

TEST(LadaTrust, BytesOtherThanThePinnedOnesAreRefusedBeforeTheyAreRead) {
  lada::LadaTrustedRelease release = test_release();
  const std::string bytes = written(trusted_manifest(release));
  release.manifest_sha256 = sha256_of(bytes);
  // The baseline: the unchanged bytes pass with this pin, so each refusal below is due to the one
  // thing changed.
  ASSERT_EQ(message_of(trust_release_manifest(bytes, release)), "");

  const std::string refused = "LADA release manifest failed SHA-256 verification";
  // One changed byte, one trailing space, one byte less.
  std::string changed = bytes;
  // Turns the first "0.1.0" into "1.1.0". The length stays the same and the text is still JSON, so
  // nothing but the digest gives the change away.
  changed[changed.find("0.1.0")] = '1';
  EXPECT_EQ(message_of(trust_release_manifest(changed, release)), refused);
  // Trailing white space means nothing to a JSON reader, and the manifest would parse to the same
  // values. The pin covers bytes, not meaning, so it is refused all the same.
  EXPECT_EQ(message_of(trust_release_manifest(bytes + " ", release)), refused);
  EXPECT_EQ(message_of(trust_release_manifest(bytes.substr(0, bytes.size() - 1), release)), refused);
  // Text that would not even parse is refused by its digest, not by the reader.
  EXPECT_EQ(message_of(trust_release_manifest("not json", release)), refused);
  // A release whose pin is another digest of the same form.
  lada::LadaTrustedRelease other = release;
  other.manifest_sha256 = std::string(64, '0');
  EXPECT_EQ(message_of(trust_release_manifest(bytes, other)), refused);
  // A release without a pin refuses the bytes too; an absent pin does not switch the check off.
  other.manifest_sha256.clear();
  EXPECT_EQ(message_of(trust_release_manifest(bytes, other)), refused);
}

// The other tests compute the pin with sha256_of, so a fault shared by both sides would go
// unnoticed. A fixed published digest rules that out. Since "abc" is not JSON, a parse error is
// the sign that the digest matched.
TEST(LadaTrust, ThePinIsTheSha256OfTheBytes) {
  // The digest of "abc" as published with the algorithm: passing it, the
  // bytes get as far as the reader.
  lada::LadaTrustedRelease release = test_release();
  release.manifest_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(message_of(trust_release_manifest("abc", release)).starts_with("Failed to parse LADA release manifest: "));
}

TEST(LadaTrust, SecureAddresses) {
  struct Case {
    std::string text;
    std::string message;  // empty: accepted; ending ": ": that prefix and the parser's text
  };
  const std::vector<Case> cases = {
      {"https://releases.example.test/v0.1.0/models.tar.zst", ""},
      {"HTTPS://releases.example.test/v0.1.0/models.tar.zst", ""},
      {"hTTpS://127.0.0.1:8443/x", ""},
      {"https://[::1]/x?y=1", ""},
      {"http://releases.example.test/models.tar.zst", "artifact URL must use HTTPS"},
      {"ftp://releases.example.test/models.tar.zst", "artifact URL must use HTTPS"},
      {"https:///models.tar.zst", "artifact URL must use HTTPS"},
      {"https:models.tar.zst", "artifact URL must use HTTPS"},
      {"models.tar.zst", "Invalid artifact URL: "},
      {"/v0.1.0/models.tar.zst", "Invalid artifact URL: "},
      {"", "Invalid artifact URL: "},
      {"https://releases.example.test/a b", "Invalid artifact URL: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The second argument is a label that opens or sits inside the message; the release checks
    // pass names such as "source" in the same way.
    const auto result = parse_secure_url(c.text, "artifact");
    if (c.message.empty()) {
      // The streamed text is evaluated only when the assertion fails, and then the result does
      // hold a Failure, so this std::get cannot throw on an accepted address.
      ASSERT_TRUE(std::holds_alternative<boost::urls::url>(result)) << std::get<Failure>(result).message;
      // Holds for "HTTPS" and "hTTpS" as well, because an accepted address comes back with its
      // scheme in lower case.
      EXPECT_EQ(std::get<boost::urls::url>(result).scheme(), "https");
    } else if (c.message.ends_with(": ")) {
      ASSERT_TRUE(std::holds_alternative<Failure>(result));
      const std::string& message = std::get<Failure>(result).message;
      EXPECT_TRUE(message.starts_with(c.message) && message.size() > c.message.size()) << message;
    } else {
      ASSERT_TRUE(std::holds_alternative<Failure>(result));
      EXPECT_EQ(std::get<Failure>(result).message, c.message);
    }
  }
  // Only the scheme is rewritten; host and path stay as given. The package case with an upper-case
  // scheme is nevertheless refused as an unexpected URL, so there the manifest's own text is what
  // gets compared, not this lowered form.
  const auto parsed = parse_secure_url("HTTPS://releases.example.test/v0.1.0/models.tar.zst", "artifact");
  EXPECT_EQ(std::get<boost::urls::url>(parsed).buffer(), "https://releases.example.test/v0.1.0/models.tar.zst");
}

TEST(LadaTrust, DigestForm) {
  // The form is exactly 64 hexadecimal digits in either case. Lengths 63 and 65 test both sides of
  // the count, and the "g" and the space keep the length at 64 so that only the character is
  // wrong.
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(64, 'a'), true},
      {std::string(32, 'F') + std::string(32, '0'), true},
      {"0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123", true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + " ", false},
      {"", false},
  };
  for (const auto& [text, good] : cases) {
    SCOPED_TRACE(text);
    // Done holds a message on failure and is empty on success, the reverse of what has_value might
    // suggest. The label passed in becomes the start of the message.
    const Done result = check_digest_form(text, "linux_x86_64_cuda package");
    if (good) {
      EXPECT_FALSE(result.has_value()) << *result;
    } else {
      EXPECT_EQ(result, std::optional<std::string>("linux_x86_64_cuda package has an invalid SHA-256 digest"));
    }
  }
}

TEST(LadaTrust, ReleaseAddresses) {
  EXPECT_EQ(release_download_base(test_release()), BASE);
  // The names are a fixed mapping, not a rewriting of the key: "x86_64" keeps its underscore and
  // "model_bundle" becomes "models". Keys outside the package set give no name, and that includes
  // the source archive, which is not a package.
  const std::vector<std::pair<std::string, std::optional<std::string>>> names = {
      {"linux_x86_64_common", "linux-x86_64-common.tar.zst"},
      {"linux_x86_64_cuda", "linux-x86_64-cuda.tar.zst"},
      {"linux_x86_64_xpu", "linux-x86_64-xpu.tar.zst"},
      {"model_bundle", "models.tar.zst"},
      {"linux_x86_64_rocm", std::nullopt},
      {"corresponding_source", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [key, name] : names) EXPECT_EQ(package_file_name(key), name) << key;
}

TEST(LadaTrust, ManifestSource) {
  const std::string env(MANIFEST_ENV);
  const std::string refused = "QUILLMARSH_LADA_RELEASE_MANIFEST must be an absolute path";
  struct Case {
    // No value means the variable is unset, which is accepted and names no local file. A variable
    // set to empty text is a different case and is refused.
    std::optional<std::string> value;
    std::string message;
    std::optional<fs::path> local;
  };
  // Only the form of the path is judged, not whether anything is there, so "/" passes. The leading
  // space in " /bundle/release-manifest.json" makes the path relative; it is refused rather than
  // trimmed.
  const std::vector<Case> cases = {
      {std::nullopt, "", std::nullopt},
      {"", refused, std::nullopt},
      {"release-manifest.json", refused, std::nullopt},
      {"./release-manifest.json", refused, std::nullopt},
      {" /bundle/release-manifest.json", refused, std::nullopt},
      {"/bundle/release-manifest.json", "", fs::path("/bundle/release-manifest.json")},
      {"/", "", fs::path("/")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Has to be in place before choose_manifest_source reads the environment, and lives for one
    // row only.
    test::ScopedEnv scoped(env, c.value);
    const auto result = choose_manifest_source();
    if (!c.message.empty()) {
      ASSERT_TRUE(std::holds_alternative<Failure>(result));
      EXPECT_EQ(std::get<Failure>(result).message, c.message);
    } else {
      ASSERT_TRUE(std::holds_alternative<LadaManifestSource>(result)) << std::get<Failure>(result).message;
      EXPECT_EQ(std::get<LadaManifestSource>(result).local_file, c.local);
    }
  }
}

// Returns void because ASSERT_TRUE needs that. Its failure leaves this helper and not the calling
// test, which carries on with its next line.
void write_bytes(const fs::path& path, std::size_t size, char fill) {
  std::ofstream out(path, std::ios::binary);
  const std::string bytes(size, fill);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

std::string local_message(const Result<std::string>& result) {
  if (const Failure* failure = std::get_if<Failure>(&result)) return failure->message;
  return "";
}

TEST(LadaTrust, LocalManifestAtTheBoundIsRead) {
  TempDir dir;
  const fs::path path = dir / "release-manifest.json";
  // The bound is inclusive: a file of exactly MAX_MANIFEST_BYTES is read whole, and the next test
  // refuses one byte more.
  write_bytes(path, MAX_MANIFEST_BYTES, 'x');
  const auto result = read_local_manifest(path);
  ASSERT_EQ(local_message(result), "");
  EXPECT_EQ(std::get<std::string>(result), std::string(MAX_MANIFEST_BYTES, 'x'));

  // Through a link, too: its target is what counts.
  fs::create_symlink(path, dir / "link.json");
  EXPECT_EQ(std::get<std::string>(read_local_manifest(dir / "link.json")).size(), MAX_MANIFEST_BYTES);

  // An empty file is no error at this stage. It reads as empty text, and judging the content is
  // left to the trust check.
  write_bytes(dir / "empty.json", 0, 'x');
  EXPECT_EQ(std::get<std::string>(read_local_manifest(dir / "empty.json")), "");
}

TEST(LadaTrust, LocalManifestAboveTheBoundIsRefusedBeforeItIsRead) {
  TempDir dir;
  const std::string refused = "Local LADA release manifest exceeded its maximum size";
  const fs::path path = dir / "release-manifest.json";
  write_bytes(path, MAX_MANIFEST_BYTES + 1, 'x');
  EXPECT_EQ(local_message(read_local_manifest(path)), refused);
  fs::create_symlink(path, dir / "link.json");
  // A link's own length is that of the path it holds, far below the bound, so measuring the link
  // instead of its target would let the file through.
  EXPECT_EQ(local_message(read_local_manifest(dir / "link.json")), refused);

  // Its length alone decides: a file nobody may read, or one of 10 GiB
  // mostly holes, is refused without a read.
  const fs::path unreadable = dir / "unreadable.json";
  write_bytes(unreadable, MAX_MANIFEST_BYTES + 1, 'y');
  // For a user other than root, opening this file fails with "Permission denied". Getting the size
  // message instead shows that the length is looked at before the file is opened.
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
  EXPECT_EQ(local_message(read_local_manifest(unreadable)), refused);
  const fs::path huge = dir / "huge.json";
  write_bytes(huge, 1, '{');
  // Extends the one-byte file to 10737418240 bytes without writing them, which takes little disk
  // space where the file system supports holes. The ULL suffix matters: 10 << 30 does not fit in a
  // 32-bit int.
  fs::resize_file(huge, 10ULL << 30);
  EXPECT_EQ(local_message(read_local_manifest(huge)), refused);
}

// Writes `size` bytes into the FIFO at `path` once a reader opens it; a
// reader that goes early ends the writing (EPIPE, not a signal).
void feed_fifo(const fs::path& path, std::size_t size) {
  // The signal mask belongs to the thread, so blocking SIGPIPE here affects the writer alone.
  // Without it, a reader that closes early would end the whole test process instead of making
  // write fail.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  // Blocks until some reader opens the FIFO, which is why this function runs in a thread of its
  // own.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const std::string bytes(size, 'f');
  std::size_t done = 0;
  // A pipe takes only as much as it has room for, so one write may cover part of the bytes. The
  // loop continues from `done` and stops at an error, such as the EPIPE left when the reader has
  // gone.
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  ::close(fd);
}

// A file whose length says nothing (a FIFO's is 0) is still bounded while
// it is read.
TEST(LadaTrust, LocalManifestIsBoundedWhileItIsRead) {
  TempDir dir;
  const fs::path fifo = dir / "release-manifest.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both sizes look alike from outside, since a FIFO reports length 0. Only counting while reading
  // can accept the first and refuse the second.
  for (const std::size_t size : {std::size_t{MAX_MANIFEST_BYTES}, std::size_t{MAX_MANIFEST_BYTES + 1}}) {
    SCOPED_TRACE(size);
    // Started before the read, because opening a FIFO for reading waits for a writer just as the
    // writer waits for a reader; in one thread the two would wait for ever. std::thread keeps its
    // own copies of the path and the size.
    std::thread writer(feed_fifo, fifo, size);
    const auto result = read_local_manifest(fifo);
    // Lets a writer still waiting for a reader go on, whatever the read did.
    const int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Joined before any ASSERT below can leave the loop body: destroying a std::thread that is
    // still joinable calls std::terminate.
    writer.join();
    if (unblock >= 0) ::close(unblock);
    if (size == MAX_MANIFEST_BYTES) {
      ASSERT_EQ(local_message(result), "");
      EXPECT_EQ(std::get<std::string>(result), std::string(size, 'f'));
    } else {
      EXPECT_EQ(local_message(result), "Local LADA release manifest exceeded its maximum size");
    }
  }
}

TEST(LadaTrust, LocalManifestThatCannotBeReached) {
  TempDir dir;
  EXPECT_EQ(local_message(read_local_manifest(dir / "missing.json")),
            "Failed to inspect local LADA release manifest: No such file or directory");
  // The link itself exists, but inspecting follows it to the missing target, so the message is the
  // same as for a missing file.
  fs::create_symlink(dir / "missing.json", dir / "dangling.json");
  EXPECT_EQ(local_message(read_local_manifest(dir / "dangling.json")),
            "Failed to inspect local LADA release manifest: No such file or directory");
  fs::create_directory(dir / "folder.json");
  // A directory passes the inspection and fails only on reading, hence "read" rather than
  // "inspect" in the message.
  EXPECT_EQ(local_message(read_local_manifest(dir / "folder.json")),
            "Failed to read local LADA release manifest: Is a directory");
  // Root may read a file whatever its permission bits say, so the case would not fail as expected
  // and is left out for that user.
  if (::geteuid() != 0) {
    const fs::path unreadable = dir / "unreadable.json";
    // Ten bytes are well within the bound, so the length check passes and the missing permission
    // decides. The unreadable file above the bound in the earlier test gets the size message
    // instead.
    write_bytes(unreadable, 10, 'z');
    ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
    EXPECT_EQ(local_message(read_local_manifest(unreadable)),
              "Failed to read local LADA release manifest: Permission denied");
  }
}

// A bundle copied whole: the file read from the variable's path is trusted
// by its bytes like a download.
TEST(LadaTrust, LocalManifestIsTrustedByItsBytes) {
  TempDir dir;
  lada::LadaTrustedRelease release = test_release();
  const std::string bytes = written(trusted_manifest(release));
  release.manifest_sha256 = sha256_of(bytes);
  const fs::path path = dir / "release-manifest.json";
  test::write_file(path, bytes);
  // choose_manifest_source takes absolute paths only, so this relies on the temporary directory's
  // path being absolute.
  test::ScopedEnv scoped(std::string(MANIFEST_ENV), path.string());
  const auto source = choose_manifest_source();
  ASSERT_TRUE(std::holds_alternative<LadaManifestSource>(source));
  const auto local = std::get<LadaManifestSource>(source).local_file;
  ASSERT_TRUE(local.has_value());
  const auto read = read_local_manifest(*local);
  ASSERT_EQ(local_message(read), "");
  EXPECT_EQ(message_of(trust_release_manifest(std::get<std::string>(read), release)), "");
  // Rewrites the same file with a newline added. The JSON still means the same, but the second
  // read returns other bytes and the unchanged pin refuses them: being local earns a file no
  // exemption.
  test::write_file(path, bytes + "\n");
  EXPECT_EQ(message_of(trust_release_manifest(std::get<std::string>(read_local_manifest(*local)), release)),
            "LADA release manifest failed SHA-256 verification");
}

}  // namespace
}  // namespace quillmarsh::addons::lada_install

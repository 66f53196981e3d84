// A LADA deployment's record as built for a root, and the check of the
// installed model files against the trusted manifest, on real files.
#include "addons/lada_install/assembly.h"
#include "support/lada_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace quillmarsh::addons::lada_install {
namespace {

namespace fs = std::filesystem;
using lada::LadaBackend;
using test::TempDir;
using test::write_file;

// EVP_Digest hashes the whole buffer in one call and sets length to 32 for SHA-256, so the loop
// ends there and not at the end of the larger array. Each byte gives two lower-case characters,
// high half first: 0xd4 becomes "d4", 64 characters in all.
std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // The array holds unsigned bytes, so the shift gives an index from 0 to 15; with a signed
    // type, a byte above 0x7f would give a negative one.
    text.push_back(DIGITS[digest[i] >> 4]);
    text.push_back(DIGITS[digest[i] & 0x0f]);
  }
  return text;
}

// Content that differs at every offset, so a dropped or reordered block
// changes the digest.
std::string content(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same bytes on each run.
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat quickly. Its lowest
    // byte has a period of at most 256, so whole 1 MiB blocks would be identical and swapping two
    // of them would leave the digest as it was.
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Size and digest both come from `bytes`, so the entry is right for exactly those bytes. A test
// gets a mismatch by passing bytes other than the ones it writes to disk.
LadaModel model_for(const std::string& name, const std::string& bytes) {
  return LadaModel{name, "detection", "fast", false, bytes.size(), sha256_hex(bytes), "https://models.example/" + name};
}

// The revisions come from the shared release fixture, so a test can compare a built record with
// that fixture. Each package has a digest of one repeated letter of its own, which exposes a
// digest filed under the wrong package.
LadaReleaseManifest test_manifest() {
  const auto release = test::test_lada_release();
  LadaReleaseManifest manifest;
  manifest.version = "0.1.0";
  manifest.protocol_version = 1;
  manifest.upstream = {"https://upstream.example/lada", release.upstream_revision, "AGPL-3.0-only"};
  manifest.model_repository = {"https://models.example/lada", release.model_revision, "AGPL-3.0-only"};
  manifest.backend_compatibility.cuda = {"linux_x86_64_cuda", "cu128", 570};
  manifest.backend_compatibility.xpu = {"linux_x86_64_xpu", {"i915", "xe"}, true};
  manifest.packages = {
      {"linux_x86_64_common", {"https://r.example/common.tar.zst", std::string(64, 'a'), 1, 2}},
      {"linux_x86_64_cuda", {"https://r.example/cuda.tar.zst", std::string(64, 'b'), 3, 4}},
      // Upper-case digits are a well-formed digest; the record keeps the text as given.
      {"linux_x86_64_xpu", {"https://r.example/xpu.tar.zst", std::string(64, 'D'), 5, 6}},
      {"model_bundle", {"https://r.example/models.tar.zst", std::string(64, 'c'), 7, 8}},
  };
  return manifest;
}

// ---------------------------------------------------------------------------
// build_deployment

TEST(LadaBuildDeployment, CopiesTheManifestAndLaysOutTheRoot) {
  const struct {
    LadaBackend backend;
    const char* package;
    std::string digest;
  } cases[] = {{LadaBackend::Cuda, "linux_x86_64_cuda", std::string(64, 'b')},
               {LadaBackend::Xpu, "linux_x86_64_xpu", std::string(64, 'D')}};
  const LadaReleaseManifest manifest = test_manifest();
  // The test creates nothing at this root; the expected paths below follow from joining names to
  // it.
  const fs::path root = "/data/addons/lada";
  for (const auto& row : cases) {
    SCOPED_TRACE(row.package);
    const lada::LadaDeployment record = build_deployment(root, manifest, row.backend, row.package);
    EXPECT_EQ(record.addon_version, "0.1.0");
    EXPECT_EQ(record.protocol_version, 1u);
    EXPECT_EQ(record.upstream_revision, test::test_lada_release().upstream_revision);
    EXPECT_EQ(record.model_revision, test::test_lada_release().model_revision);
    EXPECT_EQ(record.backend_compatibility, manifest.backend_compatibility);
    EXPECT_EQ(record.selected_backend, row.backend);
    EXPECT_EQ(record.selected_package, row.package);
    // The manifest lists four packages, but the record must hold three: the common one, the
    // selected one and the models. Map equality covers the keys too, so in the Cuda row an entry
    // for linux_x86_64_xpu fails just as a missing model_bundle does.
    EXPECT_EQ(record.artifact_sha256, (std::map<std::string, std::string>{
                                          {"linux_x86_64_common", std::string(64, 'a')},
                                          {row.package, row.digest},
                                          {"model_bundle", std::string(64, 'c')},
                                      }));
    EXPECT_EQ(record.executable, fs::path("/data/addons/lada/runtime/bin/quillmarsh-lada-sidecar"));
    EXPECT_EQ(record.probe_config, fs::path("/data/addons/lada/probe.json"));
  }
}

TEST(LadaBuildDeployment, TheRecordReadsBackAsWritten) {
  const lada::LadaDeployment record =
      build_deployment("/data/addons/.lada-staging-1", test_manifest(), LadaBackend::Cuda, "linux_x86_64_cuda");
  const auto parsed = lada::parse_deployment(lada::serialise_deployment(record));
  // The string alternative exists only when parsing failed. The macro evaluates the streamed
  // message only on failure, so std::get does not throw after a good parse.
  ASSERT_TRUE(std::holds_alternative<lada::LadaDeployment>(parsed)) << std::get<std::string>(parsed);
  EXPECT_EQ(std::get<lada::LadaDeployment>(parsed), record);
}

// ---------------------------------------------------------------------------
// verify_installed_models

struct PlantedModel {
  std::string name;
  std::string written;                 // the bytes on disk, or none when the file is missing
  std::optional<std::string> claimed;  // the bytes the manifest describes (default: the written ones)
  // When false, no file is written, yet the manifest entry is still made, so the check meets a
  // model that is listed but absent.
  bool present = true;
  bool upper_case_digest = false;
};

struct VerificationCase {
  // Becomes the last part of the test's name, so it must be unique and use only letters, digits
  // and underscores.
  const char* name;
  std::vector<PlantedModel> models;
  // The message expected; "{path:N}" stands for the path of model N.
  std::optional<std::string> error;
};

class LadaModelVerification : public ::testing::TestWithParam<VerificationCase> {};

TEST_P(LadaModelVerification, ReportsTheFirstFailingModel) {
  const VerificationCase& row = GetParam();
  TempDir root;
  fs::create_directories(root / "models");
  std::vector<LadaModel> models;
  for (const PlantedModel& planted : row.models) {
    if (planted.present) write_file(root / "models" / planted.name, planted.written);
    // Without `claimed` the entry matches the file. In one_byte_short the file has 2109496 bytes
    // while the entry claims the 2109497 of LARGE.
    LadaModel entry = model_for(planted.name, planted.claimed.value_or(planted.written));
    if (planted.upper_case_digest)
      for (char& digit : entry.sha256) digit = static_cast<char>(std::toupper(static_cast<unsigned char>(digit)));
    models.push_back(entry);
  }

  std::optional<std::string> expected = row.error;
  if (expected) {
    // The temporary folder is known only at run time, so the table carries a marker instead of a
    // path. "{path:1}" is 8 characters long with its digit at offset 6, and becomes the path of
    // models[1]. One digit is read, so the index must stay below 10.
    const std::size_t marker = expected->find("{path:");
    if (marker != std::string::npos) {
      const std::size_t index = static_cast<std::size_t>((*expected)[marker + 6] - '0');
      expected->replace(marker, 8, (root / "models" / row.models[index].name).string());
    }
  }
  EXPECT_EQ(verify_installed_models(root.path(), models), expected);
}

const std::string SMALL = content(4096, 1);
// Several reads of the one buffer, with a short last one.
const std::string LARGE = content(2 * 1048576 + 12345, 2);
// Exactly 1 MiB with nothing left over, whereas LARGE leaves 12345 bytes after two such pieces.
const std::string EXACT = content(1048576, 3);

// In digest_mismatch_same_size both contents are 4096 bytes long, so only the digest can tell them
// apart. In the last row bad.pth must be reported although gone.pth is missing as well, which
// fixes list order as the order of checking.
INSTANTIATE_TEST_SUITE_P(
    Cases, LadaModelVerification,
    ::testing::Values(
        VerificationCase{"all_good", {{"a.pt", SMALL, std::nullopt}, {"b.pth", LARGE, std::nullopt}, {"c.pth", EXACT, std::nullopt}, {"empty.pt", "", std::nullopt}}, std::nullopt},
        VerificationCase{"empty_list", {}, std::nullopt},
        VerificationCase{"one_byte_short",
                         {{"a.pt", SMALL, std::nullopt}, {"b.pth", LARGE.substr(0, LARGE.size() - 1), LARGE}},
                         "Installed LADA model failed verification: b.pth"},
        VerificationCase{"one_byte_long",
                         {{"a.pt", SMALL + "x", SMALL}},
                         "Installed LADA model failed verification: a.pt"},
        VerificationCase{"digest_mismatch_same_size",
                         {{"a.pt", content(4096, 9), SMALL}},
                         "Installed LADA model failed verification: a.pt"},
        VerificationCase{"upper_case_digest_is_not_folded",
                         {{"a.pt", SMALL, std::nullopt, true, true}},
                         "Installed LADA model failed verification: a.pt"},
        VerificationCase{"missing_file",
                         {{"a.pt", SMALL, std::nullopt}, {"gone.pth", SMALL, std::nullopt, false}},
                         "Failed to open {path:1}: No such file or directory"},
        VerificationCase{"first_failure_wins_over_a_later_missing_file",
                         {{"a.pt", SMALL, std::nullopt}, {"bad.pth", SMALL, LARGE}, {"gone.pth", SMALL, std::nullopt, false}},
                         "Installed LADA model failed verification: bad.pth"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LadaModelVerificationFiles, AnEmptyListReadsNothing) {
  TempDir dir;
  EXPECT_EQ(verify_installed_models(dir / "no-such-root", {}), std::nullopt);
}

// On Linux a folder can be opened for reading and fails only at the first read. The expected text
// is therefore "Failed to verify", not the "Failed to open" of a missing file.
TEST(LadaModelVerificationFiles, AFolderInPlaceOfAModelCannotBeRead) {
  TempDir root;
  fs::create_directories(root / "models" / "a.pt");
  const Done result = verify_installed_models(root.path(), {model_for("a.pt", SMALL)});
  const std::string expected = "Failed to verify " + (root / "models" / "a.pt").string() + ": Is a directory";
  EXPECT_EQ(result, std::optional<std::string>(expected));
}

}  // namespace
}  // namespace quillmarsh::addons::lada_install

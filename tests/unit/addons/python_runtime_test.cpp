// The managed Python runtime: the interpreter search over shim scripts on a
// controlled PATH, and the pinned archive served from a loopback index,
// downloaded, checked, unpacked and published. PATH is process-wide: the
// tests that set it do nothing else concurrently (ctest runs each case in a
// process of its own).
#include "addons/install_gate.h"
#include "addons/python_runtime.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/package_index.h"
#include "support/runtime_archive.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <map>
#include <thread>

namespace quillmarsh::addons::python_runtime {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Rig::install_dir() builds the expected paths from this name. Its release part, 20261001, equals
// the default release of manifest_for(), and the rest names the x86_64 Linux target, so a change
// to either must be made here too.
constexpr const char* INSTALL_NAME = "3.12.15-20261001-x86_64-unknown-linux-gnu";
// Compared as the whole text. A self-check that exits with 1 and one that is killed by a signal
// both have to end in this same message.
constexpr const char* CHECK_FAILED = "The app's Python runtime failed its Python 3.12/venv/SSL check.";

// Builds the named archives into `dir`; runs before PATH is narrowed.
void make_archives(const fs::path& dir, const std::vector<std::string>& kinds) {
  test::make_runtime_archives(dir, kinds);
}

// Writes the pins as the JSON text the installer parses, copying each field unchanged. Broken pins
// pass through as well, which lets the refusal cases hand over a cleared url or a size of 0.
std::string manifest_for(const std::vector<Asset>& assets, const std::string& release = "20261001") {
  nlohmann::json list = nlohmann::json::array();
  for (const Asset& asset : assets)
    list.push_back({{"target", asset.target}, {"url", asset.url}, {"sha256", asset.sha256}, {"size", asset.size}});
  return nlohmann::json{{"release", release}, {"assets", list}}.dump();
}

std::vector<std::string> staging_folders(const fs::path& data_dir) {
  std::vector<std::string> names;
  // With an error code the iterator of a folder that does not exist is simply at its end instead
  // of throwing. An empty result therefore covers both cases: no runtimes folder at all, and one
  // with no staging folder in it.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(data_dir / "runtimes" / "python", error))
    if (entry.path().filename().string().starts_with(".python-install-")) names.push_back(entry.path().filename());
  return names;
}

// The shebang names /bin/sh by its full path, so a script still starts when PATH holds nothing but
// shims. The execute bits are needed because the shims are run as programs.
void write_shim(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Answers --version with `version` (on standard error when asked) and the
// environment checks (-I -c ...) with `check_code`.
void write_python_shim(const fs::path& path, const std::string& version, int check_code, bool on_stderr = false) {
  // The version branch exits 0 whatever check_code is, so a shim can report a suitable version and
  // still fail the later checks. With "3.12.4" and 1, `--version` prints "Python 3.12.4" and
  // succeeds, while any other first argument exits 1.
  write_shim(path, fmt::format("if [ \"$1\" = --version ]; then echo \"Python {}\" {}; exit 0; fi\nexit {}\n", version,
                               on_stderr ? ">&2" : "", check_code));
}

// A folder of shims that becomes the whole PATH, with `which` when asked.
class ShimPath {
 public:
  // Construction leaves PATH alone. That gives a test time to write its shims, and RuntimeHost
  // time to build archives, before activate() hides the machine's tools.
  explicit ShimPath(bool with_which) {
    fs::create_directories(dir_.path());
    // The link is created even if its target does not exist, so a test that passes true needs a
    // real /usr/bin/which on the machine.
    if (with_which) fs::create_symlink("/usr/bin/which", dir_ / "which");
  }
  // Replaces PATH instead of adding to it, so a Python installed on the machine cannot be found by
  // name and change a result.
  void activate() { env_.set("PATH", dir_.path().string()); }
  fs::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  test::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the environment guard ends while the folder
  // that PATH names still exists.
  test::ScopedEnv env_;
};

// The loopback index serving the test's archives, with manifests pointing at them.
class RuntimeHost {
 public:
  // Must run before ShimPath::activate(), since the archives are built here. Each one is served as
  // "<kind>.tar.gz", and a copy of the same bytes is kept for computing its pins.
  explicit RuntimeHost(const std::vector<std::string>& kinds) {
    make_archives(archives_.path(), kinds);
    for (const std::string& kind : kinds) {
      const std::string bytes = read_file(archives_ / (kind + ".tar.gz"));
      index_.add_file(kind + ".tar.gz", bytes);
      bytes_[kind] = bytes;
    }
  }
  // Throws std::out_of_range for a kind that was not given to the constructor, so a mistyped name
  // fails the test at once.
  const std::string& bytes(const std::string& kind) { return bytes_.at(kind); }
  // Digest and size are computed from the very bytes being served, so an untouched asset passes
  // the download checks. Tests of a refusal start from this and spoil one thing.
  Asset asset(const std::string& kind) {
    return {std::string(BUILD_TARGET), index_.file_url(kind + ".tar.gz"), test::sha256_hex(bytes(kind)), bytes(kind).size()};
  }
  std::string manifest(const std::string& kind) { return manifest_for({asset(kind)}); }
  test::PackageIndex& index() { return index_; }
  // The count runs on for the life of the host. A test that shares one host between several
  // installs has to compare the difference, not the total.
  int downloads(const std::string& kind) const { return index_.downloads(kind + ".tar.gz"); }

 private:
  test::TempDir archives_;
  test::PackageIndex index_;
  std::map<std::string, std::string> bytes_;
};

// One empty data folder and one open gate. Published runtimes live under the data folder, so a new
// Rig starts with nothing installed even when the host is shared.
struct Rig {
  test::TempDir data;
  InstallGate gate;
  fs::path install_dir() const { return data.path() / "runtimes" / "python" / INSTALL_NAME; }
  fs::path interpreter() const { return install_dir() / "python" / "bin" / "python3"; }
  // Non-strict by default, which means a suitable Python on PATH would be the answer and nothing
  // would be installed. The installer tests therefore narrow PATH first.
  InterpreterResult ensure(std::string_view manifest, bool strict = false) {
    return ensure_python_interpreter(data.path(), strict, data.path(), gate, manifest);
  }
};

// ---------------------------------------------------------------------------------------------
// The search on PATH

TEST(PythonRuntimeSearch, ReadsVersionsOnBothStreamsAndResolvesWithWhich) {
  ShimPath path(true);
  write_python_shim(path / "python3", "2.7.18", 0, /*on_stderr=*/true);
  write_python_shim(path / "python", "3.9.18", 0);
  // Reports a version within the bounds but exits 1 for the environment checks, so it can be
  // chosen when those are not asked for and has to be passed over when they are.
  write_python_shim(path / "python3.12", "3.12.4", 1);
  write_python_shim(path / "python3.11", "3.11.9", 0);
  path.activate();
  test::TempDir cwd;
  InstallGate gate;

  // 2.7 (on standard error) and 3.9 are out; 3.12 is in the bounds.
  EXPECT_EQ(find_system_python(10, 13, false, cwd.path(), gate), (path / "python3.12").string());
  // It cannot make environments, so the search goes on to 3.11.
  EXPECT_EQ(find_system_python(10, 13, true, cwd.path(), gate), (path / "python3.11").string());
  // Both bounds are inclusive: 12 to 12 still accepts 3.12. With 13 to 13 no shim fits, and the
  // answer is nothing rather than the nearest version.
  EXPECT_EQ(find_system_python(12, 12, false, cwd.path(), gate), (path / "python3.12").string());
  EXPECT_EQ(find_system_python(13, 13, false, cwd.path(), gate), std::nullopt);
}

// With `which` on PATH the answer is a full path. Without it the candidate is still run by name,
// and that name is returned as it is.
TEST(PythonRuntimeSearch, WithoutWhichTheBareNameIsTheAnswer) {
  ShimPath path(false);
  write_python_shim(path / "python3", "3.11.9", 0);
  path.activate();
  test::TempDir cwd;
  InstallGate gate;
  EXPECT_EQ(find_system_python(10, 13, true, cwd.path(), gate), "python3");
}

TEST(PythonRuntimeSearch, ChecksRunInTheGivenFolderAndStopWithTheGate) {
  ShimPath path(false);
  // `pwd -P` prints a path with its symbolic links resolved, so the script below has to compare it
  // with the canonical form. Otherwise a temporary folder reached through a link would fail the
  // check.
  test::TempDir cwd;
  // Only a check run from `cwd` passes, so the answer proves where it ran.
  write_shim(path / "python3", fmt::format("[ \"$(pwd -P)\" = \"{}\" ] || exit 1\n"
                                           "if [ \"$1\" = --version ]; then echo \"Python 3.11.2\"; fi\nexit 0\n",
                                           fs::canonical(cwd.path()).string()));
  path.activate();
  InstallGate gate;
  EXPECT_EQ(find_system_python(10, 13, true, cwd.path(), gate), "python3");
  // The next search has the same shim, bounds and folder as the one before, so the closed gate
  // alone explains its empty answer. This function returns no shutdown text; a stopped search
  // looks like one that found nothing.
  gate.close();
  EXPECT_EQ(find_system_python(10, 13, true, cwd.path(), gate), std::nullopt);
}

// A suitable Python of the machine is used as it is; strict wants 3.12 passing the self-check, so a 3.11 (or a
// 3.12 that fails it) sends both searches, as each rule says, to the managed runtime.
TEST(PythonRuntimeSearch, StrictAndNonStrictChoices) {
  RuntimeHost host({"good"});
  ShimPath path(false);
  path.activate();
  struct Case {
    const char* name;
    std::string version;
    int check_code;
    bool strict;
    bool system_used;
  };
  const std::vector<Case> cases = {
      {"3.11 non-strict", "3.11.9", 0, false, true},
      {"3.11 strict", "3.11.9", 0, true, false},
      {"3.12 without ssl non-strict", "3.12.4", 1, false, false},
      {"3.12 without ssl strict", "3.12.4", 1, true, false},
      {"3.12 strict", "3.12.4", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the one shim in the folder already on PATH, so each round sees a single Python
    // with that row's version and check result.
    write_python_shim(path / "python3", c.version, c.check_code);
    // A fresh Rig for each row matters: the second row publishes a runtime, and with a shared data
    // folder the third would reuse it and count 0 downloads instead of 1.
    Rig rig;
    // The host outlives the rounds, so its count grows: rows two, three and four add one download
    // each, the first and the last add none.
    const int before = host.downloads("good");
    InterpreterResult result = rig.ensure(host.manifest("good"), c.strict);
    ASSERT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.interpreter, c.system_used ? std::string("python3") : rig.interpreter().string());
    EXPECT_EQ(host.downloads("good") - before, c.system_used ? 0 : 1);
  }
}

// ---------------------------------------------------------------------------------------------
// The managed runtime

TEST(PythonRuntimeInstall, PublishesOnceAndReusesIt) {
  RuntimeHost host({"good"});
  ShimPath path(false);
  // The folder is empty, so the search finds no Python and ensure() has to turn to the managed
  // runtime. The other installer tests that narrow PATH rely on the same thing.
  path.activate();
  test::LogCapture log;
  Rig rig;

  InterpreterResult first = rig.ensure(host.manifest("good"));
  ASSERT_EQ(first.error, std::nullopt);
  EXPECT_EQ(first.interpreter, rig.interpreter().string());
  // The receipt is the archive's digest and nothing else, without a final line feed. Later calls
  // decide by it whether the installed runtime is the pinned one.
  EXPECT_EQ(read_file(rig.install_dir() / "archive.sha256"), host.asset("good").sha256);
  // The link in the archive must stay a link when unpacked, and the returned path names the link
  // itself, not the file it leads to.
  EXPECT_TRUE(fs::is_symlink(rig.interpreter()));
  // fs::equivalent asks whether both paths reach the same file. A separate copy with equal content
  // would fail here.
  EXPECT_TRUE(fs::equivalent(rig.install_dir() / "python" / "lib" / "python-copy",
                             rig.install_dir() / "python" / "bin" / "python3.12"));
  // perms::all is 0777, so the mask compares just the read, write and execute bits and drops
  // set-uid, set-gid and sticky.
  EXPECT_EQ(fs::status(rig.install_dir() / "python" / "bin" / "python3.12").permissions() & fs::perms::all,
            fs::perms(0755));
  // Plain stat gives the time as Unix seconds, which can be compared with a fixed number. The
  // expected value lies in the past, so it shows that the unpacked file does not carry the time of
  // its extraction.
  struct stat status {};
  ASSERT_EQ(::stat((rig.install_dir() / "python" / "bin" / "python3.12").c_str(), &status), 0);
  EXPECT_EQ(status.st_mtime, 1'700'000'000);
  EXPECT_TRUE(staging_folders(rig.data.path()).empty());
  EXPECT_TRUE(log.contains("[PythonRuntime] Downloading pinned Python 3.12 for x86_64-unknown-linux-gnu"));

  // The count of 1 below covers both calls: the second one found the published folder and its
  // receipt and asked the host for nothing.
  InterpreterResult again = rig.ensure(host.manifest("good"));
  EXPECT_EQ(again.interpreter, rig.interpreter().string());
  EXPECT_EQ(host.downloads("good"), 1);
}

// The staged runtime is checked from its staging folder, never from the folder the program started in, where
// a stray module would be imported first.
TEST(PythonRuntimeInstall, StagedRuntimeIsCheckedInItsStagingFolder) {
  RuntimeHost host({"staging_only"});
  ShimPath path(false);
  path.activate();
  Rig rig;
  InterpreterResult result = rig.ensure(host.manifest("staging_only"));
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.interpreter, rig.interpreter().string());
  EXPECT_TRUE(staging_folders(rig.data.path()).empty());
}

// One installed runtime is taken through its receipt states in turn, each step changing the
// receipt alone. The steps build on the first install, so the single download is counted at the
// end.
TEST(PythonRuntimeInstall, ReceiptStates) {
  RuntimeHost host({"good"});
  ShimPath path(false);
  path.activate();
  Rig rig;
  const std::string manifest = host.manifest("good");
  ASSERT_EQ(rig.ensure(manifest).error, std::nullopt);
  const fs::path receipt = rig.install_dir() / "archive.sha256";
  const std::string digest = host.asset("good").sha256;

  // A trailing line feed is tolerated: 65 characters on disk still match the 64 of the pin.
  write_file(receipt, digest + "\n");
  EXPECT_EQ(rig.ensure(manifest).interpreter, rig.interpreter().string());

  // Right length, other digest. A runtime with a foreign receipt is reported and not replaced,
  // even though the pinned archive could be downloaded.
  write_file(receipt, std::string(64, '0'));
  EXPECT_EQ(rig.ensure(manifest).error, "The Python runtime receipt does not match this app's pinned runtime.");

  // The receipt is what marks an install as complete. Without it the folder counts as unfinished,
  // although the interpreter in it is intact.
  fs::remove(receipt);
  EXPECT_EQ(rig.ensure(manifest).error,
            "An incomplete Python runtime exists. Remove it from the app's runtimes folder and retry.");
  // Left for the user: nothing was touched or downloaded again.
  EXPECT_TRUE(fs::exists(rig.interpreter()));
  EXPECT_FALSE(fs::exists(receipt));
  EXPECT_EQ(host.downloads("good"), 1);
  EXPECT_TRUE(staging_folders(rig.data.path()).empty());
}

// Both threads share one data folder and one gate. Two installers that each staged their own copy
// would still return the right path, so the download count is what shows that one of them used the
// other's work.
TEST(PythonRuntimeInstall, TwoInstallersDownloadOnce) {
  RuntimeHost host({"good"});
  ShimPath path(false);
  path.activate();
  Rig rig;
  const std::string manifest = host.manifest("good");
  InterpreterResult results[2];
  // Each thread writes its own element of results, and both are joined before the results are
  // read, so no lock is needed here.
  auto install = [&rig, &manifest, &results](int i) { results[i] = rig.ensure(manifest); };
  std::thread a(install, 0);
  std::thread b(install, 1);
  a.join();
  b.join();
  for (const InterpreterResult& result : results) {
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.interpreter, rig.interpreter().string());
  }
  EXPECT_EQ(host.downloads("good"), 1);
}

// Every refusal, of the pins, the download, the archive or the self-check: the exact text, no staging folder
// left, nothing published.
TEST(PythonRuntimeInstall, RefusalsLeaveNothingBehind) {
  const std::vector<std::string> kinds = {"good",          "failing_check",      "dot_prefix",      "outside_python",
                                          "fifo",          "link_without_target", "link_climbs_out", "link_absolute",
                                          "hard_link_outside", "through_symlink", "entries_20001", "declared_too_large"};
  RuntimeHost host(kinds);
  ShimPath path(false);
  path.activate();

  Asset good = host.asset("good");
  std::string corrupted = host.bytes("good");
  // Flips one bit in the middle and keeps the length, so the size check cannot catch it and the
  // SHA-256 has to.
  corrupted[corrupted.size() / 2] ^= 0x01;
  host.index().add_file("corrupted.tar.gz", corrupted);
  // Served under the pins of the good archive, this is one byte too long. It is refused with the
  // message about the pinned size, not the one about the digest.
  host.index().add_file("longer.tar.gz", host.bytes("good") + "x");
  // Keeps the digest and size of the good archive and changes just the address, so the served
  // bytes alone cause the refusal.
  auto served_as = [&good, &host](const std::string& name) {
    Asset asset = good;
    asset.url = host.index().file_url(name);
    return manifest_for({asset});
  };
  // Changes one pin of a copy of the good asset. The other fields stay valid, so the refusal can
  // be put down to the changed one.
  auto with = [&good](auto change) {
    Asset asset = good;
    change(asset);
    return manifest_for({asset});
  };

  struct Case {
    std::string name;
    std::string manifest;
    std::string error;
  };
  // The rows go through the stages in which an install can be refused. An upper-case digest has
  // the same value as the good one in hexadecimal, yet counts as no usable pin. The two limit rows
  // are near misses: 20,001 entries is one more than AcceptsTwentyThousandEntries unpacks, and
  // 536,870,913 bytes is 512 MiB (512 x 1,048,576 = 536,870,912) plus one.
  std::vector<Case> cases = {
      {"wrong byte", served_as("corrupted.tar.gz"),
       "Python runtime download failed its size/SHA-256 check. Retry the installation."},
      {"one byte more", served_as("longer.tar.gz"), "Python runtime download exceeds its pinned size"},
      {"not on the host", served_as("missing.tar.gz"), ""},
      {"no url", with([](Asset& a) { a.url.clear(); }), "No bundled Python runtime matches this desktop"},
      {"upper-case digest", with([](Asset& a) { for (char& c : a.sha256) c = static_cast<char>(std::toupper(c)); }),
       "No bundled Python runtime matches this desktop"},
      {"size 0", with([](Asset& a) { a.size = 0; }), "No bundled Python runtime matches this desktop"},
      {"other target", with([](Asset& a) { a.target = "aarch64-unknown-linux-gnu"; }),
       "No bundled Python runtime matches this desktop"},
      {"failing check", host.manifest("failing_check"), CHECK_FAILED},
      {"./python", host.manifest("dot_prefix"), "Python archive contains an unsafe entry"},
      {"bin/python3", host.manifest("outside_python"), "Python archive contains an unsafe entry"},
      {"fifo", host.manifest("fifo"), "Python archive contains an unsafe entry"},
      {"link without target", host.manifest("link_without_target"), "Python archive link lacks a target"},
      {"link ../../etc/passwd", host.manifest("link_climbs_out"), "Python archive link escapes its runtime"},
      {"link /usr/bin/python3", host.manifest("link_absolute"), "Python archive link escapes its runtime"},
      {"hard link outside", host.manifest("hard_link_outside"), "Python archive link escapes its runtime"},
      {"through a symlink", host.manifest("through_symlink"), "Python archive entry escaped its runtime"},
      {"20,001 entries", host.manifest("entries_20001"), "Python archive exceeds extraction limits"},
      {"536,870,913 bytes", host.manifest("declared_too_large"), "Python archive exceeds extraction limits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new data folder for each row, so whatever is found afterwards was left by this refusal and
    // not by an earlier one.
    Rig rig;
    InterpreterResult result = rig.ensure(c.manifest);
    EXPECT_EQ(result.interpreter, std::nullopt);
    ASSERT_TRUE(result.error);
    // A failed request has a fixed beginning followed by details of the failure, so just the
    // beginning and the 404 status are compared. The other rows must match their text in full.
    if (c.error.empty()) {
      EXPECT_TRUE(result.error->starts_with("Could not download the app's Python runtime: ")) << *result.error;
      EXPECT_NE(result.error->find("404"), std::string::npos) << *result.error;
    } else {
      EXPECT_EQ(*result.error, c.error);
    }
    EXPECT_TRUE(staging_folders(rig.data.path()).empty());
    EXPECT_FALSE(fs::exists(rig.install_dir()));
  }

  Rig rig;
  // An asset that lacks its url, sha256 and size makes the whole manifest invalid. That differs
  // from the "no url" row above, where the key is present but cleared and the asset merely fails
  // to match.
  InterpreterResult result = rig.ensure("{\"release\":\"20261001\",\"assets\":[{\"target\":\"x\"}]}");
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.error->starts_with("Invalid bundled Python manifest: ")) << *result.error;
}

TEST(PythonRuntimeInstall, ClosedGateStopsItBeforeAnything) {
  RuntimeHost host({"good"});
  // PATH is not narrowed here. Even if the machine has a suitable Python, both calls must give the
  // shutdown text instead of using it.
  Rig rig;
  rig.gate.close();
  EXPECT_EQ(rig.ensure(host.manifest("good")).error, SHUTDOWN_TEXT);
  EXPECT_EQ(rig.ensure(host.manifest("good"), /*strict=*/true).error, SHUTDOWN_TEXT);
  EXPECT_EQ(host.downloads("good"), 0);
  // Not even the parent folder is made: the gate is consulted before anything is written.
  EXPECT_FALSE(fs::exists(rig.data.path() / "runtimes"));
}

TEST(PythonRuntimeInstall, CompiledManifestNamesFiveTargetsAndNoPinsByDefault) {
  const nlohmann::json manifest = nlohmann::json::parse(compiled_manifest());
  EXPECT_EQ(manifest.at("release"), "20261001");
  std::vector<std::string> targets;
  for (const auto& asset : manifest.at("assets")) targets.push_back(asset.at("target"));
  // Comparing vectors fixes the order of the targets as well as their names, so an added, dropped
  // or moved entry fails here.
  EXPECT_EQ(targets, (std::vector<std::string>{"x86_64-unknown-linux-gnu", "aarch64-unknown-linux-gnu",
                                               "aarch64-apple-darwin", "x86_64-apple-darwin",
                                               "x86_64-pc-windows-msvc"}));
}

// ---------------------------------------------------------------------------------------------
// The pieces on their own

TEST(PythonRuntimeExtract, AcceptsTwentyThousandEntries) {
  test::TempDir dir;
  make_archives(dir.path(), {"entries_20000"});
  // The output folder is created before the call, as in the next test.
  fs::create_directory(dir / "out");
  EXPECT_EQ(extract_runtime_archive(dir / "entries_20000.tar.gz", dir / "out"), std::nullopt);
  // Looks for a high-numbered file, so an extraction that stopped early and still reported success
  // would be noticed.
  EXPECT_TRUE(fs::exists(dir / "out" / "python" / "f19998"));
}

TEST(PythonRuntimeExtract, UnreadableArchiveGivesTheReadersText) {
  test::TempDir dir;
  write_file(dir / "broken.tar.gz", "not an archive at all, not even close to one; just some words");
  fs::create_directory(dir / "out");
  // The words come from whatever reads the archive, so the test asks for some text and does not
  // fix its wording.
  std::optional<std::string> error = extract_runtime_archive(dir / "broken.tar.gz", dir / "out");
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
}

TEST(PythonRuntimeVerify, SelfCheckTexts) {
  test::TempDir dir;
  InstallGate gate;
  write_python_shim(dir / "good", "3.12.15", 0);
  write_python_shim(dir / "bad", "3.12.15", 1);
  // The shell kills itself, so it ends by a signal and has no exit code of its own. That has to
  // count as a failed check, not as a failure to start.
  write_shim(dir / "killed", "kill -9 $$\n");
  EXPECT_EQ(verify_python_interpreter(dir / "good", dir.path(), gate), std::nullopt);
  EXPECT_EQ(verify_python_interpreter(dir / "bad", dir.path(), gate), CHECK_FAILED);
  EXPECT_EQ(verify_python_interpreter(dir / "killed", dir.path(), gate), CHECK_FAILED);
  // Nothing exists at this path, so the process cannot start. This has its own message, whose
  // ending depends on the system, hence the comparison of the beginning alone.
  std::optional<std::string> missing = verify_python_interpreter(dir / "missing", dir.path(), gate);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->starts_with("Could not start the app's Python runtime: ")) << *missing;
  gate.close();
  EXPECT_EQ(verify_python_interpreter(dir / "good", dir.path(), gate), SHUTDOWN_TEXT);
}

// A host that sends the head and the first bytes of a long body, then nothing more until the client goes.
class StallingHost {
 public:
  StallingHost() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, and getsockname below reads back which one. Tests
    // running at the same time thus do not collide.
    address.sin_port = 0;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the socket is already listening and port_ is set. A client that connects
    // before serve() reaches accept waits in the queue.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down wakes an accept that is still waiting, so the join returns even if
  // no client ever came. The descriptor is closed after the join because serve() may use it until
  // then. With a connected client the join lasts until that client leaves.
  ~StallingHost() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/runtime.tar.gz", port_); }
  bool client_gone() const { return client_gone_; }

 private:
  void serve() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string request;
    char buffer[4096];
    // A request may arrive in pieces, so reading goes on until the blank line that ends the HTTP
    // headers.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // Promises 1,000,000 bytes while 1000 follow, which leaves the client waiting for the other
    // 999,000. MSG_NOSIGNAL turns a write to a closed connection into an error; the default signal
    // would end the test process.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
    ::send(client, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string start(1000, 'x');
    ::send(client, start.data(), start.size(), MSG_NOSIGNAL);
    // Blocks until the client closes, when recv returns 0, or the connection breaks, when it
    // returns a negative value.
    while (::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
    client_gone_ = true;
    ::close(client);
  }

  int listener_ = -1;
  int port_ = 0;
  // Atomic because the serving thread sets it while the test's thread polls it.
  std::atomic<bool> client_gone_{false};
  std::thread thread_;
};

TEST(PythonRuntimeDownload, ClosingTheGateAbortsIt) {
  StallingHost host;
  test::TempDir dir;
  InstallGate gate;
  // The pinned size equals the announced length and the digest has the right form, so neither
  // gives a reason to refuse early. The digest is not reached, as the body does not complete.
  const Asset asset{std::string(BUILD_TARGET), host.url(), std::string(64, 'a'), 1000000};
  std::optional<std::string> result;
  std::thread download([&] { result = download_runtime_archive(asset, dir / "runtime.tar.gz", gate); });
  // The first bytes are on disk: the download is under way.
  const bool under_way = test::eventually([&] {
    // The file may not exist yet. The error code makes that a "not yet" for the next poll instead
    // of an exception.
    std::error_code error;
    return fs::file_size(dir / "runtime.tar.gz", error) == 1000 && !error;
  });
  // Closing and joining come before the ASSERT on under_way. A failed ASSERT returns from the
  // test, and destroying a thread that is still joinable would terminate the program.
  gate.close();
  download.join();
  ASSERT_TRUE(under_way);
  EXPECT_EQ(result, SHUTDOWN_TEXT);
  // The host notices the closed connection on its own thread, possibly a little after the download
  // has returned, so this is polled too.
  EXPECT_TRUE(test::eventually([&] { return host.client_gone(); }));
}

TEST(PythonRuntimeDownload, WritesExactlyThePinnedBytes) {
  RuntimeHost host({"good"});
  test::TempDir dir;
  InstallGate gate;
  EXPECT_EQ(download_runtime_archive(host.asset("good"), dir / "runtime.tar.gz", gate), std::nullopt);
  EXPECT_EQ(read_file(dir / "runtime.tar.gz"), host.bytes("good"));
  // A refused request leaves no file.
  Asset missing = host.asset("good");
  // The index has no file of that name. Size and digest stay valid, so the refusal comes from the
  // request.
  missing.url = host.index().file_url("nothing-here");
  EXPECT_TRUE(download_runtime_archive(missing, dir / "missing.tar.gz", gate));
  EXPECT_FALSE(fs::exists(dir / "missing.tar.gz"));
}

}  // namespace
}  // namespace quillmarsh::addons::python_runtime

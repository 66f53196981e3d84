// The LADA download client, the manifest fetch and the package downloads
// against the loopback HTTPS release server: the faults a release host can
// show, cancels while it is silent, progress, and the local bundle.
#include "addons/lada/release.h"
#include "addons/lada_install/client.h"
#include "addons/lada_install/download.h"
#include "addons/lada_install/trust.h"
#include "support/eventually.h"
#include "support/lada_fixture.h"
#include "support/lada_https.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace install = addons::lada_install;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives the digest as lower-case hex, high half of the byte first: 0xa7 becomes "a7", so the 32
// bytes of SHA-256 become 64 characters. Both the package digests in the manifest and the pin on
// the manifest's own bytes come from here.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(DIGITS[digest[i] >> 4]);
    text.push_back(DIGITS[digest[i] & 0x0f]);
  }
  return text;
}

// The same size and seed give the same bytes on every run, so sizes, digests and failures repeat.
// Different seeds keep one package's bytes from passing for another's.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

std::string upper(std::string text) {
  // The lambda takes unsigned char because toupper is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Turns a result into its failure text, or "" for success. Comparing with "" therefore checks for
// success and prints the real message when the check fails.
template <class T>
std::string failure_of(const install::Result<T>& result) {
  if (const auto* failure = std::get_if<install::Failure>(&result)) return failure->message;
  return "";
}

// The program's runtime as the tests need it: several threads, so the
// client's own ordering (not a single thread's) keeps its state straight.
class Runtime {
 public:
  // The guard counts as outstanding work. Without it run() would return at once on the empty
  // io_context, and the threads would be gone before the first start().
  Runtime() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The threads must be joined before the members go, since they run inside io_. stop() makes
  // run() return even when a coroutine is still waiting, so a test that gave up early does not
  // hang here.
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  template <class T>
  std::future<T> start(asio::awaitable<T> work) {
    // Returns at once while the work goes on in the pool's threads. An exception that leaves the
    // coroutine is stored in the future and thrown again by get().
    return asio::co_spawn(io_, std::move(work), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    auto future = start(std::move(work));
    // Turns a hang into a failed test. A future made by use_future does not block when destroyed,
    // so the throw really leaves this function.
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("the operation never ended");
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The key has underscores and the file name has hyphens, so a test can tell whether an archive was
// named after its manifest key or after its address.
struct Package {
  std::string key;
  std::string file;
  std::string bytes;
};

class LadaDownload : public ::testing::Test {
 protected:
  // The sizes have a purpose: common fits in one 1 MiB read, while cuda, at 3158073 bytes, needs
  // several. The xpu package is listed in the manifest but is not among the keys context() asks
  // for, so it must not turn up in a download.
  LadaDownload()
      : packages_{{"linux_x86_64_common", "linux-x86_64-common.tar.zst", random_bytes(300000, 1)},
                  {"linux_x86_64_cuda", "linux-x86_64-cuda.tar.zst", random_bytes(3 * 1048576 + 12345, 2)},
                  {"linux_x86_64_xpu", "linux-x86_64-xpu.tar.zst", random_bytes(2000, 3)},
                  {"model_bundle", "models.tar.zst", random_bytes(150000, 4)}} {
    for (const auto& package : packages_) write_file(site_ / package.file, package.bytes);
  }

  // The key must be one of the four above, since the iterator is dereferenced without a check for
  // end().
  const Package& package(const std::string& key) const {
    return *std::find_if(packages_.begin(), packages_.end(), [&](const Package& p) { return p.key == key; });
  }

  // Every package at the server, or in the local bundle.
  install::LadaReleaseManifest manifest() const {
    install::LadaReleaseManifest made;
    // The installed size is made twice the archive's size, so that a mix-up of the two fields
    // shows in the checks.
    for (const auto& package : packages_)
      made.packages[package.key] = install::LadaArtifact{server_.url("/" + package.file), sha256_hex(package.bytes),
                                                         package.bytes.size(), package.bytes.size() * 2};
    return made;
  }

  // Throws instead of returning null, so a client that cannot be made ends the test with its own
  // message. Each call makes a new client.
  std::shared_ptr<install::LadaDownloadClient> client() {
    auto made = install::make_download_client();
    if (const auto* failure = std::get_if<install::Failure>(&made)) throw std::runtime_error(failure->message);
    return std::get<std::shared_ptr<install::LadaDownloadClient>>(made);
  }

  // A fresh archive folder for each download.
  fs::path archive_dir() {
    // The counter goes up first, so the folders are downloads-1, downloads-2 and so on. Tests that
    // download several times need this, because an archive already at the destination makes the
    // download fail.
    const fs::path dir = staging_ / ("downloads-" + std::to_string(++downloads_));
    fs::create_directories(dir);
    return dir;
  }

  // Asks for common, cuda and the models in that order, which the progress and "last one asked
  // for" checks rely on. Every key must be in the given manifest, because at() throws otherwise.
  install::DownloadContext context(const install::LadaReleaseManifest& manifest, fs::path dir) {
    install::DownloadContext made;
    made.manifest = manifest;
    made.package_keys = {"linux_x86_64_common", "linux_x86_64_cuda", "model_bundle"};
    made.archive_dir = std::move(dir);
    made.client = client();
    // The flag is shared, not copied: a test that stores true in cancel_ is seen by a download
    // already running.
    made.cancel = cancel_;
    // A plain pointer, so the pool has to outlive the work. pool_ is declared before runtime_ and
    // is therefore destroyed after the runtime's threads are joined.
    made.pool = &pool_;
    made.download_total = 0;
    // Sums only the requested packages: 300000 + 3158073 + 150000 = 3608073, without the 2000
    // bytes of xpu.
    for (const auto& key : made.package_keys) made.download_total += manifest.packages.at(key).size;
    // May run on one of the runtime's threads while the test reads the reports, hence the lock
    // here and in the two readers below.
    made.progress = [this](const addons::lada::LadaInstallProgress& progress) {
      std::lock_guard lock(progress_mutex_);
      progress_.push_back(progress);
    };
    return made;
  }

  // Returns a copy, so the caller can walk the reports without holding the lock.
  std::vector<addons::lada::LadaInstallProgress> progress() {
    std::lock_guard lock(progress_mutex_);
    return progress_;
  }

  // The reports are not cleared between downloads of one test. Until a new download makes its
  // first report, this still gives the last value of the one before.
  std::uint64_t completed_so_far() {
    std::lock_guard lock(progress_mutex_);
    return progress_.empty() ? 0 : progress_.back().completed_bytes;
  }

  // A release whose every value is set, its manifest at the test server.
  addons::lada::LadaTrustedRelease release() const {
    // Starts from the shared test release and points it at this server. The digest is well formed
    // but matches no body the tests serve, so a fetch that gets as far as the check fails there,
    // unless the test pins real bytes.
    auto made = test_lada_release();
    made.manifest_url = server_.url("/release-manifest.json");
    made.manifest_sha256 = std::string(64, 'a');
    made.source_url = "https://127.0.0.1/source";
    made.upstream_repository = "https://127.0.0.1/upstream";
    made.model_repository = "https://127.0.0.1/models";
    made.models = {{"detection.pt", std::string(64, 'b'), "detection", "v1", 10, true}};
    return made;
  }

  // The order of these members matters. The folders come before the references to them, site_
  // comes before the server that serves it, and runtime_ comes after the server and the pool, so
  // its threads are joined while both still exist.
  TempDir site_dir_;
  const fs::path& site_ = site_dir_.path();
  TempDir staging_dir_;
  const fs::path& staging_ = staging_dir_.path();
  std::vector<Package> packages_;
  TrustLadaCertificate trust_;
  LadaReleaseServer server_{site_};
  // Keeps a manifest path from the caller's environment from turning the fetch tests into local
  // reads.
  ScopedEnv env_{std::string(install::MANIFEST_ENV), std::nullopt};
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  asio::thread_pool pool_{2};
  Runtime runtime_;
  int downloads_ = 0;
  std::mutex progress_mutex_;
  std::vector<addons::lada::LadaInstallProgress> progress_;
};

// With a = 300000, b = 3158073 and c = 150000, the running total has to pass exactly through
// 300000 and 3458073 and end at 3608073.
TEST_F(LadaDownload, EachPackageStreamsToItsKeysFileVerifiedWithProgressAfterEveryRead) {
  const auto dir = archive_dir();
  auto result = runtime_.run(install::download_packages(context(manifest(), dir)));
  ASSERT_EQ(failure_of(result), "");
  const auto& done = std::get<install::DownloadedPackages>(result);
  const std::uint64_t a = package("linux_x86_64_common").bytes.size();
  const std::uint64_t b = package("linux_x86_64_cuda").bytes.size();
  const std::uint64_t c = package("model_bundle").bytes.size();
  EXPECT_EQ(done.completed_bytes, a + b + c);
  ASSERT_EQ(done.archives.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"linux_x86_64_common", "runtime"}, {"linux_x86_64_cuda", "runtime"}, {"model_bundle", "models"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& archive = done.archives[i];
    EXPECT_EQ(archive.name, expected[i].first);
    EXPECT_EQ(archive.root, expected[i].second);
    // The archive is named after the key, not after the last part of the address, which has
    // hyphens.
    EXPECT_EQ(archive.archive, dir / (expected[i].first + ".tar.zst"));
    EXPECT_EQ(archive.installed_size, package(expected[i].first).bytes.size() * 2);
    EXPECT_EQ(read_file(archive.archive), package(expected[i].first).bytes);
  }
  // Exactly three entries means that no temporary or partial file stays beside the archives.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);

  // completed_bytes runs 0..a during the first, a..a+b during the second,
  // and ends at a+b+c; every report is "downloading" of the whole total.
  const auto reports = progress();
  ASSERT_GE(reports.size(), 4u);  // the cuda package alone takes several 1 MiB reads
  std::uint64_t last = 0;
  for (const auto& report : reports) {
    EXPECT_EQ(report.stage, addons::lada::LadaInstallStage::Downloading);
    EXPECT_EQ(report.total_bytes, a + b + c);
    ASSERT_TRUE(report.package);
    // Strictly greater, starting from 0, so a report that brings no new bytes fails the test, as
    // does a total that starts again with each package.
    EXPECT_GT(report.completed_bytes, last);
    last = report.completed_bytes;
    if (*report.package == "linux_x86_64_common") {
      EXPECT_LE(report.completed_bytes, a);
    }
    if (*report.package == "linux_x86_64_cuda") {
      // Reports come after the bytes are read, so the first one for cuda is already above a. A
      // report of exactly a belongs to common.
      EXPECT_GT(report.completed_bytes, a);
      EXPECT_LE(report.completed_bytes, a + b);
    }
    if (*report.package == "model_bundle") {
      EXPECT_GT(report.completed_bytes, a + b);
    }
  }
  EXPECT_EQ(last, a + b + c);
  // The range checks alone would accept a last read of common that went unreported. These two
  // lines require the totals at both package boundaries.
  EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [&](const auto& r) { return r.completed_bytes == a; }));
  EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [&](const auto& r) { return r.completed_bytes == a + b; }));

  // One request per package, and no User-Agent of the client's own.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) EXPECT_FALSE(request["headers"].contains("User-Agent")) << request.dump();
}

// One way the server can misbehave for the cuda package, and what must be left on disk. Absent is
// for faults that show in the response head, before a file is created; Partial is for those found
// only while or after the body is written.
struct TransferFault {
  std::string name;
  nlohmann::json behaviour;  // of the cuda package's path
  std::string message;       // empty: the download succeeds
  enum class File { Absent, Partial, Whole } file;
};

TEST_F(LadaDownload, TransferFaultsEndWithTheirMessages) {
  const std::string cuda = "/linux-x86_64-cuda.tar.zst";
  const auto size = package("linux_x86_64_cuda").bytes.size();
  // Dropping the length header takes away the check on the head, so those rows reach the counting
  // of bytes or the final digest. A flipped byte leaves the size right and only the digest wrong.
  // With a delta of 1 the head declares 3158074 against the manifest's 3158073, which is refused
  // before any file exists.
  const std::vector<TransferFault> faults = {
      {"one flipped byte", {{"flip_byte", 1048577}}, "linux_x86_64_cuda failed size or SHA-256 verification",
       TransferFault::File::Partial},
      {"a long body without a length", {{"content_length", nullptr}, {"long_body", 100}},
       "linux_x86_64_cuda exceeded its declared size", TransferFault::File::Partial},
      {"a short body without a length", {{"content_length", nullptr}, {"short_body", 100}},
       "linux_x86_64_cuda failed size or SHA-256 verification", TransferFault::File::Partial},
      {"a length one more than the size", {{"content_length_delta", 1}},
       "linux_x86_64_cuda download size did not match its manifest", TransferFault::File::Absent},
      {"a redirect to the plain listener", {{"redirect", cuda}, {"redirect_listener", "http"}},
       "linux_x86_64_cuda download redirected away from HTTPS", TransferFault::File::Absent},
      {"a redirect loop", {{"redirect", cuda}},
       "Failed to download linux_x86_64_cuda: too many redirects (more than 10)", TransferFault::File::Absent},
      {"a redirect to another HTTPS path", {{"redirect", "/elsewhere/cuda.bin"}}, "", TransferFault::File::Whole},
      {"no length at all", {{"content_length", nullptr}}, "", TransferFault::File::Whole},
      {"a slow drip", {{"drip_bytes", 700000}, {"drip_interval_ms", 20}}, "", TransferFault::File::Whole},
  };
  fs::create_directories(site_ / "elsewhere");
  // The redirect target holds the genuine bytes, so that row succeeds only if the redirect is
  // followed and the result is still verified against the manifest.
  write_file(site_ / "elsewhere" / "cuda.bin", package("linux_x86_64_cuda").bytes);
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    server_.set_control({{cuda, fault.behaviour}});
    const auto dir = archive_dir();
    // The server's request log grows over all the rows, so each row compares with the count from
    // before its own download.
    const auto models_asked = server_.requests_for("/models.tar.zst").size();
    auto result = runtime_.run(install::download_packages(context(manifest(), dir)));
    EXPECT_EQ(failure_of(result), fault.message);
    const fs::path file = dir / "linux_x86_64_cuda.tar.zst";
    switch (fault.file) {
      case TransferFault::File::Absent:
        EXPECT_FALSE(fs::exists(file));
        break;
      case TransferFault::File::Partial:
        // The file never holds more than the declared size.
        ASSERT_TRUE(fs::exists(file));
        // In the row with 100 bytes too many, a client that wrote first and counted afterwards
        // would leave 3158173 bytes here.
        EXPECT_LE(fs::file_size(file), size);
        break;
      case TransferFault::File::Whole:
        EXPECT_EQ(read_file(file), package("linux_x86_64_cuda").bytes);
        break;
    }
    // A failed package is the last one asked for.
    if (!fault.message.empty()) {
      // The models come right after cuda in the list of keys, so an unchanged count shows that the
      // download stopped at the failure.
      EXPECT_EQ(server_.requests_for("/models.tar.zst").size(), models_asked);
    }
  }
  // Nothing was ever asked of the plain listener: a redirect away from
  // HTTPS is refused before it is followed.
  for (const auto& request : server_.requests()) EXPECT_EQ(request["listener"], "https") << request.dump();
}

// Only the prefix and the status number are compared, because the words between them are the
// client's own and may change.
TEST_F(LadaDownload, StatusesFromFourHundredFailTheDownloadWithTheClientsText) {
  server_.set_behaviour("/linux-x86_64-cuda.tar.zst", {{"status", 404}});
  auto result = runtime_.run(install::download_packages(context(manifest(), archive_dir())));
  EXPECT_EQ(failure_of(result).rfind("Failed to download linux_x86_64_cuda: ", 0), 0u) << failure_of(result);
  EXPECT_NE(failure_of(result).find("404"), std::string::npos) << failure_of(result);
}

// Common is the first package, so the very first file creation meets the leftover. The create has
// to be exclusive: one that truncated would pass the download and destroy the old contents.
TEST_F(LadaDownload, AFileLeftAtTheDestinationIsNeverOverwritten) {
  const auto dir = archive_dir();
  write_file(dir / "linux_x86_64_common.tar.zst", "left from before");
  auto result = runtime_.run(install::download_packages(context(manifest(), dir)));
  EXPECT_EQ(failure_of(result), "Failed to create LADA package: File exists");
  EXPECT_EQ(read_file(dir / "linux_x86_64_common.tar.zst"), "left from before");
}

// sha256_hex writes lower case, so the comparison of digests must ignore case for this to succeed.
TEST_F(LadaDownload, AnUpperCaseManifestDigestStillVerifies) {
  auto changed = manifest();
  for (auto& [key, artifact] : changed.packages) artifact.sha256 = upper(artifact.sha256);
  auto result = runtime_.run(install::download_packages(context(changed, archive_dir())));
  EXPECT_EQ(failure_of(result), "");
}

TEST_F(LadaDownload, TheDestinationIsCreatedForEveryoneBeforeTheUmask) {
  const auto dir = archive_dir();
  // With a usual umask of 022 a file asked for as 0666 would appear as 0644, and the requested
  // mode could not be seen. The umask belongs to the whole process, so it is put back before the
  // first ASSERT, which could leave the test early.
  const mode_t old = ::umask(0);
  auto result = runtime_.run(install::download_packages(context(manifest(), dir)));
  ::umask(old);
  ASSERT_EQ(failure_of(result), "");
  // Expects 0666: read and write for owner, group and others, and no execute bit.
  EXPECT_EQ(fs::status(dir / "model_bundle.tar.zst").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
                fs::perms::others_read | fs::perms::others_write);
}

// A place in the response where the server goes quiet, with the cuda bytes that must have been
// reported by then.
struct SilentPoint {
  std::string name;
  nlohmann::json behaviour;
  std::uint64_t bytes_before;  // of the cuda package, reported before the silence
};

// The three rows cover the two waits of a download: for the head, and for body bytes, both before
// the first and in the middle.
TEST_F(LadaDownload, ACancelEndsASilentDownloadWithinATickAndClosesTheConnection) {
  const std::string cuda = "/linux-x86_64-cuda.tar.zst";
  const std::vector<SilentPoint> points = {
      {"silent before the head", {{"silent_before_head", true}}, 0},
      {"silent after the head", {{"silent_after_head", true}}, 0},
      {"held after one MiB", {{"hold_after", 1048576}}, 1048576},
  };
  const std::uint64_t a = package("linux_x86_64_common").bytes.size();
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    // The row before left the shared flag set, and with it a new download would end before it
    // reached the silent server.
    cancel_->store(false);
    server_.set_control({{cuda, point.behaviour}});
    const auto asked = server_.requests_for(cuda).size();
    const auto ended = server_.ends_for(cuda).size();
    auto running = runtime_.start(install::download_packages(context(manifest(), archive_dir())));
    // Packages are fetched one after another, so a new request for cuda means common is complete.
    // Cancelling earlier would test the wrong package.
    ASSERT_TRUE(eventually([&] { return server_.requests_for(cuda).size() > asked; }));
    // For the last row this waits for 300000 + 1048576 = 1348576 bytes, so the cancel comes while
    // the client is waiting in the middle of the body.
    ASSERT_TRUE(eventually([&] { return completed_so_far() >= a + point.bytes_before; }));
    // It ends although the server sends nothing more; how quickly is bench/addon-install's to time.
    cancel_->store(true);
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(failure_of(running.get()), "LADA installation was cancelled");
    // The server sees its client go.
    std::vector<nlohmann::json> ends;
    ASSERT_TRUE(eventually_is([&] { return server_.ends_for(cuda); },
                              [&](const auto& seen) { return seen.size() > ended; }, 10s, &ends));
    // The connection ended because the client closed it, not because the server had finished its
    // answer.
    EXPECT_EQ(ends.back()["outcome"], "peer_closed");
  }
}

TEST_F(LadaDownload, AHeldDownloadGoesOnOnceItsGateOpens) {
  const std::string cuda = "/linux-x86_64-cuda.tar.zst";
  server_.set_behaviour(cuda, {{"hold_after", 1048576}, {"gate", "cuda-gate"}});
  const std::uint64_t a = package("linux_x86_64_common").bytes.size();
  auto running = runtime_.start(install::download_packages(context(manifest(), archive_dir())));
  // Equality is a stable condition here: the server holds after 1 MiB, so the total stays at
  // 1348576 until the gate opens.
  ASSERT_TRUE(eventually([&] { return completed_so_far() == a + 1048576; }));
  server_.open_gate("cuda-gate");
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  // Success includes the digest check, so the bytes from before and after the hold were joined
  // without loss or repetition.
  EXPECT_EQ(failure_of(running.get()), "");
}

// The local bundle: the manifest's folder holds the archives.
class LadaLocalBundle : public LadaDownload {
 protected:
  LadaLocalBundle() {
    for (const auto& p : packages_) write_file(bundle_ / p.file, p.bytes);
    local_.local_file = bundle_ / "release-manifest.json";
    // The download takes its manifest from the context, so this file's content does not matter
    // here. What counts is its path, because the archives are looked for in the same folder.
    write_file(*local_.local_file, "{}");
    // With the server stopped, a download that went to the network instead of the bundle would
    // fail. The addresses in the manifest still supply the file names.
    server_.stop();
  }
  install::DownloadContext local_context(fs::path dir) {
    // Same keys, total and flags as a network download; only the source differs, and that is what
    // selects the local copy.
    auto made = context(manifest(), std::move(dir));
    made.source = local_;
    return made;
  }
  TempDir bundle_dir_;
  const fs::path& bundle_ = bundle_dir_.path();
  install::LadaManifestSource local_;
};

TEST_F(LadaLocalBundle, ArchivesBesideTheManifestAreCopiedUnderTheirKeysAndVerified) {
  const auto dir = archive_dir();
  auto result = runtime_.run(install::download_packages(local_context(dir)));
  ASSERT_EQ(failure_of(result), "");
  const auto& done = std::get<install::DownloadedPackages>(result);
  ASSERT_EQ(done.archives.size(), 3u);
  for (const auto& archive : done.archives) EXPECT_EQ(read_file(archive.archive), package(archive.name).bytes);
  const auto reports = progress();
  ASSERT_FALSE(reports.empty());
  // Copies from the bundle report progress too, and the last report agrees with the total in the
  // result.
  EXPECT_EQ(reports.back().completed_bytes, done.completed_bytes);
}

TEST_F(LadaLocalBundle, BundleFaultsEndWithTheirMessages) {
  // The linked files hold the correct bytes, inside and outside the bundle alike, so only where a
  // link leads can decide between refusal and success.
  TempDir outside;
  write_file(outside / "cuda.tar.zst", package("linux_x86_64_cuda").bytes);
  fs::create_directories(bundle_ / "inner");
  write_file(bundle_ / "inner" / "cuda.tar.zst", package("linux_x86_64_cuda").bytes);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  const fs::path cuda = bundle_ / "linux-x86_64-cuda.tar.zst";
  const std::vector<Case> cases = {
      {"a missing archive", [&] { fs::remove(cuda); }, "Local LADA package is unavailable: No such file or directory"},
      {"a link leading out of the bundle", [&] { fs::create_symlink(outside / "cuda.tar.zst", cuda); },
       "Local LADA package escaped its bundle directory"},
      {"a link that stays inside", [&] { fs::create_symlink(bundle_ / "inner" / "cuda.tar.zst", cuda); }, ""},
      {"a flipped byte", [&] {
         auto bytes = package("linux_x86_64_cuda").bytes;
         // Flips the lowest bit of one byte. The size stays right, so the digest alone has to
         // catch it.
         bytes[5] = static_cast<char>(bytes[5] ^ 1);
         write_file(cuda, bytes);
       },
       "linux_x86_64_cuda failed size or SHA-256 verification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the row before left. For a symbolic link this removes the link and not its
    // target; without it, creating the next link would fail, and writing the flipped bytes would
    // go through the link into the inner file.
    fs::remove(cuda);
    c.arrange();
    auto result = runtime_.run(install::download_packages(local_context(archive_dir())));
    EXPECT_EQ(failure_of(result), c.message);
  }
}

TEST(LadaLocalPackage, TheFileNameIsTheAddresssLastPathSegmentInsideTheBundle) {
  TempDir bundle;
  write_file(bundle / "linux-x86_64-common.tar.zst", "archive");
  write_file(bundle / "a%2Fb", "escaped name");
  const fs::path manifest = bundle / "release-manifest.json";
  // The resolver answers with a canonical path, so the expected one is made canonical as well. The
  // two could otherwise differ where the temporary folder is itself reached through a link.
  const fs::path expected = fs::canonical(bundle / "linux-x86_64-common.tar.zst");
  struct Case {
    std::string url;
    std::string message;  // empty: resolves to `expected`
  };
  // The host, the folders, the query and the fragment play no part: only the last path segment is
  // looked up beside the manifest. A trailing slash or a bare host leaves that segment empty, and
  // "." or ".." would name a folder instead of a file.
  const std::vector<Case> cases = {
      {"https://example.org/releases/v0.1.0/linux-x86_64-common.tar.zst", ""},
      {"https://example.org/releases/v0.1.0/linux-x86_64-common.tar.zst?download=1", ""},
      {"https://example.org/releases/v0.1.0/linux-x86_64-common.tar.zst#part", ""},
      {"file:///somewhere/else/linux-x86_64-common.tar.zst", ""},
      {"https://example.org/releases/v0.1.0/", "LADA artifact URL has no filename"},
      {"https://example.org", "LADA artifact URL has no filename"},
      {"https://example.org/releases/..", "LADA artifact URL has an unsafe filename"},
      {"https://example.org/releases/.", "LADA artifact URL has an unsafe filename"},
      {"https://example.org/missing.tar.zst", "Local LADA package is unavailable: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = install::resolve_local_package(manifest, c.url);
    EXPECT_EQ(failure_of(result), c.message);
    // std::get throws when the result is a failure, so the type is checked first and the loop can
    // go on to the next address.
    if (c.message.empty() && std::holds_alternative<fs::path>(result)) {
      EXPECT_EQ(std::get<fs::path>(result), expected);
    }
  }
  // Percent escapes are not decoded: "a%2Fb" is a file of its own.
  auto escaped = install::resolve_local_package(manifest, "https://example.org/a%2Fb");
  ASSERT_EQ(failure_of(escaped), "");
  EXPECT_EQ(std::get<fs::path>(escaped), fs::canonical(bundle / "a%2Fb"));
  // A bare file name has no folder part, so there is no bundle to search.
  EXPECT_EQ(failure_of(install::resolve_local_package("release-manifest.json", "https://example.org/a.tar.zst")),
            "Local LADA manifest has no parent directory");
  EXPECT_EQ(failure_of(install::resolve_local_package(manifest, "not a url")).rfind("Invalid LADA artifact URL: ", 0),
            0u);
}

// The manifest fetch.
struct ManifestFault {
  std::string name;
  nlohmann::json behaviour;
  std::string message;  // or its beginning, when it ends with ": "
};

TEST_F(LadaDownload, ManifestFetchFaultsEndWithTheirMessages) {
  const std::string path = "/release-manifest.json";
  write_file(site_ / "release-manifest.json", "{\"not\": \"pinned\"}");
  write_file(site_ / "big.json", std::string(3 * 1048576, ' '));
  // The limit is 2 MiB, or 2097152 bytes. A declared length of 2097153 is one too many; a body
  // without a length has to be counted as it arrives. The last row gets an ordinary answer whose
  // bytes do not match the pin.
  const std::vector<ManifestFault> faults = {
      {"404", {{"status", 404}}, "Failed to download LADA release manifest: "},
      {"a redirect ending on http", {{"redirect", "/release-manifest.json"}, {"redirect_listener", "http"}},
       "LADA release manifest download redirected away from HTTPS"},
      {"a body without a length past 2 MiB", {{"generate_bytes", 3 * 1048576}, {"content_length", nullptr}},
       "LADA release manifest exceeded its maximum size"},
      {"a declared length past 2 MiB", {{"generate_bytes", 2097153}},
       "LADA release manifest exceeded its maximum size"},
      {"bytes other than the pinned ones", nlohmann::json::object(),
       "LADA release manifest failed SHA-256 verification"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    server_.set_control({{path, fault.behaviour}});
    auto result = runtime_.run(install::load_release_manifest(client(), cancel_, release()));
    const std::string message = failure_of(result);
    // A message ending in ": " is followed by text from the client, so only its beginning is
    // compared.
    if (fault.message.ends_with(": "))
      EXPECT_EQ(message.rfind(fault.message, 0), 0u) << message;
    else
      EXPECT_EQ(message, fault.message);
  }
  for (const auto& request : server_.requests()) EXPECT_EQ(request["listener"], "https") << request.dump();
}

TEST_F(LadaDownload, ABuildWithoutATrustedReleaseNeitherReadsNorAsks) {
  // A relative path would itself be refused with another message. Getting the no-release text
  // instead shows that the release is checked before the variable is looked at.
  ScopedEnv local(std::string(install::MANIFEST_ENV), "release-manifest.json");
  auto incomplete = release();
  // One empty value is enough to make the release count as not trusted.
  incomplete.manifest_sha256.clear();
  auto result = runtime_.run(install::load_release_manifest(client(), cancel_, incomplete));
  EXPECT_EQ(failure_of(result), install::NO_TRUSTED_RELEASE_TEXT);
  ScopedEnv remote(std::string(install::MANIFEST_ENV), std::nullopt);
  result = runtime_.run(install::load_release_manifest(client(), cancel_, incomplete));
  EXPECT_EQ(failure_of(result), install::NO_TRUSTED_RELEASE_TEXT);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(LadaDownload, ACancelWhileTheManifestsHeadIsAwaitedEndsWithinATick) {
  const std::string path = "/release-manifest.json";
  server_.set_behaviour(path, {{"silent_before_head", true}});
  auto running = runtime_.start(install::load_release_manifest(client(), cancel_, release()));
  // The request must have reached the server before the flag is set, otherwise the cancel could
  // take effect before anything was sent.
  ASSERT_TRUE(eventually([&] { return !server_.requests_for(path).empty(); }));
  cancel_->store(true);
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(failure_of(running.get()), "LADA installation was cancelled");
  ASSERT_TRUE(eventually([&] { return !server_.ends_for(path).empty(); }));
  EXPECT_EQ(server_.ends_for(path).back()["outcome"], "peer_closed");
}

// A release whose manifest, at the test server, lists the test packages.
class LadaTrustedFetch : public LadaDownload {
 protected:
  addons::lada::LadaTrustedRelease trusted_release() const {
    auto made = release();
    made.source_url = "https://source.example.test/lada/tree/v0.1.0";
    made.upstream_repository = "https://code.example.test/lada";
    made.model_repository = "https://models.example.test/lada";
    // Two detection models are not the default and one is; the single restoration model is its
    // role's default.
    made.models = {
        {"lada_mosaic_detection_model_v2.pt", std::string(64, '1'), "detection", "v2", 11, false},
        {"lada_mosaic_detection_model_v4_accurate.pt", std::string(64, '2'), "detection", "v4-accurate", 12, false},
        {"lada_mosaic_detection_model_v4_fast.pt", std::string(64, '3'), "detection", "v4-fast", 13, true},
        {"lada_mosaic_restoration_model_generic_v1.2.pth", std::string(64, '4'), "restoration", "basicvsrpp-v1.2",
         14, true},
    };
    return made;
  }

  // Builds a manifest that agrees with the release. Source, repositories, revisions and model rows
  // are copied from the release given, so a change to trusted_release() carries over by itself.
  install::LadaReleaseManifest trusted_manifest(const addons::lada::LadaTrustedRelease& release) const {
    install::LadaReleaseManifest made = manifest();
    made.schema_version = 1;
    made.addon_id = "lada";
    made.version = "0.1.0";
    made.protocol_version = 1;
    made.license = "AGPL-3.0-only";
    made.source_url = release.source_url;
    made.upstream = {release.upstream_repository, release.upstream_revision, "AGPL-3.0-only"};
    made.model_repository = {release.model_repository, release.model_revision, "AGPL-3.0-only"};
    // The model's address is made from repository, "/resolve/", revision and file name, in that
    // order.
    for (const auto& row : release.models)
      made.models.push_back({row.name, row.role, row.variant, row.is_default, row.size, row.sha256,
                             release.model_repository + "/resolve/" + release.model_revision + "/" + row.name});
    made.backend_compatibility.cuda = {"linux_x86_64_cuda", "cu128", 570};
    made.backend_compatibility.xpu = {"linux_x86_64_xpu", {"i915", "xe"}, true};
    made.corresponding_source = {server_.url("/source.tar.zst"), std::string(64, 'e'), 500, std::nullopt};
    return made;
  }

  // Publishes the manifest at the server; the release pins its bytes.
  addons::lada::LadaTrustedRelease publish() {
    auto pinned = trusted_release();
    published_ = trusted_manifest(pinned);
    std::string bytes;
    if (auto failure = install::serialise_release_manifest(published_, bytes)) throw std::runtime_error(*failure);
    write_file(site_ / "release-manifest.json", bytes);
    // The pin is taken over the very bytes written to the site. Writing the manifest in another
    // form afterwards, even with equal content, would break it.
    pinned.manifest_sha256 = sha256_hex(bytes);
    return pinned;
  }

  install::LadaReleaseManifest published_;
};

TEST_F(LadaTrustedFetch, APinnedManifestBehindAnHttpsRedirectIsTrustedAndItsPackagesDownload) {
  const auto pinned = publish();
  fs::create_directories(site_ / "moved");
  // The copy has the same bytes, so the pin holds for the redirect's target as well.
  fs::copy_file(site_ / "release-manifest.json", site_ / "moved" / "release-manifest.json");
  server_.set_behaviour("/release-manifest.json", {{"redirect", "/moved/release-manifest.json"}});
  auto loaded = runtime_.run(install::load_release_manifest(client(), cancel_, pinned));
  ASSERT_EQ(failure_of(loaded), "");
  const auto& accepted = std::get<install::LoadedManifest>(loaded);
  // Compares every parsed field with what was published, so a value lost in writing or reading
  // shows up here.
  EXPECT_EQ(accepted.manifest, published_);
  // A manifest from the network leaves the source at its default, which makes the package
  // downloads use the network too.
  EXPECT_EQ(accepted.source, install::LadaManifestSource{});
  EXPECT_EQ(server_.requests_for("/moved/release-manifest.json").size(), 1u);

  auto result = runtime_.run(install::download_packages(context(accepted.manifest, archive_dir())));
  EXPECT_EQ(failure_of(result), "");
}

TEST_F(LadaTrustedFetch, ALocalManifestIsReadInsteadOfThePinnedAddress) {
  const auto pinned = publish();
  TempDir bundle;
  fs::copy_file(site_ / "release-manifest.json", bundle / "release-manifest.json");
  // The variable takes precedence over the pinned address: the server is up and has the same
  // manifest, yet its request log stays empty.
  ScopedEnv local(std::string(install::MANIFEST_ENV), (bundle / "release-manifest.json").string());
  auto loaded = runtime_.run(install::load_release_manifest(client(), cancel_, pinned));
  ASSERT_EQ(failure_of(loaded), "");
  EXPECT_EQ(std::get<install::LoadedManifest>(loaded).source.local_file, bundle / "release-manifest.json");
  EXPECT_TRUE(server_.requests().empty());

  // A relative path is an error of its own, with no falling back to the network, as the empty
  // request log shows.
  ScopedEnv relative(std::string(install::MANIFEST_ENV), "release-manifest.json");
  loaded = runtime_.run(install::load_release_manifest(client(), cancel_, pinned));
  EXPECT_EQ(failure_of(loaded), "QUILLMARSH_LADA_RELEASE_MANIFEST must be an absolute path");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(LadaTrustedFetch, AManifestOtherThanThePinnedOneAsksForNoPackage) {
  auto pinned = publish();
  // One trailing space leaves the JSON with the same meaning, so a check on the parsed content
  // would miss it. The digest covers the raw bytes.
  write_file(site_ / "release-manifest.json", read_file(site_ / "release-manifest.json") + " ");
  auto loaded = runtime_.run(install::load_release_manifest(client(), cancel_, pinned));
  EXPECT_EQ(failure_of(loaded), "LADA release manifest failed SHA-256 verification");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/release-manifest.json");
}

// The client itself: reads hand out at most the buffer's size, and nothing
// is lost between reads that ended on their tick.
TEST_F(LadaDownload, ReadsHandOutAtMostTheBufferAndLoseNothingAcrossTicks) {
  const std::string path = "/dripped.bin";
  const std::string bytes = random_bytes(200000, 9);
  write_file(site_ / "dripped.bin", bytes);
  // 200000 bytes at 30000 a time make seven pieces, 40 ms apart. With a tick of 10 ms several
  // reads come back empty-handed between two pieces.
  server_.set_behaviour(path, {{"drip_bytes", 30000}, {"drip_interval_ms", 40}});
  install::DownloadClientOptions options;
  options.tick = 10ms;  // shorter than the drip: many reads end on their tick
  auto made = install::make_download_client(options);
  auto shared = std::get<std::shared_ptr<install::LadaDownloadClient>>(made);
  // The lambda captures nothing and takes its arguments by value, so they live in the coroutine's
  // own frame for as long as it is suspended.
  auto work = [](std::shared_ptr<install::LadaDownloadClient> client, std::string url,
                 std::shared_ptr<const std::atomic<bool>> cancel) -> asio::awaitable<std::pair<std::string, int>> {
    auto sent = co_await install::send_cancellable(client, url, "test file", cancel);
    if (auto* failure = std::get_if<install::Failure>(&sent)) co_return std::pair{failure->message, -1};
    auto response = std::get<std::shared_ptr<install::LadaResponse>>(sent);
    std::string body;
    int ticks = 0;
    std::vector<char> buffer(4096);
    for (;;) {
      auto read = co_await install::read_body(*response, buffer);
      if (read.error) co_return std::pair{*read.error, -1};
      if (read.end) break;
      // A tick is not an end or an error: it gives the caller a chance to look at its cancel flag,
      // and the same response is then read again.
      if (read.timed_out) ++ticks;
      if (read.bytes > buffer.size()) co_return std::pair{std::string("read past the buffer"), -1};
      // Appends whatever was read even when the read ended on its tick, so bytes that come
      // together with a tick are kept.
      body.append(buffer.data(), read.bytes);
    }
    co_return std::pair{body, ticks};
  };
  auto [body, ticks] = runtime_.run(work(shared, server_.url(path), cancel_));
  EXPECT_EQ(body.size(), bytes.size());
  // Uses a plain boolean so that a mismatch does not print 200000 random bytes.
  EXPECT_TRUE(body == bytes);
  EXPECT_GT(ticks, 0);
}

// The whole-request limit covers the head and the body alike.
TEST_F(LadaDownload, TheRequestLimitEndsASilentServersRequest) {
  const std::string path = "/slow.bin";
  write_file(site_ / "slow.bin", "some bytes");
  install::DownloadClientOptions options;
  // Far below the 60 seconds that run() allows, so a limit that did not work shows up as the
  // exception from run().
  options.request_timeout = 700ms;
  auto shared = std::get<std::shared_ptr<install::LadaDownloadClient>>(install::make_download_client(options));
  auto fetch = [](std::shared_ptr<install::LadaDownloadClient> client, std::string url,
                  std::shared_ptr<const std::atomic<bool>> cancel) -> asio::awaitable<std::string> {
    auto sent = co_await install::send_cancellable(client, url, "slow file", cancel);
    if (auto* failure = std::get_if<install::Failure>(&sent)) co_return "head: " + failure->message;
    auto response = std::get<std::shared_ptr<install::LadaResponse>>(sent);
    std::vector<char> buffer(4096);
    // Reads that end on a tick simply go round again, and the cancel flag stays unset. Against a
    // silent server, only the request limit can end this loop.
    for (;;) {
      auto read = co_await install::read_body(*response, buffer);
      if (read.error) co_return "body: " + *read.error;
      if (read.end) co_return "complete";
    }
  };
  struct Case {
    nlohmann::json behaviour;
    std::string outcome_prefix;
  };
  // The prefix tells which wait the limit ended. Both rows share one client, and the second still
  // gets its head after the first used up its 700 ms, so the time is counted for each request and
  // not for the client.
  for (const Case& c : {Case{{{"silent_before_head", true}}, "head: Failed to download slow file: "},
                        Case{{{"silent_after_head", true}}, "body: "}}) {
    SCOPED_TRACE(c.behaviour.dump());
    server_.set_behaviour(path, c.behaviour);
    const auto outcome = runtime_.run(fetch(shared, server_.url(path), cancel_));
    EXPECT_EQ(outcome.rfind(c.outcome_prefix, 0), 0u) << outcome;
  }
}

}  // namespace
}  // namespace quillmarsh::test

// LADA's installation path on a release of realistic size: a generated
// release (make_lada_release.py) whose cuda package is about 600 MB (four
// large incompressible files and 20,000 small ones), served by the tests'
// loopback HTTPS release server. It measures, each against the floor of
// the same bytes in the same run:
//   - the downloads with verification (download_packages: size and SHA-256
//     taken as the bytes stream) against `curl --cacert … -o` + `sha256sum`;
//   - the unpacking (extract_packages) against `zstd -dc | tar -x`;
//   - the model check (verify_installed_models) against `sha256sum`;
//   - the cancel latency: the longest of five cancels while the server is
//     silent and five while it streams;
//   - the record updates per second while downloading (for information).
// Median of three runs for the rates. A missed goal (download and unpacking
// within 1.5x of their floors, cancels within 0.6 s) fails the run.
//
//   quillmarsh_bench_addon_install_lada <work dir>
#include "addons/lada_install/assembly.h"
#include "addons/lada_install/client.h"
#include "addons/lada_install/download.h"
#include "addons/lada_install/extract.h"
#include "support/lada_https.h"
#include "util/process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef QUILLMARSH_LADA_BENCH_RELEASE_MAKER
#error "QUILLMARSH_LADA_BENCH_RELEASE_MAKER names bench/addon-install/make_lada_release.py"
#endif

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace install = quillmarsh::addons::lada_install;
namespace lada = quillmarsh::addons::lada;
using namespace quillmarsh;
using namespace std::chrono_literals;

namespace {

constexpr int RUNS = 3;
constexpr int CANCELS = 5;
// The most a program's median time may be, as a multiple of its floor's median.
constexpr double RATE_GOAL = 1.5;
constexpr double CANCEL_GOAL_SECONDS = 0.6;
// The order matters: the cancel cases below expect the common package to be asked for first and
// the cuda package to follow it.
const std::vector<std::string> PACKAGE_KEYS = {"linux_x86_64_common", "linux_x86_64_cuda", "model_bundle"};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sorts its own copy, so the caller's samples keep their order. It needs at least one value, and
// with three it returns the one at index 1.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Malformed JSON throws from parse, so it ends the run through the same handler in main as a file
// that cannot be opened.
nlohmann::json read_json(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return nlohmann::json::parse(in);
}

// The default limit is meant for the floor scripts; making the release passes a longer one. The
// script's stderr goes into the exception, since the floors send only stdout to /dev/null.
void shell(const std::string& script, std::chrono::seconds timeout = 600s) {
  const util::process::Result result = util::process::run({.argv = {"sh", "-c", script}, .timeout = timeout});
  if (!result.success()) throw std::runtime_error("`" + script + "` failed: " + result.err);
}

// Keeps a path with spaces in it a single word for the shell.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The asynchronous runtime the installation runs on, with its blocking pool.
class Runtime {
 public:
  // The work guard exists before the threads do. Without it run() would find nothing to do and
  // return, and a later start() would have no thread to run on.
  Runtime() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Dropping the guard alone would let run() go on until pending work ends; stop() makes it return
  // regardless. The threads must be joined here, because destroying a joinable std::thread
  // terminates the process.
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  template <class T>
  std::future<T> start(asio::awaitable<T> work) {
    // The coroutine runs on the three threads of io_, and its result or its exception reaches the
    // caller through the future. The main thread can therefore block on that future without
    // holding up the work.
    return asio::co_spawn(io_, std::move(work), asio::use_future);
  }
  asio::thread_pool& pool() { return pool_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  // Separate from the io_ threads, so blocking work posted here does not occupy the threads that
  // drive the coroutines.
  asio::thread_pool pool_{2};
};

// The manifest handed to the installer, together with the byte totals that turn the measured times
// into rates. All the totals are summed from release.json, not from the files on disk.
struct Release {
  fs::path dir;
  install::LadaReleaseManifest manifest;
  std::uint64_t download_bytes = 0;
  std::uint64_t installed_bytes = 0;
  std::uint64_t model_bytes = 0;
  std::map<std::string, std::string> files;  // package key -> file name
};

Release load_release(const fs::path& dir, const test::LadaReleaseServer& server) {
  // release.json stands for a finished release: when it is there, the packages are reused and the
  // slow generation is skipped.
  if (!fs::exists(dir / "release.json")) {
    std::cout << "making the LADA bench release (~850 MB of packages)..." << std::endl;
    shell(fmt::format("python3 {} {}", quoted(QUILLMARSH_LADA_BENCH_RELEASE_MAKER), quoted(dir)), 1800s);
  }
  const nlohmann::json record = read_json(dir / "release.json");
  Release release;
  release.dir = dir;
  // These fields are fixed here, not read from release.json. The xpu entry names a package outside
  // PACKAGE_KEYS, so the loop below adds no artifact for it.
  release.manifest.version = "0.1.0";
  release.manifest.protocol_version = 1;
  release.manifest.backend_compatibility.cuda = {"linux_x86_64_cuda", "cu128", 570};
  release.manifest.backend_compatibility.xpu = {"linux_x86_64_xpu", {"i915", "xe"}, true};
  for (const std::string& key : PACKAGE_KEYS) {
    const nlohmann::json& package = record.at("packages").at(key);
    const std::string file = package.at("file");
    release.files[key] = file;
    // The address comes from the running server, which is why the server has to exist before the
    // release is loaded. A key missing from the record makes at() throw instead of leaving an
    // empty digest or size.
    release.manifest.packages[key] =
        install::LadaArtifact{server.url("/" + file), package.at("sha256"), package.at("size"), package.at("installed_size")};
    release.download_bytes += package.at("size").get<std::uint64_t>();
    release.installed_bytes += package.at("installed_size").get<std::uint64_t>();
  }
  for (const nlohmann::json& model : record.at("models")) {
    // The .invalid domain is reserved and never resolves, so a model cannot be fetched by this
    // address. The model files have to come out of the unpacked packages.
    release.manifest.models.push_back(install::LadaModel{model.at("name"), model.at("role"), model.at("variant"),
                                                         model.at("default"), model.at("size"), model.at("sha256"),
                                                         "https://models.invalid/" + model.at("name").get<std::string>()});
    release.model_bytes += model.at("size").get<std::uint64_t>();
  }
  return release;
}

// One download_packages run into a fresh archive folder, with the progress
// reports counted and the latest kept.
class Download {
 public:
  // The constructor already starts the download. The progress callback holds `this`, so the object
  // must stay alive until the download has ended; call finish() before letting it go out of scope.
  Download(Runtime& runtime, const Release& release, const fs::path& archive_dir) {
    fs::remove_all(archive_dir);
    fs::create_directories(archive_dir);
    auto made = install::make_download_client();
    if (const auto* failure = std::get_if<install::Failure>(&made)) throw std::runtime_error(failure->message);
    install::DownloadContext context;
    context.manifest = release.manifest;
    context.package_keys = PACKAGE_KEYS;
    context.archive_dir = archive_dir;
    context.client = std::get<std::shared_ptr<install::LadaDownloadClient>>(made);
    // The flag is shared, not referenced, so the coroutine's context keeps its own hold on it.
    context.cancel = cancel_;
    context.pool = &runtime.pool();
    context.download_total = release.download_bytes;
    context.progress = [this](const lada::LadaInstallProgress& progress) {
      // Reports come from the runtime's side while the main thread polls last() and updates(), so
      // the count and the latest report are touched only under this lock.
      std::lock_guard lock(mutex_);
      ++updates_;
      last_ = progress;
    };
    // The clock starts once the folder is empty and the client is made, so neither counts towards
    // the download.
    started_ = Clock::now();
    // Last in the constructor, because a report may arrive from another thread as soon as the
    // coroutine is started.
    future_ = runtime.start(install::download_packages(std::move(context)));
  }

  // The result; throws when it does not come within `within`.
  install::Result<install::DownloadedPackages> finish(std::chrono::seconds within = 600s) {
    // A future's result can be taken only once, so finish() may be called once per download. If
    // the download failed with an exception instead of a Failure, get() rethrows it here.
    if (future_.wait_for(within) != std::future_status::ready) throw std::runtime_error("a download never ended");
    // elapsed() is 0 until this line has run, so callers must call finish() before they read it.
    elapsed_ = seconds_since(started_);
    return future_.get();
  }
  // Only raises the flag. The download has to notice it by itself, and that delay is what
  // cancel_latency measures.
  void cancel() { cancel_->store(true); }
  double elapsed() const { return elapsed_; }
  std::uint64_t updates() {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  std::optional<lada::LadaInstallProgress> last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  std::uint64_t updates_ = 0;
  std::optional<lada::LadaInstallProgress> last_;
  Clock::time_point started_;
  double elapsed_ = 0;
  std::future<install::Result<install::DownloadedPackages>> future_;
};

// Turns a Failure into an exception, for the runs where anything but success makes the measurement
// worthless.
install::DownloadedPackages downloaded(install::Result<install::DownloadedPackages> result) {
  if (const auto* failure = std::get_if<install::Failure>(&result))
    throw std::runtime_error("download failed: " + failure->message);
  return std::get<install::DownloadedPackages>(std::move(result));
}

// Waits for `condition`, polling; throws when it does not hold in time.
template <class Condition>
void wait_for(Condition condition, const std::string& what, std::chrono::seconds within = 60s) {
  const auto deadline = Clock::now() + within;
  // The condition is tried before the deadline, so one that already holds returns at once without
  // sleeping.
  while (!condition()) {
    if (Clock::now() > deadline) throw std::runtime_error("timed out waiting for " + what);
    std::this_thread::sleep_for(5ms);
  }
}

// Starts a download, lets `until_waiting` block until it has reached the state to be interrupted,
// then times the cancel. The time ends when the result arrives in the future, so it covers the
// whole winding down and not just the moment the flag is seen.
double cancel_latency(Runtime& runtime, const Release& release, const fs::path& archive_dir,
                      const std::function<void(Download&)>& until_waiting) {
  Download download(runtime, release, archive_dir);
  until_waiting(download);
  // Taken before the flag is raised, so no part of the cancel is missed. The polling in
  // `until_waiting` is already over and does not count.
  const auto cancelled_at = Clock::now();
  download.cancel();
  // Far above the 0.6 s goal on purpose: a cancel that takes 2 s is still measured and reported as
  // a miss, and only one that hangs throws.
  const auto result = download.finish(30s);
  const double latency = seconds_since(cancelled_at);
  const auto* failure = std::get_if<install::Failure>(&result);
  // Another error or a completed download could also end quickly. Only the exact cancelled text
  // shows that the time belongs to the cancel.
  if (!failure || failure->message != install::CANCELLED_TEXT)
    throw std::runtime_error("a cancelled download did not end as cancelled: " +
                             (failure ? failure->message : std::string("it succeeded")));
  return latency;
}

std::string verdict(bool met) { return met ? "" : "  ** goal missed **"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quillmarsh_bench_addon_install_lada <work dir>\n";
    return 2;
  }
  try {
    const fs::path work = fs::absolute(argv[1]);
    fs::create_directories(work / "release");
    // Declared first, so it is destroyed last, after the server and the runtime that may still be
    // using connections.
    const test::TrustLadaCertificate trust;
    test::LadaReleaseServer server(work / "release");
    const Release release = load_release(work / "release", server);
    // Declared after the server and the release, so its threads are joined before either of those
    // goes away.
    Runtime runtime;
    const fs::path cert = server.certificate();

    // Downloads with verification.
    std::vector<double> program_download;
    std::vector<double> floor_download;
    std::vector<double> updates_per_second;
    install::DownloadedPackages packages;
    for (int run = 0; run < RUNS; ++run) {
      Download download(runtime, release, work / "program" / ".downloads");
      // Every new Download empties the archive folder, so only the last run's result is kept; the
      // unpacking below reads its archives.
      packages = downloaded(download.finish());
      program_download.push_back(download.elapsed());
      updates_per_second.push_back(static_cast<double>(download.updates()) / download.elapsed());

      // The floor writes to a folder of its own. What its last run leaves there is the input of
      // the unpacking floor.
      fs::remove_all(work / "floor-downloads");
      fs::create_directories(work / "floor-downloads");
      // Each key adds one curl and one sha256sum, joined by semicolons, so the floor fetches the
      // packages one after another. `set -e` makes a failure in any of them fail the script.
      std::string script = "set -e";
      for (const std::string& key : PACKAGE_KEYS) {
        const fs::path out = work / "floor-downloads" / (key + ".tar.zst");
        script += fmt::format("; curl -sSf --cacert {} -o {} '{}'; sha256sum {} >/dev/null", quoted(cert), quoted(out),
                              release.manifest.packages.at(key).url, quoted(out));
      }
      const auto start = Clock::now();
      shell(script);
      floor_download.push_back(seconds_since(start));
    }

    // Unpacking the downloaded archives.
    std::vector<double> program_extract;
    std::vector<double> floor_extract;
    const fs::path unpacked = work / "program" / "unpacked";
    for (int run = 0; run < RUNS; ++run) {
      // Both sides unpack into an empty folder, and both clear it off the clock, since deleting
      // thousands of small files takes time of its own.
      fs::remove_all(unpacked);
      fs::create_directories(unpacked);
      // The extraction wants a cancel flag; this one stays false, so nothing interrupts the timed
      // run.
      const std::atomic<bool> never(false);
      auto start = Clock::now();
      if (auto failure = install::extract_packages(packages.archives, unpacked, never))
        throw std::runtime_error("extraction failed: " + *failure);
      program_extract.push_back(seconds_since(start));

      const fs::path floor_dir = work / "floor-unpacked";
      fs::remove_all(floor_dir);
      fs::create_directories(floor_dir);
      std::string script = "set -e";
      // All packages go into the same folder, as on the program's side, where one call unpacks the
      // whole list into `unpacked`.
      for (const std::string& key : PACKAGE_KEYS)
        script += fmt::format("; zstd -dcq {} | tar -x -C {}", quoted(work / "floor-downloads" / (key + ".tar.zst")),
                              quoted(floor_dir));
      start = Clock::now();
      shell(script);
      floor_extract.push_back(seconds_since(start));
    }

    // Checking the installed models.
    std::vector<double> program_models;
    std::vector<double> floor_models;
    for (int run = 0; run < RUNS; ++run) {
      auto start = Clock::now();
      // Reads the tree left by the last extraction, so this section must come after the unpacking
      // and before the folders are removed.
      if (auto failure = install::verify_installed_models(unpacked, release.manifest.models))
        throw std::runtime_error("model verification failed: " + *failure);
      program_models.push_back(seconds_since(start));
      std::string script = "set -e; sha256sum";
      // The floor hashes the same files in the program's own tree, all in one sha256sum call, so
      // starting a process is paid for once and not per model.
      for (const auto& model : release.manifest.models) script += " " + quoted(unpacked / "models" / model.name);
      script += " >/dev/null";
      start = Clock::now();
      shell(script);
      floor_models.push_back(seconds_since(start));
    }
    // The cancel cases use a folder of their own, so the large trees can go now. The release
    // folder stays for the next invocation.
    fs::remove_all(work / "program");
    fs::remove_all(work / "floor-downloads");
    fs::remove_all(work / "floor-unpacked");

    // Cancels: while the server says nothing, and while it streams.
    const std::string first_path = "/" + release.files.at("linux_x86_64_common");
    const std::string cuda_path = "/" + release.files.at("linux_x86_64_cuda");
    const std::uint64_t common_size = release.manifest.packages.at("linux_x86_64_common").size;
    // The longest cancel is kept, not the median: a user meets each cancel on its own, and one
    // slow one is enough to miss the goal.
    double silent_worst = 0;
    double streaming_worst = 0;
    for (int run = 0; run < CANCELS; ++run) {
      server.set_control({{first_path, {{"silent_before_head", true}}}});
      // The earlier downloads have asked for this path too, so the wait compares with the count
      // taken just before. With 6 requests logged, it ends at the seventh, which is this
      // download's.
      const std::size_t asked = server.requests_for(first_path).size();
      silent_worst = std::max(silent_worst, cancel_latency(runtime, release, work / "cancel" / ".downloads",
                                                           [&](Download&) {
                                                             wait_for([&] { return server.requests_for(first_path).size() > asked; },
                                                                      "the silent request");
                                                           }));
      // 65536 bytes every 20 ms is about 3.3 MB/s. At that pace a package of some 600 MB needs
      // around three minutes, so the cancel lands in the middle of the stream.
      server.set_control({{cuda_path, {{"drip_bytes", 65536}, {"drip_interval_ms", 20}}}});
      streaming_worst = std::max(
          streaming_worst, cancel_latency(runtime, release, work / "cancel" / ".downloads", [&](Download& download) {
            wait_for(
                [&] {
                  const auto last = download.last();
                  // There may be no report yet, hence the first test. The byte count runs on
                  // across packages, so the common package is taken off: if that were 100,000,000
                  // bytes, the wait would end above 100,262,144, which is four drips of 65536 into
                  // the cuda package.
                  return last && last->package == "linux_x86_64_cuda" && last->completed_bytes > common_size + 262144;
                },
                "the streaming cuda package");
          }));
    }
    server.clear_control();
    fs::remove_all(work / "cancel");

    const double download_mb = static_cast<double>(release.download_bytes) / 1e6;
    const double installed_mb = static_cast<double>(release.installed_bytes) / 1e6;
    const double model_mb = static_cast<double>(release.model_bytes) / 1e6;
    // Program time over floor time, for the same amount of data: 6 s against 4 s is exactly 1.5x
    // and still meets the goal.
    const double download_ratio = median(program_download) / median(floor_download);
    const double extract_ratio = median(program_extract) / median(floor_extract);
    const double models_ratio = median(program_models) / median(floor_models);
    const double cancel_worst = std::max(silent_worst, streaming_worst);

    std::cout << fmt::format("LADA release: {:.1f} MB of packages (cuda {:.1f} MB), {:.1f} MB unpacked, {:.1f} MB of models; median of {}:\n",
                             download_mb, static_cast<double>(release.manifest.packages.at("linux_x86_64_cuda").size) / 1e6,
                             installed_mb, model_mb, RUNS);
    std::cout << fmt::format("  download + verification (download_packages): {:8.1f} MB/s ({:.3f} s)\n",
                             download_mb / median(program_download), median(program_download));
    std::cout << fmt::format("    floor (curl --cacert -o, sha256sum):       {:8.1f} MB/s ({:.3f} s)\n",
                             download_mb / median(floor_download), median(floor_download));
    std::cout << fmt::format("    ratio {:.2f}x (goal: within {}x){}\n", download_ratio, RATE_GOAL,
                             verdict(download_ratio <= RATE_GOAL));
    // Unpacking rates are given in unpacked bytes and download rates in packed bytes, so the two
    // MB/s figures cannot be compared with each other. The ratios are not affected.
    std::cout << fmt::format("  unpacking (extract_packages):               {:8.1f} MB/s ({:.3f} s)\n",
                             installed_mb / median(program_extract), median(program_extract));
    std::cout << fmt::format("    floor (zstd -dc | tar -x):                 {:8.1f} MB/s ({:.3f} s)\n",
                             installed_mb / median(floor_extract), median(floor_extract));
    std::cout << fmt::format("    ratio {:.2f}x (goal: within {}x){}\n", extract_ratio, RATE_GOAL,
                             verdict(extract_ratio <= RATE_GOAL));
    std::cout << fmt::format("  model verification (verify_installed_models): {:6.1f} MB/s ({:.3f} s)\n",
                             model_mb / median(program_models), median(program_models));
    std::cout << fmt::format("    floor (sha256sum):                         {:8.1f} MB/s ({:.3f} s)\n",
                             model_mb / median(floor_models), median(floor_models));
    std::cout << fmt::format("    ratio {:.2f}x (for information)\n", models_ratio);
    std::cout << fmt::format("  cancel latency, longest of {} each: silent server {:.3f} s, streaming {:.3f} s (goal: at most {} s){}\n",
                             CANCELS, silent_worst, streaming_worst, CANCEL_GOAL_SECONDS,
                             verdict(cancel_worst <= CANCEL_GOAL_SECONDS));
    std::cout << fmt::format("  record updates while downloading: {:.0f} per second (one per read; for information)\n",
                             median(updates_per_second));

    // The model check and the record updates are left out, because they are printed for
    // information and have no goal.
    const bool met = download_ratio <= RATE_GOAL && extract_ratio <= RATE_GOAL && cancel_worst <= CANCEL_GOAL_SECONDS;
    if (!met) {
      std::cerr << "LADA install benchmark: a goal was missed (see ** goal missed ** above)\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& error) {
    // Whatever throws above ends here with the run folders still in place. That does no harm to
    // the next invocation, since each step empties its own folder before using it.
    std::cerr << "LADA install benchmark FAILED: " << error.what() << "\n";
    return 1;
  }
}

/*
 * Runs the LADA runtime probe against a deployment planted in a temporary folder and checks both
 * the verdict it returns and the record it leaves in readiness.json. A test first calls the
 * fixture's planted, which writes the files and fills the options, then changes either as it
 * needs, and then runs the probe as a coroutine on the fixture's own thread. The deployment's
 * executable is a fake steered by a small JSON value that says what it prints, how it exits or
 * whether it hangs. It records its starts, so a test can tell one run from none.
 */
#include "addons/lada/probe.h"
#include "addons/lada/deployment.h"
#include "addons/managed_command.h"
#include "support/eventually.h"
#include "support/lada_fixture.h"
#include "support/processes.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh::addons::lada {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::TempDir;
using Status = LadaReadinessStatus;

// The reason expected when the report claims readiness but its evidence does not bear that out. It
// also appears for an unready report that gives no error text of its own.
constexpr std::string_view UNPROVEN = "The LADA runtime probe did not prove an active accelerator";

// The marker lets a table expect the absence of a reason, which differs from a reason that is
// present but empty; Judgments has cases of both.
std::string reason_of(const LadaReadiness& readiness) { return readiness.reason.value_or("<none>"); }

// A fresh deployment of the test release in a temporary folder, probed on a
// runtime thread of its own as the program probes.
class LadaProbe : public ::testing::Test {
 protected:
  // The order matters. Dropping the guard and stopping the context make run() return, and the
  // thread must then be joined, because destroying a joinable std::thread ends the program. The
  // pool is joined last, when the context's thread can no longer hand it work.
  ~LadaProbe() override {
    work_.reset();
    io_.stop();
    runtime_.join();
    pool_.join();
  }

  // The lambda carries its own copy of the options, and co_spawn keeps the callable while the
  // coroutine runs, so the caller's options may go out of scope first. An exception from the probe
  // comes out of the future's get().
  std::future<ProbeResult> start(ProbeOptions options) {
    auto job = [this, options]() { return run_runtime_probe(options, pool_); };
    return asio::co_spawn(io_, job, asio::use_future);
  }
  // Blocks the test's thread until the verdict is there, which works because the context runs on
  // another thread.
  ProbeResult probe(ProbeOptions options) { return start(std::move(options)).get(); }

  // `configured` is the backend the user chose and `selected` the one the deployment was installed
  // for. By default that is auto on a cuda installation. The returned options can be changed
  // before the probe starts, but the files are already written by then.
  ProbeOptions planted(const fs::path& dir, const json& fake, LadaBackend configured = LadaBackend::Auto,
                       LadaBackend selected = LadaBackend::Cuda) {
    ProbeOptions options;
    options.deployment_dir = dir;
    options.deployment = test::test_lada_deployment(dir, selected);
    options.configured = configured;
    options.release = test::test_lada_release();
    // A folder next to the deployment, such as temp/root for temp/lada. It is not created here;
    // Judgments creates it and writes its graphics cards there, which keeps its driver cases
    // independent of the real machine.
    options.accelerator_root = dir.parent_path() / "root";
    // Comes after options.deployment is set, because the files are laid out from that record.
    test::plant_lada_deployment(dir, options.deployment, fake);
    return options;
  }

  // What readiness.json holds now.
  static std::optional<LadaReadiness> stored(const fs::path& dir) {
    std::error_code ignored;
    // The error_code overload returns false for a missing path instead of throwing.
    if (!fs::is_regular_file(dir / "readiness.json", ignored)) return std::nullopt;
    auto parsed = parse_readiness(test::read_file(dir / "readiness.json"));
    if (auto* readiness = std::get_if<LadaReadiness>(&parsed)) return *readiness;
    ADD_FAILURE() << std::get<std::string>(parsed);
    return std::nullopt;
  }

  asio::io_context io_;
  // The thread starts before any probe is spawned; without this guard run() would find no work and
  // return at once, and later probes would never be carried out.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{2};
  // Declared last because members are built in order of declaration: the thread begins to use io_
  // immediately, so the context and its guard must exist already.
  std::thread runtime_{[this] { io_.run(); }};
};

// A ready report of the test release on cuda, as the runtime would print it.
json ready_report(const std::string& requested) {
  // The revisions come from the same test release that planted puts into the options, so they
  // match unless a case overrides one.
  const auto release = test::test_lada_release();
  return {{"addon_version", "0.1.0"},
          {"protocol_version", 1},
          {"upstream_revision", release.upstream_revision},
          {"revision_compatible", true},
          {"model_revision", release.model_revision},
          {"model_revision_compatible", true},
          {"weights_ready", true},
          {"requested_backend", requested},
          {"active_backend", "cuda"},
          {"ready", true},
          {"backend_evidence", {{"active", "cuda"}, {"tensor_operation", true}}},
          {"model_evidence", {{"model_path_operation", true}}}};
}

// The fake's ready answer on cuda with `report` as its overrides, so a case lists just the fields
// in which it departs from a good report.
json with(json report) { return {{"mode", "ready"}, {"active", "cuda"}, {"overrides", std::move(report)}}; }

TEST_F(LadaProbe, ReadyRun) {
  TempDir temp;
  const fs::path dir = temp / "lada";
  const ProbeResult result = probe(planted(dir, {{"mode", "ready"}, {"active", "cuda"}}));
  EXPECT_FALSE(result.abandoned);
  const LadaReadiness& readiness = result.readiness;
  // Printing the reason tells why a run that should have been ready was refused, and stopping here
  // avoids follow-on failures about its evidence.
  ASSERT_EQ(readiness.status, Status::Ready) << reason_of(readiness);
  EXPECT_FALSE(readiness.reason.has_value());
  EXPECT_EQ(readiness.configured_backend, LadaBackend::Auto);
  EXPECT_EQ(readiness.active_backend, LadaBackend::Cuda);
  // Must hold before the evidence is dereferenced below.
  ASSERT_TRUE(readiness.probe_evidence.has_value());
  const json& evidence = *readiness.probe_evidence;
  ASSERT_EQ(evidence.size(), 16u);
  // This JSON type sorts its keys, and active_backend comes before addon_version, so it is the
  // first of the sixteen.
  EXPECT_EQ(evidence.begin().key(), "active_backend");
  EXPECT_EQ(evidence["backend_evidence"], (json{{"active", "cuda"}, {"tensor_operation", true}}));
  // The evidence keeps the request as it was made: auto stays auto even though cuda became active.
  EXPECT_EQ(evidence["requested_backend"], "auto");

  // readiness.json holds the same record, in its file form.
  EXPECT_EQ(test::read_file(dir / "readiness.json"), serialise_readiness(readiness));

  const auto runs = test::fake_lada_runs(dir);
  ASSERT_EQ(runs.size(), 1u);
  const json& run = runs[0];
  // The whole command line is compared, including its order; the fake refuses any other
  // arrangement, as the last test shows.
  EXPECT_EQ(run["argv"], (json{"probe", "--config", (dir / "probe.json").string(), "--backend", "auto"}));
  EXPECT_EQ(run["cwd"], dir.string());
  // An equality check on the recorded environment, so a missing limit or a further recorded
  // variable fails it. Each limit holds a numeric library to one thread.
  EXPECT_EQ(run["env"], (json{{"MKL_NUM_THREADS", "1"},
                              {"NUMEXPR_NUM_THREADS", "1"},
                              {"OMP_NUM_THREADS", "1"},
                              {"OPENBLAS_NUM_THREADS", "1"}}));
  // A process whose group id equals its own id leads that group. This is what lets a timeout end
  // the runtime together with the children it started.
  EXPECT_EQ(run["pgid"], run["pid"]);
  // The runtime is a direct child of the test process, with no shell in between.
  EXPECT_EQ(run["ppid"], ::getpid());
}

// How each report, exit and output is judged; readiness.json then holds the verdict.
TEST_F(LadaProbe, Judgments) {
  // Used with `prefix`: the JSON parser's own words follow this text and are not pinned.
  const std::string parse_failure_at_exit_0 = "LADA runtime probe failed with exit code 0: invalid probe response: ";
  std::string long_error;
  // 600 letters, well over the 512 that are kept. The alphabet repeats, so a cut that began at the
  // wrong place would give other text than the expected first 512 letters and an ellipsis.
  for (int i = 0; i < 600; ++i) long_error += static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    json fake;
    LadaBackend configured = LadaBackend::Auto;
    Status status = Status::RuntimeFailure;
    std::string reason;
    bool prefix = false;  // `reason` begins the reason
    // Called with the accelerator root to plant graphics cards; when null, the root stays empty.
    std::function<void(const fs::path& root)> accelerators = nullptr;
  };
  // A ready report counts only with exit status 0; a run ended by a signal has no exit code and is
  // shown as unknown. For output that does not parse, trimmed stderr text is preferred to the
  // parser's message. In an unready report a backend or model error goes before `reason`, and a
  // backend error that is present but empty still counts. Wrong weights or revisions ask for a
  // repair, while unproven evidence is a runtime failure.
  const Case cases[] = {
      {"ready on the chosen backend", {{"mode", "ready"}, {"active", "cuda"}}, LadaBackend::Cuda, Status::Ready, "<none>"},
      {"ready, exit 3", {{"mode", "ready"}, {"active", "cuda"}, {"exit", 3}}, LadaBackend::Auto, Status::RuntimeFailure,
       "LADA runtime probe reported ready but exited with status 3"},
      {"ready, then killed", {{"mode", "ready_then_sigkill"}}, LadaBackend::Auto, Status::RuntimeFailure,
       "LADA runtime probe reported ready but exited with status unknown"},
      {"not json, nothing on stderr", {{"mode", "raw"}, {"stdout", "not json"}, {"stderr", ""}, {"exit", 2}},
       LadaBackend::Auto, Status::RuntimeFailure, "LADA runtime probe failed with exit code 2: invalid probe response: ",
       true},
      {"not json, stderr", {{"mode", "raw"}, {"stdout", "not json"}, {"stderr", "  model load failed \n"}, {"exit", 2}},
       LadaBackend::Auto, Status::RuntimeFailure, "LADA runtime probe failed with exit code 2: model load failed"},
      {"report among blank lines",
       {{"mode", "raw"}, {"stdout", "\n\n  " + ready_report("auto").dump() + "  \n\n"}, {"stderr", "noise"}, {"exit", 0}},
       LadaBackend::Auto, Status::Ready, "<none>"},
      {"wrong type in the report",
       {{"mode", "raw"}, {"stdout", "{\"addon_version\": 1}"}, {"stderr", ""}, {"exit", 0}}, LadaBackend::Auto,
       Status::RuntimeFailure, parse_failure_at_exit_0, true},
      {"two objects", {{"mode", "two_objects"}}, LadaBackend::Auto, Status::RuntimeFailure, parse_failure_at_exit_0, true},
      {"70 KiB", {{"mode", "flood"}}, LadaBackend::Auto, Status::RuntimeFailure, parse_failure_at_exit_0, true},
      {"active in capitals", with({{"backend_evidence", {{"active", "CUDA"}, {"tensor_operation", true}}}}),
       LadaBackend::Auto, Status::RuntimeFailure, std::string(UNPROVEN)},
      {"requested cuda under auto", with({{"requested_backend", "cuda"}}), LadaBackend::Auto, Status::RuntimeFailure,
       std::string(UNPROVEN)},
      {"active xpu on a cuda deployment", {{"mode", "ready"}, {"active", "xpu"}}, LadaBackend::Auto,
       Status::RuntimeFailure, std::string(UNPROVEN)},
      {"tensor operation not proven", with({{"backend_evidence", {{"active", "cuda"}, {"tensor_operation", "true"}}}}),
       LadaBackend::Auto, Status::RuntimeFailure, std::string(UNPROVEN)},
      {"model path not proven", with({{"model_evidence", json::object()}}), LadaBackend::Auto, Status::RuntimeFailure,
       std::string(UNPROVEN)},
      {"weights not ready", with({{"weights_ready", false}}), LadaBackend::Auto, Status::RepairRequired,
       "The installed LADA protocol, source, or model files failed verification; repair the add-on"},
      {"other upstream revision", with({{"upstream_revision", std::string(40, 'f')}}), LadaBackend::Auto,
       Status::RepairRequired, "The installed LADA protocol, source, or model files failed verification; repair the add-on"},
      {"model revision not compatible", with({{"model_revision_compatible", false}}), LadaBackend::Auto,
       Status::RepairRequired, "The installed LADA protocol, source, or model files failed verification; repair the add-on"},
      {"repair issue", with({{"ready", false}, {"issues", {"incompatible_revision"}}}), LadaBackend::Auto,
       Status::RepairRequired, std::string(UNPROVEN)},
      {"backend error clipped", with({{"ready", false}, {"backend_error", long_error}, {"issues", {"weights_invalid"}}}),
       LadaBackend::Auto, Status::RuntimeFailure, long_error.substr(0, 512) + "…"},
      {"model error", with({{"ready", false}, {"model_error", " weights missing\n"}, {"reason", "later"}}),
       LadaBackend::Auto, Status::RuntimeFailure, "weights missing"},
      {"reason", with({{"ready", false}, {"reason", "  no tensors  "}}), LadaBackend::Auto, Status::RuntimeFailure,
       "no tensors"},
      {"empty backend error counts", with({{"ready", false}, {"backend_error", ""}, {"reason", "unused"}}),
       LadaBackend::Auto, Status::RuntimeFailure, ""},
      {"driver too old", with({{"ready", false}, {"issues", {"accelerator_unavailable"}}}), LadaBackend::Cuda,
       Status::IncompatibleDriver, "NVIDIA driver 535.183.01 is installed, but this cu128 bundle requires driver 570 or newer",
       false, [](const fs::path& root) { test::write_nvidia_card(root, "card0", "535.183.01"); }},
      {"no accelerator", with({{"ready", false}, {"issues", {"accelerator_unavailable"}}}), LadaBackend::Cuda,
       Status::AcceleratorUnavailable, "No supported NVIDIA CUDA or Intel XPU accelerator was detected"},
      {"accelerator present", with({{"ready", false}, {"issues", {"accelerator_unavailable"}}}), LadaBackend::Cuda,
       Status::IncompatibleDriver, "The selected accelerator is present, but the installed runtime could not use its driver",
       false, [](const fs::path& root) { test::write_nvidia_card(root, "card0", "570.86.15"); }},
      {"backend error over the diagnosis",
       with({{"ready", false}, {"issues", {"accelerator_unavailable"}}, {"backend_error", "CUDA context lost"}}),
       LadaBackend::Cuda, Status::RuntimeFailure, "CUDA context lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path dir = temp / "lada";
    ProbeOptions options = planted(dir, c.fake, c.configured);
    // Made even for the cases without cards, so that "no accelerator" looks at an existing but
    // empty folder.
    fs::create_directories(options.accelerator_root);
    // The cards decide between the accelerator verdicts. Driver 535.183.01 is below the required
    // 570 and is named in the reason. Driver 570.86.15 is new enough, so the reason says that the
    // runtime could not use it. Without a card the accelerator is unavailable.
    if (c.accelerators) c.accelerators(options.accelerator_root);
    const ProbeResult result = probe(options);
    const LadaReadiness& readiness = result.readiness;
    // Compares the status texts, so a failure shows names.
    EXPECT_EQ(readiness_status_text(readiness.status), readiness_status_text(c.status)) << reason_of(readiness);
    if (c.prefix) {
      // Searching backwards from position 0 can match only at the very start, so 0 means that the
      // reason begins with the expected text.
      EXPECT_EQ(reason_of(readiness).rfind(c.reason, 0), 0u) << reason_of(readiness);
      // Something must follow the prefix, or the parser's explanation has been lost.
      EXPECT_GT(reason_of(readiness).size(), c.reason.size());
    } else {
      EXPECT_EQ(reason_of(readiness), c.reason);
    }
    EXPECT_EQ(readiness.configured_backend, c.configured);
    // A run that was not judged ready must not leave a backend or evidence that could be taken for
    // proof, whatever its report claimed.
    if (c.status != Status::Ready) {
      EXPECT_FALSE(readiness.active_backend.has_value());
      EXPECT_FALSE(readiness.probe_evidence.has_value());
    }
    EXPECT_EQ(test::read_file(dir / "readiness.json"), serialise_readiness(readiness));
    // One start per probe: a bad report does not lead to a second attempt.
    EXPECT_EQ(test::fake_lada_runs(dir).size(), 1u);
  }
}

// Refusals before anything runs: stored once, the runtime never started.
TEST_F(LadaProbe, RefusedWithoutRunning) {
  struct Case {
    const char* name;
    LadaBackend configured;
    LadaBackend selected;
    // Runs after planting, so it can damage the files on disk or make the options disagree with
    // them.
    std::function<void(ProbeOptions&)> change;
    Status status;
    std::string reason;
  };
  const Case cases[] = {
      {"xpu chosen, cuda installed", LadaBackend::Xpu, LadaBackend::Cuda, nullptr, Status::RepairRequired,
       "The selected accelerator does not match the installed LADA backend; update or repair the add-on"},
      {"cuda chosen, xpu installed", LadaBackend::Cuda, LadaBackend::Xpu, nullptr, Status::RepairRequired,
       "The selected accelerator does not match the installed LADA backend; update or repair the add-on"},
      {"files before pins", LadaBackend::Auto, LadaBackend::Cuda,
       [](ProbeOptions& o) {
         // Both the executable and the version are wrong here; the expected reason speaks of the
         // executable, which shows that files are checked before versions.
         fs::remove(o.deployment.executable);
         o.deployment.addon_version = "0.1.1";
       },
       Status::RepairRequired, "The LADA executable is unavailable: No such file or directory"},
      {"executable 0644", LadaBackend::Auto, LadaBackend::Cuda,
       [](ProbeOptions& o) {
         // Mode 0644: the file is there and readable, but nobody may execute it, which gives a
         // different reason from a missing file.
         fs::permissions(o.deployment.executable, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                      fs::perms::others_read,
                         fs::perm_options::replace);
       },
       Status::RepairRequired, "The LADA executable cannot be run; repair the add-on"},
      {"other add-on version", LadaBackend::Auto, LadaBackend::Cuda, [](ProbeOptions& o) { o.deployment.addon_version = "0.1.1"; },
       Status::UpdateAvailable, "LADA add-on 0.1.1 is installed; 0.1.0 is required"},
      {"a build without pins", LadaBackend::Auto, LadaBackend::Cuda, [](ProbeOptions& o) { o.release = {}; },
       Status::RepairRequired, "The installed LADA source or model revision is incompatible; repair the add-on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path dir = temp / "lada";
    ProbeOptions options = planted(dir, {{"mode", "ready"}, {"active", "cuda"}}, c.configured, c.selected);
    if (c.change) c.change(options);
    const ProbeResult result = probe(options);
    EXPECT_EQ(readiness_status_text(result.readiness.status), readiness_status_text(c.status));
    EXPECT_EQ(reason_of(result.readiness), c.reason);
    EXPECT_EQ(result.readiness.configured_backend, c.configured);
    EXPECT_EQ(test::read_file(dir / "readiness.json"), serialise_readiness(result.readiness));
    // The fake writes this file when it starts, so its absence shows that the refusal came before
    // any launch, even though the planted fake would have reported ready.
    EXPECT_FALSE(fs::exists(test::fake_lada_runs_path(dir)));
  }
}

TEST_F(LadaProbe, MarkThatCannotBeStoredStopsTheRun) {
  TempDir temp;
  const fs::path dir = temp / "lada";
  ProbeOptions options = planted(dir, {{"mode", "ready"}, {"active", "cuda"}});
  // A folder with something in it stands where the file should go, and a file cannot replace it.
  // Unlike permission bits, this also stops a test that runs as root.
  fs::create_directories(dir / "readiness.json" / "inner");
  const ProbeResult result = probe(options);
  EXPECT_EQ(result.readiness.status, Status::RuntimeFailure);
  EXPECT_EQ(reason_of(result.readiness).rfind("Failed to commit LADA readiness: ", 0), 0u) << reason_of(result.readiness);
  // The probing mark has to be stored before the runtime is launched, so a mark that cannot be
  // stored means no launch at all.
  EXPECT_FALSE(fs::exists(test::fake_lada_runs_path(dir)));
  // The failed commit must not have cleared away what was in its place.
  EXPECT_TRUE(fs::is_directory(dir / "readiness.json" / "inner"));
}

TEST_F(LadaProbe, RuntimeThatCannotStart) {
  TempDir temp;
  const fs::path dir = temp / "lada";
  ProbeOptions options = planted(dir, {{"mode", "ready"}});
  // An executable file the system cannot run.
  test::write_file(options.deployment.executable, std::string("\x7f" "ELF\x02\x01\x01", 7));
  // The file now holds just the first seven bytes of an ELF header. With its execute bits set it
  // passes the permission check that refuses mode 0644, so the failure comes from the system's
  // attempt to start it.
  fs::permissions(options.deployment.executable, fs::perms::owner_all, fs::perm_options::replace);
  const ProbeResult result = probe(options);
  EXPECT_EQ(result.readiness.status, Status::RuntimeFailure);
  EXPECT_EQ(reason_of(result.readiness).rfind("failed to spawn managed command: ", 0), 0u) << reason_of(result.readiness);
  // Unlike a mark that cannot be stored, a failed start is recorded: the verdict replaces the
  // probing mark.
  EXPECT_EQ(test::read_file(dir / "readiness.json"), serialise_readiness(result.readiness));
}

TEST_F(LadaProbe, TimeoutKillsTheWholeGroup) {
  TempDir temp;
  const fs::path dir = temp / "lada";
  ProbeOptions options = planted(dir, {{"mode", "sleep"}});
  // Short enough for a test, yet long enough for the fake to start and record its run before it is
  // killed.
  options.bound = 2s;
  const auto started = std::chrono::steady_clock::now();
  const ProbeResult result = probe(options);
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the probe waited out its limit; the upper one leaves room for a
  // slow machine but catches a probe that waits for the sleeper to finish.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(result.readiness.status, Status::RuntimeFailure);
  EXPECT_EQ(reason_of(result.readiness), "LADA runtime probe timed out after 2.0 seconds");
  EXPECT_EQ(test::read_file(dir / "readiness.json"), serialise_readiness(result.readiness));
  // The runtime had really started, so the timeout ended a live process and not a launch still
  // under way.
  ASSERT_EQ(test::fake_lada_runs(dir).size(), 1u);
  // The runtime and the child it started are both gone.
  EXPECT_TRUE(test::eventually([&] { return test::processes_mentioning(dir.string()).empty(); }));
}

// Abandoning gives the caller a verdict but does not store it: the file keeps the mark written
// before the launch.
TEST_F(LadaProbe, AbandonedRunLeavesProbing) {
  TempDir temp;
  const fs::path dir = temp / "lada";
  ProbeOptions options = planted(dir, {{"mode", "hold"}, {"gate", (temp / "gate").string()}, {"active", "cuda"}});
  // Shared between the test and the probe. The options are copied on the way, but the copies point
  // to the same flag, and it is atomic because two threads use it.
  auto abandon = std::make_shared<std::atomic<bool>>(false);
  options.abandon = abandon;
  auto running = start(options);
  // Waits until the fake has recorded its start, so that abandoning hits a running process and the
  // record read on the next line exists. The test never opens the gate, so the fake cannot finish
  // by itself meanwhile.
  ASSERT_TRUE(test::eventually([&] { return test::fake_lada_runs(dir).size() == 1; }, 30s));
  const pid_t runtime = test::fake_lada_runs(dir)[0]["pid"].get<pid_t>();
  EXPECT_TRUE(test::process_running(runtime));

  const auto asked = std::chrono::steady_clock::now();
  abandon->store(true);
  const ProbeResult result = running.get();
  // The answer has to come promptly after the flag is set, without waiting for the held runtime to
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
  EXPECT_TRUE(result.abandoned);
  EXPECT_EQ(result.readiness.status, Status::RuntimeFailure);
  EXPECT_EQ(reason_of(result.readiness), "Application shutdown is in progress");
  // Polled, because killed processes may take a moment to disappear.
  EXPECT_TRUE(test::eventually([&] { return test::processes_mentioning(dir.string()).empty(); }));
  const auto kept = stored(dir);
  ASSERT_TRUE(kept.has_value());
  // The returned status is RuntimeFailure while the file still says Probing, which shows that the
  // shutdown verdict was not written.
  EXPECT_EQ(kept->status, Status::Probing);
  EXPECT_EQ(reason_of(*kept), PROBING_REASON);
}

// The proven backend must be the installed one and, unless auto was chosen, the chosen one.
TEST_F(LadaProbe, ReadyOnEitherBackend) {
  struct Case {
    LadaBackend configured;
    LadaBackend selected;
    const char* active;
    Status status;
  };
  // The last two rows report cuda on an xpu installation. Auto accepts whichever backend is
  // installed, but it does not excuse a mismatch with the installation.
  const Case cases[] = {
      {LadaBackend::Auto, LadaBackend::Xpu, "xpu", Status::Ready},
      {LadaBackend::Xpu, LadaBackend::Xpu, "xpu", Status::Ready},
      {LadaBackend::Cuda, LadaBackend::Cuda, "cuda", Status::Ready},
      {LadaBackend::Xpu, LadaBackend::Xpu, "cuda", Status::RuntimeFailure},
      {LadaBackend::Auto, LadaBackend::Xpu, "cuda", Status::RuntimeFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(backend_text(c.configured)) + " on " + std::string(backend_text(c.selected)) + ", active " +
                 c.active);
    TempDir temp;
    const fs::path dir = temp / "lada";
    const ProbeResult result = probe(planted(dir, {{"mode", "ready"}, {"active", c.active}}, c.configured, c.selected));
    EXPECT_EQ(readiness_status_text(result.readiness.status), readiness_status_text(c.status))
        << reason_of(result.readiness);
    if (c.status == Status::Ready) {
      // With auto configured, this must be the installed backend and not the word auto.
      EXPECT_EQ(result.readiness.active_backend, c.selected);
      // The last argument is the choice as configured, so auto is passed on as auto and not
      // resolved to the installed backend first.
      EXPECT_EQ(test::fake_lada_runs(dir).at(0)["argv"].back(), backend_text(c.configured));
    } else {
      EXPECT_EQ(reason_of(result.readiness), UNPROVEN);
    }
  }
}

// A wrong command line shows as a failed run: the stand-in accepts only the probe's own.
TEST_F(LadaProbe, StandInRefusesOtherCommandLines) {
  TempDir temp;
  const fs::path dir = temp / "lada";
  // Used for its files alone: the commands below go straight to run_managed_command and bypass the
  // probe.
  const ProbeOptions options = planted(dir, {{"mode", "ready"}});
  const std::string config = options.deployment.probe_config.string();
  // The lists depart from the accepted form by missing arguments, a backend in capitals, swapped
  // options, another verb or an extra flag. They show that the fake would notice if the probe's
  // own command line changed.
  const std::vector<std::string> refused[] = {
      {},
      {"probe"},
      {"probe", "--config", config},
      {"probe", "--config", config, "--backend", "CUDA"},
      {"probe", "--backend", "auto", "--config", config},
      {"verify", "--config", config, "--backend", "auto"},
      {"probe", "--config", config, "--backend", "auto", "--extra"},
  };
  for (const auto& arguments : refused) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ManagedCommand command{options.deployment.executable, arguments, dir, 30s, 65536};
    // The command is copied into the lambda, as in the fixture's start, so the coroutine does not
    // depend on the loop's variable.
    auto job = [this, command]() { return run_managed_command(command, pool_); };
    const ManagedCommandResult result = asio::co_spawn(io_, job, asio::use_future).get();
    const auto* output = std::get_if<ManagedCommandOutput>(&result);
    // A null pointer means that the command gave no output record, so the checks below would have
    // nothing to read.
    ASSERT_NE(output, nullptr);
    // A refusal is an ordinary exit with its own code, a usage message on stderr and nothing on
    // stdout, so it cannot be mistaken for a report.
    EXPECT_EQ(output->exit_code, 64);
    EXPECT_EQ(output->stdout_text, "");
    EXPECT_EQ(output->stderr_text.rfind("usage: ", 0), 0u) << output->stderr_text;
  }
  // Refused calls are recorded as well, seven here, so the run counts in the other tests include
  // starts with a wrong command line.
  EXPECT_EQ(test::fake_lada_runs(dir).size(), std::size(refused));
}

}  // namespace
}  // namespace quillmarsh::addons::lada

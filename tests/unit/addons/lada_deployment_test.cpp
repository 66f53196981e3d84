/*
 * Checks how an installed deployment is judged: its record is read, compared with the trusted
 * release, its files are examined on disk, and a readiness status with a reason comes out. The
 * table tests start each row from a good fixture deployment and let the row's function spoil one
 * part of it, so rows don't affect each other. Where the result comes from load_readiness, changes
 * must reach the disk before the call, since it takes the folder and not the record. The last test
 * covers the opposite direction, storing a readiness record through a coroutine that runs on a
 * thread of its own.
 */
#include "addons/lada/deployment.h"
#include "addons/managed_command.h"
#include "support/lada_fixture.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace quillmarsh::addons::lada {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::TempDir;
using Status = LadaReadinessStatus;

// Replaces the first occurrence only. A missing `from` fails the test, because the row would
// otherwise run with the unspoilt record and prove nothing; the check is not fatal, so the text
// still comes back unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " not in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The placeholder keeps an absent reason distinct from an empty one in comparisons.
std::string reason_of(const LadaReadiness& readiness) { return readiness.reason.value_or("<none>"); }

// Statuses are compared as text so that a failure prints words. The last two checks hold for each
// result passed here: none may carry an active backend or probe evidence, even if the stored
// record named a backend.
void expect_shape(const LadaReadiness& readiness, Status status, const std::string& reason, LadaBackend configured) {
  EXPECT_EQ(readiness_status_text(readiness.status), readiness_status_text(status)) << reason_of(readiness);
  EXPECT_EQ(reason_of(readiness), reason);
  EXPECT_EQ(readiness.configured_backend, configured);
  EXPECT_FALSE(readiness.active_backend.has_value());
  EXPECT_FALSE(readiness.probe_evidence.has_value());
}

// The replace option sets exactly these bits; the execute bits a file had before are gone
// afterwards.
void set_mode(const fs::path& path, fs::perms perms) { fs::permissions(path, perms, fs::perm_options::replace); }
constexpr fs::perms MODE_0644 = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read;

TEST(LadaDeployment, ReadRefusals) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> prepare;
    std::string read_error_prefix;  // of read_deployment; empty: reads
    // Not compared for a row that reads well, as the loop moves on before load_readiness.
    Status status;                  // of load_readiness
    // Compared only for NotInstalled; for the other refusals the loop builds the expected reason
    // from the error that read_deployment gave.
    std::string reason_prefix;
  };
  // The recorded paths lie under /data/addons/lada while the file is planted in a temporary
  // folder. The well formed row still reads, so reading does not tie the paths to the folder.
  const std::string serialised = serialise_deployment(test::test_lada_deployment("/data/addons/lada"));
  auto planted = [](std::string text) {
    // Captures the text by value, because the returned function runs after planted has returned.
    return [text](const fs::path& dir) { test::write_file(dir / "deployment.json", text); };
  };
  const std::string parse = "Failed to parse LADA deployment: ";
  // A folder at deployment.json is a damaged installation, not an absent one. The altered records
  // must be refused rather than bent into shape: "auto" is no installed backend, "CUDA" differs in
  // case, a key given twice is an error, and 4294967296 is one more than 32 unsigned bits can
  // hold.
  const Case cases[] = {
      {"absent", [](const fs::path&) {}, "Failed to read LADA deployment: No such file or directory", Status::NotInstalled,
       std::string(INSTALL_HINT)},
      {"folder", [](const fs::path& dir) { fs::create_directories(dir / "deployment.json" / "inner"); },
       "Failed to read LADA deployment: Is a directory", Status::RepairRequired,
       "Failed to read LADA deployment: Is a directory; repair the add-on"},
      {"empty object", planted("{}"), parse, Status::RepairRequired, parse},
      {"selected auto", planted(replaced(serialised, "\"selected_backend\": \"cuda\"", "\"selected_backend\": \"auto\"")),
       parse, Status::RepairRequired, parse},
      {"selected CUDA", planted(replaced(serialised, "\"selected_backend\": \"cuda\"", "\"selected_backend\": \"CUDA\"")),
       parse, Status::RepairRequired, parse},
      {"key twice", planted(replaced(serialised, "{", "{\n  \"addon_version\": \"0.1.0\",")), parse,
       Status::RepairRequired, parse},
      {"protocol 2^32", planted(replaced(serialised, "\"protocol_version\": 1", "\"protocol_version\": 4294967296")),
       parse, Status::RepairRequired, parse},
      {"protocol -1", planted(replaced(serialised, "\"protocol_version\": 1", "\"protocol_version\": -1")), parse,
       Status::RepairRequired, parse},
      {"protocol 1.5", planted(replaced(serialised, "\"protocol_version\": 1", "\"protocol_version\": 1.5")), parse,
       Status::RepairRequired, parse},
      {"well formed", planted(serialised), "", Status::RepairRequired, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path dir = temp / "lada";
    fs::create_directories(dir);
    c.prepare(dir);
    auto read = read_deployment(dir);
    if (c.read_error_prefix.empty()) {
      ASSERT_TRUE(std::holds_alternative<LadaDeployment>(read)) << std::get<std::string>(read);
      EXPECT_EQ(std::get<LadaDeployment>(read), test::test_lada_deployment("/data/addons/lada"));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    const std::string& error = std::get<std::string>(read);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(error.rfind(c.read_error_prefix, 0), 0u) << error;
    if (c.read_error_prefix == parse) {
      EXPECT_GT(error.size(), parse.size()) << "the reader's own text follows";
    }

    const LadaReadiness readiness = load_readiness(dir, LadaBackend::Cuda, test::test_lada_release());
    if (c.status == Status::NotInstalled) {
      expect_shape(readiness, c.status, c.reason_prefix, LadaBackend::Cuda);
    } else {
      // The reader's text, then the request to repair.
      expect_shape(readiness, c.status, clip_diagnostic_text(error) + "; repair the add-on", LadaBackend::Cuda);
    }
  }
}

// The first mismatch decides the answer, and some rows spoil several fields to show the order:
// version, then protocol, then revisions. Only a version mismatch gives UpdateAvailable; the other
// refusals here ask for a repair.
TEST(LadaDeployment, PinsInOrder) {
  const std::string repair_revision = "The installed LADA source or model revision is incompatible; repair the add-on";
  const std::string artifacts = "The installed LADA artifact record is incomplete; repair the add-on";
  const std::string other_revision(40, 'f');
  struct Case {
    const char* name;
    std::function<void(LadaDeployment&, LadaTrustedRelease&)> change;
    std::optional<DeploymentRefusal> expected;
  };
  const Case cases[] = {
      {"trusted", [](LadaDeployment&, LadaTrustedRelease&) {}, std::nullopt},
      {"xpu deployment", [](LadaDeployment& d, LadaTrustedRelease&) { d = test::test_lada_deployment("/d", LadaBackend::Xpu); },
       std::nullopt},
      {"version before revisions",
       [&](LadaDeployment& d, LadaTrustedRelease&) {
         // All three fields are wrong, but the version must win, since the user needs an update
         // and not a repair.
         d.addon_version = "0.1.1";
         d.upstream_revision = other_revision;
         d.protocol_version = 2;
       },
       DeploymentRefusal{Status::UpdateAvailable, "LADA add-on 0.1.1 is installed; 0.1.0 is required"}},
      {"protocol 2",
       [&](LadaDeployment& d, LadaTrustedRelease&) {
         // The model revision is wrong too, so the expected text shows that the protocol is
         // compared first.
         d.protocol_version = 2;
         d.model_revision = other_revision;
       },
       DeploymentRefusal{Status::RepairRequired, "The installed LADA protocol revision is incompatible; repair the add-on"}},
      {"other upstream", [&](LadaDeployment& d, LadaTrustedRelease&) { d.upstream_revision = other_revision; },
       DeploymentRefusal{Status::RepairRequired, repair_revision}},
      {"other model", [&](LadaDeployment& d, LadaTrustedRelease&) { d.model_revision = other_revision; },
       DeploymentRefusal{Status::RepairRequired, repair_revision}},
      {"no pins in the build, none in the deployment",
       [](LadaDeployment& d, LadaTrustedRelease& r) {
         // Empty pins equal the empty revisions set below, yet must not count as a match. The
         // default release has to agree with the fixture on version and protocol, or an earlier
         // check would answer instead.
         r = LadaTrustedRelease{};
         d.upstream_revision.clear();
         d.model_revision.clear();
       },
       DeploymentRefusal{Status::RepairRequired, repair_revision}},
      {"pins that are no revisions match nothing",
       [](LadaDeployment& d, LadaTrustedRelease& r) {
         r = LadaTrustedRelease{};
         r.upstream_revision = std::string(40, 'A');
         r.model_revision = std::string(40, 'A');
         // Both sides now hold the same 40 upper-case letters. Equality is not enough: a pin must
         // itself be a valid revision, so the deployment is still refused.
         d.upstream_revision = r.upstream_revision;
         d.model_revision = r.model_revision;
       },
       DeploymentRefusal{Status::RepairRequired, repair_revision}},
      {"package of the other backend",
       [](LadaDeployment& d, LadaTrustedRelease&) { d.selected_package = d.backend_compatibility.xpu.package; },
       DeploymentRefusal{Status::RepairRequired,
                         "The installed LADA backend package does not match its release manifest; repair the add-on"}},
      {"fourth digest", [](LadaDeployment& d, LadaTrustedRelease&) { d.artifact_sha256["extra"] = std::string(64, 'd'); },
       DeploymentRefusal{Status::RepairRequired, artifacts}},
      {"digest missing", [](LadaDeployment& d, LadaTrustedRelease&) { d.artifact_sha256.erase("model_bundle"); },
       DeploymentRefusal{Status::RepairRequired, artifacts}},
      {"digest of 63",
       [](LadaDeployment& d, LadaTrustedRelease&) { d.artifact_sha256["model_bundle"] = std::string(63, 'a'); },
       DeploymentRefusal{Status::RepairRequired, artifacts}},
      {"g in a digest",
       [](LadaDeployment& d, LadaTrustedRelease&) { d.artifact_sha256["model_bundle"] = std::string(63, 'a') + "g"; },
       DeploymentRefusal{Status::RepairRequired, artifacts}},
      {"upper-case digest",
       [](LadaDeployment& d, LadaTrustedRelease&) {
         // 64 hexadecimal digits in mixed case are accepted, because only the form of a digest is
         // examined here. Checking model files is stricter and does not fold case.
         d.artifact_sha256["model_bundle"] = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, because the row's function changes both through references.
    LadaDeployment deployment = test::test_lada_deployment("/d");
    LadaTrustedRelease release = test::test_lada_release();
    c.change(deployment, release);
    const auto refusal = check_deployment_pins(deployment, release);
    // Has to be fatal: the lines below read c.expected whenever there is a refusal, which is valid
    // only if both are present.
    ASSERT_EQ(refusal.has_value(), c.expected.has_value()) << (refusal ? refusal->reason : "accepted");
    if (refusal) {
      EXPECT_EQ(readiness_status_text(refusal->status), readiness_status_text(c.expected->status));
      EXPECT_EQ(refusal->reason, c.expected->reason);
    }
  }
}

TEST(LadaDeployment, Files) {
  struct Case {
    const char* name;
    // Changes the planted deployment at `dir` (`outside` is a folder beside it).
    std::function<void(const fs::path& dir, const fs::path& outside, LadaDeployment&)> change;
    std::optional<std::string> expected;
  };
  // Containment is decided by where a path leads after links are followed, not by its spelling.
  // The "unavailable" messages end with the system's error text, while the other refusals end with
  // the request to repair.
  const Case cases[] = {
      {"as planted", [](const fs::path&, const fs::path&, LadaDeployment&) {}, std::nullopt},
      {"executable linked inside",
       [](const fs::path& dir, const fs::path&, LadaDeployment& d) {
         // The real file stays under `dir` and a link takes its recorded place, so the resolved
         // path is still inside and is accepted.
         fs::rename(d.executable, dir / "runtime" / "real-sidecar");
         fs::create_symlink(dir / "runtime" / "real-sidecar", d.executable);
       },
       std::nullopt},
      {"deployment reached through a link",
       [](const fs::path& dir, const fs::path& outside, LadaDeployment& d) {
         // The recorded path is spelt under `outside` but leads back into the deployment. Both the
         // folder and the executable must be resolved before they are compared.
         fs::create_directory_symlink(dir, outside / "via");
         d.executable = outside / "via" / "runtime" / "bin" / "quillmarsh-lada-sidecar";
       },
       std::nullopt},
      {"executable linked outside",
       [](const fs::path&, const fs::path& outside, LadaDeployment& d) {
         // The reverse case: the recorded path is spelt inside, but its target is not. The
         // original must be removed first, since a link cannot be created over an existing file.
         fs::copy_file(d.executable, outside / "sidecar");
         fs::remove(d.executable);
         fs::create_symlink(outside / "sidecar", d.executable);
       },
       "The LADA executable is outside the managed deployment; repair the add-on"},
      {"executable in a folder whose name extends the deployment's",
       [](const fs::path& dir, const fs::path&, LadaDeployment& d) {
         // With a deployment at ".../lada" this is ".../lada-old", which starts with the same
         // characters. A plain string prefix would accept it; the comparison has to go by whole
         // path components.
         const fs::path sibling = dir.string() + "-old";
         fs::create_directories(sibling);
         fs::copy_file(d.executable, sibling / "sidecar");
         d.executable = sibling / "sidecar";
       },
       "The LADA executable is outside the managed deployment; repair the add-on"},
      {"executable 0644 beside probe.json 0644",
       [](const fs::path&, const fs::path&, LadaDeployment& d) {
         // Both files get the same mode, yet only the executable is refused, and the next row
         // shows that probe.json needs no execute bit.
         set_mode(d.executable, MODE_0644);
         set_mode(d.probe_config, MODE_0644);
       },
       "The LADA executable cannot be run; repair the add-on"},
      {"probe.json 0644", [](const fs::path&, const fs::path&, LadaDeployment& d) { set_mode(d.probe_config, MODE_0644); },
       std::nullopt},
      {"executable only for its group",
       [](const fs::path&, const fs::path&, LadaDeployment& d) {
         // The owner has no execute bit here, so the check must be content with one for the group.
         set_mode(d.executable, MODE_0644 | fs::perms::group_exec);
       },
       std::nullopt},
      {"missing executable", [](const fs::path&, const fs::path&, LadaDeployment& d) { fs::remove(d.executable); },
       "The LADA executable is unavailable: No such file or directory"},
      {"folder as executable",
       [](const fs::path&, const fs::path&, LadaDeployment& d) {
         // The file has to go first, as create_directory fails where a regular file already
         // stands.
         fs::remove(d.executable);
         fs::create_directory(d.executable);
       },
       "The LADA executable is not a regular file; repair the add-on"},
      {"folder as probe.json",
       [](const fs::path&, const fs::path&, LadaDeployment& d) {
         fs::remove(d.probe_config);
         fs::create_directories(d.probe_config / "inner");
       },
       "The LADA probe configuration is not a regular file; repair the add-on"},
      {"probe.json linked outside",
       [](const fs::path&, const fs::path& outside, LadaDeployment& d) {
         fs::copy_file(d.probe_config, outside / "probe.json");
         fs::remove(d.probe_config);
         fs::create_symlink(outside / "probe.json", d.probe_config);
       },
       "The LADA probe configuration is outside the managed deployment; repair the add-on"},
      {"missing probe.json", [](const fs::path&, const fs::path&, LadaDeployment& d) { fs::remove(d.probe_config); },
       "The LADA probe configuration is unavailable: No such file or directory"},
      {"missing deployment", [](const fs::path& dir, const fs::path&, LadaDeployment&) { fs::remove_all(dir); },
       "The LADA deployment is unavailable: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path dir = temp / "lada";
    const fs::path outside = temp / "outside";
    fs::create_directories(outside);
    // Built for this row's `dir`, so that the recorded paths point at the files planted next.
    LadaDeployment deployment = test::test_lada_deployment(dir);
    test::plant_lada_deployment(dir, deployment);
    // Changes to the record stay in memory. That is enough here, because check_deployment_files is
    // handed the record itself.
    c.change(dir, outside, deployment);
    EXPECT_EQ(check_deployment_files(dir, deployment), c.expected);
  }
}

// The steps after a readable deployment, which the program reaches only when
// the file changes between two reads.
TEST(LadaDeployment, LoadReadinessSteps) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, LadaDeployment&)> change;  // before deployment.json is written
    std::optional<std::string> stored;                                  // readiness.json's text
    // The backend asked for now; the one in `stored` is what was configured when that record was
    // written, and a difference calls for a new verification.
    LadaBackend configured;
    Status status;
    std::string reason;
    // For statuses that survive a restart with their stored reason; the other rows get a newly
    // made reason.
    bool unchanged = false;  // the stored record comes back as it is
  };
  const std::string interrupted = "The previous LADA operation was interrupted; retry or repair the add-on";
  const std::string changed = "The selected accelerator has changed and must be verified before playback";
  // `extra` is placed just before the closing brace, so a non-empty one must begin with a comma.
  auto stored = [](const char* status, const char* configured, const char* extra = "") {
    return std::string("{\"status\": \"") + status + "\", \"reason\": \"stored reason\", \"configured_backend\": \"" +
           configured + "\"" + extra + "}";
  };
  // The files row stores a runtime failure that would otherwise be kept, so a file problem must
  // outrank the stored record. A changed backend in turn outranks both "ready" and an interrupted
  // "probing". An unreadable record and the unknown status "Ready", which differs only in case,
  // count the same as no record at all.
  const Case cases[] = {
      {"pins before files",
       [](const fs::path&, LadaDeployment& d) {
         d.addon_version = "0.1.1";
         // Names a file that does not exist, so the file check would refuse as well; the expected
         // version message shows that the pins come first.
         d.executable = d.executable.parent_path() / "missing";
       },
       stored("failed", "auto"), LadaBackend::Auto, Status::UpdateAvailable,
       "LADA add-on 0.1.1 is installed; 0.1.0 is required"},
      {"files", [](const fs::path&, LadaDeployment& d) { set_mode(d.executable, MODE_0644); }, stored("runtime_failure", "auto"),
       LadaBackend::Auto, Status::RepairRequired, "The LADA executable cannot be run; repair the add-on"},
      {"no readiness.json", nullptr, std::nullopt, LadaBackend::Auto, Status::RepairRequired,
       "The installed LADA runtime has no verified probe evidence; repair the add-on"},
      {"readiness.json unreadable", nullptr, "{\"status\": \"ready\"", LadaBackend::Auto, Status::RepairRequired,
       "The installed LADA runtime has no verified probe evidence; repair the add-on"},
      {"unknown status", nullptr, stored("Ready", "auto"), LadaBackend::Auto, Status::RepairRequired,
       "The installed LADA runtime has no verified probe evidence; repair the add-on"},
      {"backend changed before ready", nullptr, stored("ready", "auto", ", \"active_backend\": \"cuda\""),
       LadaBackend::Cuda, Status::RepairRequired, changed},
      {"backend changed before interrupted", nullptr, stored("probing", "xpu"), LadaBackend::Auto, Status::RepairRequired,
       changed},
      {"downloading", nullptr, stored("downloading", "cuda"), LadaBackend::Cuda, Status::RuntimeFailure, interrupted},
      {"installing", nullptr, stored("installing", "auto"), LadaBackend::Auto, Status::RuntimeFailure, interrupted},
      {"probing", nullptr, stored("probing", "auto"), LadaBackend::Auto, Status::RuntimeFailure, interrupted},
      {"ready from an earlier session", nullptr, stored("ready", "cuda", ", \"active_backend\": \"cuda\""),
       LadaBackend::Cuda, Status::RepairRequired, "The installed LADA runtime must be verified for this app session"},
      {"runtime failure kept", nullptr, stored("runtime_failure", "auto"), LadaBackend::Auto, Status::RuntimeFailure,
       "stored reason", true},
      {"incompatible driver kept", nullptr, stored("incompatible_driver", "cuda", ", \"extra\": 1"), LadaBackend::Cuda,
       Status::IncompatibleDriver, "stored reason", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path dir = temp / "lada";
    LadaDeployment deployment = test::test_lada_deployment(dir);
    test::plant_lada_deployment(dir, deployment);
    // Rows with a null function keep the planted deployment. Calling an empty std::function would
    // throw.
    if (c.change) {
      c.change(dir, deployment);
      // A row may have edited the record only in memory, while load_readiness reads
      // deployment.json, so it must be written again before the call.
      ASSERT_EQ(write_deployment(dir, deployment), std::nullopt);
    }
    if (c.stored) test::write_file(dir / "readiness.json", *c.stored);
    const LadaReadiness readiness = load_readiness(dir, c.configured, test::test_lada_release());
    // These rows compare just status, reason and backend, since expect_shape would also demand
    // that no active backend or evidence is present.
    if (c.unchanged) {
      EXPECT_EQ(readiness_status_text(readiness.status), readiness_status_text(c.status));
      EXPECT_EQ(reason_of(readiness), c.reason);
      EXPECT_EQ(readiness.configured_backend, c.configured);
    } else {
      expect_shape(readiness, c.status, c.reason, c.configured);
    }
    // Taking stock never writes.
    if (!c.stored) {
      EXPECT_FALSE(fs::exists(dir / "readiness.json"));
    }
  }
}

class LadaPersist : public ::testing::Test {
 protected:
  // The coroutine runs on runtime_ while the calling thread waits in get(), which also rethrows an
  // exception from the coroutine. Call it from the test's thread only; on runtime_ it would block
  // the very loop it waits for. The wait also keeps `job` and its copies alive until the work is
  // done.
  std::optional<std::string> persist(const fs::path& dir, const LadaReadiness& readiness) {
    auto job = [this, dir, readiness]() { return persist_readiness(pool_, dir, readiness); };
    return asio::co_spawn(io_, job, asio::use_future).get();
  }
  // Releasing the guard and stopping the context lets run() return, so the join can end. The
  // thread must be joined before the members are destroyed: it uses io_, and destroying a joinable
  // std::thread terminates the program.
  ~LadaPersist() override {
    work_.reset();
    io_.stop();
    runtime_.join();
    pool_.join();
  }

  asio::io_context io_;
  // Without this guard run() would return at once for lack of work, and a later co_spawn would
  // never be carried out.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{1};
  // Must stay the last member. Its thread starts during construction and uses io_ immediately, so
  // io_ and the guard have to exist by then.
  std::thread runtime_{[this] { io_.run(); }};
};

TEST_F(LadaPersist, WritesOrSaysWhyNot) {
  TempDir temp;
  const LadaReadiness record = readiness_with_status(Status::RuntimeFailure, LadaBackend::Xpu, "stored");
  // Neither "new" nor "lada" exists yet, so storing has to create the missing folders itself.
  const fs::path fresh = temp / "new" / "lada";
  EXPECT_EQ(persist(fresh, record), std::nullopt);
  EXPECT_EQ(test::read_file(fresh / "readiness.json"), serialise_readiness(record));

  const fs::path blocked = temp / "blocked";
  // A folder that is not empty occupies the file's place, so the new record cannot replace it and
  // the failure must be returned as text. Only the prefix is compared below, as the rest is the
  // reported cause.
  fs::create_directories(blocked / "readiness.json" / "inner");
  const auto failure = persist(blocked, record);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->rfind("Failed to commit LADA readiness: ", 0), 0u) << *failure;
}

}  // namespace
}  // namespace quillmarsh::addons::lada

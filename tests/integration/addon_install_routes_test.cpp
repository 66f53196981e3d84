// Installing and updating add-ons through the routes: the optional body,
// built-in add-ons, LADA's licence, the refusals, and real environments made
// by the program with pip installing from a stand-in index on loopback.
// Tests that start sidecars on the catalogue's fixed ports carry
// "SidecarPorts" in their suite's name.
#include "support/addon_fixture.h"
#include "support/addon_status_watcher.h"
#include "support/addon_manager_rig.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/package_index.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

#include "addons/manager.h"
#include "addons/sidecar.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
using test::Headers;

// Sends install, update, start and stop requests to a test server, or calls an add-on manager
// directly where no HTTP is needed, and then compares several views of the same outcome: the
// answer, the status the manager holds, the files under addons/<id> in the data directory and, for
// running sidecars, /proc. The installed.json marker links them, since an add-on without it does
// not count as installed. Tests with pip set up their package index or pip's environment variables
// before the server or manager. Background work is first brought to a known point, such as a
// stalled index request or a pid file, before the test interferes with it.
const Headers JSON{{"Content-Type", "application/json"}};
// The marker's exact bytes, trailing newline included, because the tests compare the whole file.
// Some setups also write it by hand to make a prepared environment count as installed.
constexpr std::string_view MARKER = "{\"installed\":true}\n";

// Reads in binary until the stream ends, without asking for a size first, so it also works for
// /proc files, which report a size of zero and hold NUL bytes. A file that cannot be opened gives
// an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Asks the manager in this process instead of a route. The result is either a plain JSON string
// such as "running" or an object with the single key "error", so callers compare it with one or
// the other.
nlohmann::json status_of(test::TestServer& server, const std::string& id) {
  return addons::manager::status_to_json(server.state().addon_manager->status(id));
}

// --- without pip ------------------------------------------------------------

class AddonInstallRoutes : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a status or marker left by one test is not
  // there for the next.
  test::TestServer server_;
};

// All rows run in order against one server, so the checks after the loop see what the whole
// sequence left. The last 500 comes from an update, and the 422 and 415 rows after it must not
// disturb the error it recorded.
TEST_F(AddonInstallRoutes, TheBodyOfLadaInstallAndUpdateAsATable) {
  struct Case {
    const char* route;
    Headers headers;
    std::string body;
    int status;
    std::string detail_prefix;
  };
  const std::string licence = "You must accept AGPL-3.0-only before installing LADA";
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  const std::string media = "Expected request with `Content-Type: application/json`";
  // The harness runs the default build's release: none.
  const std::string none = "This build carries no trusted LADA release; LADA cannot be installed";
  // The status tells the stages apart. Cut-off JSON is a 400 with the parse text, while complete
  // JSON of the wrong shape, a repeated key included, is a 422. An array stands for the fields by
  // position: [false] is a refused licence, [true] gets as far as the installation, [1] has the
  // wrong type. An unknown key is ignored, so {"other":1} counts as not accepted. A wrong
  // Content-Type is a 415 even with an empty body.
  const std::vector<Case> cases = {
      {"install", {}, "", 400, licence},
      // Without a Content-Type whatever is sent is no body.
      {"install", {}, "{\"accepted_license\":true}", 400, licence},
      {"install", JSON, "{\"accepted_license\":false}", 400, licence},
      {"install", JSON, "[false]", 400, licence},
      {"install", JSON, "{}", 400, licence},
      {"install", JSON, "{\"other\":1}", 400, licence},
      {"install", JSON, "{\"accepted_license\":true}", 500, "Failed to install addon 'lada': " + none},
      {"install", JSON, "[true]", 500, "Failed to install addon 'lada': " + none},
      {"install", JSON, "{\"accepted_license\":\"yes\"}", 422, data},
      {"install", JSON, "{\"accepted_license\":true,\"accepted_license\":true}", 422, data},
      {"install", JSON, "{\"accepted_license\":", 400, parse},
      {"install", {{"Content-Type", "text/plain"}}, "{\"accepted_license\":true}", 415, media},
      {"update", {}, "", 400, licence},
      {"update", JSON, "{\"accepted_license\":false}", 400, licence},
      {"update", JSON, "{\"accepted_license\":true}", 500, "Failed to repair addon 'lada': " + none},
      {"update", JSON, "[1]", 422, data},
      {"update", {{"Content-Type", "text/plain"}}, "", 415, media},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.route, c.headers.empty() ? "-" : c.headers.begin()->second, c.body));
    const auto answer = server_.request("POST", fmt::format("/api/addons/lada/{}", c.route), c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    std::string detail = answer.body;
    // Only a JSON answer carries its text in "detail"; for any other type the body itself is the
    // text to compare.
    if (auto* type = answer.header("content-type"); type && type->starts_with("application/json"))
      detail = answer.json()["detail"].get<std::string>();
    EXPECT_TRUE(detail.starts_with(c.detail_prefix)) << detail;
    // For the 4xx rows a prefix is enough, as the JSON errors go on with details of the parser. A
    // 500 must match to the end, so nothing may be added after the reason.
    if (c.status == 500) {
      EXPECT_EQ(detail, c.detail_prefix);
    }
  }
  // A refused licence never reaches the installation; a refused install of
  // an add-on that was not installed leaves why on its record.
  EXPECT_EQ(status_of(server_, "lada"), (nlohmann::json{{"error", none}}));
  // The public record shows the failure as its readiness, with the same bare reason and without
  // the "Failed to repair" wording of the answer.
  const auto record = server_.request("GET", "/api/addons/lada").json()["addon"];
  EXPECT_EQ(record["readiness"]["status"], "runtime_failure");
  EXPECT_EQ(record["readiness"]["reason"], none);
  EXPECT_FALSE(record.contains("installation_progress")) << record.dump();
  EXPECT_FALSE(record.contains("source_url")) << record.dump();
}

TEST_F(AddonInstallRoutes, IdsOutsideTheCatalogueAndRefusedUpdates) {
  const auto install = server_.request("POST", "/api/addons/nope/install");
  EXPECT_EQ(install.status, 404);
  EXPECT_EQ(install.json(), (nlohmann::json{{"detail", "Addon 'nope' not found"}}));
  // Ids are compared exactly.
  EXPECT_EQ(server_.request("POST", "/api/addons/CAST/install").status, 404);

  // The two routes treat an unknown id differently: install answers 404, while update answers 500
  // with the manager's text and no "Failed to repair" in front.
  const auto update = server_.request("POST", "/api/addons/nope/update");
  EXPECT_EQ(update.status, 500);
  EXPECT_EQ(update.json(), (nlohmann::json{{"detail", "No state for addon 'nope'"}}));

  const std::string refusal =
      "Failed to repair addon 'wd14-sidecar': Addon 'wd14-sidecar' does not require a sidecar";
  const auto builtin = server_.request("POST", "/api/addons/wd14-sidecar/update");
  EXPECT_EQ(builtin.status, 500);
  EXPECT_EQ(builtin.json(), (nlohmann::json{{"detail", refusal}}));
  // The stored status puts "Internal error: " before the text the caller got. The LADA refusal in
  // the table test is stored bare instead, so the two forms must not be mixed up.
  EXPECT_EQ(status_of(server_, "wd14-sidecar"), (nlohmann::json{{"error", "Internal error: " + refusal}}));
}

TEST_F(AddonInstallRoutes, ABuiltInAddonInstallsTwiceWithoutEverShowingRepairing) {
  // Starts before the first request and finishes after the second, so that it covers both
  // installs. What it collects is JSON text, which is why the status searched for below has its
  // quotes.
  test::AddonStatusWatcher watcher(server_.port(), "curation-game");
  // The second round installs over an add-on that is already there and must give the same answer
  // and the same marker bytes.
  for (int round = 0; round < 2; ++round) {
    const auto answer = server_.request("POST", "/api/addons/curation-game/install");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json(), (nlohmann::json{{"addon_id", "curation-game"}, {"status", "installed"}}));
    EXPECT_EQ(read_file(server_.data_dir() / "addons" / "curation-game" / "installed.json"), MARKER);
  }
  const auto seen = watcher.finish();
  EXPECT_FALSE(seen.contains("\"repairing\"")) << ::testing::PrintToString(seen);
  const auto shown = server_.request("GET", "/api/addons/curation-game").json();
  EXPECT_EQ(shown["addon"]["installed"], true);
  EXPECT_EQ(shown["status"], "installed");
  // Nothing but the marker: no work files left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(server_.data_dir() / "addons" / "curation-game"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"installed.json"});
}

TEST_F(AddonInstallRoutes, InstallAndUpdateDuringAnotherChangeAreRefused) {
  using addons::manager::AddonStatus;
  for (const auto kind : {AddonStatus::Kind::Starting, AddonStatus::Kind::Stopping, AddonStatus::Kind::Repairing}) {
    // Puts the status in place by hand, as if another operation held the add-on, so no real start,
    // stop or repair has to be caught midway. Three kinds and two routes make six refusals, and
    // the status must survive both routes of its kind.
    server_.state().addon_manager->set_status("cast", AddonStatus::of(kind));
    for (const char* route : {"install", "update"}) {
      const auto answer = server_.request("POST", fmt::format("/api/addons/cast/{}", route));
      EXPECT_EQ(answer.status, 500) << answer.body;
      EXPECT_EQ(answer.json(), (nlohmann::json{{"detail", "Addon 'cast' is already changing state"}}));
    }
    // The claim of the other operation is left as it was.
    EXPECT_EQ(server_.state().addon_manager->status("cast"), AddonStatus::of(kind));
  }
}

// An environment without its marker is what a failed install leaves: it is
// not installed, wherever the question is asked.
TEST(AddonInstallMarker, AnEnvironmentWithoutItsMarkerIsNotInstalled) {
  // The callback lays out the files before the manager is used, so its first statuses already come
  // from them. The complete "cast" is the counterpart: it shows that the fixture itself counts as
  // installed and that removing the marker makes the difference for "svp".
  test::AddonManagerRig rig([](const fs::path& data_dir) {
    test::make_fixture_addon(data_dir, "cast");
    test::make_fixture_addon(data_dir, "svp");
    fs::remove(data_dir / "addons" / "svp" / "installed.json");
    // Enabled, so the resume would start it if it counted as installed.
    std::ofstream(data_dir / "addons" / "svp" / "state.json") << "{\n  \"enabled\": true\n}";
  });
  auto& manager = rig.manager();
  EXPECT_TRUE(manager.addon_info("cast")->installed);
  EXPECT_EQ(manager.status("cast"), addons::manager::AddonStatus::of(addons::manager::AddonStatus::Kind::Installed));
  EXPECT_FALSE(manager.addon_info("svp")->installed);
  EXPECT_EQ(manager.status("svp"), addons::manager::AddonStatus::of(addons::manager::AddonStatus::Kind::NotInstalled));

  // Waiting for the resume to finish matters here; a status read earlier would say "not installed"
  // even if a start were about to follow.
  rig.spawn(manager.resume_enabled_addons()).get();
  EXPECT_EQ(manager.status("svp"), addons::manager::AddonStatus::of(addons::manager::AddonStatus::Kind::NotInstalled));

  // A plain stop settles by the same rule.
  const auto stopped = rig.stop("svp");
  // Stopping something that is not installed succeeds. The streamed error is evaluated only if the
  // assertion fails, so it is not dereferenced on success.
  ASSERT_TRUE(stopped) << *stopped.error;
  EXPECT_EQ(manager.status("svp"), addons::manager::AddonStatus::of(addons::manager::AddonStatus::Kind::NotInstalled));
}

// --- with pip ---------------------------------------------------------------

TEST(AddonInstallPip, ARequirementTheIndexLacksFailsUntilItIsThereAndTheEnvironmentIsKept) {
  // The name passed to catalogue_packages is the package left out, so everything but
  // faster-whisper can be found. The stand is declared before the server and therefore destroyed
  // after it, which keeps the index up as long as the server may run pip.
  test::PipStand stand(test::packages_with(test::sidecar_base_packages(), test::catalogue_packages({"faster-whisper"})));
  test::TestServer server;
  const auto addon = server.data_dir() / "addons" / "whisper-subtitles";
  const std::string prefix = "Failed to install addon 'whisper-subtitles': pip install failed: ";

  // The second attempt meets the environment the first one left. It must fail in the same way,
  // neither taking the leftover for an installation nor being refused as a change still under way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto answer = server.request("POST", "/api/addons/whisper-subtitles/install");
    ASSERT_EQ(answer.status, 500) << answer.body;
    const std::string detail = answer.json()["detail"];
    EXPECT_TRUE(detail.starts_with(prefix)) << detail;
    // The prefix alone would pass with an empty reason, so the length check demands some text from
    // pip after it.
    EXPECT_GT(detail.size(), prefix.size());
    EXPECT_EQ(status_of(server, "whisper-subtitles"), (nlohmann::json{{"error", "Internal error: " + detail}}));
    const auto shown = server.request("GET", "/api/addons/whisper-subtitles").json();
    EXPECT_EQ(shown["addon"]["installed"], false);
    EXPECT_FALSE(fs::exists(addon / "installed.json"));
  }
  // After a restart it reads as never installed.
  {
    // A second manager on the same data directory stands in for the restart. The error is not
    // carried over to it, so the missing marker decides its status.
    addons::manager::AddonManager again(addons::manager::ManagerOptions{.data_dir = server.data_dir()});
    EXPECT_EQ(again.status("whisper-subtitles"),
              addons::manager::AddonStatus::of(addons::manager::AddonStatus::Kind::NotInstalled));
  }

  // Something the first attempt's environment holds survives the completion.
  const auto kept = addon / "venv" / "kept-by-test.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next install. Deleting and rebuilding the venv would lose it, which is how reading it back
  // shows that the environment was reused.
  std::ofstream(kept) << "still here";
  auto missing = test::catalogue_packages();
  // Keeps just the package that was held back when the stand was made; the others are already in
  // the index.
  std::erase_if(missing, [](const auto& package) { return package.name != "faster-whisper"; });
  stand.index.add(missing);

  const auto answer = server.request("POST", "/api/addons/whisper-subtitles/install");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json(), (nlohmann::json{{"addon_id", "whisper-subtitles"}, {"status", "installed"}}));
  EXPECT_EQ(read_file(kept), "still here");
  EXPECT_EQ(read_file(addon / "installed.json"), MARKER);
  EXPECT_EQ(status_of(server, "whisper-subtitles"), "installed");
  EXPECT_EQ(server.request("GET", "/api/addons/whisper-subtitles").json()["addon"]["installed"], true);
}

// A loopback port held (bound, never listening) for the holder's life, so a
// connection to it is refused and no other test can take it meanwhile.
class RefusingPort {
 public:
  // The port in the address stays zero, so bind lets the kernel pick a free one and getsockname
  // reads back which. Without a listen call, connections to it are refused at once instead of
  // timing out. SOCK_CLOEXEC keeps the descriptor out of programs started meanwhile, such as pip.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("could not hold a loopback port");
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  // The object owns its descriptor; a copy would close the same number a second time, perhaps
  // after it had been given to something else.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(AddonInstallPip, AnIndexOutOfReachIsSaidFirstWithPipsOwnTextAfter) {
  // An index on a loopback port that refuses connections; one retry keeps pip quick.
  const RefusingPort refusing;
  const std::string index = fmt::format("http://127.0.0.1:{}/simple/", refusing.port());
  test::ScopedEnv env("PIP_INDEX_URL", index);
  env.set("PIP_RETRIES", "1");
  env.set("PIP_DISABLE_PIP_VERSION_CHECK", "1");
  env.set("PIP_NO_CACHE_DIR", "1");
  // With a links location left in the environment, pip could find packages without the index and
  // the expected failure would not come.
  env.set("PIP_FIND_LINKS", std::nullopt);
  test::TestServer server;

  const auto answer = server.request("POST", "/api/addons/cast/install");
  ASSERT_EQ(answer.status, 500) << answer.body;
  const std::string detail = answer.json()["detail"];
  // The program's own sentence is the first line and pip's output starts after the line break. The
  // later searches begin at this position, so pip's phrases have to come after the sentence and
  // not within it.
  const auto first_line_end = detail.find('\n');
  ASSERT_NE(first_line_end, std::string::npos) << detail;
  EXPECT_EQ(detail.substr(0, first_line_end), "Failed to install addon 'cast': Cannot reach the package index at " + index);
  // pip's own text follows, as pip wrote it.
  EXPECT_NE(detail.find("after connection broken by", first_line_end), std::string::npos) << detail;
  EXPECT_NE(detail.find("(from versions: none)", first_line_end), std::string::npos) << detail;
  EXPECT_EQ(status_of(server, "cast"), (nlohmann::json{{"error", "Internal error: " + detail}}));
}

TEST(AddonInstallPip, QuittingDuringAnInstallEndsPipAtOnce) {
  test::PipStand stand(test::sidecar_base_packages());
  // The index holds back its answer for this package, which keeps pip waiting at a known point for
  // as long as the test needs.
  stand.index.stall("fastapi");
  test::TestServer server;
  const auto addon = server.data_dir() / "addons" / "cast";

  // The request blocks until the install ends, so it runs on its own thread while this one does
  // the quitting.
  auto install = std::async(std::launch::async, [&] { return server.request("POST", "/api/addons/cast/install"); });
  ASSERT_TRUE(test::eventually([&] { return stand.index.stalled_requests("fastapi") > 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(status_of(server, "cast"), "repairing");
  // The pids have to be taken while pip is still waiting; after the stop there would be nothing
  // left to look up. The check for an empty list keeps the loop at the end from passing without
  // testing anything.
  const auto pip = test::processes_working_in(addon);
  ASSERT_FALSE(pip.empty());

  boost::asio::io_context io;
  auto stopped = boost::asio::co_spawn(io, server.state().addon_manager->stop_all(), boost::asio::use_future);
  // Returns once the stop coroutine has finished, as this context has no other work. The get that
  // follows rethrows an exception from it, if there was one.
  io.run();
  stopped.get();

  const auto answer = install.get();
  EXPECT_EQ(answer.status, 500) << answer.body;
  const std::string detail = answer.json()["detail"];
  EXPECT_TRUE(detail.starts_with("Failed to install addon 'cast': ")) << detail;
  EXPECT_NE(detail.find("Application shutdown is in progress"), std::string::npos) << detail;
  for (const pid_t pid : pip) EXPECT_FALSE(test::process_alive(pid)) << pid;
  EXPECT_FALSE(fs::exists(addon / "installed.json"));
}

// A tagger environment whose own interpreter is too old is replaced; the
// add-on stops counting as installed before the old one goes, so a failure
// after that (here: an index without the packages) leaves it not installed.
TEST(AddonInstallPip, RepairReplacesATaggerEnvironmentOfAnUnsupportedPython) {
  // The index is left empty, so the repair can build a new environment but cannot fill it.
  test::PackageIndex index;
  test::PipEnvironment environment(index);
  test::AddonManagerRig rig([](const fs::path& data_dir) {
    const auto bin = data_dir / "addons" / "auto-tagger" / "venv" / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "python") << "#!/bin/sh\necho 'Python 3.9.18'\n";
    fs::permissions(bin / "python", fs::perms::owner_all);
    std::ofstream(data_dir / "addons" / "auto-tagger" / "installed.json") << MARKER;
  });
  auto& manager = rig.manager();
  // Shows that the add-on counted as installed beforehand, so the opposite result at the end comes
  // from the repair.
  ASSERT_TRUE(manager.addon_info("auto-tagger")->installed);
  const auto python = rig.data_dir() / "addons" / "auto-tagger" / "venv" / "bin" / "python";

  const auto repaired = manager.repair_addon("auto-tagger");
  ASSERT_FALSE(repaired);
  // The old interpreter is gone: a real environment stands in its place.
  EXPECT_TRUE(fs::is_symlink(python));
  // The script put there by the setup was a regular file and had no activate beside it. A venv
  // made by Python on Linux links to its interpreter and brings that script, so both checks tell
  // the new environment from the old one.
  EXPECT_TRUE(fs::exists(python.parent_path() / "activate"));
  EXPECT_FALSE(fs::exists(rig.data_dir() / "addons" / "auto-tagger" / "installed.json"));
  EXPECT_FALSE(manager.addon_info("auto-tagger")->installed);
}

// --- with pip and running sidecars -----------------------------------------

// The orderly stop does not wait for a start of the Auto Tagger that is
// bringing its inference runtime up to date: pip's group is killed and the
// start fails at once.
TEST(AddonInstallSidecarPorts, QuittingDuringTheTaggersDeploymentCheckEndsItsPip) {
  // The script gives a supported version, 3.12.4, so the environment is kept and the start goes on
  // to pip. For pip it writes its own pid and then becomes sleep through exec, which keeps that
  // pid. The pid goes to a .part file that is renamed when complete, so a reader that sees pip.pid
  // never finds it half written. Any other call fails with 1.
  test::AddonManagerRig rig([](const fs::path& data_dir) {
    const auto addon = data_dir / "addons" / "auto-tagger";
    fs::create_directories(addon / "venv" / "bin");
    // Its pip never ends by itself.
    std::ofstream(addon / "venv" / "bin" / "python")
        << "#!/bin/sh\n"
           "if [ \"$1\" = --version ]; then echo 'Python 3.12.4'; exit 0; fi\n"
           "if [ \"$1\" = -m ] && [ \"$2\" = pip ]; then echo $$ > '"
        << (addon / "pip.pid.part").string() << "'; mv '" << (addon / "pip.pid.part").string() << "' '"
        << (addon / "pip.pid").string()
        << "'; exec sleep 600; fi\n"
           "exit 1\n";
    fs::permissions(addon / "venv" / "bin" / "python", fs::perms::owner_all);
    std::ofstream(addon / "installed.json") << MARKER;
  });
  auto& manager = rig.manager();
  const auto pid_file = rig.data_dir() / "addons" / "auto-tagger" / "pip.pid";
  // Not waited for here, because this start would hang in the endless pip. The marker makes the
  // add-on count as installed, and with no deployment record beside it the start has to bring the
  // runtime up to date first.
  auto start = rig.spawn(manager.start_addon("auto-tagger"));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(pid_file); }, std::chrono::seconds(30)));
  const pid_t pip = static_cast<pid_t>(std::stol(read_file(pid_file)));
  EXPECT_TRUE(test::process_alive(pip));

  // The stop is waited for before the start's result is read. If the stop itself waited for that
  // start, this line would block until the 600-second sleep ran out.
  rig.spawn(manager.stop_all()).get();
  const auto started = start.get();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error->starts_with("Auto Tagger dependency reconciliation failed: ")) << *started.error;
  EXPECT_NE(started.error->find("Application shutdown is in progress"), std::string::npos) << *started.error;
  EXPECT_FALSE(test::process_alive(pip));
}



TEST(AddonInstallSidecarPorts, CastInstallsRunsFromItsEnvironmentAndUpdatesWhileRunning) {
  test::PipStand stand(test::packages_with(test::sidecar_base_packages(), test::catalogue_packages()));
  test::LogCapture log;
  test::TestServer server;
  const auto addon = server.data_dir() / "addons" / "cast";
  const auto venv = addon / "venv";

  const auto installed = server.request("POST", "/api/addons/cast/install");
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(installed.json(), (nlohmann::json{{"addon_id", "cast"}, {"status", "installed"}}));

  // The searched text ends before the interpreter's name, which depends on the machine. One match
  // means the environment was created once.
  const auto created = log.matching(fmt::format("[Addon] Creating venv at {} using ", venv.string()));
  EXPECT_EQ(created.size(), 1u);
  EXPECT_TRUE(log.contains(fmt::format(
      "[Addon] Installing deps via {}: [\"uvicorn[standard]\", \"fastapi\", \"pychromecast==14.0.10\", "
      "\"async-upnp-client\", \"aiohttp\"]",
      (venv / "bin" / "python").string())));
  EXPECT_TRUE(log.contains("[AddonManager] Addon 'cast' installed successfully"));
  EXPECT_EQ(read_file(addon / "installed.json"), MARKER);
  bool pinned = false;
  // The directory below lib is named after the Python version, so each entry is searched instead
  // of fixing one name.
  for (const auto& entry : fs::directory_iterator(venv / "lib")) {
    pinned = pinned || fs::exists(entry.path() / "site-packages" / "pychromecast-14.0.10.dist-info");
  }
  EXPECT_TRUE(pinned);
  const auto shown = server.request("GET", "/api/addons/cast").json();
  EXPECT_EQ(shown["addon"]["installed"], true);
  EXPECT_EQ(shown["addon"]["status"], "installed");

  const auto started = server.request("POST", "/api/addons/cast/start");
  ASSERT_EQ(started.status, 200) << started.body;
  auto sidecars = test::processes_working_in(addon);
  ASSERT_EQ(sidecars.size(), 1u);
  const pid_t first = sidecars.front();
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/cwd", first)), addon);
  std::string command = read_file(fmt::format("/proc/{}/cmdline", first));
  // Arguments in /proc cmdline are separated by NUL bytes. Including one after the path makes the
  // first argument exactly the environment's python, with "-m" as the start of the second.
  EXPECT_TRUE(command.starts_with((venv / "bin" / "python").string() + '\0' + "-m")) << command;

  // Update of the running add-on: pip again, "repairing" for everyone
  // meanwhile, then the sidecar runs again as a new process.
  log.clear();
  test::AddonStatusWatcher watcher(server.port(), "cast");
  const auto updated = server.request("POST", "/api/addons/cast/update");
  const auto seen = watcher.finish();
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json(), (nlohmann::json{{"addon_id", "cast"}, {"status", "updated"}}));
  EXPECT_TRUE(seen.contains("\"repairing\"")) << ::testing::PrintToString(seen);
  EXPECT_TRUE(log.contains("[Addon] Installing deps via"));
  EXPECT_EQ(status_of(server, "cast"), "running");
  EXPECT_FALSE(test::process_alive(first));
  sidecars = test::processes_working_in(addon);
  // Still one process, and below its pid must differ from the first: the update replaced the
  // sidecar and did not leave a second one beside it.
  ASSERT_EQ(sidecars.size(), 1u);
  EXPECT_NE(sidecars.front(), first);

  // Install of a running add-on stops it, finds it installed, starts it again.
  const auto again = server.request("POST", "/api/addons/cast/install");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(status_of(server, "cast"), "running");
  EXPECT_TRUE(log.contains("[AddonManager] Addon 'cast' already installed"));

  // Ends the sidecar before the test returns, as its fixed port is needed by other tests of this
  // suite.
  ASSERT_EQ(server.request("POST", "/api/addons/cast/stop").status, 200);
}

TEST(AddonInstallSidecarPorts, TheAutoTaggerWithoutCudaRecordsTheCpuRuntimeAndRunsWithIt) {
  test::ScopedEnv no_cuda("STANDIN_ORT_CUDA", std::nullopt);
  no_cuda.set("STANDIN_ORT_PRELOAD_FAIL", std::nullopt);
  // packages_with joins two sets, hence the nesting for three. The CUDA build has to be
  // installable too, since it is installed and probed before the CPU build takes its place.
  test::PipStand stand(test::packages_with(test::packages_with(test::sidecar_base_packages(), test::catalogue_packages()),
                               test::tagger_runtime_packages()));
  test::TestServer server;
  const auto addon = server.data_dir() / "addons" / "auto-tagger";

  const auto installed = server.request("POST", "/api/addons/auto-tagger/install");
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(installed.json(), (nlohmann::json{{"addon_id", "auto-tagger"}, {"status", "installed"}}));

  const std::string text = read_file(addon / "dependency-deployment.json");
  const auto record = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  // The plain json type sorts its keys, so the order in the file can only be checked through the
  // ordered type.
  const auto ordered = nlohmann::ordered_json::parse(text);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"desired_revision", "installed_revision", "runtime", "probe", "warning"}));
  // A revision is a fixed beginning, the platform and the requirements joined with "|". In the
  // installed one, the two GPU entries at the end give way to onnxruntime==1.23.2; the desired one
  // keeps naming the CUDA build.
  const std::string desired =
      "2026-07-21-cudnn-9.24.0.43:linux:uvicorn[standard]|fastapi|numpy|Pillow|huggingface-hub==1.18.0|"
      "onnxruntime-gpu[cuda,cudnn]==1.23.2|nvidia-cudnn-cu12==9.24.0.43";
  const std::string installed_revision =
      "2026-07-21-cudnn-9.24.0.43:linux:uvicorn[standard]|fastapi|numpy|Pillow|huggingface-hub==1.18.0|"
      "onnxruntime==1.23.2";
  const std::string warning =
      "GPU runtime probe failed: ONNX Runtime GPU probe could not load CUDAExecutionProvider; restored the "
      "verified CPU inference runtime; use Repair to retry CUDA";
  EXPECT_EQ(record["desired_revision"], desired);
  EXPECT_EQ(record["installed_revision"], installed_revision);
  EXPECT_EQ(record["runtime"], "cpu");
  EXPECT_EQ(record["warning"], warning);
  EXPECT_EQ(read_file(addon / "installed.json"), MARKER);

  const auto started = server.request("POST", "/api/addons/auto-tagger/start");
  ASSERT_EQ(started.status, 200) << started.body;
  const auto sidecars = test::processes_working_in(addon);
  ASSERT_EQ(sidecars.size(), 1u);
  const std::string environ = read_file(fmt::format("/proc/{}/environ", sidecars.front()));
  // Walks the NUL-separated entries. For "A=1\0B=2\0" the first ends at 3, the next starts at 4,
  // and after the second the position is 8, the size, so the search ends with no value. The "=" in
  // the key stops a name from matching a longer one that begins with it.
  auto variable = [&](const std::string& name) -> std::optional<std::string> {
    const std::string key = name + "=";
    std::size_t at = 0;
    while (at < environ.size()) {
      const std::size_t end = environ.find('\0', at);
      const std::string entry = environ.substr(at, end - at);
      if (entry.starts_with(key)) return entry.substr(key.size());
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return std::nullopt;
  };
  // The values the sidecar was started with must equal the record on disk, so it learns the same
  // runtime, revisions and warning from its environment.
  EXPECT_EQ(variable("TAGGER_DEPLOYMENT_RUNTIME"), "cpu");
  EXPECT_EQ(variable("TAGGER_DEPLOYMENT_DESIRED"), desired);
  EXPECT_EQ(variable("TAGGER_DEPLOYMENT_INSTALLED"), installed_revision);
  EXPECT_EQ(variable("TAGGER_DEPLOYMENT_WARNING"), warning);

  ASSERT_EQ(server.request("POST", "/api/addons/auto-tagger/stop").status, 200);
}

}  // namespace
}  // namespace quillmarsh

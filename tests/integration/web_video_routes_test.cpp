// Web videos through the real server against the stand-in yt-dlp
// (support/fake_ytdlp.h), which the server's downloads record runs in place
// of the one on PATH: the DRM check, the downloads with their progress and
// outcomes, the limit on running downloads, and the orderly stop.
#include "support/addon_fixture.h"
#include "support/eventually.h"
#include "support/fake_ytdlp.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include "services/web_video/downloads.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace quillmarsh {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* VIDEO_URL = "https://video.example/w";
// Passed to each eventually and eventually_is here. It is far above the limits the tests set (300
// ms, 500 ms, 3 s), so a loaded machine has room before a wait fails.
constexpr auto WAIT = 30s;

// The whole text must match a lower-case version 4 UUID: the third group starts with 4 and the
// fourth with 8, 9, a or b. An empty string does not match.
bool is_uuid(const std::string& text) {
  static const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, pattern);
}

class WebVideoRoutes : public ::testing::Test {
 protected:
  // The first call to server(), so this also creates it. Doing it here and not in a constructor
  // lets the virtual call reach a derived fixture's override.
  void SetUp() override { use(fake_.program()); }

  // Downloads must be over before the members go: a yt-dlp still running would be using folders
  // that fake_ and media_ are about to give up. The wait also fails a test that leaves a download
  // which cannot be stopped.
  void TearDown() override {
    auto& downloads = *server().state().web_video_downloads;
    downloads.stop();
    EXPECT_TRUE(test::eventually([&] { return downloads.running() == 0; }, WAIT));
  }

  // Virtual so that a derived fixture can build the server with other options. Later calls return
  // the same server, so limits set on its state stay for the whole test.
  virtual test::TestServer& server() {
    if (!server_) server_ = std::make_unique<test::TestServer>();
    return *server_;
  }

  void use(const fs::path& program) { server().state().web_video_downloads->set_program(program.string()); }

  // The query is appended as given, with its own "?", so a test decides on the encoding and can
  // leave the field out or send it twice.
  test::HttpResponse drm_check(const std::string& query) {
    return server().request("GET", "/api/settings/svp/web/drm-check" + query);
  }

  // Returns whatever the server answers, refusals included; play_ok is for requests that must be
  // accepted.
  test::HttpResponse play(const std::string& body) {
    return server().request("POST", "/api/settings/svp/web/play", {{"Content-Type", "application/json"}}, body);
  }

  // Starts a download and returns its id, or an empty string when the server refused. The checks
  // are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::string play_ok(const json& body) {
    const auto answer = play(body.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200) return {};
    // A missing download_id becomes an empty string, which then fails the UUID check instead of
    // throwing.
    const auto id = answer.json().value("download_id", "");
    EXPECT_TRUE(is_uuid(id)) << answer.body;
    // Comparing the whole object makes an additional field a failure too.
    EXPECT_EQ(answer.json(), (json{{"download_id", id}, {"status", "downloading"}}));
    return id;
  }

  json status(const std::string& id) {
    const auto answer = server().request("GET", "/api/settings/svp/web/status/" + id);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? answer.json() : json();
  }

  // The status once it is no longer downloading.
  json finished(const std::string& id) {
    json last;
    // Both "ready" and "failed" end the wait, so the caller still has to check which one it got.
    EXPECT_TRUE(test::eventually_is([&] { return status(id); },
                                    [](const json& s) { return s.value("status", "") != "downloading"; }, WAIT, &last));
    return last;
  }

  bool any_metadata_run() const {
    const auto calls = fake_.calls();
    return std::any_of(calls.begin(), calls.end(), [](const auto& call) {
      return std::find(call.arguments.begin(), call.arguments.end(), "--dump-json") != call.arguments.end();
    });
  }

  // Each download gets a folder in here named after its id. Refusal tests check that this
  // directory does not exist at all, so nothing may create it ahead of the first accepted
  // download.
  fs::path downloads_dir() { return server().data_dir() / "web_downloads"; }

  // Declared before server_, and so destroyed after it: the program and the media files outlive
  // the server that uses them.
  test::FakeYtDlp fake_;
  test::TempDir media_;
  std::unique_ptr<test::TestServer> server_;
};

TEST_F(WebVideoRoutes, DrmCheckAnswersFromTheDescription) {
  struct Case {
    const char* name;
    json dump;
    int status;
    std::string body;
  };
  // The presence of drm_style counts, not its value: null gives drm true, and the "live" case
  // without the key gives false. On a failed run the error text is trimmed and searched for "DRM"
  // in capitals, so "Drm" is an ordinary failure with 500.
  const std::vector<Case> cases = {
      {"drm style null", {{"stdout", R"({"drm_style":null,"title":"T"})"}}, 200,
       R"({"drm":true,"live":false,"title":"T"})"},
      {"live", {{"stdout", R"({"live_status":"is_upcoming","title":"Soon"})"}}, 200,
       R"({"drm":false,"live":true,"title":"Soon"})"},
      {"refused for DRM",
       {{"stderr", "  ERROR: [generic] DRM protected\n"}, {"exit", 1}}, 200,
       R"({"drm":true,"error":"ERROR: [generic] DRM protected","live":false,"title":null})"},
      {"other refusal", {{"stderr", "ERROR: boom\n"}, {"exit", 1}}, 500, R"({"detail":"yt-dlp failed: ERROR: boom"})"},
      {"other letter case", {{"stderr", "ERROR: Drm\n"}, {"exit", 2}}, 500, R"({"detail":"yt-dlp failed: ERROR: Drm"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same address is asked about in each case with a different description, so an answer kept
    // from an earlier case would fail the next one.
    fake_.behave({{"dump", c.dump}});
    const auto answer = drm_check("?url=https%3A%2F%2Fvideo.example%2Fw");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  const auto calls = fake_.calls();
  // back() on an empty vector is undefined, so the test has to stop here if nothing was recorded.
  ASSERT_FALSE(calls.empty());
  // The address was sent percent-encoded and must arrive decoded. The "--" before it ends yt-dlp's
  // options, so an address can never be read as one.
  EXPECT_EQ(calls.back().arguments, (std::vector<std::string>{"--dump-json", "--no-playlist", "--", VIDEO_URL}));

  // No JSON at all, and two values where one is expected. Only the start of the detail is
  // compared, since the rest is the parser's own wording.
  for (const char* output : {"", "{} {}"}) {
    fake_.behave({{"dump", {{"stdout", output}}}});
    const auto answer = drm_check(std::string("?url=") + VIDEO_URL);
    EXPECT_EQ(answer.status, 500) << output;
    EXPECT_TRUE(answer.json().value("detail", "").starts_with("Failed to parse yt-dlp JSON output: ")) << answer.body;
  }
}

TEST_F(WebVideoRoutes, DrmCheckRefusesBadQueriesAndAddressesBeforeAnyMetadataRun) {
  // A description that would succeed, so an address that slipped through would show as a 200 and
  // as a recorded run.
  fake_.behave({{"dump", {{"stdout", R"({"title":"T"})"}}}});
  struct Case {
    std::string query;
    std::string body;
  };
  // Faults of the query itself are answered in plain text, faults of the address as JSON with a
  // detail. "%20%20" is decoded before the check and counts as empty.
  const std::vector<Case> cases = {
      {"", "Failed to deserialize query string: missing field `url`"},
      {"?other=1", "Failed to deserialize query string: missing field `url`"},
      {"?url=https://a.example/&url=https://b.example/", "Failed to deserialize query string: duplicate field `url`"},
      {"?url=%20%20", R"({"detail":"URL cannot be empty"})"},
      {"?url=-x", R"({"detail":"URL must be an http or https address"})"},
      {"?url=--exec%20id", R"({"detail":"URL must be an http or https address"})"},
      {"?url=ftp://h/x", R"({"detail":"URL must be an http or https address"})"},
      {"?url=notaurl", R"({"detail":"URL must be an http or https address"})"},
  };
  for (const auto& c : cases) {
    const auto answer = drm_check(c.query);
    EXPECT_EQ(answer.status, 400) << c.query;
    EXPECT_EQ(answer.body, c.body) << c.query;
  }
  // Says nothing of the version check, which does come before the address checks: without a
  // working yt-dlp a blank address gets 503, not 400.
  EXPECT_FALSE(any_metadata_run());
}

TEST_F(WebVideoRoutes, MissingFailingOrHangingYtDlpCountsAsNotInstalled) {
  // Shortened for the hanging case, where each request has to wait for this limit to run out.
  server().state().web_video_downloads->version_limit = 300ms;
  struct Case {
    const char* name;
    bool present;
    const char* version;
  };
  const Case cases[] = {{"missing", false, "ok"}, {"failing", true, "fail"}, {"hanging", true, "hang"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.present ? fake_.program() : fake_.missing());
    fake_.behave({{"version", c.version}});
    // A good address, a blank one and one that is no address get the same 503, which fixes the
    // order: yt-dlp is looked for before the address is judged.
    for (const char* query : {"?url=https://video.example/w", "?url=%20", "?url=-x"}) {
      const auto answer = drm_check(query);
      EXPECT_EQ(answer.status, 503) << query;
      EXPECT_EQ(answer.body, R"({"detail":"yt-dlp is not installed or not found in PATH"})") << query;
    }
    const auto answer = play(json{{"url", VIDEO_URL}}.dump());
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body,
              R"({"detail":"yt-dlp is not installed or not found in PATH. Install it with: pip install yt-dlp"})");
  }
  // With no usable yt-dlp, neither route may get as far as a metadata run, a download or a folder
  // on disk.
  EXPECT_FALSE(any_metadata_run());
  EXPECT_TRUE(fake_.downloads().empty());
  EXPECT_FALSE(fs::exists(downloads_dir()));
}

TEST_F(WebVideoRoutes, AMetadataRunPastItsLimitIsKilled) {
  // The limit also shows in the answer's text, as "500 ms", so the two must change together.
  server().state().web_video_downloads->metadata_limit = 500ms;
  fake_.behave({{"dump", {{"hang", true}}}});
  const auto answer = drm_check(std::string("?url=") + VIDEO_URL);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"detail":"Failed to run yt-dlp: yt-dlp took longer than 500 ms"})");
  const auto calls = fake_.calls();
  ASSERT_FALSE(calls.empty());
  // The hung metadata run is the last one started, hence the last recorded.
  const pid_t hung = calls.back().pid;
  // The answer alone does not prove the kill, so the process itself is watched until it is gone.
  EXPECT_TRUE(test::eventually([&] { return !test::process_running(hung); }, WAIT));
}

TEST_F(WebVideoRoutes, PlayRefusesBadBodiesAndAddressesBeforeStartingAnything) {
  struct Case {
    std::string content_type;
    std::string body;
    int status;
    std::string answer;
  };
  // The cases follow the order of the checks: content type (415), shape of the body (422), then
  // the address (400). The first has a valid body, so its content type alone is refused. A missing
  // url is 422 here but 400 in the query of the DRM check.
  const std::vector<Case> cases = {
      {"text/plain", R"({"url":"https://video.example/w"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"application/json", R"({"quality":"720p"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `url`"},
      {"application/json", R"({"url":"   "})", 400, R"({"detail":"URL cannot be empty"})"},
      {"application/json", R"({"url":"--version"})", 400, R"({"detail":"URL must be an http or https address"})"},
      {"application/json", R"({"url":"ftp://h/x","quality":"4k"})", 400,
       R"({"detail":"URL must be an http or https address"})"},
  };
  for (const auto& c : cases) {
    // Sent directly because play() fixes the content type to JSON.
    const auto answer =
        server().request("POST", "/api/settings/svp/web/play", {{"Content-Type", c.content_type}}, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
  EXPECT_TRUE(fake_.downloads().empty());
  EXPECT_FALSE(fs::exists(downloads_dir()));
}

TEST_F(WebVideoRoutes, UnknownDownloadIsNotFound) {
  // An id that is not even a UUID is treated as any unknown one, and is repeated in the message.
  const auto answer = server().request("GET", "/api/settings/svp/web/status/nope");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, R"({"detail":"Download 'nope' not found"})");
}

// The outcomes a download's status reports, one behaviour of yt-dlp each.
TEST_F(WebVideoRoutes, DownloadOutcomes) {
  // Long enough for a loaded machine to start the stand-in and hear its first line.
  server().state().web_video_downloads->idle_limit = 3s;
  const fs::path clip = media_ / "clip.mp4";
  test::write_small_mp4(clip);
  // A line that is not UTF-8 ends the reading: the line after it is never read.
  const std::string unreadable = "W2Rvd25sb2FkXSD//iA2MC4wJQpbZG93bmxvYWRdIDgwLjAlIG9mIDFNaUIK";  // "[download] \xff\xfe 60.0%\n[download] 80.0% of 1MiB\n"
  struct Case {
    const char* name;
    json download;
    std::string status;
    // JSON and not a string, so that a case can expect null for no error.
    json error;
    json progress;
    bool file;  // filename is the file the fake wrote (T-w.mp4 in the download's folder)
  };
  // A failed download keeps the last percentage read: 45.3 stays after exit 1, 0 when no line
  // came. A finished one reports 100 even if its lines stopped at 30.0 or gave no percentage.
  // Death by a signal has no exit code and is reported as -1. The "3 s" in the errors is the
  // idle_limit set above.
  const std::vector<Case> cases = {
      {"exit 1", {{"lines", {"[download]  45.3% of 1MiB"}}, {"exit", 1}}, "failed", "yt-dlp exited with status: 1",
       45.3, false},
      {"a signal", {{"lines", {"[download]  10.0% of 1MiB"}}, {"kill_self", true}}, "failed",
       "yt-dlp exited with status: -1", 10, false},
      {"silent from the start", {{"silent", 60}}, "failed", "yt-dlp made no progress for 3 s", 0, false},
      {"silent after a line", {{"lines", {"[download]  5.0% of 1MiB"}}, {"linger", 60}}, "failed",
       "yt-dlp made no progress for 3 s", 5, false},
      {"unreadable line", {{"lines", {"[download]  20.0% of 1MiB"}}, {"raw", unreadable}, {"exit", 1}}, "failed",
       "yt-dlp exited with status: 1", 20, false},
      {"merged",
       {{"lines",
         {"[download] Destination: {dir}/T-w.f137.mp4", "[download]  45.3% of 1MiB", "[download] 100% of 1MiB",
          "[Merger] Merging formats into \"{out}\""}},
        {"write", {{"source", clip.string()}}}},
       "ready", nullptr, 100, true},
      {"already downloaded, no quotes",
       {{"lines", {"[download] {out} has already been downloaded"}}, {"write", {{"source", clip.string()}}}}, "ready",
       nullptr, 100, true},
      {"already downloaded, quoted",
       {{"lines", {"[download]  30.0% of 1MiB", "[download] \"{out}\" has already been downloaded"}},
        {"write", {{"source", clip.string()}}}},
       "ready", nullptr, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the request, when the download's id and folder are not yet known; that is why the
    // lines name their paths as {dir} and {out}.
    fake_.behave({{"download", c.download}});
    const auto id = play_ok({{"url", VIDEO_URL}, {"quality", "720p"}});
    const auto outcome = finished(id);
    EXPECT_EQ(outcome["status"], c.status) << outcome;
    EXPECT_EQ(outcome["error"], c.error) << outcome;
    EXPECT_EQ(outcome["progress"], c.progress) << outcome;
    const auto expected_file = (downloads_dir() / id / "T-w.mp4").string();
    if (c.file) {
      EXPECT_EQ(outcome["filename"], expected_file) << outcome;
      // canonical resolves symbolic links in the temporary path and throws if the file does not
      // exist, so this also proves the file is on disk.
      EXPECT_TRUE(server().state().web_video_downloads->is_ready_file(fs::canonical(expected_file)));
    } else {
      // A failed download may not name the final file; what it reports instead is left open.
      EXPECT_NE(outcome["filename"], expected_file) << outcome;
    }
  }
}

TEST_F(WebVideoRoutes, OneAddressTwiceGetsTwoDownloadsInFoldersOfTheirOwn) {
  const fs::path release = media_ / "release";
  fake_.behave({{"download", {{"hold", release.string()}}}});
  const auto first = play_ok({{"url", VIDEO_URL}});
  const auto second = play_ok({{"url", VIDEO_URL}});
  ASSERT_NE(first, second);
  EXPECT_EQ(status(first)["status"], "downloading");
  EXPECT_EQ(status(second)["status"], "downloading");
  EXPECT_TRUE(fs::is_directory(downloads_dir() / first));
  EXPECT_TRUE(fs::is_directory(downloads_dir() / second));
  std::vector<test::FakeYtDlp::Call> calls;
  // A download is accepted before its process is sure to have been recorded, so the test waits for
  // both runs.
  ASSERT_TRUE(test::eventually_is([&] { return fake_.downloads(); }, [](const auto& c) { return c.size() == 2; },
                                  WAIT, &calls));
  std::vector<std::string> templates;
  for (const auto& call : calls) {
    const auto at = std::find(call.arguments.begin(), call.arguments.end(), "-o");
    // Guards the next line, which reads the argument after "-o".
    ASSERT_NE(at, call.arguments.end());
    templates.push_back(*(at + 1));
  }
  // The two processes may be recorded in either order, so both lists are sorted before they are
  // compared.
  std::sort(templates.begin(), templates.end());
  std::vector<std::string> expected = {(downloads_dir() / first / "%(title)s-%(id)s.%(ext)s").string(),
                                       (downloads_dir() / second / "%(title)s-%(id)s.%(ext)s").string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(templates, expected);
  // Creating the file, even empty, lets both downloads finish.
  test::write_file(release, "");
  EXPECT_EQ(finished(first)["status"], "ready");
  EXPECT_EQ(finished(second)["status"], "ready");
}

TEST_F(WebVideoRoutes, AFourthDownloadWaitsForOneOfThreeToEnd) {
  const fs::path release = media_ / "release";
  fake_.behave({{"download", {{"hold", release.string()}}}});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(play_ok({{"url", VIDEO_URL}, {"quality", "480p"}}));
  // The fourth request is not queued: it gets 503 at once, and the caller has to ask again later.
  const auto refused = play(json{{"url", VIDEO_URL}}.dump());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            R"({"detail":"Too many web video downloads are running; try again when one has ended"})");
  // Three folders, not four: the refused request must leave nothing on disk.
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(downloads_dir())) folders += entry.is_directory() ? 1 : 0;
  EXPECT_EQ(folders, 3u);

  test::write_file(release, "");
  for (const auto& id : ids) EXPECT_EQ(finished(id)["status"], "ready");
  // Their places are free again.
  EXPECT_TRUE(test::eventually([&] { return server().state().web_video_downloads->running() == 0; }, WAIT));
  // The release file is still there, so this download is not held and can finish straight away.
  const auto again = play_ok({{"url", VIDEO_URL}});
  EXPECT_EQ(finished(again)["status"], "ready");
}

TEST_F(WebVideoRoutes, TheOrderlyStopEndsARunningDownloadsProcessGroup) {
  fake_.behave({{"download", {{"lines", {"[download]  12.0% of 1MiB"}}, {"child", true}, {"linger", 120}}}});
  const auto id = play_ok({{"url", VIDEO_URL}});
  // Progress 12 proves that the process runs and its output is being read; stopping earlier could
  // miss the download altogether.
  ASSERT_TRUE(test::eventually([&] { return status(id)["progress"] == 12; }, WAIT)) << status(id);
  const auto child_pid_file = fake_.folder() / "child.pid";
  ASSERT_TRUE(test::eventually([&] { return fs::exists(child_pid_file); }, WAIT));
  const pid_t ytdlp = fake_.downloads().at(0).pid;
  const pid_t helper = std::stoi(test::read_file(child_pid_file));
  // Both must be alive first, or the check after the stop would pass without proving anything.
  ASSERT_TRUE(test::process_running(ytdlp));
  ASSERT_TRUE(test::process_running(helper));

  // shutdown() is a coroutine, so it gets an io_context of its own, run on this thread until the
  // work is done. get() then rethrows any exception it ended with.
  boost::asio::io_context io;
  auto stopped = boost::asio::co_spawn(io, server().state().shutdown(), boost::asio::use_future);
  io.run();
  stopped.get();
  // Ending yt-dlp alone would leave the helper behind, so both processes have to go.
  EXPECT_TRUE(test::eventually([&] { return !test::process_running(ytdlp) && !test::process_running(helper); }, WAIT));
  // The status route still answers after shutdown(), and the stopped download reads like one
  // killed by a signal: failed, -1, with its last progress kept.
  const auto outcome = finished(id);
  EXPECT_EQ(outcome["status"], "failed");
  EXPECT_EQ(outcome["error"], "yt-dlp exited with status: -1");
  EXPECT_EQ(outcome["progress"], 12);
}

// The exact call of acceptance: a 4k download whose merged file becomes the
// download's file, and no request of any kind reaches the SVP add-on, which
// runs meanwhile.
class WebVideoWithSvp : public WebVideoRoutes {
 protected:
  test::TestServer& server() override {
    if (!server_) {
      // Chosen before the options are built, because the lambda below copies the port.
      svp_port_ = test::free_port();
      server_ = std::make_unique<test::TestServer>(test::TestServer::Options{
          .prepare = [](const fs::path& data_dir) { test::make_fixture_addon(data_dir, "svp", json{{"svp", true}}); },
          .addon_options =
              [port = svp_port_](addons::manager::ManagerOptions& options) {
                options.sidecar_port = [port](std::string_view) { return port; };
              }});
    }
    return *server_;
  }

  void TearDown() override {
    // Downloads end first, then the add-on is stopped through its route while the server can still
    // answer.
    WebVideoRoutes::TearDown();
    server().request("POST", "/api/addons/svp/stop");
  }

  std::uint16_t svp_port_ = 0;
};

TEST_F(WebVideoWithSvp, AFinishedDownloadIsReadyAndNothingReachesTheSidecar) {
  const auto started = server().request("POST", "/api/addons/svp/start");
  // Without a running add-on, the empty list of requests at the end would prove nothing.
  ASSERT_EQ(started.status, 200) << started.body;

  fake_.behave({{"dump", {{"stdout", R"({"drm_style":null,"title":"T"})"}}}});
  const auto checked = drm_check(std::string("?url=") + VIDEO_URL);
  EXPECT_EQ(checked.status, 200);
  EXPECT_EQ(checked.json(), (json{{"drm", true}, {"live", false}, {"title", "T"}}));

  const fs::path clip = media_ / "clip.mp4";
  test::write_small_mp4(clip);
  fake_.behave({{"download",
                 {{"lines",
                   {"[download] Destination: {dir}/T-w.f401.mp4", "[download]  45.3% of ~ 1.00MiB",
                    "[download] 100% of 1.00MiB", "[Merger] Merging formats into \"{out}\""}},
                  {"write", {{"source", clip.string()}, {"title", "T"}, {"id", "w"}, {"ext", "mp4"}}}}}});
  const auto id = play_ok({{"url", VIDEO_URL}, {"quality", "4k"}});
  const auto folder = downloads_dir() / id;
  const auto outcome = finished(id);
  // The whole object is compared, so a missing or additional field fails as well.
  EXPECT_EQ(outcome, (json{{"download_id", id},
                           {"status", "ready"},
                           {"progress", 100},
                           {"filename", (folder / "T-w.mp4").string()},
                           {"error", nullptr}}));
  // JSON numbers 100 and 100.0 compare equal, so the text is checked too: a finished download must
  // be written as 100.
  EXPECT_EQ(outcome["progress"].dump(), "100");
  const auto downloads = fake_.downloads();
  ASSERT_EQ(downloads.size(), 1u);
  // The full command in order. The quality "4k" becomes a height of at most 2160, with plain
  // "best" as the last resort, and the address again comes after "--".
  EXPECT_EQ(downloads[0].arguments,
            (std::vector<std::string>{"--no-playlist", "--newline", "--progress", "-f",
                                      "bestvideo[height<=2160]+bestaudio/best[height<=2160]/best",
                                      "--merge-output-format", "mp4", "-o",
                                      (folder / "%(title)s-%(id)s.%(ext)s").string(), "--", VIDEO_URL}));
  // Checked last, so that it covers the DRM check, the download and the status requests together.
  EXPECT_TRUE(test::recorded_requests(server().data_dir(), "svp").empty());
}

}  // namespace
}  // namespace quillmarsh

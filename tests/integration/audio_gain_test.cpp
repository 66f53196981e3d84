// POST /api/settings/audio-gain against the real ffmpeg, with sound whose
// peaks are made exact at test time.
#include "support/media_fixtures.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>

using namespace quillmarsh;
using nlohmann::json;

namespace fs = std::filesystem;

namespace {

// A clip whose sound is a 441 Hz sine (exactly 100 samples a period, so a
// sample falls on every crest) peaking at `peak_db` dBFS.
void write_clip(const fs::path& path, double peak_db) {
  // Decibels become an amplitude by 10^(dB/20): -0.5 gives 0.944061 and -8 gives 0.398107. The
  // sound is stored as 16-bit PCM, because a lossy codec could shift the peak.
  test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:duration=2:rate=25", "-f", "lavfi", "-i",
                    fmt::format("aevalsrc={:.6f}*sin(2*PI*441*t):s=44100:d=2", std::pow(10.0, peak_db / 20)), "-c:v",
                    "libx264", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-shortest", path.string()});
}

// Files for the whole suite, made once because each clip takes an ffmpeg run. The tests only read
// them.
struct Fixtures {
  test::TempDir dir;
  fs::path watched = dir / "watched";
  fs::path grown_up = dir / "grown_up";

  Fixtures() {
    fs::create_directories(watched);
    fs::create_directories(grown_up);
    write_clip(watched / "loud.mkv", -0.5);
    write_clip(watched / "quiet.mkv", -8);
    test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:duration=1:rate=25", "-c:v", "libx264",
                      (watched / "silent_film.mp4").string()});
    fs::copy_file(watched / "loud.mkv", grown_up / "loud.mkv");
    // A valid clip with sound that lies in neither watched folder, so only its place can be the
    // reason for refusing it.
    fs::copy_file(watched / "loud.mkv", dir / "outside.mkv");
    std::ofstream(watched / "x.mp4") << "not a video at all\n";
    // Opening this FIFO blocks as long as nobody writes to it, which gives a measurement that
    // never ends. A constructor cannot use ASSERT, so a failure is thrown.
    if (::mkfifo((watched / "stuck.mkv").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
};

class AudioGain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixtures = new Fixtures; }
  static void TearDownTestSuite() {
    delete fixtures;
    fixtures = nullptr;
  }

  // The server, and with it the database, is new for every test, so the folders are registered
  // here and not with the shared files.
  AudioGain() {
    add_directory(1, fixtures->watched, "");
    add_directory(2, fixtures->grown_up, "family_safe = 0");
  }

  // The id and path are bound, but settings is pasted into the SQL as it stands and must be a list
  // of assignments: "family_safe = 0" becomes "SET family_safe = 0 WHERE id = 2". Empty leaves the
  // row's defaults.
  void add_directory(std::int64_t id, const fs::path& folder, const std::string& settings) {
    auto connection = server.state().libraries.primary()->pool().get();
    SQLite::Statement insert(*connection, "INSERT INTO watch_directories (id, path, name) VALUES (?1, ?2, 'Media')");
    insert.bind(1, id);
    insert.bind(2, folder.string());
    insert.exec();
    if (!settings.empty()) connection->exec(fmt::format("UPDATE watch_directories SET {} WHERE id = {}", settings, id));
  }

  // The Content-Type is needed; the same request without it is answered with 415.
  test::HttpResponse gain(const std::string& body) {
    return server.request("POST", "/api/settings/audio-gain", {{"Content-Type", "application/json"}}, body);
  }

  // The gain answered for `body`; the answer must be 200 with gain_db alone.
  json gain_of(const json& body) {
    auto answer = gain(body.dump());
    EXPECT_EQ(answer.status, 200) << body << ": " << answer.body;
    const auto* type = answer.header("Content-Type");
    EXPECT_TRUE(type != nullptr && *type == "application/json") << body;
    auto value = answer.json();
    EXPECT_EQ(value.size(), 1u) << answer.body;
    // Null is a real answer, so a missing member is turned into "absent" and cannot pass for it.
    return value.value("gain_db", json("absent"));
  }

  static std::string path(const std::string& name) { return (fixtures->watched / name).string(); }

  static inline Fixtures* fixtures = nullptr;
  test::TestServer server;
};

}  // namespace

TEST_F(AudioGain, MeasuresThePeakOfTheSound) {
  const auto loud = gain_of({{"file_path", path("loud.mkv")}});
  ASSERT_TRUE(loud.is_number()) << loud;
  // The figures fit a peak brought down to -2 dBFS: -0.5 and a gain of -1.5 make -2.
  EXPECT_NEAR(loud.get<double>(), -1.5, 0.1);
  // A peak of -8 dBFS is not raised: the gain is exactly 0, which is a measured result and differs
  // from the null for no gain.
  EXPECT_EQ(gain_of({{"file_path", path("quiet.mkv")}}), json(0.0));
  // Other members do not matter; the path is admitted in its canonical form.
  const auto again = gain_of({{"file_path", path("../watched/loud.mkv")}, {"other", 1}});
  ASSERT_TRUE(again.is_number()) << again;
  EXPECT_NEAR(again.get<double>(), -1.5, 0.1);
}

TEST_F(AudioGain, AnythingElseHasNoGain) {
  // First bodies of the wrong shape, then paths that are not admitted or do not exist, then files
  // without a usable sound track. They all get the same 200 with null, so the answer does not tell
  // which reason applied.
  const json cases[] = {
      json::array({path("loud.mkv")}),
      json::object(),
      {{"file_path", 5}},
      {{"file_path", nullptr}},
      {{"path", path("loud.mkv")}},
      json(path("loud.mkv")),
      json(nullptr),
      {{"file_path", (fixtures->dir / "outside.mkv").string()}},
      {{"file_path", "/etc/hostname"}},
      {{"file_path", path("absent.mkv")}},
      {{"file_path", ""}},
      {{"file_path", path("x.mp4")}},
      {{"file_path", path("silent_film.mp4")}},
  };
  for (const auto& body : cases) EXPECT_EQ(gain_of(body), json(nullptr)) << body;
}

TEST_F(AudioGain, RefusalsOfTheBodyReader) {
  EXPECT_EQ(server.request("POST", "/api/settings/audio-gain", {}, json{{"file_path", path("loud.mkv")}}.dump()).status,
            415);
  // Text that is not complete JSON is refused with 400, whereas valid JSON of the wrong shape gets
  // a null gain.
  EXPECT_EQ(gain("{\"file_path\":").status, 400);
}

TEST_F(AudioGain, TheCallersScopeDecides) {
  const json body = {{"file_path", (fixtures->grown_up / "loud.mkv").string()}};
  EXPECT_TRUE(gain_of(body).is_number());
  // Locking family mode hides the folder marked family_safe = 0 from the next request, even though
  // the same file has just been measured. The other folder still answers.
  server.state().family_mode_locked = true;
  EXPECT_EQ(gain_of(body), json(nullptr));
  EXPECT_TRUE(gain_of({{"file_path", path("loud.mkv")}}).is_number());
}

TEST_F(AudioGain, AMeasurementThatHangsEndsAtTheLimit) {
  server.state().probe_time_limit = std::chrono::milliseconds(300);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(gain_of({{"file_path", path("stuck.mkv")}}), json(nullptr));
  // The limit is 300 ms. The ten seconds leave room for a slow machine and still catch a
  // measurement that waits on the FIFO.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

// What an open page hears of changes to the music index: `music_updated`
// on the library's event stream when a scan, the watcher or a directory
// change writes tracks, coalesced so that a burst of files gives a few
// events and the last change is always told. The real server, watcher and
// queue over a temporary folder, with generated audio files.
#include "services/directory_watcher/watcher.h"
#include "services/task_queue.h"
#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace tq = services::task_queue;
using Clock = std::chrono::steady_clock;

namespace {

const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};
constexpr int BURST = 50;

class MusicEvents : public ::testing::Test {
 protected:
  // One tagged file, copied under many names by the tests.
  static void SetUpTestSuite() {
    audio_ = new test::TempDir();
    test::write_tagged_audio(audio_->path() / "tone.mp3", 0.2,
                             {{"title", "Tone"}, {"artist", "Ann"}, {"album", "Tones"}});
  }
  static void TearDownTestSuite() {
    delete audio_;
    audio_ = nullptr;
  }
  static fs::path tone() { return audio_->path() / "tone.mp3"; }

  MusicEvents() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    watcher_ =
        test::start_watcher(server_.state_ptr(), io_.get_executor(), test::quick_watcher_timings());
    tq::start_task_queue(server_.state_ptr(), test::quick_queue_options());
  }

  ~MusicEvents() override {
    tq::stop_task_queue(server_.state());
    watcher_->shutdown();
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    // Work the watcher left on the pool ends (and resumes on the stopped loop) before the loop goes.
    server_.state().blocking_pool->join();
  }

  std::string uuid() { return server_.state().libraries.primary()->uuid(); }
  std::int64_t available_tracks() {
    auto connection = server_.state().libraries.primary()->pool().get();
    return connection->execAndGet("SELECT COUNT(*) FROM music_tracks WHERE is_available = 1").getInt64();
  }

  void add_folder() {
    const auto added = server_.request("POST", "/api/directories", JSON_TYPE, json{{"path", media_.string()}}.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    ASSERT_TRUE(test::eventually([&] { return watcher_->is_watching(uuid(), 1); }));
  }


  // Reads the stream until a music_updated event arrives (or `for_at_most`
  // passes, after which the connection is closed) and adds the events it
  // brought, each with the time it was read.
  struct Heard {
    json data;
    Clock::time_point at;
  };
  void listen(test::ClientConnection& stream, std::chrono::milliseconds for_at_most, std::vector<Heard>& heard) {
    // What is left over belongs to the stream it was read from.
    if (pending_stream_ != &stream) {
      pending_.clear();
      pending_stream_ = &stream;
    }
    const auto deadline = Clock::now() + for_at_most;
    const std::size_t before = heard.size();
    std::string marker = R"("type":"music_updated")";
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= std::chrono::milliseconds(0)) return;
      const auto text = stream.read_raw(left, marker);
      const auto at = Clock::now();
      pending_ += text;
      // Whole lines only; a partial one waits for the next read.
      const auto end = pending_.rfind('\n');
      if (end != std::string::npos) {
        std::istringstream lines(pending_.substr(0, end));
        pending_.erase(0, end + 1);
        for (std::string line; std::getline(lines, line);) {
          if (!line.starts_with("data: ")) continue;
          const auto envelope = json::parse(line.substr(6), nullptr, false);
          if (envelope.is_object() && envelope["type"] == "music_updated") heard.push_back({envelope["data"], at});
        }
      }
      if (heard.size() > before || text.empty()) return;
      // The event's text came without the end of its line: read on to it.
      if (pending_.find(marker) != std::string::npos) marker = "\n";
    }
  }

  static test::TempDir* audio_;
  test::TestServer server_;
  test::TempDir media_dir_;
  fs::path media_ = fs::canonical(media_dir_.path());
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<services::directory_watcher::DirectoryWatcher> watcher_;
  std::string pending_;
  const test::ClientConnection* pending_stream_ = nullptr;
};

test::TempDir* MusicEvents::audio_ = nullptr;

TEST_F(MusicEvents, AScanAFileCopiedInAndTheMusicSwitchTurnedOffAreEachAnnounced) {
  // Each step listens on a stream of its own, opened once the step before
  // was heard, so that no event of one step is taken for the next one's.
  fs::copy_file(tone(), media_ / "scanned.mp3");
  auto scan_stream = test::open_event_stream(server_);
  add_folder();
  std::vector<Heard> heard;
  listen(scan_stream, 10s, heard);
  ASSERT_FALSE(heard.empty()) << "no music_updated after the scan";
  EXPECT_EQ(heard.back().data, (json{{"library_id", uuid()}}));
  ASSERT_TRUE(test::eventually([&] { return available_tracks() == 1; }, 30s));

  heard.clear();
  auto copy_stream = test::open_event_stream(server_);
  const auto copied = Clock::now();
  fs::copy_file(tone(), media_ / "copied.mp3");
  listen(copy_stream, 10s, heard);
  ASSERT_FALSE(heard.empty()) << "no music_updated after the copy";
  EXPECT_EQ(heard.back().data, (json{{"library_id", uuid()}}));
  EXPECT_LT(heard.back().at - copied, 5s);
  EXPECT_EQ(available_tracks(), 2);

  heard.clear();
  auto switch_stream = test::open_event_stream(server_);
  const auto switched = server_.request("PATCH", "/api/directories/1", JSON_TYPE, R"({"show_music":false})");
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(available_tracks(), 0);
  listen(switch_stream, 10s, heard);
  ASSERT_FALSE(heard.empty()) << "no music_updated after the switch";
  EXPECT_EQ(heard.back().data, (json{{"library_id", uuid()}}));
}

TEST_F(MusicEvents, ABurstOfFiftyFilesGivesAFewEventsAndTheLastOneFollowsTheLastTrack) {
  add_folder();
  auto stream = test::open_event_stream(server_);
  std::vector<Heard> heard;
  const auto started = Clock::now();
  for (int i = 0; i < BURST; ++i) fs::copy_file(tone(), media_ / ("burst" + std::to_string(i) + ".mp3"));
  const auto copied = Clock::now();
  // Until every track is in and an event came after the last file was
  // copied. Each read ends at the next event.
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    listen(stream, 10s, heard);
    if (available_tracks() == BURST && !heard.empty() && heard.back().at > copied) break;
  }
  ASSERT_EQ(available_tracks(), BURST);
  // The trailing event of the last import may still be on its way; this
  // last read ends the stream when nothing more comes.
  listen(stream, 2500ms, heard);
  const auto elapsed_s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  ASSERT_GE(heard.size(), 1u);
  EXPECT_LE(static_cast<std::int64_t>(heard.size()), elapsed_s + 2) << "over " << elapsed_s << " s";
  EXPECT_GT(heard.back().at, copied);
  EXPECT_EQ(available_tracks(), BURST);
}

}  // namespace

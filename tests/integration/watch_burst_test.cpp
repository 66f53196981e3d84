// The library follows the disk through bursts of changes: the real server,
// directory watcher and task queue with their default settings, real inotify
// on temporary folders and the real directory databases. Many files are
// copied, deleted, renamed and moved at once, and the test waits for the
// exact condition that the records equal the disk (the paths each directory
// database records, and each directory's counter). An open event stream
// whose reader fell behind is ended, so that the page reconnects and reads
// its lists anew.
#include "services/directory_watcher/watcher.h"
#include "services/events.h"
#include "services/task_queue.h"
#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/png_chunks.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <arpa/inet.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace tq = services::task_queue;

namespace {

const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};

// A tiny PNG whose content (and so whose image) is its own: a 1x1 grey
// picture with the number in a text entry.
void tiny_picture(const fs::path& path, int number) {
  std::ofstream out(path, std::ios::binary);
  out << test::png::picture_with_text({{"n", std::to_string(number)}});
}

void pictures(const fs::path& folder, const std::string& stem, int first, int count) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%04d.png", stem.c_str(), i);
    tiny_picture(folder / name, first + i);
  }
}

// The regular files below `root`, as absolute paths.
std::set<std::string> files_on_disk(const fs::path& root) {
  std::set<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) files.insert(it->path().string());
  return files;
}

// What the records say of one watched directory, and what the disk holds.
struct Standing {
  std::set<std::string> recorded;  // original_path of every file row
  std::int64_t images = -1;        // rows of images
  std::int64_t counter = -1;       // the directory's image_count, as the directory list shows it
  std::set<std::string> on_disk;

  bool matches() const {
    return recorded == on_disk && images == static_cast<std::int64_t>(on_disk.size()) && counter == images;
  }
};

void PrintTo(const Standing& s, std::ostream* out) {
  std::vector<std::string> only_recorded, only_on_disk;
  std::set_difference(s.recorded.begin(), s.recorded.end(), s.on_disk.begin(), s.on_disk.end(),
                      std::back_inserter(only_recorded));
  std::set_difference(s.on_disk.begin(), s.on_disk.end(), s.recorded.begin(), s.recorded.end(),
                      std::back_inserter(only_on_disk));
  *out << s.recorded.size() << " recorded, " << s.on_disk.size() << " on disk, " << s.images << " images, counter "
       << s.counter << "; " << only_recorded.size() << " recorded but gone (first: "
       << (only_recorded.empty() ? "-" : only_recorded.front()) << "), " << only_on_disk.size()
       << " on disk but not recorded (first: " << (only_on_disk.empty() ? "-" : only_on_disk.front()) << ")";
}

class WatchBurst : public ::testing::Test {
 protected:
  WatchBurst() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    // The program's own delays and queue: what a user meets.
    watcher_ = test::start_watcher(server_.state_ptr(), io_.get_executor());
    tq::start_task_queue(server_.state_ptr(), tq::QueueOptions{});
  }

  ~WatchBurst() override {
    tq::stop_task_queue(server_.state());
    watcher_->shutdown();
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    // Work the watcher left on the pool ends (and resumes on the stopped loop) before the loop goes.
    server_.state().blocking_pool->join();
  }

  // Adds `folder` as a watched directory and waits until its records hold
  // every file in it.
  std::int64_t watch(const fs::path& folder) {
    const auto added = server_.request("POST", "/api/directories", JSON_TYPE, json{{"path", folder.string()}}.dump());
    EXPECT_EQ(added.status, 200) << added.body;
    const auto id = added.json()["id"].get<std::int64_t>();
    EXPECT_TRUE(test::eventually([&] { return watcher_->is_watching(uuid(), id); }, 30s));
    EXPECT_TRUE(settled(id, folder, 60s));
    return id;
  }

  std::string uuid() { return server_.state().libraries.primary()->uuid(); }

  Standing standing(std::int64_t id, const fs::path& root) {
    Standing s;
    s.on_disk = files_on_disk(root);
    const auto file = server_.state().libraries.primary()->directory_dbs().base_dir() / (std::to_string(id) + ".db");
    try {
      SQLite::Database db(file.string(), SQLite::OPEN_READONLY, 5000);
      SQLite::Statement paths(db, "SELECT original_path FROM image_files");
      while (paths.executeStep()) s.recorded.insert(paths.getColumn(0).getString());
      SQLite::Statement images(db, "SELECT COUNT(*) FROM images");
      if (images.executeStep()) s.images = images.getColumn(0).getInt64();
    } catch (const std::exception&) {
      // Asked again at the next poll.
    }
    const auto directories = server_.request("GET", "/api/directories").json()["directories"];
    for (const auto& directory : directories)
      if (directory["id"] == id) s.counter = directory["image_count"].get<std::int64_t>();
    return s;
  }

  // Waits until directory `id`'s records equal what `root` holds.
  ::testing::AssertionResult settled(std::int64_t id, const fs::path& root, std::chrono::milliseconds within) {
    return test::eventually_is([&] { return standing(id, root); }, [](const Standing& s) { return s.matches(); },
                               within);
  }

  test::TestServer server_;
  test::TempDir work_;
  fs::path root_ = fs::canonical(work_.path());
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<services::directory_watcher::DirectoryWatcher> watcher_;
};

TEST_F(WatchBurst, AHundredFilesDeletedAtOnceAreNoLongerListed) {
  const auto folder = root_ / "pictures";
  pictures(folder, "img", 0, 250);
  const auto id = watch(folder);

  // One `rm` of a hundred names: unlinked in a tight loop.
  for (int i = 0; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "img%04d.png", i);
    fs::remove(folder / name);
  }
  EXPECT_TRUE(settled(id, folder, 60s));
  EXPECT_TRUE(test::eventually([&] { return server_.request("GET", "/api/images").json()["total"] == 150; }, 10s));
}

TEST_F(WatchBurst, CopiesDeletesRenamesAndMovesAtOnceLeaveTheRecordsEqualToTheDisk) {
  const auto first = root_ / "first";
  const auto second = root_ / "second";
  const auto staging = root_ / "staging";
  pictures(first / "doomed", "d", 0, 300);
  pictures(first / "album", "a", 1000, 150);
  pictures(first / "leaving", "m", 2000, 100);
  pictures(first, "k", 3000, 50);
  pictures(second, "s", 4000, 20);
  pictures(staging, "n", 5000, 400);
  const auto first_id = watch(first);
  const auto second_id = watch(second);

  // All at once: a copy into a new subfolder, deletes, a subfolder renamed,
  // files moved into the other watched folder.
  std::vector<std::thread> burst;
  burst.emplace_back([&] { fs::copy(staging, first / "arrived", fs::copy_options::recursive); });
  burst.emplace_back([&] {
    for (const auto& file : files_on_disk(first / "doomed")) fs::remove(file);
  });
  burst.emplace_back([&] { fs::rename(first / "album", first / "album-renamed"); });
  burst.emplace_back([&] {
    for (const auto& file : files_on_disk(first / "leaving")) fs::rename(file, second / fs::path(file).filename());
  });
  for (auto& thread : burst) thread.join();

  EXPECT_TRUE(settled(first_id, first, 90s));
  EXPECT_TRUE(settled(second_id, second, 30s));
  EXPECT_EQ(files_on_disk(first).size(), 50u + 150u + 400u);
  EXPECT_EQ(files_on_disk(second).size(), 120u);
}

// A client connection of its own with a small receive window, so that a
// reader that stops reading holds the server up after little data.
class SlowReader {
 public:
  explicit SlowReader(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int window = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SlowReader() { ::close(fd_); }

  bool connected() const { return connected_; }
  void send(const std::string& text) { EXPECT_EQ(::write(fd_, text.data(), text.size()), ssize_t(text.size())); }

  // Reads (only the last bytes are kept) until the answer ends: its last
  // chunk comes or the server closes. False when `within` passes first.
  bool answer_ends(std::chrono::milliseconds within) { return read_until("\r\n0\r\n\r\n", within, true); }

  // Reads until `marker` has come, the server closes (true only when
  // `or_closed`), or `within` passes.
  bool read_until(const std::string& marker, std::chrono::milliseconds within, bool or_closed = false) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    char piece[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t got = ::read(fd_, piece, sizeof piece);
      if (got <= 0) return or_closed || tail_.find(marker) != std::string::npos;
      tail_.append(piece, static_cast<std::size_t>(got));
      if (tail_.find(marker) != std::string::npos) return true;
      if (tail_.size() > 4 * marker.size() + 64) tail_.erase(0, tail_.size() - marker.size() - 32);
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string tail_;
};

TEST_F(WatchBurst, AnEventStreamWhoseReaderFellBehindEnds) {
  test::LogCapture logs;
  SlowReader reader(server_.port());
  ASSERT_TRUE(reader.connected());
  reader.send("GET /api/library/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n\r\n");
  ASSERT_TRUE(reader.read_until(R"("type":"connected")", 10s));

  // Far more than the channel holds while the reader reads nothing.
  const std::string padding(4096, 'x');
  for (int n = 0; n < 3000; ++n)
    services::events::broadcast_event(server_.state().events.library, "task_progress",
                                      {{"processed", n}, {"padding", padding}});

  // The reader comes back: its stream ends (the last chunk of the answer),
  // so the page reconnects instead of going on without what it lost.
  EXPECT_TRUE(reader.answer_ends(60s)) << "the stream went on after the reader fell behind";
  EXPECT_TRUE(logs.contains("SSE subscriber lagged by"));
}

}  // namespace

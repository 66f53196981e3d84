// What a share and a cast add to serving a file, and how fast a share's
// playback reaches its followers.
//
//   quillmarsh_bench_share_cast serve <video> <work dir>
//     Imports <video> into a library in <work dir> and serves it on a
//     loopback port in this process; prints the port and three paths to the
//     same bytes, one per line ("PORT=", "SHARE=", "CAST=", "IMAGE="), then
//     serves until standard input closes. bench/share-cast/run times them
//     with wrk beside nginx.
//   quillmarsh_bench_share_cast fanout <work dir> [subscribers] [syncs]
//     One share session with that many open event streams (200 by default)
//     and, beside it, one with a single stream: each sync (100 by default) is
//     timed from its answer until every stream has read it. Prints p50 and
//     p99 of both and marks OVER when the p99 at 200 reaches 50 ms.
//
// Anything unexpected (a refused request, a stream that ends, a message that
// never comes) ends the run with a message and status 1.
#include "../http_client.h"
#include "../serve_in_process.h"

#include "app/state.h"
#include "db/sqlite_process.h"
#include "services/importer/import.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillmarsh;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "bench/share-cast: " << why << "\n";
  std::exit(1);
}

struct Library {
  std::shared_ptr<app::AppState> state;
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
};

// A library in `work` whose one watched folder holds `video`, imported as the
// watcher would import it.
Library library_with(const fs::path& video, const fs::path& work) {
  Library made;
  made.state = app::AppState::create(work / "data", 0, 4);
  made.state->local_ip_lookup = [] { return std::optional<std::string>("127.0.0.1"); };
  auto& library = *made.state->libraries.primary();
  {
    auto connection = library.pool().get();
    SQLite::Statement insert(*connection, "INSERT INTO watch_directories (path, name) VALUES (?1, 'bench')");
    insert.bind(1, video.parent_path().string());
    insert.exec();
    made.directory_id = connection->getLastInsertRowid();
  }
  library.directory_dbs().get_pool(made.directory_id, db::OpenMode::OpenOrCreate);
  const auto imported = services::importer::import_file(*made.state, library, video.string(), made.directory_id, true);
  if (imported.status != services::importer::ImportStatus::Imported || !imported.image_id)
    fail("could not import " + video.string() + ": " + imported.message.value_or("?"));
  made.image_id = *imported.image_id;
  return made;
}

std::string create_share(bench::HttpClient& client, const Library& library) {
  const json body = {{"image_id", library.image_id}, {"directory_id", library.directory_id}, {"expires_in", 604800}};
  auto request = client.prepare(http::verb::post, "/api/share/create", body.dump());
  request.set(http::field::content_type, "application/json");
  return json::parse(client.expect(request).body()).at("token").get<std::string>();
}

int serve(const fs::path& video, const fs::path& work) {
  auto library = library_with(fs::canonical(video), work);
  bench::InProcessServer server(library.state, 4);
  bench::HttpClient client(server.port());
  const auto token = create_share(client, library);
  // The image route as the page asks for it: the address the share's own record gives.
  const auto info = json::parse(client.expect(http::verb::get, "/api/share/" + token + "/info").body());
  const auto image_url = info.at("image").at("url").get<std::string>();
  const auto media_id = library.state->cast_media.add(
      {.kind = services::cast::CastMediaEntry::Kind::File, .file = fs::canonical(video), .stream_id = {}});
  std::cout << "PORT=" << server.port() << "\n"
            << "SHARE=/api/share/" << token << "/hls/media\n"
            << "CAST=/api/cast-media/" << media_id << "/file/media" << video.extension().string() << "\n"
            << "IMAGE=" << image_url << "\n"
            << std::flush;
  for (std::string line; std::getline(std::cin, line);) {
  }
  bench::shut_down(*library.state);
  return 0;
}

// One open event stream, read on a thread of its own; `seen` is the last
// sync number it has read and when.
class Follower {
 public:
  Follower(std::uint16_t port, const std::string& token) : socket_(io_) {
    socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    const auto request = fmt::format("GET /api/share/{}/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", token, port);
    boost::asio::write(socket_, boost::asio::buffer(request));
    reader_ = std::thread([this] { read(); });
  }
  ~Follower() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    reader_.join();
  }

  // Waits until the stream has read sync `number`; when it did.
  Clock::time_point wait_for(long number) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_ >= number || ended_; }))
      fail(fmt::format("a stream did not read sync {} within 20 s", number));
    if (seen_ < number) fail("an event stream ended");
    return seen_at_;
  }
  bool connected() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return connected_ || ended_; });
    return connected_;
  }

 private:
  // Syncs carry current_time <n>.5; the text is searched as it comes, across reads.
  void read() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      boost::system::error_code error;
      const auto got = socket_.read_some(boost::asio::buffer(buffer), error);
      if (error) break;
      const auto now = Clock::now();
      pending.append(buffer, got);
      std::lock_guard lock(mutex_);
      if (!connected_ && pending.find("\"connected\"") != std::string::npos) connected_ = true;
      for (std::size_t at; (at = pending.find("\"current_time\":")) != std::string::npos;) {
        const auto end = pending.find_first_of(",}", at);
        if (end == std::string::npos) break;
        const double value = std::strtod(pending.c_str() + at + 15, nullptr);
        pending.erase(0, end);
        const long number = static_cast<long>(value);
        if (value - static_cast<double>(number) == 0.5 && number > seen_) {
          seen_ = number;
          seen_at_ = now;
        }
      }
      if (pending.size() > 65536) pending.erase(0, pending.size() - 64);
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  boost::asio::io_context io_;
  tcp::socket socket_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  bool ended_ = false;
  long seen_ = 0;
  Clock::time_point seen_at_{};
};

// Milliseconds from each sync's answer until the last of `followers` streams read it.
std::vector<double> fan_out(bench::InProcessServer& server, const Library& library, int followers, int syncs) {
  bench::HttpClient client(server.port());
  const auto token = create_share(client, library);
  std::vector<std::unique_ptr<Follower>> streams;
  for (int k = 0; k < followers; ++k) streams.push_back(std::make_unique<Follower>(server.port(), token));
  for (auto& stream : streams)
    if (!stream->connected()) fail("an event stream did not say connected");
  std::vector<double> samples;
  for (int k = 1; k <= syncs; ++k) {
    const json body = {{"is_playing", true}, {"current_time", k + 0.5}};
    auto request = client.prepare(http::verb::post, fmt::format("/api/share/{}/sync", token), body.dump());
    request.set(http::field::content_type, "application/json");
    client.expect(request);
    const auto answered = Clock::now();
    Clock::time_point last = answered;
    for (auto& stream : streams) last = std::max(last, stream->wait_for(k));
    samples.push_back(std::chrono::duration<double, std::milli>(last - answered).count());
  }
  return samples;
}

int fanout(const fs::path& work, int followers, int syncs) {
  // A file to share; the streams never fetch it.
  const auto video = work / "media" / "clip.mkv";
  fs::create_directories(video.parent_path());
  if (std::system(fmt::format("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                              "-t 1 -c:v libx264 -preset ultrafast '{}'",
                              video.string())
                      .c_str()) != 0)
    fail("ffmpeg could not make the clip");
  auto library = library_with(video, work);
  {
    bench::InProcessServer server(library.state, 4);
    fan_out(server, library, 1, 5);  // warm-up
    const auto one = fan_out(server, library, 1, syncs);
    const auto many = fan_out(server, library, followers, syncs);
    const double p99 = bench::percentile(many, 0.99);
    fmt::print("event fan-out, {} syncs, ms from the sync's answer until every stream has read it\n", syncs);
    fmt::print("{:>12} {:>9} {:>9}\n", "streams", "p50", "p99");
    fmt::print("{:>12} {:>9.2f} {:>9.2f}\n", 1, bench::percentile(one, 0.5), bench::percentile(one, 0.99));
    fmt::print("{:>12} {:>9.2f} {:>9.2f}{}\n", followers, bench::percentile(many, 0.5), p99,
               p99 < 50 ? "" : "  OVER (goal under 50 ms)");
  }
  bench::shut_down(*library.state);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  db::configure_sqlite_process();
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 4) return serve(argv[2], argv[3]);
    if (mode == "fanout" && argc >= 3)
      return fanout(argv[2], argc > 3 ? std::atoi(argv[3]) : 200, argc > 4 ? std::atoi(argv[4]) : 100);
  } catch (const std::exception& error) {
    fail(error.what());
  }
  std::cerr << "usage: " << argv[0] << " serve <video> <work dir> | fanout <work dir> [subscribers] [syncs]\n";
  return 2;
}

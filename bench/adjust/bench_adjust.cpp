// Adjustment speed on one 6000 x 4000 photo-like JPEG (made with libvips at
// run time), over HTTP on the program's own router, beside libvips doing the
// same pixel work in the same run:
//
//   preview  POST /api/images/{id}/preview-adjust {"brightness":20,"contrast":10}
//            (decode, the pixel operation, lossless WebP at full size) beside
//            `vips linear --uchar in.jpg out.webp[lossless,effort=0,Q=0] a b`
//            with a = f * k and b = 127 * (1 - k) for the brightness factor f
//            and the contrast factor k, at the encoder effort the program uses
//            (goal <= 1.5x)
//   apply    POST /api/images/{id}/adjust with the same values (decode, the
//            pixel operation, JPEG at quality 75, hashes, the backup, the
//            exchange and two flushes, the thumbnail) beside `vips linear`
//            to a JPEG at Q=75 followed by `vipsthumbnail -s 400` of it
//            (goal <= 2x)
//
// Each figure is the median of five runs, after one warm-up of each side.
// Everything lives in a fresh folder under the system temporary directory,
// removed afterwards; each preview is deleted once timed. Log lines below
// warnings are turned off. Any failure says why and exits 1.
#include "app/router_table.h"
#include "app/state.h"
#include "../serve_in_process.h"
#include "db/sqlite_process.h"
#include "server/server.h"
#include "services/images/adjust_preview.h"
#include "services/importer/image_codec.h"
#include "services/importer/import.h"
#include "util/log.h"
#include "util/process.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillmarsh;
using Clock = std::chrono::steady_clock;
namespace beast = boost::beast;
using boost::asio::ip::tcp;

constexpr int WIDTH = 6000;
constexpr int HEIGHT = 4000;
constexpr int RUNS = 5;

double seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// Smooth gradients with fine grain and a few hard edges, as photos have.
void make_photo(const std::filesystem::path& path) {
  auto xy = vips::VImage::xyz(WIDTH, HEIGHT);
  auto x = xy[0], y = xy[1];
  auto picture = (x * (200.0 / WIDTH) + y * (40.0 / HEIGHT))
                     .bandjoin(y * (180.0 / HEIGHT) + 30.0)
                     .bandjoin((x + y) * (120.0 / (WIDTH + HEIGHT)) + 60.0);
  auto blocks = ((x / 750).floor() + (y / 500).floor()).remainder_const({2.0}) * 35.0;
  picture = picture + blocks + vips::VImage::gaussnoise(WIDTH, HEIGHT, vips::VImage::option()->set("sigma", 8.0));
  picture = picture.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  picture.jpegsave(path.c_str(), vips::VImage::option()->set("Q", 85));
}

struct Answer {
  unsigned status = 0;
  std::string body;
};

Answer request(std::uint16_t port, beast::http::verb method, const std::string& target, const std::string& body = {}) {
  boost::asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  beast::http::request<beast::http::string_body> message(method, target, 11);
  message.set(beast::http::field::host, fmt::format("127.0.0.1:{}", port));
  if (!body.empty()) message.set(beast::http::field::content_type, "application/json");
  message.body() = body;
  message.prepare_payload();
  beast::http::write(socket, message);
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(boost::none);
  beast::http::read(socket, buffer, parser);
  return {parser.get().result_int(), parser.get().body()};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Median of RUNS timed calls of `once`, after one untimed warm-up.
double median_of_runs(const std::function<Clock::duration()>& once) {
  once();
  std::vector<double> runs;
  for (int run = 0; run < RUNS; ++run) runs.push_back(seconds(once()));
  return median(runs);
}

void report(const std::string& label, double measured, const std::string& peer_label, double peer, double goal) {
  const double ratio = measured / peer;
  fmt::print("{}: {:.2f} s | {}: {:.2f} s | ratio {:.2f} (goal <= {:.1f}){}\n", label, measured, peer_label, peer,
             ratio, goal, ratio <= goal ? "" : " OVER");
}

int run_bench() {
  util::log::set_level(spdlog::level::warn);
  services::importer::ensure_image_codec();
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmarsh-bench-adjust-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
  const std::filesystem::path root = pattern;
  struct RemoveRoot {
    std::filesystem::path path;
    ~RemoveRoot() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove_root{root};

  const auto photos = root / "photos";
  std::filesystem::create_directories(photos);
  const auto photo = photos / "photo.jpg";
  fmt::print("Making a {} x {} JPEG...\n", WIDTH, HEIGHT);
  make_photo(photo);

  auto state = app::AppState::create(root / "data", 0);
  auto library = state->libraries.primary();
  library->pool().get()->exec("INSERT INTO watch_directories (id, path, name) VALUES (1, '" + photos.string() +
                              "', 'bench')");
  library->directory_dbs().get_pool(1, db::OpenMode::OpenOrCreate);
  const auto imported = services::importer::import_file(*state, *library, photo.string(), 1, true);
  if (imported.status != services::importer::ImportStatus::Imported || !imported.image_id)
    throw std::runtime_error("the photo was not imported");
  const std::int64_t image_id = *imported.image_id;

  bench::InProcessServer served(state, 2);
  const std::uint16_t port = served.port();

  // --- Preview ---
  const int brightness = 20, contrast = 10;
  const std::string preview_target =
      fmt::format("/api/images/{}/preview-adjust?library_id=primary&directory_id=1", image_id);
  const std::string preview_body = fmt::format(R"({{"brightness":{},"contrast":{}}})", brightness, contrast);
  const auto preview_once = [&] {
    const auto began = Clock::now();
    const auto answer = request(port, beast::http::verb::post, preview_target, preview_body);
    const auto elapsed = Clock::now() - began;
    if (answer.status != 200)
      throw std::runtime_error(fmt::format("preview-adjust answered {}: {}", answer.status, answer.body));
    const std::string url = nlohmann::json::parse(answer.body).at("preview_url");
    const auto removed = request(port, beast::http::verb::delete_, url);
    if (removed.status != 200 || removed.body != R"({"deleted":1})")
      throw std::runtime_error(fmt::format("the preview could not be deleted: {} {}", removed.status, removed.body));
    return elapsed;
  };

  const double f = brightness / 100.0 + 1.0;
  const double k = (contrast + 100.0) / 100.0;
  const auto peer_out = root / "peer.webp";
  const std::string peer_target = fmt::format("{}[lossless,effort={},Q={}]", peer_out.string(),
                                              services::images::PREVIEW_WEBP_METHOD,
                                              services::images::PREVIEW_WEBP_QUALITY);
  const auto peer_once = [&] {
    // "--" before the operands: b is negative here.
    util::process::Options options{.argv = {"vips", "linear", "--uchar", "--", photo.string(), peer_target,
                                            fmt::format("{}", f * k), fmt::format("{}", 127.0 * (1.0 - k))}};
    const auto began = Clock::now();
    const auto result = util::process::run(options);
    const auto elapsed = Clock::now() - began;
    if (!result.success()) throw std::runtime_error("vips linear failed: " + result.err + result.start_error);
    std::filesystem::remove(peer_out);
    return elapsed;
  };

  fmt::print("Timing {} runs of each (after a warm-up)...\n", RUNS);
  const double peer = median_of_runs(peer_once);
  const double preview = median_of_runs(preview_once);
  report(fmt::format("preview-adjust {}x{} (median of {})", WIDTH, HEIGHT, RUNS), preview,
         "vips linear -> lossless WebP", peer, 1.5);

  // --- Apply ---
  // Each run rewrites the photo, so the next one names the content the previous one left.
  std::string current_hash;
  {
    auto connection = library->directory_dbs().get_pool(1).get();
    SQLite::Statement query(*connection, "SELECT file_hash FROM images WHERE id = ?1");
    query.bind(1, image_id);
    if (!query.executeStep()) throw std::runtime_error("the imported photo has no row");
    current_hash = query.getColumn(0).getString();
  }
  const std::string apply_target = fmt::format("/api/images/{}/adjust?library_id=primary&directory_id=1", image_id);
  const auto apply_once = [&] {
    const std::string body = fmt::format(R"({{"brightness":{},"contrast":{},"expected_file_hash":"{}"}})",
                                         brightness, contrast, current_hash);
    const auto began = Clock::now();
    const auto answer = request(port, beast::http::verb::post, apply_target, body);
    const auto elapsed = Clock::now() - began;
    if (answer.status != 200)
      throw std::runtime_error(fmt::format("adjust answered {}: {}", answer.status, answer.body));
    current_hash = nlohmann::json::parse(answer.body).at("file_hash");
    return elapsed;
  };
  const auto peer_jpeg = root / "peer.jpg";
  const auto peer_apply_once = [&] {
    util::process::Options linear{.argv = {"vips", "linear", "--uchar", "--", photo.string(),
                                           peer_jpeg.string() + "[Q=75]", fmt::format("{}", f * k),
                                           fmt::format("{}", 127.0 * (1.0 - k))}};
    util::process::Options thumbnail{
        .argv = {"vipsthumbnail", "-s", "400", "-o", (root / "peer-thumb.webp").string(), peer_jpeg.string()}};
    const auto began = Clock::now();
    const auto made = util::process::run(linear);
    if (!made.success()) throw std::runtime_error("vips linear failed: " + made.err + made.start_error);
    const auto thumbed = util::process::run(thumbnail);
    const auto elapsed = Clock::now() - began;
    if (!thumbed.success()) throw std::runtime_error("vipsthumbnail failed: " + thumbed.err + thumbed.start_error);
    std::filesystem::remove(peer_jpeg);
    std::filesystem::remove(root / "peer-thumb.webp");
    return elapsed;
  };
  const double peer_apply = median_of_runs(peer_apply_once);
  const double applied = median_of_runs(apply_once);
  report(fmt::format("adjust {}x{} JPEG Q=75 (median of {})", WIDTH, HEIGHT, RUNS), applied,
         "vips linear -> JPEG Q=75, then vipsthumbnail -s 400", peer_apply, 2.0);

  return 0;
}

}  // namespace

int main() {
  quillmarsh::db::configure_sqlite_process();
  try {
    return run_bench();
  } catch (const std::exception& error) {
    fmt::print(stderr, "bench/adjust failed: {}\n", error.what());
    return 1;
  }
}

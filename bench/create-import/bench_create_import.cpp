// Saving a studio's finished picture into the library, beside the work it
// cannot avoid, measured in the same run:
//
//   (1) for generated PNGs of 2, 8 and 64 megapixels served by the stand-in
//       controller as the `tarvo-create` add-on: POST /api/create/import
//       from request to answer (download, hash, decode, move, sidecar,
//       import with its thumbnail, prompt fields, ledger), p50 of 5, each
//       into a fresh folder so that every one is "imported"; the floor is
//       the sum of the p50s of `curl -o` of the same output from the
//       controller, `sha256sum` of it, a full decode with `vips avg`, and
//       POST /api/library/import-file of the same file in a fresh folder
//       (the program's own import with its thumbnail). The ratio's goal is
//       1.3x;
//   (2) imports a second for 50 small outputs saved one after another into
//       one folder (the ledger's lock makes them one at a time).
//
//   quillmarsh_bench_create_import <work root>
//
// Every answer is checked (status, "imported", the SHA-256 against the
// file's own, the stored file's bytes) and the run fails (exit 1) when one
// does not match; a missed goal is printed with "OVER" and fails it too.
#include "../http_client.h"
#include "../serve_in_process.h"
#include "addons/manager.h"
#include "app/state.h"
#include "db/sqlite_process.h"
#include "support/addon_fixture.h"
#include "util/log.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace quillmarsh;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Client = bench::HttpClient;
using nlohmann::json;
using bench::ms_since;
using bench::percentile;

const std::string CREATION = "tarvo-create";
const std::string SESSION = "bench";
constexpr int ROUNDS = 5;
constexpr int SMALL_OUTPUTS = 50;
constexpr double RATIO_GOAL = 1.3;

[[noreturn]] void wrong(const std::string& what) { throw std::runtime_error(what); }

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) wrong("failed: " + command);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) wrong("cannot write " + path.string());
}

// A generated picture: two planes of noise around a mid tone, as RGB, the
// way a diffusion model's output compresses (about 1.7 bytes a pixel).
void make_picture(const fs::path& scratch, const fs::path& png, int width, int height, int seed) {
  const auto plane = [&](const std::string& name, int mean, int plane_seed) {
    run(fmt::format("vips gaussnoise {} {} {} --mean {} --sigma 6 --seed {}", quoted(scratch / (name + "f.v")),
                    width, height, mean, plane_seed));
    run(fmt::format("vips cast {} {} uchar", quoted(scratch / (name + "f.v")), quoted(scratch / (name + ".v"))));
  };
  plane("a", 128, seed * 2);
  plane("b", 100, seed * 2 + 1);
  run(fmt::format("vips bandjoin \"{} {} {}\" {}", (scratch / "a.v").string(), (scratch / "b.v").string(),
                  (scratch / "a.v").string(), quoted(scratch / "rgb.v")));
  run(fmt::format("vips pngsave {} {}", quoted(scratch / "rgb.v"), quoted(png)));
  for (const char* name : {"af.v", "a.v", "bf.v", "b.v", "rgb.v"}) fs::remove(scratch / name);
}

std::string sha256_of(const fs::path& path, const fs::path& scratch) {
  run(fmt::format("sha256sum {} > {}", quoted(path), quoted(scratch / "sum.txt")));
  return read_file(scratch / "sum.txt").substr(0, 64);
}

// A watched image folder of the primary library, with its database.
std::int64_t add_folder(app::AppState& state, const fs::path& path) {
  fs::create_directories(path);
  auto& library = *state.libraries.primary();
  auto connection = library.pool().get();
  SQLite::Statement insert(*connection, "INSERT INTO watch_directories (path, name) VALUES (?1, ?2)");
  insert.bind(1, path.string());
  insert.bind(2, path.filename().string());
  insert.exec();
  const auto id = connection->getLastInsertRowid();
  library.directory_dbs().get_pool(id, db::OpenMode::OpenOrCreate);
  return id;
}

// The stand-in serves `png` as output `output` of any session.
void stage(const fs::path& controller_dir, const std::string& output, const fs::path& png) {
  const auto folder = controller_dir / "outputs" / output;
  fs::create_directories(folder);
  fs::copy_file(png, folder / "body", fs::copy_options::overwrite_existing);
  const json provenance{{"prompt_id", "p-" + output},     {"prompt", "a red fox"}, {"prompt_source", "executed_output"},
                        {"seed", 42},                     {"steps", 20},           {"cfg", 7},
                        {"sampler", "euler"},             {"workflow", {{"nodes", json::array({{{"id", 1}}})}}},
                        {"execution_prompt", json::object()}, {"execution", {{"prompt_id", "p-" + output}}}};
  write_file(folder / "provenance", provenance.dump());
}

Client::Request json_post(const Client& client, const std::string& target, const json& body) {
  auto request = client.prepare(http::verb::post, target, body.dump());
  request.set(http::field::content_type, "application/json");
  return request;
}

// One import, checked; its time in milliseconds.
double timed_import(Client& client, const std::string& output, std::int64_t directory, const std::string& sha256,
                    const fs::path& folder, const std::string& expected_bytes) {
  const auto request = json_post(client, "/api/create/import",
                                 {{"session_id", SESSION},
                                  {"output_id", output},
                                  {"library_id", "primary"},
                                  {"directory_id", directory}});
  const auto start = Clock::now();
  const auto answer = client.send(request);
  const double elapsed = ms_since(start);
  if (answer.result() != http::status::ok)
    wrong(fmt::format("import of {} answered {}: {}", output, answer.result_int(), answer.body().substr(0, 300)));
  const auto placed = json::parse(answer.body());
  if (placed.value("status", "") != "imported" || placed.value("sha256", "") != sha256)
    wrong(fmt::format("import of {} answered {}", output, answer.body()));
  if (!expected_bytes.empty() && read_file(folder / placed.value("filename", "")) != expected_bytes)
    wrong(fmt::format("the stored file of {} differs from the output", output));
  return elapsed;
}

struct Size {
  std::string label;
  int width, height;
};

// (1) for one size; true when the goal was missed.
bool bench_size(app::AppState& state, std::uint16_t port, const fs::path& work, const fs::path& controller_dir,
                std::uint16_t controller_port, const std::string& secret, const Size& size, int seed) {
  const auto scratch = work / "scratch";
  fs::create_directories(scratch);
  const auto png = work / ("picture-" + size.label + ".png");
  make_picture(scratch, png, size.width, size.height, seed);
  const std::string bytes = read_file(png);
  const std::string sha256 = sha256_of(png, scratch);
  const std::string output = "mp" + size.label;
  stage(controller_dir, output, png);

  Client client(port);
  std::vector<double> imports, downloads, hashes, decodes, plain_imports;
  for (int round = 0; round < ROUNDS; ++round) {
    const auto folder = work / "library" / fmt::format("{}-{}", size.label, round);
    const auto directory = add_folder(state, folder);
    imports.push_back(timed_import(client, output, directory, sha256, folder, round == 0 ? bytes : std::string()));

    const auto fetched = scratch / "fetched.png";
    auto start = Clock::now();
    run(fmt::format("curl -sf -o {} -H 'X-Quillmarsh-Sidecar-Token: {}' http://127.0.0.1:{}/create/sessions/{}/outputs/{}",
                    quoted(fetched), secret, controller_port, SESSION, output));
    downloads.push_back(ms_since(start));
    if (fs::file_size(fetched) != bytes.size()) wrong("curl fetched another length");
    start = Clock::now();
    const auto fetched_sum = sha256_of(fetched, scratch);
    hashes.push_back(ms_since(start));
    if (fetched_sum != sha256) wrong("curl fetched other bytes");
    start = Clock::now();
    run(fmt::format("vips avg {} > /dev/null", quoted(fetched)));
    decodes.push_back(ms_since(start));

    const auto plain_folder = work / "library" / fmt::format("plain-{}-{}", size.label, round);
    const auto plain_directory = add_folder(state, plain_folder);
    const auto plain_file = plain_folder / "picture.png";
    fs::copy_file(fetched, plain_file);
    const auto request = json_post(client, "/api/library/import-file",
                                   {{"file_path", plain_file.string()}, {"watch_directory_id", plain_directory}});
    start = Clock::now();
    const auto answer = client.send(request);
    plain_imports.push_back(ms_since(start));
    if (answer.result() != http::status::ok || json::parse(answer.body()).value("image_id", json()).is_null())
      wrong(fmt::format("import-file answered {}: {}", answer.result_int(), answer.body().substr(0, 300)));
  }
  const double import_ms = percentile(imports, 0.5);
  const double download_ms = percentile(downloads, 0.5), hash_ms = percentile(hashes, 0.5);
  const double decode_ms = percentile(decodes, 0.5), plain_ms = percentile(plain_imports, 0.5);
  const double floor_ms = download_ms + hash_ms + decode_ms + plain_ms;
  const double ratio = import_ms / floor_ms;
  const bool missed = ratio > RATIO_GOAL;
  std::cout << fmt::format(
      "import {} MP PNG ({:.1f} MB, p50 of {}): {:.1f} ms; floor {:.1f} ms (curl -o {:.1f} + sha256sum {:.1f} + "
      "vips avg {:.1f} + import-file {:.1f}): {:.2f}x (goal: within {:.1f}x){}\n",
      size.label, static_cast<double>(bytes.size()) / 1e6, ROUNDS, import_ms, floor_ms, download_ms, hash_ms,
      decode_ms, plain_ms, ratio, RATIO_GOAL, missed ? "  OVER" : "");
  fs::remove(png);
  return missed;
}

// (2) 50 small outputs into one folder, one after another.
void bench_small(app::AppState& state, std::uint16_t port, const fs::path& work, const fs::path& controller_dir) {
  const auto scratch = work / "scratch";
  std::vector<std::string> sums;
  for (int k = 0; k < SMALL_OUTPUTS; ++k) {
    const auto png = scratch / fmt::format("small-{}.png", k);
    run(fmt::format("vips gaussnoise {} 256 256 --mean 128 --sigma 20 --seed {}", quoted(scratch / "small.v"),
                    1000 + k));
    run(fmt::format("vips cast {} {} uchar", quoted(scratch / "small.v"), quoted(scratch / "small8.v")));
    run(fmt::format("vips pngsave {} {}", quoted(scratch / "small8.v"), quoted(png)));
    sums.push_back(sha256_of(png, scratch));
    stage(controller_dir, fmt::format("small{}", k), png);
  }
  const auto folder = work / "library" / "small";
  const auto directory = add_folder(state, folder);
  Client client(port);
  const auto start = Clock::now();
  for (int k = 0; k < SMALL_OUTPUTS; ++k)
    timed_import(client, fmt::format("small{}", k), directory, sums[static_cast<std::size_t>(k)], folder, {});
  const double seconds = ms_since(start) / 1000.0;
  std::cout << fmt::format("{} small outputs (256x256) into one folder, one after another: {:.1f} imports a second "
                           "({:.1f} ms each)\n",
                           SMALL_OUTPUTS, SMALL_OUTPUTS / seconds, seconds * 1000.0 / SMALL_OUTPUTS);
}

}  // namespace

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  if (argc != 2) {
    std::cerr << "usage: quillmarsh_bench_create_import <work root>\n";
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  util::log::set_level(spdlog::level::warn);
  bool failed = false;
  try {
    fs::remove_all(work);
    fs::create_directories(work);
    // The fixture environment, with the stand-in controller as its uvicorn.
    const auto controller_dir = test::make_fixture_addon(work, CREATION);
    const auto source = test::fixture_sidecar_source().parent_path() / "fake_create_controller" / "uvicorn";
    for (const auto& entry : fs::directory_iterator(controller_dir / "venv" / "lib")) {
      if (!entry.path().filename().string().starts_with("python")) continue;
      fs::copy(source, entry.path() / "site-packages" / "uvicorn",
               fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }

    auto state = app::AppState::create(work, 0);
    state->addon_manager = std::make_shared<addons::manager::AddonManager>(addons::manager::ManagerOptions{
        .data_dir = work,
        .blocking_pool = state->blocking_pool,
        .settings = state->settings,
        .sidecar_port = [](std::string_view) { return bench::free_loopback_port(); }});
    bench::InProcessServer served(state, 4);
    {
      Client client(served.port());
      client.expect(client.prepare(http::verb::post, fmt::format("/api/addons/{}/start", CREATION)));
    }
    const auto endpoint = addons::manager::running_sidecar_endpoint(*state->addon_manager, CREATION);
    if (!endpoint) wrong("the creation controller has no running sidecar");
    const auto controller_port =
        static_cast<std::uint16_t>(std::stoi(endpoint->base_url.substr(endpoint->base_url.rfind(':') + 1)));

    const std::vector<Size> sizes{{"2", 1632, 1224}, {"8", 3264, 2448}, {"64", 8000, 8000}};
    int seed = 1;
    for (const auto& size : sizes)
      if (bench_size(*state, served.port(), work, controller_dir, controller_port, endpoint->token, size, seed++))
        failed = true;
    bench_small(*state, served.port(), work, controller_dir);
    {
      Client client(served.port());
      client.expect(client.prepare(http::verb::post, fmt::format("/api/addons/{}/stop", CREATION)));
    }
    bench::shut_down(*state);
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    return 1;
  }
  if (failed) std::cerr << "bench: a goal was missed\n";
  return failed ? 1 : 0;
}

// Tag-file import at scale, beside the floor measured in the same run:
//
//   import   POST /api/settings/wd14-sidecar/import over 10,000 pictures,
//            each with a .txt of 10 tags drawn from a vocabulary of 2,000
//            names: first all in one registered folder, then the same
//            files spread over 50 folders of one library
//   floor    `cat` of the same .txt files to /dev/null, plus the same tags,
//            links and counters written by the sqlite3 command-line tool on
//            copies of the same databases, one transaction per file (the
//            import commits per file too)
//
// Prints seconds and the ratio import / floor for both layouts. Goal: within
// 3x for one folder; a miss says so and exits 1. At 50 folders each file's
// import locks and recounts over every directory database of the library,
// so that figure is printed for what it shows, not held to the goal.
// Any failure (an answer that is not 200, a report that is not what the
// files ask for) says why and exits 1.
//
//   quillmarsh_bench_tag_files [pictures]   (default 10,000)
#include "app/state.h"
#include "services/importer/bulk_import.h"
#include "services/importer/image_codec.h"
#include "util/log.h"

#include "../http_client.h"
#include "../serve_in_process.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace quillmarsh;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

constexpr double GOAL = 3.0;
constexpr std::size_t VOCABULARY = 2000;
constexpr std::size_t TAGS_PER_FILE = 10;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// One picture's file and the tags of its .txt, in the file's order.
struct Picture {
  fs::path path;
  std::vector<std::string> tags;
};

struct Layout {
  fs::path root;
  std::vector<std::int64_t> directories;
  std::vector<std::vector<Picture>> pictures;  // per directory
};

std::string tag_name(std::size_t k) { return fmt::format("tag_{:04}", k); }

// Pictures of distinct content (the import skips duplicates), a few bytes
// each, written through the program's own image codec and entered by its
// bulk import: no thumbnails, one transaction per folder.
Layout make_layout(const fs::path& root, std::size_t folders, std::size_t pictures) {
  Layout layout;
  layout.root = root;
  auto state = app::AppState::create(root / "data", 0);
  auto library = state->libraries.primary();
  services::importer::ensure_image_codec();
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, VOCABULARY - 1);
  std::size_t serial = 0;
  for (std::size_t f = 0; f < folders; ++f) {
    const fs::path folder = root / "media" / fmt::format("folder-{:02}", f + 1);
    fs::create_directories(folder);
    std::int64_t directory_id = 0;
    {
      auto connection = library->pool().get();
      SQLite::Statement insert(*connection, "INSERT INTO watch_directories (path, name) VALUES (?1, ?2)");
      insert.bind(1, folder.string());
      insert.bind(2, folder.filename().string());
      insert.exec();
      directory_id = connection->getLastInsertRowid();
    }
    library->directory_dbs().get_pool(directory_id, db::OpenMode::OpenOrCreate);
    layout.directories.push_back(directory_id);
    std::vector<Picture> made;
    std::vector<std::string> paths;
    const std::size_t share = pictures / folders + (f < pictures % folders ? 1 : 0);
    for (std::size_t k = 0; k < share; ++k, ++serial) {
      Picture picture{folder / fmt::format("p{:05}.png", serial), {}};
      const std::vector<double> pixel = {static_cast<double>(serial % 256), static_cast<double>(serial / 256 % 256),
                                         static_cast<double>(serial / 65536 % 256)};
      vips::VImage::black(2, 2, vips::VImage::option()->set("bands", 3))
          .new_from_image(pixel)
          .cast(VIPS_FORMAT_UCHAR)
          .write_to_file(picture.path.c_str());
      std::vector<std::string> tags;
      while (tags.size() < TAGS_PER_FILE) {
        auto name = tag_name(pick(random));
        if (std::find(tags.begin(), tags.end(), name) == tags.end()) tags.push_back(std::move(name));
      }
      std::string text;
      for (const auto& tag : tags) text += (text.empty() ? "" : ", ") + tag;
      std::ofstream(fs::path(picture.path).replace_extension("txt"), std::ios::binary) << text << "\n";
      picture.tags = std::move(tags);
      paths.push_back(picture.path.string());
      made.push_back(std::move(picture));
    }
    const auto batch = services::importer::prepare_files(paths, directory_id, 4);
    const auto written = services::importer::write_prepared(*library, directory_id, batch);
    if (!written.individually.empty()) throw std::runtime_error("the fixture import did not take every picture");
    for (const auto& outcome : written.outcomes)
      if (!outcome.result || !outcome.result->image_id) throw std::runtime_error("a fixture picture was not imported");
    layout.pictures.push_back(std::move(made));
  }
  if (auto installed = state->addon_manager->install_addon("wd14-sidecar"); !installed)
    throw std::runtime_error("installing WD14 Text Sidecars failed: " + *installed.error);
  bench::shut_down(*state);
  return layout;
}

// Copies of the databases as the import finds them, for the floor.
fs::path copy_databases(const Layout& layout) {
  const fs::path copy = layout.root / "floor";
  fs::remove_all(copy);
  fs::create_directories(copy / "directories");
  fs::copy_file(layout.root / "data" / "library.db", copy / "library.db");
  for (const auto id : layout.directories)
    fs::copy_file(layout.root / "data" / "directories" / fmt::format("{}.db", id),
                  copy / "directories" / fmt::format("{}.db", id));
  return copy;
}

double time_import(const Layout& layout, std::size_t pictures) {
  auto state = app::AppState::create(layout.root / "data", 0);
  double seconds = 0;
  {
    bench::InProcessServer server(state, 2);
    bench::HttpClient client(server.port());
    nlohmann::json selections = nlohmann::json::array();
    for (const auto id : layout.directories) selections.push_back({{"library_id", "primary"}, {"directory_id", id}});
    auto request = client.prepare(http::verb::post, "/api/settings/wd14-sidecar/import",
                                  nlohmann::json{{"directories", selections}}.dump());
    request.set(http::field::content_type, "application/json");
    const auto start = Clock::now();
    const auto answer = client.expect(request);
    seconds = seconds_since(start);
    const auto report = nlohmann::json::parse(answer.body());
    const auto& summary = report.at("summary");
    if (summary.at("sidecars_succeeded") != pictures || summary.at("tags_added") != pictures * TAGS_PER_FILE ||
        summary.at("sidecars_failed") != 0)
      throw std::runtime_error("the import did not take every file: " + summary.dump());
  }
  bench::shut_down(*state);
  return seconds;
}

// The same writes by the sqlite3 tool: per file, its tags made, its links
// made, the tags' counts and the folder's tagged count kept up.
double time_floor(const Layout& layout, const fs::path& copy) {
  const auto start = Clock::now();
  run(fmt::format("find {} -name '*.txt' -print0 | xargs -0 cat > /dev/null", quoted((layout.root / "media").string())));
  for (std::size_t d = 0; d < layout.directories.size(); ++d) {
    const auto id = layout.directories[d];
    const fs::path script = copy / fmt::format("floor-{}.sql", id);
    {
      std::ofstream sql(script);
      sql << "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\n";
      sql << "ATTACH " << quoted((copy / "directories" / fmt::format("{}.db", id)).string()) << " AS d;\n";
      std::int64_t image = 0;
      for (const auto& picture : layout.pictures[d]) {
        ++image;
        std::string names;
        for (const auto& tag : picture.tags) names += (names.empty() ? "" : ",") + quoted(tag);
        sql << "BEGIN IMMEDIATE;\n";
        for (const auto& tag : picture.tags)
          sql << "INSERT OR IGNORE INTO tags (name, category) VALUES (" << quoted(tag) << ", 'general');\n";
        sql << "INSERT OR IGNORE INTO d.image_tags (image_id, tag_id, confidence, is_manual) SELECT i.id, t.id, NULL, 1 "
               "FROM d.image_files i, tags t WHERE i.original_path = "
            << quoted(picture.path.string()) << " AND t.name IN (" << names << ");\n";
        sql << "UPDATE tags SET post_count = (SELECT COUNT(*) FROM d.image_tags WHERE tag_id = tags.id) WHERE name IN ("
            << names << ");\n";
        sql << "UPDATE watch_directories SET tagged_count = (SELECT COUNT(DISTINCT image_id) FROM d.image_tags) "
               "WHERE id = "
            << id << ";\n";
        sql << "COMMIT;\n";
      }
    }
    run(fmt::format("sqlite3 {} < {} > /dev/null", quoted((copy / "library.db").string()), quoted(script.string())));
  }
  const double seconds = seconds_since(start);
  SQLite::Database check((copy / "library.db").string());
  std::int64_t links = 0;
  for (const auto id : layout.directories) {
    SQLite::Database directory((copy / "directories" / fmt::format("{}.db", id)).string());
    links += directory.execAndGet("SELECT COUNT(*) FROM image_tags").getInt64();
  }
  std::size_t expected = 0;
  for (const auto& pictures : layout.pictures) expected += pictures.size() * TAGS_PER_FILE;
  if (links != static_cast<std::int64_t>(expected))
    throw std::runtime_error(fmt::format("the floor wrote {} links, not {}", links, expected));
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    util::log::set_level(spdlog::level::warn);
    const std::size_t pictures = argc > 1 ? std::stoul(argv[1]) : 10000;
    const fs::path base = fs::temp_directory_path() / fmt::format("quillmarsh-bench-tag-files-{}", ::getpid());
    fs::remove_all(base);
    bool missed = false;
    for (const std::size_t folders : {std::size_t{1}, std::size_t{50}}) {
      const auto built = Clock::now();
      const Layout layout = make_layout(base / fmt::format("folders-{}", folders), folders, pictures);
      const double build_seconds = seconds_since(built);
      const fs::path copy = copy_databases(layout);
      const double import_seconds = time_import(layout, pictures);
      const double floor_seconds = time_floor(layout, copy);
      const double ratio = import_seconds / floor_seconds;
      fmt::print("tag-files import, {} pictures x {} tags in {} folder{}: import {:.2f} s, floor {:.2f} s "
                 "(cat + sqlite3), ratio {:.2f}x{} (fixture {:.1f} s)\n",
                 pictures, TAGS_PER_FILE, folders, folders == 1 ? "" : "s", import_seconds, floor_seconds, ratio,
                 folders == 1 ? fmt::format(" (goal {:.0f}x)", GOAL) : std::string(" (figure only)"), build_seconds);
      std::fflush(stdout);
      if (folders == 1 && ratio > GOAL) {
        fmt::print(stderr, "tag-files: the import at one folder is {:.2f}x its floor, over the {:.0f}x goal\n", ratio,
                   GOAL);
        missed = true;
      }
      fs::remove_all(layout.root);
    }
    fs::remove_all(base);
    return missed ? 1 : 0;
  } catch (const std::exception& error) {
    fmt::print(stderr, "tag-files benchmark failed: {}\n", error.what());
    return 1;
  }
}

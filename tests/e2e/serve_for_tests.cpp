// Test-only: the real HTTP server (program state in a temporary data
// directory, the program's router) on a free loopback port, as a process of
// its own: for browser tests (with a page build) and for tests whose server
// must run under limits of its own. Prints "QUILLMARSH_TEST_PORT=<port>" on a
// line of its own, then "QUILLMARSH_TEST_DATA=<data directory>" (where a test
// may plant files while the server runs), then serves until its standard input
// closes.
//   quillmarsh_serve_for_tests [options] [<page build directory>]
//     --settings <json>          settings.json of the data directory
//     --peer <source>=<address>  serve connections from this loopback source
//                                address as if from <address> (repeatable)
//     --open-files <n>           lower the open-file limit (soft and hard) to n
//     --model-hub <mode>         serve vit-v3's two files from a loopback HTTPS
//                                model hub (support/model_hub.h) in this mode,
//                                pinned to the bytes it serves, and trust the
//                                hub's test authority in this process
//     --local-ip <address>       the host address links for other devices name
//     --watch <folder>           a watched folder, its files imported (repeatable)
//     --yt-dlp <program>         the web-video downloads run this program for
//                                yt-dlp
//     --fake-yt-dlp <folder>     writes the stand-in yt-dlp of
//                                support/fake_ytdlp.h into the folder (its
//                                behaviour.json and calls.jsonl go beside it)
//                                and runs it for yt-dlp
//     --fixture-cast-addon       the test sidecar installed as the cast add-on
//                                in its receiver mode and started on a free
//                                port; prints "QUILLMARSH_CAST_RECORD=<file>",
//                                the file where it records every request
//     --fixture-svp-addon <json> the test sidecar installed as the svp add-on
//                                with this fixture.json, on a free port and
//                                left stopped (the page's first play starts
//                                it); prints "QUILLMARSH_SVP_RECORD=<file>"
//     --fixture-whisper-addon <json>  the test sidecar installed as the
//                                Whisper subtitles add-on with this
//                                fixture.json, stopped; prints
//                                "QUILLMARSH_WHISPER_RECORD=<file>"
//     --publish-svp-graph        a small graph file in the data directory,
//                                published with its SHA-256 as the trusted
//                                SVP Manager graph
//     --lada-release <json>      the LADA release the add-on manager trusts in
//                                place of the build's own pins: inline JSON
//                                (an argument that begins with "{") or a file
//                                holding it: the record that
//                                support/lada_release/make.py writes
//                                (revisions, manifest_url, manifest_sha256,
//                                source_url, upstream_repository,
//                                model_repository, models), or only
//                                {"upstream_revision":"<40 hex>",
//                                "model_revision":"<40 hex>"}
//     --accelerator-root <dir>   accelerator detection reads sys/, proc/ and
//                                dev/ below this folder instead of "/"
#include "addons/lada/release.h"
#include "db/sqlite_process.h"
#include "services/importer/import.h"
#include "services/models/catalogue.h"
#include "services/svp/graph_snapshot.h"
#include "support/addon_fixture.h"
#include "support/fake_ytdlp.h"
#include "support/lada_release_fixture.h"
#include "support/model_hub.h"
#include "support/test_server.h"
#include "support/tls_certificates.h"

#include <openssl/evp.h>
#include <sys/resource.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace models = quillmarsh::services::models;

// Large enough that the hub's drip takes several of the page's one-second polls.
constexpr std::size_t HUB_MODEL_SIZE = 8 * 1024 * 1024 + 17;
constexpr std::size_t HUB_TAGS_SIZE = 512 * 1024;

int usage(const char* program) {
  std::cerr << "usage: " << program
            << " [--settings <json>] [--peer <source>=<address>]... [--open-files <n>] [--model-hub <mode>]"
               " [--local-ip <address>] [--watch <folder>]... [--yt-dlp <program>] [--fake-yt-dlp <folder>]"
               " [--fixture-cast-addon] [--fixture-svp-addon <json>] [--fixture-whisper-addon <json>] [--publish-svp-graph]"
               " [--lada-release <json>] [--accelerator-root <dir>] [<page build directory>]\n";
  return 2;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("EVP_Digest failed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 0x0f];
  }
  return text;
}

// The hub with vit-v3's files in it, and the compiled catalogue with those
// files pointing at it, each pinned to the size and digest of what it serves.
struct HubCatalogue {
  quillmarsh::test::TrustTestCa trust;
  quillmarsh::test::ModelHub hub;
  std::shared_ptr<const models::ModelCatalogue> catalogue;

  explicit HubCatalogue(const std::string& mode) {
    auto made = std::make_shared<models::ModelCatalogue>(*models::compiled_catalogue());
    const auto vit = std::ranges::find(*made, std::string("vit-v3"), &models::ModelCatalogEntry::id);
    if (vit == made->end()) throw std::runtime_error("the compiled catalogue has no vit-v3");
    for (models::ModelFile& file : vit->files) {
      const std::string bytes =
          file.file_name.ends_with(".csv")
              ? "tag_id,name,category,count\n" + std::string(HUB_TAGS_SIZE, 'a') + "\n"
              : quillmarsh::test::random_bytes(HUB_MODEL_SIZE);
      hub.add_file(file.file_name, bytes);
      file.url = hub.url(mode, file.file_name);
      file.size = bytes.size();
      file.sha256 = sha256_hex(bytes);
    }
    catalogue = std::move(made);
  }
};

// A watched directory of the primary library over `folder` with every file in it imported, as the watcher and
// the queue would (the test server runs neither), before the server reports its port.
void watch_and_import(quillmarsh::app::AppState& state, const std::filesystem::path& folder) {
  auto& library = *state.libraries.primary();
  std::int64_t directory_id = 0;
  {
    auto connection = library.pool().get();
    SQLite::Statement insert(*connection, "INSERT INTO watch_directories (path, name) VALUES (?1, ?2)");
    insert.bind(1, folder.string());
    insert.bind(2, folder.filename().string());
    insert.exec();
    directory_id = connection->getLastInsertRowid();
  }
  library.directory_dbs().get_pool(directory_id, quillmarsh::db::OpenMode::OpenOrCreate);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const auto result =
        quillmarsh::services::importer::import_file(state, library, entry.path().string(), directory_id, false);
    if (result.status != quillmarsh::services::importer::ImportStatus::Imported)
      throw std::runtime_error("could not import " + entry.path().string() + ": " + result.message.value_or("?"));
  }
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The graph a desktop bridge would have captured: any bytes do, the session checks only their digest.
void publish_graph(quillmarsh::app::AppState& state, const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / "svp-graph.json";
  const std::string bytes = R"({"graph": "test", "filters": ["interpolate"]})";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + file.string());
  }
  state.svp_graph->publish({.revision = 1, .snapshot_path = file.string(), .snapshot_sha256 = sha256_hex(bytes)});
}

// The release record of --lada-release: inline JSON, or the file that holds it (make.py's record, or only the
// revisions). Each value is taken as given (a test may hand in one the manager must refuse).
quillmarsh::addons::lada::LadaTrustedRelease read_lada_release(const std::string& argument) {
  return quillmarsh::test::lada_release_from_record(
      nlohmann::json::parse(argument.starts_with("{") ? argument : read_whole(argument)));
}

}  // namespace

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  quillmarsh::test::TestServer::Options options;
  std::optional<rlim_t> open_files;
  std::optional<std::string> hub_mode;
  // The address links for other devices name, fixed (this machine's own depends on its network).
  std::optional<std::string> local_ip;
  std::vector<std::filesystem::path> watched;
  bool fixture_cast = false;
  bool fixture_svp = false;
  bool fixture_whisper = false;
  bool publish_svp_graph = false;
  // Each fixture add-on's folder is made in the data directory before the server starts.
  std::vector<std::pair<std::string, nlohmann::json>> fixture_addons;
  std::optional<std::uint16_t> cast_port;
  std::optional<std::uint16_t> svp_port;
  std::optional<std::string> ytdlp;
  std::optional<quillmarsh::addons::lada::LadaTrustedRelease> lada_release;
  std::optional<std::filesystem::path> accelerator_root;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--settings" && has_value) {
      options.settings_json = argv[++i];
    } else if (argument == "--peer" && has_value) {
      const std::string mapping = argv[++i];
      const auto equals = mapping.find('=');
      if (equals == std::string::npos) return usage(argv[0]);
      options.peer_addresses[mapping.substr(0, equals)] = mapping.substr(equals + 1);
    } else if (argument == "--open-files" && has_value) {
      open_files = static_cast<rlim_t>(std::strtoull(argv[++i], nullptr, 10));
    } else if (argument == "--model-hub" && has_value) {
      hub_mode = argv[++i];
    } else if (argument == "--local-ip" && has_value) {
      local_ip = argv[++i];
    } else if (argument == "--fixture-cast-addon") {
      cast_port = quillmarsh::test::free_port();
      fixture_addons.emplace_back("cast", nlohmann::json{{"cast", true}});
      fixture_cast = true;
    } else if (argument == "--fixture-svp-addon" && has_value) {
      try {
        fixture_addons.emplace_back("svp", nlohmann::json::parse(read_whole(argv[++i])));
      } catch (const std::exception& e) {
        std::cerr << "--fixture-svp-addon: " << e.what() << "\n";
        return 2;
      }
      svp_port = quillmarsh::test::free_port();
      fixture_svp = true;
    } else if (argument == "--fixture-whisper-addon" && has_value) {
      try {
        fixture_addons.emplace_back("whisper-subtitles", nlohmann::json::parse(read_whole(argv[++i])));
      } catch (const std::exception& e) {
        std::cerr << "--fixture-whisper-addon: " << e.what() << "\n";
        return 2;
      }
      fixture_whisper = true;
    } else if (argument == "--lada-release" && has_value) {
      try {
        lada_release = read_lada_release(argv[++i]);
      } catch (const std::exception& e) {
        std::cerr << "--lada-release: " << e.what() << "\n";
        return 2;
      }
    } else if (argument == "--accelerator-root" && has_value) {
      accelerator_root = argv[++i];
    } else if (argument == "--publish-svp-graph") {
      publish_svp_graph = true;
    } else if (argument == "--yt-dlp" && has_value) {
      ytdlp = argv[++i];
    } else if (argument == "--fake-yt-dlp" && has_value) {
      const std::filesystem::path folder = argv[++i];
      std::filesystem::create_directories(folder);
      ytdlp = quillmarsh::test::write_fake_ytdlp(folder).string();
    } else if (argument == "--watch" && has_value) {
      watched.emplace_back(argv[++i]);
    } else if (!argument.starts_with("--") && !options.frontend_dir) {
      options.frontend_dir = argument;
    } else {
      return usage(argv[0]);
    }
  }
  if (!fixture_addons.empty()) {
    options.prepare = [fixture_addons](const std::filesystem::path& data_dir) {
      for (const auto& [id, behaviour] : fixture_addons) quillmarsh::test::make_fixture_addon(data_dir, id, behaviour);
    };
  }
  if (!fixture_addons.empty() || lada_release || accelerator_root) {
    const bool fixed_ports = !fixture_addons.empty();
    options.addon_options = [fixed_ports, cast_port, svp_port, lada_release,
                             accelerator_root](quillmarsh::addons::manager::ManagerOptions& manager) {
      if (fixed_ports)
        manager.sidecar_port = [cast_port, svp_port](std::string_view id) -> std::uint16_t {
          if (id == "svp" && svp_port) return *svp_port;
          if (id == "cast" && cast_port) return *cast_port;
          return quillmarsh::test::free_port();
        };
      if (lada_release) manager.lada_release = *lada_release;
      if (accelerator_root) manager.accelerator_root = *accelerator_root;
    };
  }
  if (open_files) {
    const rlimit limit{*open_files, *open_files};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::cerr << "setrlimit: " << std::strerror(errno) << "\n";
      return 1;
    }
  }

  // Before the server: the trust must be in place before the first TLS use,
  // and the hub outlives the server's download jobs.
  std::optional<HubCatalogue> hub;
  if (hub_mode) hub.emplace(*hub_mode);
  quillmarsh::test::TestServer server(std::move(options));
  if (hub) server.state().model_catalogue = hub->catalogue;
  if (local_ip) server.state().local_ip_lookup = [address = *local_ip] { return std::optional<std::string>(address); };
  if (ytdlp) server.state().web_video_downloads->set_program(*ytdlp);
  for (const auto& folder : watched) watch_and_import(server.state(), folder);
  if (fixture_cast) {
    const auto started = server.request("POST", "/api/addons/cast/start");
    if (started.status != 200) {
      std::cerr << "the cast add-on did not start: " << started.status << " " << started.body << "\n";
      return 1;
    }
    std::cout << "QUILLMARSH_CAST_RECORD=" << (server.data_dir() / "addons" / "cast" / "requests.jsonl").string()
              << std::endl;
  }
  if (fixture_svp)
    std::cout << "QUILLMARSH_SVP_RECORD=" << (server.data_dir() / "addons" / "svp" / "requests.jsonl").string()
              << std::endl;
  if (fixture_whisper)
    std::cout << "QUILLMARSH_WHISPER_RECORD="
              << (server.data_dir() / "addons" / "whisper-subtitles" / "requests.jsonl").string() << std::endl;
  if (publish_svp_graph) publish_graph(server.state(), server.data_dir());
  std::cout << "QUILLMARSH_TEST_PORT=" << server.port() << std::endl;
  std::cout << "QUILLMARSH_TEST_DATA=" << server.data_dir().string() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

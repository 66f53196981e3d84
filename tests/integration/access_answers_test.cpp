// Every admission answer of the program's router, recorded: for each path the
// router knows (its routes with sample captures, plus paths of its fallbacks,
// its not-found answer and of host areas without routes), each method, each
// peer class and each kind of credential, with local-network settings changes
// forbidden and allowed. The answers are compared with access_answers.txt
// beside this file, so a change of who may call what shows up as a diff of
// that file. QUILLMARSH_RECORD_ACCESS_ANSWERS=1 rewrites it.
//
// Both with the page's files present and without them.
//
// Format: a legend of the distinct answers (status, body, sorted header
// fields), one letter each, then one line per variant, setting, method and path with
// one letter per (peer, credential) pair: peers in the order loopback,
// local network, public, none; credentials in the order of CREDENTIALS.
#include "server/server.h"
#include "app/router_table.h"
#include "app/state.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

using namespace quillmarsh;
namespace asio = boost::asio;

namespace {

const std::filesystem::path GOLDEN =
    std::filesystem::path(QUILLMARSH_TEST_SOURCE_DIR) / "integration" / "access_answers.txt";

std::string b64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string sign(const nlohmann::json& payload, const std::string& secret) {
  std::string input = b64url(R"({"typ":"JWT","alg":"HS256"})") + "." + b64url(payload.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
  return input + "." + b64url(std::string_view(reinterpret_cast<const char*>(mac), length));
}

// Paths with no route of their own: fallbacks, the not-found answer, and
// neighbours of the areas the access layer treats apart.
const std::vector<std::string> EXTRA_PATHS = {
    "/api/settings", "/api/settings/x", "/api/settings/family-mode", "/api/settings/family-mode/x",
    "/api/settings/video-info", "/api/settings/audio-gain", "/api/device-pairing/devices",
    "/api/device-pairing/desktop-sessions/a/deliver", "/api/device-pairing/desktop-sessions/a/verify",
    "/api/device-pairing/grants", "/api/network", "/api/network/addresses", "/api/network/verify-handshake",
    "/api/users/1/x", "/api/users/login/x", "/api/users/verifyx", "/api/direct-files", "/api/direct-files/a/b",
    "/api/create/output/a", "/api/nope", "/api/", "/apix", "/nope", "/thumbnails", "/thumbnails/",
    "/thumbnails/a.webp", "/thumbnailsx", "/remote", "/remote/x", "/assets", "/assets/app.js", "/icon.png", "/",
    "/some/page", "/api/images/5/x/y", "/api/share/x", "/health/x", "/healthx", "/docs", "/api/usersx",
    "/api/settingsx",
};

std::string record() {
  test::TempDir data;
  test::TempDir front;
  std::filesystem::create_directories(front / "assets");
  test::write_file(front / "index.html", "<html></html>");
  test::write_file(front / "assets" / "app.js", "x");
  test::write_file(front / "icon.png", "png");
  auto state = app::AppState::create(data.path(), 8790, 1);
  // With the page's files and without them (the not-found answer then takes
  // what the page would have served).
  const std::vector<std::pair<std::string, std::shared_ptr<const server::HttpService>>> services = {
      {"page", app::build_service(state, front.path())},
      {"bare", app::build_service(state, std::nullopt)},
  };
  {
    auto connection = state->libraries.primary()->pool().get();
    connection->exec(
        "INSERT INTO users (id, username, password_hash, is_active, access_level, can_write) VALUES "
        "(1, 'alice', 'x', 1, 'public', 1), (2, 'bob', 'x', 1, 'local_network', 0),"
        "(4, 'dave', 'x', 1, 'localhost', 1), (5, 'erin', 'x', 1, 'local_network', 1)");
  }
  const auto exp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      36000;
  auto token = [&](int id, const char* name, const char* level, bool write, std::optional<std::string> scope = {}) {
    nlohmann::json payload{{"user_id", id}, {"username", name}, {"access_level", level}, {"can_write", write},
                           {"exp", exp}};
    if (scope) payload["scope"] = *scope;
    return sign(payload, state->jwt_secret);
  };
  struct Credential {
    std::string authorization;
    std::string query;
  };
  const std::vector<Credential> credentials = {
      {"", ""},                                                               // none
      {"Bearer " + token(1, "alice", "public", true), ""},                    // public level, writes
      {"Bearer " + token(2, "bob", "local_network", false), ""},              // local network, read-only
      {"Bearer " + token(5, "erin", "local_network", true), ""},              // local network, writes
      {"Bearer " + token(4, "dave", "localhost", true), ""},                  // host level
      {"", "token=" + token(1, "alice", "public", true, "media")},            // media token in the query
      {"Bearer " + token(1, "alice", "public", true, "media"), ""},           // media token as bearer
      {"Token x", ""},                                                        // not a bearer header
  };

  std::vector<std::string> paths;
  for (const auto& [method, pattern] : services.front().second->router().route_pairs()) {
    std::string path = std::regex_replace(pattern, std::regex(R"(\{\*[a-z_]+\})"), "a/b");
    path = std::regex_replace(path, std::regex(R"(\{[a-z_]+\})"), "7");
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  for (const auto& extra : EXTRA_PATHS)
    if (std::find(paths.begin(), paths.end(), extra) == paths.end()) paths.push_back(extra);

  std::map<std::string, char> legend;
  std::vector<std::string> legend_order;
  std::ostringstream lines;
  asio::io_context io;
  for (const bool lan_allowed : {false, true}) {
    if (lan_allowed)
      state->settings->update([](nlohmann::json& document) { document["network"]["allow_settings_local_network"] = true; });
    for (const auto& [variant, service] : services)
      for (const auto& path : paths)
        for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
          lines << variant << (lan_allowed ? " lan-allowed " : " host-only   ") << method << " " << path << " ";
          for (const char* peer : {"127.0.0.1", "192.168.1.20", "203.0.113.9", ""})
            for (const auto& credential : credentials) {
              server::Request request;
              request.method = method;
              request.set_target(path + (credential.query.empty() ? "" : "?" + credential.query));
              if (*peer) request.peer = asio::ip::tcp::endpoint(asio::ip::make_address(peer), 50123);
              request.headers.insert(boost::beast::http::field::host, "127.0.0.1:8790");
              request.headers.insert(boost::beast::http::field::origin, "http://localhost:5210");
              if (!credential.authorization.empty())
                request.headers.insert(boost::beast::http::field::authorization, credential.authorization);
              auto future = asio::co_spawn(io, service->admit(request), asio::use_future);
              io.restart();
              io.run();
              const auto answer = future.get();
              std::string text = "admitted";
              if (answer) {
                text = std::to_string(static_cast<int>(answer->status)) + " " + answer->text_body();
                std::vector<std::string> fields;
                for (const auto& field : answer->headers)
                  fields.push_back(std::string(field.name_string()) + ": " + std::string(field.value()));
                std::sort(fields.begin(), fields.end());
                for (const auto& field : fields) text += " | " + field;
                // The wait a rate limit names shrinks while the run goes on. (Compiled once: a
                // regex built per answer made this test several times slower under the sanitizers.)
                static const std::regex wait_seconds("again in [0-9]+ seconds");
                if (text.find("again in ") != std::string::npos)
                  text = std::regex_replace(text, wait_seconds, "again in N seconds");
              }
              auto [entry, added] = legend.try_emplace(text, static_cast<char>('A' + legend.size()));
              if (added) legend_order.push_back(text);
              lines << entry->second;
            }
          lines << "\n";
        }
  }
  state->blocking_pool->join();

  std::ostringstream out;
  for (const auto& text : legend_order) out << legend[text] << " " << text << "\n";
  out << "\n" << lines.str();
  return out.str();
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(AccessAnswers, EveryRoutePeerAndCredentialGetsTheRecordedAnswer) {
  const auto answers = record();
  if (std::getenv("QUILLMARSH_RECORD_ACCESS_ANSWERS")) {
    std::ofstream(GOLDEN, std::ios::binary) << answers;
    GTEST_SKIP() << "recorded " << GOLDEN;
  }
  const auto expected = read_text(GOLDEN);
  ASSERT_FALSE(expected.empty()) << GOLDEN << " is missing";
  if (answers == expected) return;
  std::istringstream want(expected), got(answers);
  std::string want_line, got_line;
  int shown = 0;
  while (shown < 30) {
    const bool more_wanted = static_cast<bool>(std::getline(want, want_line));
    const bool more_got = static_cast<bool>(std::getline(got, got_line));
    if (!more_wanted && !more_got) break;
    if (!more_wanted) want_line = "(end)";
    if (!more_got) got_line = "(end)";
    if (want_line == got_line) continue;
    ADD_FAILURE() << "recorded: " << want_line << "\nnow:      " << got_line;
    ++shown;
  }
}

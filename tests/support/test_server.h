// The in-process HTTP test harness: the real server on a free 127.0.0.1
// port, and a small HTTP/1.1 client for it.
//
//   quillmarsh::test::TestServer server;                       // program state + the program's router
//   auto answer = server.request("GET", "/api/tags");
//   EXPECT_EQ(answer.status, 200);
//   EXPECT_EQ(answer.json()["items"].size(), 0u);
//   server.request("GET", "/api/tags", {}, {}, "192.168.1.20");  // as a local-network client
//
// Requests carry "Host: 127.0.0.1:<port>" unless the test sets its own; a
// header given with an empty value is left out. The peer argument plays
// another client address through the test-only peer header, which the
// harness's server (and only it) honours. Only loopback is ever contacted.
// Every client operation gives up after 60 seconds (a failed test, not a hang).
#pragma once

#include "server/router.h"
#include "server/server.h"
#include "app/state.h"
#include "addons/manager.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::test {

using Headers = std::map<std::string, std::string>;

// An answer as the client read it.
struct HttpResponse {
  int status = 0;  // 0 when no answer head arrived (stream reads only)
  Headers headers;  // lower-case names; repeated fields joined with ", "
  std::string body;  // empty for HEAD

  // The value of a header (any letter case), or null.
  const std::string* header(std::string_view name) const;
  // The body parsed as JSON; throws when it is not JSON.
  nlohmann::json json() const;
};

// A loopback port that was free when asked and that no other test process is handed while this one runs
// (nothing listens on it for the caller).
std::uint16_t free_port();

// One request on a fresh connection to 127.0.0.1:`port`.
HttpResponse http_request(std::uint16_t port, std::string method, std::string target, Headers headers = {},
                          std::string body = {}, std::optional<std::string> peer = std::nullopt);

// Opens a GET on a fresh connection and reads the decoded body until
// `for_at_most` has passed, `until` appears in it, or it ends; the answer
// holds the status and headers too (status 0 when none came in time).
HttpResponse http_stream(std::uint16_t port, std::string target, std::chrono::milliseconds for_at_most,
                         std::optional<std::string> until = std::nullopt,
                         std::optional<std::string> peer = std::nullopt, Headers headers = {});

// A client connection kept open across requests (keep-alive, pipelining,
// raw protocol bytes, hanging up mid-answer).
class ClientConnection {
 public:
  explicit ClientConnection(std::uint16_t port);
  // From a loopback source address of its own ("127.0.0.2"), which the
  // server may be told to play as another peer (TestServer::Options::peer_addresses).
  ClientConnection(std::uint16_t port, const std::string& source_address);
  ~ClientConnection();
  ClientConnection(ClientConnection&&) noexcept;
  ClientConnection& operator=(ClientConnection&&) noexcept;

  HttpResponse request(std::string method, std::string target, Headers headers = {}, std::string body = {},
                       std::optional<std::string> peer = std::nullopt);

  void write_raw(std::string_view bytes);
  // Reads one answer (interim ones skipped) within `within`; status 0 when
  // the server closed, or nothing whole came in time.
  HttpResponse read_response(std::chrono::milliseconds within);
  // Raw bytes that arrive within `for_at_most`, until `until` appears among
  // them, or until the server closes. Bytes already buffered by an earlier
  // request() count.
  std::string read_raw(std::chrono::milliseconds for_at_most, std::optional<std::string> until = std::nullopt);
  // True when the server closes the connection within `within` (whatever
  // it sends before that is discarded).
  bool closed_by_server(std::chrono::milliseconds within);
  // Hangs up at once (a reset if the server is still writing).
  void close();

  // The local port of this connection, as the server sees it.
  std::uint16_t local_port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline const server::ServeOptions TRUSTING_TEST_PEER{.trust_test_peer_header = true};

// Serve options that trust the test-peer header and play these loopback
// source addresses as the peers they map to ("127.0.0.2" -> "192.168.1.50").
server::ServeOptions trusting_test_peers(const std::map<std::string, std::string>& peer_addresses);

// Serves an HttpService on a free 127.0.0.1 port from an io_context on two
// threads; for tests of a router of their own. Stops on destruction.
class ServiceServer {
 public:
  // Binds and starts the threads; serves nothing until serve().
  ServiceServer();
  explicit ServiceServer(std::shared_ptr<const server::HttpService> service,
                         server::ServeOptions options = TRUSTING_TEST_PEER);
  ~ServiceServer();
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  void serve(std::shared_ptr<const server::HttpService> service, server::ServeOptions options = TRUSTING_TEST_PEER);

  std::uint16_t port() const { return port_; }
  HttpResponse request(std::string method, std::string target, Headers headers = {}, std::string body = {},
                       std::optional<std::string> peer = std::nullopt) const;
  std::string read_stream(std::string target, std::chrono::milliseconds for_at_most,
                          std::optional<std::string> until = std::nullopt,
                          std::optional<std::string> peer = std::nullopt) const;
  ClientConnection connect() const { return ClientConnection(port_); }

 private:
  struct Runtime;
  std::unique_ptr<Runtime> runtime_;
  std::uint16_t port_ = 0;
};

// An HttpService over `router`. With a state, access control is configured
// from it as the program does; without one (a test that needs no program
// state) handlers see a null state and there is no loopback Host check.
std::shared_ptr<const server::HttpService> make_service(server::Router router,
                                                        std::shared_ptr<app::AppState> state = nullptr);

// The real program state (in a fresh data directory) and the real router, on
// a free 127.0.0.1 port. The state's port is the bound port and
// server_running is true, as after the server task's start.
class TestServer {
 public:
  using Response = HttpResponse;

  struct Options {
    // Written to settings.json before the state is built.
    std::optional<std::string> settings_json{};
    // Creates a web UI directory with index.html, assets/app.js and icon.png.
    bool with_frontend = false;
    // Serves this web UI directory (a real page build) instead; wins over with_frontend.
    std::optional<std::filesystem::path> frontend_dir{};
    // Runs on the empty data directory before the state is built (fixtures).
    std::function<void(const std::filesystem::path& data_dir)> prepare{};
    // Serves this router (with the real state) instead of the program's.
    std::function<server::Router(const std::shared_ptr<app::AppState>&)> router{};
    // Loopback source addresses and the peer a connection from each is
    // served as, from its accept on ("127.0.0.2" -> "192.168.1.50").
    std::map<std::string, std::string> peer_addresses{};
    // Adjusts the add-on manager's options (health limits, sidecar file
    // sets) before the state's manager is made on the data directory.
    std::function<void(addons::manager::ManagerOptions&)> addon_options{};
  };

  TestServer();
  explicit TestServer(Options options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return server_->port(); }
  const std::filesystem::path& data_dir() const { return data_.path(); }
  // The web UI directory (empty unless with_frontend or frontend_dir).
  const std::filesystem::path& frontend_dir() const { return frontend_path_; }
  app::AppState& state() { return *state_; }
  const std::shared_ptr<app::AppState>& state_ptr() const { return state_; }

  Response request(std::string method, std::string target, Headers headers = {}, std::string body = {},
                   std::optional<std::string> peer = std::nullopt);
  // Opens a streaming GET and returns the bytes received within `for_at_most` or until `until` appears.
  std::string read_stream(std::string target, std::chrono::milliseconds for_at_most,
                          std::optional<std::string> until = std::nullopt,
                          std::optional<std::string> peer = std::nullopt);
  // The same with status and headers.
  Response stream(std::string target, std::chrono::milliseconds for_at_most,
                  std::optional<std::string> until = std::nullopt, std::optional<std::string> peer = std::nullopt,
                  Headers headers = {});
  ClientConnection connect() const { return ClientConnection(port()); }
  ClientConnection connect_from(const std::string& source_address) const {
    return ClientConnection(port(), source_address);
  }

 private:
  TempDir data_;
  std::unique_ptr<TempDir> frontend_;
  std::filesystem::path frontend_path_;
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<ServiceServer> server_;
};

}  // namespace quillmarsh::test

// How the server carries its connections: each lives on one of the network
// threads, many at once are all answered, files leave through the kernel
// (sendfile) with exactly the bytes and ranges asked for, a file changed
// while it is sent costs that answer only, and the server goes with every
// thread still holding connections in every state.
#include "app/router_table.h"
#include "app/runtime.h"
#include "app/state.h"
#include "server/blocking.h"
#include "server/server.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/raw_socket.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using server::RequestContext;
using server::Response;
using test::RawSocket;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace {

// Bytes that differ from one position to the next, so that a piece from the
// wrong place never passes for the right one.
std::string patterned_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string host_head(std::uint16_t port, const std::string& request_line, const std::string& extra = "") {
  return request_line + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

// Drops the file's pages from the page cache, so that sending it has to read
// the disk again (or at least cannot count on the cache).
void evict_from_page_cache(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fdatasync(fd), 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
}

// Runs `teardown` on a thread of its own; one that has not ended within
// `within` ends the test binary (joining it would hang the run).
void end_within(const std::function<void()>& teardown, std::chrono::seconds within) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread worker([&] {
    teardown();
    done.set_value();
  });
  if (finished.wait_for(within) != std::future_status::ready) {
    std::fprintf(stderr, "the server's teardown did not end within %llds\n", static_cast<long long>(within.count()));
    std::abort();
  }
  worker.join();
}

}  // namespace

// --- files -------------------------------------------------------------------

TEST(ThumbnailSending, TheFileArrivesWholeOrInTheRangeAsked) {
  test::TestServer server;
  // Past the pieces the kernel is handed at a time, and not a whole number of pages.
  const std::string bytes = patterned_bytes(3 * 1024 * 1024 + 17, 1);
  const auto file = server.data_dir() / "thumbnails" / "0123456789abcdef.webp";
  test::write_file(file, bytes);
  const auto size = bytes.size();

  struct Case {
    std::string name;
    std::string method;
    test::Headers headers;
    bool evicted;
    int status;
    std::size_t offset;
    std::size_t length;
  };
  const std::vector<Case> cases{
      {"whole", "GET", {}, false, 200, 0, size},
      {"across a piece boundary", "GET", {{"Range", "bytes=1048000-1049999"}}, false, 206, 1048000, 2000},
      {"to the end", "GET", {{"Range", "bytes=2000000-"}}, false, 206, 2000000, size - 2000000},
      {"the last bytes", "GET", {{"Range", "bytes=-300"}}, false, 206, size - 300, 300},
      {"a stale If-Range", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}}, false,
       200, 0, size},
      {"head", "HEAD", {}, false, 200, 0, size},
      {"whole, not in the page cache", "GET", {}, true, 200, 0, size},
      {"a range, not in the page cache", "GET", {{"Range", "bytes=1048000-2097999"}}, true, 206, 1048000, 1050000},
  };
  // One connection for all: each answer must end where its length says.
  auto connection = server.connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.evicted) evict_from_page_cache(file);
    const auto answer = connection.request(c.method, "/thumbnails/0123456789abcdef.webp", c.headers);
    ASSERT_EQ(answer.status, c.status);
    ASSERT_NE(answer.header("content-length"), nullptr);
    EXPECT_EQ(*answer.header("content-length"), std::to_string(c.length));
    EXPECT_EQ(*answer.header("content-type"), "image/webp");
    if (c.status == 206) {
      ASSERT_NE(answer.header("content-range"), nullptr);
      EXPECT_EQ(*answer.header("content-range"),
                "bytes " + std::to_string(c.offset) + "-" + std::to_string(c.offset + c.length - 1) + "/" +
                    std::to_string(size));
    }
    if (c.method == "HEAD") {
      EXPECT_TRUE(answer.body.empty());
    } else {
      ASSERT_EQ(answer.body.size(), c.length);
      EXPECT_TRUE(answer.body == bytes.substr(c.offset, c.length));
    }
  }
  const auto after = connection.request("GET", "/health");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, R"({"status":"healthy"})");
}

TEST(ThumbnailSending, AFileCutShortOrReplacedWhileSentCostsThatAnswerOnly) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    bool whole;  // the original bytes arrive whole (the open file is the old one)
  };
  const std::vector<Case> cases{
      {"cut short", [](const fs::path& file) { fs::resize_file(file, 1000); }, false},
      {"replaced",
       [](const fs::path& file) {
         const auto fresh = file.parent_path() / "fresh.tmp";
         test::write_file(fresh, "another picture");
         fs::rename(fresh, file);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestServer server;
    test::LogCapture log;
    // Far more than the socket buffers on both sides hold, so the change
    // lands while the answer is still being sent.
    const std::string bytes = patterned_bytes(40 * 1024 * 1024, 2);
    const auto file = server.data_dir() / "thumbnails" / "fedcba9876543210.webp";
    test::write_file(file, bytes);

    RawSocket socket(server.port());
    ASSERT_TRUE(socket.send(
        host_head(server.port(), "GET /thumbnails/fedcba9876543210.webp HTTP/1.1", "Connection: close\r\n")));
    std::string received = socket.receive(60s, "\r\n\r\n");
    const auto head_end = received.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << received.substr(0, 200);
    ASSERT_NE(received.find("Content-Length: " + std::to_string(bytes.size())), std::string::npos);
    c.change(file);
    received += socket.receive(60s);
    ASSERT_TRUE(socket.closed_by_server(10s));

    const std::string body = received.substr(head_end + 4);
    if (c.whole) {
      EXPECT_EQ(body.size(), bytes.size());
      EXPECT_TRUE(body == bytes);
    } else {
      // Ended early. The kernel sends the file's pages by reference, so bytes
      // already on their way past the cut may read as the zeros of the cut
      // page; those before it are the file's.
      EXPECT_LT(body.size(), bytes.size());
      ASSERT_GE(body.size(), 1000u);
      EXPECT_TRUE(bytes.compare(0, 1000, body, 0, 1000) == 0);
      EXPECT_TRUE(test::eventually([&] { return log.contains("Could not finish sending"); }));
    }
    const auto health = server.request("GET", "/health");
    EXPECT_EQ(health.status, 200);
  }
}

// --- network threads ---------------------------------------------------------

namespace {

server::Router thread_router() {
  server::Router router;
  router.route("GET", "/thread", [](RequestContext&) -> asio::awaitable<Response> {
    co_return Response::text(http::status::ok, std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  }, {.access = server::Access::Public});
  return router;
}

}  // namespace

TEST(NetworkThreads, ConnectionsSpreadOverTheThreadsAndEachStaysOnItsOwn) {
  test::ServiceServer server(test::make_service(thread_router()));
  // All open at once, so that they are handed out in turn.
  std::vector<test::ClientConnection> connections;
  for (int i = 0; i < 32; ++i) connections.push_back(server.connect());
  std::vector<std::set<std::string>> seen(connections.size());
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < connections.size(); ++i) {
      const auto answer = connections[i].request("GET", "/thread");
      ASSERT_EQ(answer.status, 200);
      seen[i].insert(answer.body);
    }
  }
  std::set<std::string> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].size(), 1u) << "connection " << i << " was served on several threads";
    threads.insert(seen[i].begin(), seen[i].end());
  }
  EXPECT_GE(threads.size(), 2u);
}

TEST(NetworkThreads, ManyConnectionsAtOnceAreAllAnswered) {
  test::TestServer server;
  const std::string thumbnail = patterned_bytes(200 * 1024, 3);
  test::write_file(server.data_dir() / "thumbnails" / "00112233445566ff.webp", thumbnail);

  constexpr int CLIENTS = 16;
  constexpr int CONNECTIONS_EACH = 4;
  constexpr int REQUESTS_EACH = 25;
  std::atomic<int> answered{0};
  std::mutex failure_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int client = 0; client < CLIENTS; ++client) {
    clients.emplace_back([&] {
      try {
        std::vector<test::ClientConnection> connections;
        for (int i = 0; i < CONNECTIONS_EACH; ++i) connections.push_back(server.connect());
        for (int request = 0; request < REQUESTS_EACH; ++request) {
          for (auto& connection : connections) {
            const bool file = request % 2 == 1;
            const auto answer =
                connection.request("GET", file ? "/thumbnails/00112233445566ff.webp" : "/health");
            const bool right = answer.status == 200 &&
                               (file ? answer.body == thumbnail : answer.body == R"({"status":"healthy"})");
            if (!right) {
              std::lock_guard lock(failure_mutex);
              failures.push_back(std::to_string(answer.status) + " " + answer.body.substr(0, 80));
              return;
            }
            ++answered;
          }
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(failure_mutex);
        failures.push_back(e.what());
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(answered.load(), CLIENTS * CONNECTIONS_EACH * REQUESTS_EACH);
}

// --- shutdown ----------------------------------------------------------------

namespace {

// Connections in every state the server can hold one in, several of each
// per network thread: idle between requests, a request head half sent, a
// body half sent, an answer that streams for ever, a handler waiting on the
// blocking pool.
struct Holding {
  std::vector<RawSocket> sockets;
};

struct ShutdownProbe {
  std::atomic<int> slow_started{0};
};

server::Router shutdown_router(const std::shared_ptr<app::AppState>& state, std::shared_ptr<ShutdownProbe> probe) {
  server::Router router;
  router.route("GET", "/health", [](RequestContext&) -> asio::awaitable<Response> {
    co_return Response::json({{"status", "healthy"}});
  }, {.access = server::Access::Public});
  router.route("POST", "/body", [](RequestContext& context) -> asio::awaitable<Response> {
    co_return Response::text(http::status::ok, std::to_string(context.request.body.size()));
  }, {.access = server::Access::Public});
  router.route("GET", "/forever", [](RequestContext&) -> asio::awaitable<Response> {
    Response response;
    response.set_header(http::field::content_type, "text/event-stream");
    auto started = std::make_shared<bool>(false);
    response.body = server::StreamBody{[started]() -> asio::awaitable<std::optional<std::string>> {
      if (*started) {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        co_await timer.async_wait(asio::use_awaitable);
      }
      *started = true;
      co_return "started\n";
    }};
    co_return response;
  }, {.access = server::Access::Public});
  // Still on the blocking pool when the server goes: the pool is joined after
  // the loops stop, and its answer lands on a loop that no longer runs.
  router.route("GET", "/slow", [pool = state->blocking_pool, probe](RequestContext&) -> asio::awaitable<Response> {
    ++probe->slow_started;
    auto wait = [] {
      std::mutex mutex;
      std::condition_variable never;
      std::unique_lock lock(mutex);
      never.wait_for(lock, 1s);
      return 0;
    };
    co_await server::run_blocking(*pool, wait);
    co_return Response::text(http::status::ok, "slow");
  }, {.access = server::Access::Public});
  return router;
}

// Opens `per_kind` connections of every kind in turn (each kind in a row,
// so that each spreads over all the threads handed out in turn).
// Kept-alive connections idle after an answer, then connections whose head stops midway.
void hold_idle_and_half_heads(std::uint16_t port, std::size_t per_kind, Holding& holding) {
  for (std::size_t i = 0; i < per_kind; ++i) {
    RawSocket idle(port);
    ASSERT_TRUE(idle.send(host_head(port, "GET /health HTTP/1.1")));
    ASSERT_NE(idle.receive(60s, "healthy").find("healthy"), std::string::npos);
    holding.sockets.push_back(std::move(idle));
  }
  for (std::size_t i = 0; i < per_kind; ++i) {
    RawSocket half_head(port);
    ASSERT_TRUE(half_head.send("GET /health HTTP/1.1\r\nHo"));
    holding.sockets.push_back(std::move(half_head));
  }
}

void hold_connections(std::uint16_t port, std::size_t per_kind, Holding& holding) {
  hold_idle_and_half_heads(port, per_kind, holding);
  if (::testing::Test::HasFatalFailure()) return;
  for (std::size_t i = 0; i < per_kind; ++i) {
    RawSocket half_body(port);
    ASSERT_TRUE(half_body.send(host_head(port, "POST /body HTTP/1.1", "Content-Length: 100\r\n") + "ten bytes!"));
    holding.sockets.push_back(std::move(half_body));
  }
  for (std::size_t i = 0; i < per_kind; ++i) {
    RawSocket streaming(port);
    ASSERT_TRUE(streaming.send(host_head(port, "GET /forever HTTP/1.1")));
    ASSERT_NE(streaming.receive(60s, "started").find("started"), std::string::npos);
    holding.sockets.push_back(std::move(streaming));
  }
}

std::size_t per_thread_kind() { return 2 * std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

TEST(ServerShutdown, ConnectionsOpenOnEveryThreadEndWithTheServer) {
  auto probe = std::make_shared<ShutdownProbe>();
  auto server = std::make_unique<test::TestServer>(test::TestServer::Options{
      .router = [probe](const std::shared_ptr<app::AppState>& state) { return shutdown_router(state, probe); }});
  const auto port = server->port();
  Holding holding;
  ASSERT_NO_FATAL_FAILURE(hold_connections(port, per_thread_kind(), holding));
  for (int i = 0; i < 2; ++i) {
    RawSocket slow(port);
    ASSERT_TRUE(slow.send(host_head(port, "GET /slow HTTP/1.1")));
    holding.sockets.push_back(std::move(slow));
  }
  ASSERT_TRUE(test::eventually([&] { return probe->slow_started.load() == 2; }));

  end_within([&] { server.reset(); }, 60s);
  for (std::size_t i = 0; i < holding.sockets.size(); ++i)
    EXPECT_TRUE(holding.sockets[i].closed_by_server(10s)) << "connection " << i;
}

TEST(ServerShutdown, TheProgramsRuntimeStopsWithConnectionsOnItsNetworkThreads) {
  test::TempDir data;
  auto runtime = std::make_unique<lib::AsyncRuntime>(2);
  auto state = app::AppState::create(data.path(), 0, 2);
  auto listener = app::make_listener(runtime->executor(), state, std::nullopt);
  asio::co_spawn(runtime->executor(), listener->start(), asio::use_future).get();
  ASSERT_TRUE(state->server_running.load());
  const auto port = state->port.load();

  Holding holding;
  const std::size_t per_kind = per_thread_kind();
  ASSERT_NO_FATAL_FAILURE(hold_idle_and_half_heads(port, per_kind, holding));
  // The library's event stream: a subscription that waits on its loop.
  for (std::size_t i = 0; i < per_kind; ++i) {
    RawSocket events(port);
    ASSERT_TRUE(events.send(host_head(port, "GET /api/library/events HTTP/1.1")));
    ASSERT_NE(events.receive(60s, "\r\n\r\n").find(" 200 "), std::string::npos);
    holding.sockets.push_back(std::move(events));
  }

  // As the fixtures of the program's start do: the runtime stops, then what
  // it served goes, the runtime last.
  end_within(
      [&] {
        runtime->stop();
        listener.reset();
        state.reset();
        runtime.reset();
      },
      60s);
  for (std::size_t i = 0; i < holding.sockets.size(); ++i)
    EXPECT_TRUE(holding.sockets[i].closed_by_server(10s)) << "connection " << i;
}

// The provider client against loopback servers of the test's own: it
// connects only to the approved addresses while the host name stays in
// Host, SNI and the certificate check; it verifies TLS against the roots it
// trusts (here a test authority made with openssl, named by SSL_CERT_FILE);
// internet sources go through the proxy the environment names (CONNECT for
// https); and the time limits and size caps of JSON and media answers hold.
#include "online/client.h"
#include "online/limits.h"
#include "server/upstream.h"
#include "support/eventually.h"
#include "support/loopback_http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::online;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Makes an asynchronous call return its error code together with its result and not throw. The
// servers below expect clients to break off, and handle that as an ordinary result.
constexpr auto with_error = asio::as_tuple(asio::use_awaitable);

// A test authority and a certificate it signed for the name "board.test"
// only, made once per process with openssl.
struct BoardCertificates {
  // The three paths point into this directory, so it has to live as long as they are used.
  test::TempDir dir;
  std::filesystem::path ca, cert, key;
};

// The command goes through the shell with its output discarded. A status other than zero throws
// with the command text, so a missing openssl program ends the test with a readable reason.
void openssl(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

const BoardCertificates& board_certificates() {
  // A function-local static is initialised once even with several threads. If a command throws, it
  // stays uninitialised and the next call tries again.
  static const auto made = [] {
    auto certificates = std::make_unique<BoardCertificates>();
    const auto& dir = certificates->dir.path();
    certificates->ca = dir / "ca.pem";
    certificates->cert = dir / "board.pem";
    certificates->key = dir / "board.key";
    // Quotes a path for the shell, so that a temporary directory with spaces in its name still
    // works.
    const auto q = [](const std::filesystem::path& path) { return "'" + path.string() + "'"; };
    // -nodes leaves the private keys unencrypted, so the board can load its key without a
    // passphrase.
    const std::string new_key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The extensions mark this certificate as an authority that may sign others; without them a
    // verifier can reject it as an issuer.
    openssl("openssl req -x509" + new_key + " -keyout " + q(dir / "ca.key") + " -out " + q(certificates->ca) +
            " -days 3 -subj '/CN=Online client test CA' -addext 'basicConstraints=critical,CA:TRUE'"
            " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    // Makes the board's key and a signing request. The authority signs it two steps later, after
    // the extension file has been written.
    openssl("openssl req -new" + new_key + " -keyout " + q(certificates->key) + " -out " + q(dir / "board.csr") +
            " -subj '/CN=board.test'");
    // The subject alternative name is what the host is checked against, so "board.test" passes and
    // "localhost" does not. The temporary stream closes at the end of this statement, so the file
    // is complete before openssl reads it.
    std::ofstream(dir / "board.ext") << "subjectAltName=DNS:board.test\nbasicConstraints=CA:FALSE\n"
                                        "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    openssl("openssl x509 -req -in " + q(dir / "board.csr") + " -CA " + q(certificates->ca) + " -CAkey " +
            q(dir / "ca.key") + " -CAcreateserial -days 3 -extfile " + q(dir / "board.ext") + " -out " +
            q(certificates->cert));
    return certificates;
  }();
  return *made;
}

// What one request carried, copied out of the parser. An absent header is an empty string. The
// board's credential and the proxy's are kept apart so that a test can show which server saw
// which.
struct Seen {
  std::string method, target, host, user_agent, authorization, api_key, proxy_authorization;
};

template <class Message>
Seen seen_of(const Message& request) {
  // Takes a field constant or a plain name such as "x-api-key". The text is copied because the
  // value is only a view into the request, which ends with its connection.
  const auto text = [&](auto name) {
    const auto value = request[name];
    return std::string(value.data(), value.size());
  };
  return {std::string(request.method_string()), std::string(request.target()), text(http::field::host),
          text(http::field::user_agent), text(http::field::authorization), text("x-api-key"),
          text(http::field::proxy_authorization)};
}

// Waits until the client closes its side (or the connection fails).
template <class Stream>
asio::awaitable<void> until_closed(Stream& stream) {
  // What arrives is thrown away. Keeping the connection open without answering leaves it to the
  // client to end the exchange, which is what the time limit tests need.
  std::array<char, 256> rest;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(rest), with_error);
    if (ec) co_return;
  }
}

// A board on a loopback address, plain or TLS. The path picks the answer:
//   /json            {"ok":true}
//   /bytes/N         N bytes with their length declared
//   /chunked/N       N bytes, chunked
//   /hold            a declared 100000 bytes of which 10 come, then nothing
//   /silent          no answer at all
//   /trickle/N       N pieces of 2048 bytes, 100 ms apart
class Board {
 public:
  explicit Board(std::string address = "127.0.0.1", bool tls = false) {
    // A plain board never asks for the certificates, so tests without TLS do not need openssl.
    if (tls) {
      const auto& made = board_certificates();
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain_file(made.cert.string());
      tls_->use_private_key_file(made.key.string(), ssl::context::pem);
    }
    test::LoopbackHttpServer::Options options;
    options.address = std::move(address);
    // A pointer into this object's own member, so tls_ must be filled before the server is created
    // and must stay in place while it runs.
    options.tls = tls_ ? &*tls_ : nullptr;
    // The lambda is generic because the server calls it with a plain or a TLS stream, and serve()
    // is a template for the same reason.
    server_.emplace(options, [this](auto& stream) { return serve(stream); });
  }

  std::uint16_t port() const { return server_->port(); }
  // Returns a copy made under the lock, since the server's threads may append while a test reads.
  // A test that needs several checks on one state should keep the copy.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Connections that ended before a byte of a request came.
  int empty_connections() const {
    std::lock_guard lock(mutex_);
    return empty_connections_;
  }

 private:
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, with_error);
    if (read_error) {
      std::lock_guard lock(mutex_);
      // Counts a connection only if neither the parser nor the buffer holds a byte. Half a request
      // that breaks off is not counted, so the counter proves that nothing at all was sent.
      if (!parser.got_some() && buffer.size() == 0) ++empty_connections_;
      co_return;
    }
    const auto& request = parser.get();
    {
      // Logged before the answer goes out. Once a client has its answer, its request is certain to
      // be in seen(), and tests can check it without waiting.
      std::lock_guard lock(mutex_);
      seen_.push_back(seen_of(request));
    }
    // Cuts off a query, so "/json?x=1" would pick "/json". Without a question mark the whole
    // target is kept.
    const std::string path(request.target().substr(0, request.target().find('?')));
    // Reads the digits after the last slash: "/bytes/11" gives 11. It is called only on the paths
    // that end in a number, since std::stoul throws on anything else.
    const auto number = [&path] { return std::stoul(path.substr(path.rfind('/') + 1)); };
    std::string head;
    if (path == "/json") {
      const std::string body = R"({"ok":true})";
      head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
      co_await asio::async_write(stream, asio::buffer(head), with_error);
    } else if (path.starts_with("/bytes/")) {
      const std::string body(number(), 'x');
      head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
             body;
      co_await asio::async_write(stream, asio::buffer(head), with_error);
    } else if (path.starts_with("/chunked/")) {
      const std::string body(number(), 'x');
      head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      // One chunk holds the whole body, with its size in hex: 11 bytes are announced as "b". An
      // empty body skips this, because a chunk of size zero already means the end.
      if (!body.empty()) head += beast_hex(body.size()) + "\r\n" + body + "\r\n";
      head += "0\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(head), with_error);
    } else if (path == "/hold") {
      // Ten of the declared 100000 bytes are sent and then the connection is held open. If it
      // closed here, the client would see a cut-off body and not a stall.
      head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n0123456789";
      co_await asio::async_write(stream, asio::buffer(head), with_error);
      co_await until_closed(stream);
    } else if (path == "/silent") {
      co_await until_closed(stream);
    } else if (path.starts_with("/trickle/")) {
      const auto pieces = number();
      // The full length is declared at the start, so the client knows that more is to come during
      // each gap; 10 pieces make 20480 bytes.
      head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pieces * 2048) + "\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(head), with_error);
      const std::string piece(2048, 'y');
      asio::steady_timer gap(co_await asio::this_coro::executor);
      // The wait comes before each piece, the first included, so N pieces take at least N times
      // 100 ms.
      for (unsigned long k = 0; k < pieces; ++k) {
        gap.expires_after(100ms);
        co_await gap.async_wait(with_error);
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece), with_error);
        // The client has gone away, for instance at a time limit, so the remaining pieces are
        // dropped.
        if (ec) co_return;
      }
    } else {
      head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(head), with_error);
    }
  }

  // Lower-case hex without a prefix, as a chunk size line needs it: 70000 becomes "11170".
  static std::string beast_hex(std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
  }

  // Empty for a plain board. The server holds a pointer to the context, so it is declared before
  // server_ and destroyed after it.
  std::optional<ssl::context> tls_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  int empty_connections_ = 0;
  // Last: its threads end before what they touch goes.
  std::optional<test::LoopbackHttpServer> server_;
};

// An HTTP proxy on loopback: CONNECT opens a tunnel to 127.0.0.1 on the
// port asked for, whatever the name; any other request is answered by the
// proxy itself with "proxied". Records what it was asked.
class Proxy {
 public:
  Proxy() : server_(std::in_place, test::LoopbackHttpServer::Options{}, [this](test::LoopbackHttpServer::PlainStream& s) {
              return serve(s);
            }) {}

  // Always plain http, also when the tunnelled connection is TLS: the proxy only passes the
  // encrypted bytes on.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Copies one direction until that side ends or fails. It then closes only the sending half of
  // the other socket, which passes the end on while the opposite direction can still finish.
  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> bytes;
    for (;;) {
      auto [read_error, n] = co_await from.async_read_some(asio::buffer(bytes), with_error);
      if (read_error) break;
      auto [write_error, written] = co_await asio::async_write(to, asio::buffer(bytes.data(), n), with_error);
      if (write_error) break;
    }
    boost::system::error_code ignored;
    // The peer may already be gone, so an error from the shutdown means nothing here.
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> serve(test::LoopbackHttpServer::PlainStream& stream) {
    using namespace asio::experimental::awaitable_operators;
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    // Only the header is read, because after a CONNECT the following bytes belong to the tunnel
    // and not to an HTTP body.
    auto [read_error, read] = co_await http::async_read_header(stream, buffer, parser, with_error);
    if (read_error) co_return;
    const auto& request = parser.get();
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen_of(request));
    }
    if (request.method() != http::verb::connect) {
      // The proxy does not fetch anything. The fixed body lets a test see that the answer came
      // from here and not from a board.
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
      co_await asio::async_write(stream, asio::buffer(answer), with_error);
      co_return;
    }
    const std::string authority(request.target());
    // Takes the digits after the last colon, so "board.test:4433" gives 4433. The name is never
    // resolved, which lets tests use hosts that do not exist.
    const auto port = static_cast<std::uint16_t>(std::stoul(authority.substr(authority.rfind(':') + 1)));
    tcp::socket upstream(co_await asio::this_coro::executor);
    auto [connect_error] =
        co_await upstream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), with_error);
    if (connect_error) {
      const std::string refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(refused), with_error);
      co_return;
    }
    const std::string opened = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(opened), with_error);
    // Runs both directions at once and waits for both. The pumps return on errors and do not
    // throw, so one ending does not cancel the other.
    co_await (pump(stream.socket(), upstream) && pump(upstream, stream.socket()));
  }

  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::optional<test::LoopbackHttpServer> server_;
};

// Runs one coroutine to its end on an event loop of its own. io.run() returns when no work is
// left, so the future is ready by then, and get() passes on an exception the coroutine did not
// catch.
template <class T>
T run(asio::awaitable<T> awaitable) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(awaitable), asio::use_future);
  io.run();
  return result.get();
}

// What a fetch came to, so tests can check failures without catching exceptions. Status 0 means
// that no answer head arrived. A status and an error can both be set when the head came but the
// body failed.
struct Outcome {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> error;
  bool too_large = false;
};

// The request is taken by value because the coroutine runs after the call expression has ended. A
// body over the limit arrives as its own exception type and is kept apart from transport errors.
asio::awaitable<Outcome> fetch_json(RemoteRequest request, std::uint64_t limit) {
  Outcome outcome;
  try {
    auto answer = co_await send_remote(std::move(request), TransferKind::Json);
    // Stored before the body is read, so that it survives a failure in the body.
    outcome.status = answer.status;
    outcome.body = co_await read_remote_body(answer, limit);
  } catch (const RemoteTransportError& e) {
    outcome.error = e.what();
  } catch (const RemoteBodyTooLarge&) {
    outcome.too_large = true;
  }
  co_return outcome;
}

// Collects the pieces as they come, so whatever arrived before a failure stays in the outcome.
// Here a body over the cap is reported as a transport error, and too_large stays false.
asio::awaitable<Outcome> fetch_media(RemoteRequest request, std::uint64_t cap) {
  Outcome outcome;
  try {
    auto answer = co_await send_remote(std::move(request), TransferKind::Media);
    // Has to be read first, since the answer is moved into the generator on the next line.
    outcome.status = answer.status;
    auto pieces = remote_media_pieces(std::move(answer), cap);
    while (auto piece = co_await pieces()) outcome.body += *piece;
  } catch (const RemoteTransportError& e) {
    outcome.error = e.what();
  }
  co_return outcome;
}

url::Url make_url(std::string scheme, std::string host, std::uint16_t port, std::string path = "/json") {
  url::Url made;
  made.scheme = std::move(scheme);
  made.host = std::move(host);
  made.port = port;
  made.path = std::move(path);
  return made;
}

// Stands in for the result of the address check. The order of the list is kept, because the client
// tries the addresses in that order.
security::ApprovedAddresses approved(std::vector<std::string> addresses, std::uint16_t port) {
  security::ApprovedAddresses made;
  for (const auto& address : addresses) made.addresses.push_back(asio::ip::make_address(address));
  made.port = port;
  return made;
}

class OnlineClient : public ::testing::Test {
 protected:
  OnlineClient() {
    // Clears proxy and certificate variables of the machine running the tests, in both spellings.
    // Otherwise a developer's own proxy could take the requests meant for the board.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"})
      env_.set(name, std::nullopt);
  }
  ~OnlineClient() override {
    // The limits and the detour belong to the whole process, so leaving them set would change the
    // tests that run next.
    set_remote_limits_for_tests(RemoteLimits{});
    server::set_pinned_connect_detour_for_tests(nullptr);
  }
  // Has to be called before the request is sent. The first call in the process also makes the
  // certificates.
  void trust_board_ca() { env_.set("SSL_CERT_FILE", board_certificates().ca.string()); }

  test::ScopedEnv env_;
};

}  // namespace

TEST_F(OnlineClient, APinnedRequestReachesTheApprovedAddressUnderItsHostName) {
  Board board;
  // pinned.test resolves nowhere: only the approved address can be reached.
  auto request = build_remote_request("GET", make_url("http", "pinned.test", board.port()),
                                      approved({"127.0.0.1"}, board.port()), true);
  apply_remote_auth(request, StoredCredential{"bearer", "tok"});
  const auto outcome = run(fetch_json(std::move(request), 1024));
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.status, 200u);
  EXPECT_EQ(outcome.body, R"({"ok":true})");
  const auto seen = board.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/json");
  // The name stays in the Host header together with the port, which is not the default one, while
  // the connection goes to 127.0.0.1.
  EXPECT_EQ(seen[0].host, "pinned.test:" + std::to_string(board.port()));
  EXPECT_EQ(seen[0].user_agent, "Hollowmere/2.1.0");
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
}

TEST_F(OnlineClient, ApprovedAddressesAreTriedInOrder) {
  Board board;
  const std::vector<std::vector<std::string>> lists = {
      // Nothing listens on 127.0.0.3 at the board's port: refused, then the next.
      {"127.0.0.3", "127.0.0.1"},
      // The IPv4-mapped form is the IPv4 address.
      {"::ffff:127.0.0.1"},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.front());
    // One board serves both lists, so each round compares with the count from before. Exactly one
    // more request means that the refused first address caused no repeated sending.
    const auto before = board.seen().size();
    auto request = build_remote_request("GET", make_url("http", "pinned.test", board.port()),
                                        approved(list, board.port()), true);
    // This kind of credential goes into the x-api-key header. The tab inside the key must arrive
    // unchanged.
    apply_remote_auth(request, StoredCredential{"api_key_header", "k\tey"});
    const auto outcome = run(fetch_json(std::move(request), 1024));
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(outcome.status, 200u);
    ASSERT_EQ(board.seen().size(), before + 1);
    EXPECT_EQ(board.seen().back().api_key, "k\tey");
  }
}

TEST_F(OnlineClient, APeerThatIsNotApprovedFailsBeforeAnythingIsSent) {
  Board elsewhere("127.0.0.2");
  const auto port = elsewhere.port();
  server::set_pinned_connect_detour_for_tests([](const tcp::endpoint& target) -> std::optional<tcp::endpoint> {
    return tcp::endpoint(asio::ip::make_address("127.0.0.2"), target.port());
  });
  auto request = build_remote_request("GET", make_url("http", "pinned.test", port), approved({"127.0.0.1"}, port), true);
  apply_remote_auth(request, StoredCredential{"bearer", "tok"});
  const auto outcome = run(fetch_json(std::move(request), 1024));
  ASSERT_TRUE(outcome.error);
  EXPECT_NE(outcome.error->find("not an address approved"), std::string::npos) << *outcome.error;
  // The connection reached the other server and was closed with nothing on it.
  EXPECT_TRUE(test::eventually([&] { return elsewhere.empty_connections() == 1; }));
  // The account was already on the request, so an empty log also means that the token did not
  // leave the client.
  EXPECT_TRUE(elsewhere.seen().empty());
}

TEST_F(OnlineClient, TlsIsVerifiedForTheHostNameAgainstTheTrustedRoots) {
  struct Case {
    std::string name, host;
    bool trust;
    std::optional<std::string> failure;  // the start of the client's text
  };
  const std::vector<Case> cases = {
      {"trusted, its name", "board.test", true, std::nullopt},
      {"trusted, another name", "localhost", true, "certificate verify failed"},
      {"untrusted authority", "board.test", false, "certificate verify failed"},
  };
  // One board with one certificate serves all the cases, so what differs is only the name asked
  // for and whether the authority is trusted.
  Board board("127.0.0.1", true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round. In the case without trust nothing is set, and the fixture has already
    // cleared the variable.
    test::ScopedEnv trust;
    if (c.trust) trust.set("SSL_CERT_FILE", board_certificates().ca.string());
    const auto before = board.seen().size();
    auto request = build_remote_request("GET", make_url("https", c.host, board.port()),
                                        approved({"127.0.0.1"}, board.port()), true);
    apply_remote_auth(request, StoredCredential{"bearer", "tok"});
    const auto outcome = run(fetch_json(std::move(request), 1024));
    if (!c.failure) {
      ASSERT_FALSE(outcome.error) << *outcome.error;
      EXPECT_EQ(outcome.body, R"({"ok":true})");
      ASSERT_EQ(board.seen().size(), before + 1);
      EXPECT_EQ(board.seen().back().host, c.host + ":" + std::to_string(board.port()));
      continue;
    }
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->starts_with(*c.failure)) << *outcome.error;
    // The count has not moved: the handshake failed before the request and its token were sent.
    EXPECT_EQ(board.seen().size(), before);
  }
}

TEST_F(OnlineClient, AnInternetHttpsRequestGoesThroughTheConnectProxy) {
  trust_board_ca();
  Board board("127.0.0.1", true);
  Proxy proxy;
  env_.set("HTTPS_PROXY", "http://user:pw@" + proxy.url().substr(7));
  // The approved address would reach nothing: through a proxy it is not used.
  auto request = build_remote_request("GET", make_url("https", "board.test", board.port()),
                                      approved({"192.0.2.1"}, board.port()), false);
  apply_remote_auth(request, StoredCredential{"bearer", "tok"});
  const auto outcome = run(fetch_json(std::move(request), 1024));
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.body, R"({"ok":true})");
  const auto asked = proxy.seen();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "CONNECT");
  EXPECT_EQ(asked[0].target, "board.test:" + std::to_string(board.port()));
  // The user and password from the proxy's URL are sent to the proxy in the Basic scheme.
  EXPECT_EQ(asked[0].proxy_authorization, "Basic dXNlcjpwdw==");
  // The credential went only inside the tunnel.
  EXPECT_TRUE(asked[0].authorization.empty());
  ASSERT_EQ(board.seen().size(), 1u);
  EXPECT_EQ(board.seen()[0].authorization, "Bearer tok");
  EXPECT_EQ(board.seen()[0].host, "board.test:" + std::to_string(board.port()));
}

TEST_F(OnlineClient, APlainInternetRequestGoesToTheProxyInAbsoluteForm) {
  Proxy proxy;
  env_.set("http_proxy", proxy.url());
  // The name cannot resolve, since .invalid is reserved for that, and the last argument marks an
  // internet source. The request succeeds because the proxy is given the name and the client does
  // not have to look it up.
  auto request = build_remote_request("GET", make_url("http", "board.invalid", 8080, "/posts.json"),
                                      approved({"192.0.2.1"}, 8080), false);
  const auto outcome = run(fetch_json(std::move(request), 1024));
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.body, "proxied");
  const auto asked = proxy.seen();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  // A proxy needs the full URL in the request line, as it has no other connection to tell it the
  // target. Compare "/json", which a board gets directly.
  EXPECT_EQ(asked[0].target, "http://board.invalid:8080/posts.json");
  EXPECT_EQ(asked[0].host, "board.invalid:8080");
}

TEST_F(OnlineClient, LocalSourcesAndNoProxyHostsGoStraightToTheBoard) {
  Board board;
  Proxy proxy;
  // Both variables name the proxy, so a request that goes straight to the board does so because of
  // the case and not for lack of a proxy.
  env_.set("HTTP_PROXY", proxy.url());
  env_.set("ALL_PROXY", proxy.url());
  struct Case {
    std::string name;
    bool local_source;
    std::optional<std::string> no_proxy;
  };
  // A local source skips the proxy even with no exception set. The internet source skips it
  // because ".test" matches the end of "pinned.test"; "other.test" in the same list does not
  // match.
  const std::vector<Case> cases = {{"local source", true, std::nullopt}, {"no_proxy", false, "other.test,.test"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv bypass;
    if (c.no_proxy) bypass.set("NO_PROXY", *c.no_proxy);
    const auto before = board.seen().size();
    auto request = build_remote_request("GET", make_url("http", "pinned.test", board.port()),
                                        approved({"127.0.0.1"}, board.port()), c.local_source);
    const auto outcome = run(fetch_json(std::move(request), 1024));
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(board.seen().size(), before + 1);
  }
  EXPECT_TRUE(proxy.seen().empty());
}

TEST_F(OnlineClient, AJsonAnswerMustEndWithinTheTotalLimit) {
  RemoteLimits limits;
  // Only the total is shortened and the other limits keep their defaults, so it is the one under
  // test.
  limits.json_total = 300ms;
  set_remote_limits_for_tests(limits);
  Board board;
  // The first path sends a head and ten bytes, the second nothing. Both must end in a timeout, so
  // the limit covers the wait for the head as well as the reading of the body.
  for (const std::string path : {"/hold", "/silent"}) {
    SCOPED_TRACE(path);
    auto request = build_remote_request("GET", make_url("http", "pinned.test", board.port(), path),
                                        approved({"127.0.0.1"}, board.port()), true);
    const auto outcome = run(fetch_json(std::move(request), 1024 * 1024));
    ASSERT_TRUE(outcome.error);
    EXPECT_NE(outcome.error->find("timeout"), std::string::npos) << *outcome.error;
  }
}

TEST_F(OnlineClient, BodyCapsCountEveryByte) {
  Board board;
  struct Case {
    std::string path;
    bool media;
    bool fits;
  };
  // The cap below is 10, and a body of exactly 10 bytes still fits while 11 do not. The chunked
  // cases declare no length, so there the client has to count what arrives.
  const std::vector<Case> cases = {
      {"/bytes/10", false, true},  {"/bytes/11", false, false}, {"/chunked/10", false, true},
      {"/chunked/11", false, false}, {"/bytes/10", true, true}, {"/chunked/11", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.media ? " media" : " json"));
    auto request = build_remote_request("GET", make_url("http", "pinned.test", board.port(), c.path),
                                        approved({"127.0.0.1"}, board.port()), true);
    const auto outcome = c.media ? run(fetch_media(std::move(request), 10)) : run(fetch_json(std::move(request), 10));
    if (c.fits) {
      EXPECT_FALSE(outcome.error);
      EXPECT_FALSE(outcome.too_large);
      EXPECT_EQ(outcome.body, std::string(10, 'x'));
    } else if (c.media) {
      // The two ways of reading report the same excess differently: media through the error text,
      // JSON through the exception type that sets too_large.
      ASSERT_TRUE(outcome.error);
      EXPECT_NE(outcome.error->find("exceeded"), std::string::npos) << *outcome.error;
    } else {
      EXPECT_TRUE(outcome.too_large);
    }
  }
}

TEST_F(OnlineClient, AMediaStreamOutlivesItsHeadLimitWhileBytesKeepComing) {
  RemoteLimits limits;
  limits.media_head = 500ms;
  // Far longer than the 100 ms between two pieces, so the stall check stays quiet and only the
  // head limit could cut the stream short.
  limits.stall_window = 5s;
  set_remote_limits_for_tests(limits);
  Board board;
  // Ten pieces 100 ms apart: a second at least, twice the head limit.
  auto request = build_remote_request("GET", make_url("http", "pinned.test", board.port(), "/trickle/10"),
                                      approved({"127.0.0.1"}, board.port()), true);
  const auto outcome = run(fetch_media(std::move(request), 1024 * 1024));
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.body.size(), 10u * 2048);
}

TEST_F(OnlineClient, AStalledMediaStreamEnds) {
  RemoteLimits limits;
  // The board sends ten bytes and then holds the connection open. Only the wait for the next byte
  // can end this, since neither side closes.
  limits.stall_window = 300ms;
  set_remote_limits_for_tests(limits);
  Board board;
  auto request = build_remote_request("GET", make_url("http", "pinned.test", board.port(), "/hold"),
                                      approved({"127.0.0.1"}, board.port()), true);
  const auto outcome = run(fetch_media(std::move(request), 1024 * 1024));
  ASSERT_TRUE(outcome.error);
  EXPECT_NE(outcome.error->find("stalled"), std::string::npos) << *outcome.error;
  // The bytes that came before the stall were handed on, so a reader of the stream has to expect a
  // partial body before the error.
  EXPECT_EQ(outcome.body, "0123456789");
}

TEST_F(OnlineClient, AMediaHeadThatNeverComesEndsAtItsLimit) {
  RemoteLimits limits;
  limits.media_head = 300ms;
  set_remote_limits_for_tests(limits);
  Board board;
  auto request = build_remote_request("GET", make_url("http", "pinned.test", board.port(), "/silent"),
                                      approved({"127.0.0.1"}, board.port()), true);
  const auto outcome = run(fetch_media(std::move(request), 1024));
  ASSERT_TRUE(outcome.error);
  // The error came while the client was still waiting for the head, so no status was ever stored.
  EXPECT_EQ(outcome.status, 0u);
}

TEST_F(OnlineClient, AMediaBodyOverTlsArrivesWhole) {
  trust_board_ca();
  Board board("127.0.0.1", true);
  // Both bodies are larger than the 16384 bytes a TLS record can hold, so each has to be put
  // together from several records, once with a declared length and once chunked.
  for (const std::string path : {"/bytes/300000", "/chunked/70000"}) {
    SCOPED_TRACE(path);
    auto request = build_remote_request("GET", make_url("https", "board.test", board.port(), path),
                                        approved({"127.0.0.1"}, board.port()), true);
    const auto outcome = run(fetch_media(std::move(request), 1024 * 1024));
    ASSERT_FALSE(outcome.error) << *outcome.error;
    // The expected length is read back from the path: "/chunked/70000" means 70000 times "x".
    // Comparing the whole text also catches lost or repeated pieces.
    EXPECT_EQ(outcome.body, std::string(std::stoul(path.substr(path.rfind('/') + 1)), 'x'));
  }
}

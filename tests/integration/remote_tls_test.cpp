// TLS in the upstream client, seen through what uses it: the remote-server
// commands (reachability test and pairing handshake) and the /remote relay,
// against loopback servers over plain HTTP and over HTTPS with a certificate
// of the test authority (trusted through SSL_CERT_FILE only) or a
// self-signed one. A refused certificate must fail before anything of the
// request (token, nonce) reaches the server.
#include "commands/dispatcher.h"
#include "commands/remote_server.h"
#include "routes/remote_proxy.h"
#include "server/router.h"
#include "server/upstream.h"
#include "app/runtime.h"
#include "app/state.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/loopback_http_server.h"
#include "support/test_server.h"
#include "support/tls_certificates.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <array>
#include <mutex>

using namespace quillmarsh;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// Makes each co_await in FakeUpstream::serve hand back its error code as a value instead of
// throwing, so a client that drops the connection midway does not end serve with an exception.
constexpr auto with_error = asio::as_tuple(asio::use_awaitable);

// Cert::None means plain HTTP; the other two serve TLS. name_of, the FakeUpstream constructor and
// Upstreams::of test None and TestCa and take the rest as SelfSigned, so a new value would
// silently behave as self-signed until each of them is extended.
enum class Cert { None, TestCa, SelfSigned };

std::string name_of(Cert cert) {
  return cert == Cert::None ? "http" : cert == Cert::TestCa ? "https (test CA)" : "https (self-signed)";
}

// One request as the server read it, copied into strings of its own because the parsed request
// dies with the connection's coroutine. A header that was not sent reads as an empty string, so an
// absent and an empty Authorization look the same here.
struct Seen {
  std::string method, target, authorization, content_type, body;
};

// A loopback server, plain or TLS. The first path segment picks the answer:
// /401, /403 and /404 ({"detail":...}), /400 (a numeric detail and an error
// text), /500 (HTML), /slow (after 6 s), /events (an event stream that sends
// one event and holds the rest back), /refused and /empty (2xx handshake
// bodies); anything else answers a handshake POST with a token, and other
// requests with "<method> <target>". Records every request it read.
class FakeUpstream {
 public:
  // The TLS context has to exist before options.tls takes its address, and server_ comes last
  // because its handler uses the other members. The server keeps hold of this, and the mutex
  // member makes the class immovable, so the captured pointer stays right for the object's life.
  explicit FakeUpstream(Cert cert) {
    if (cert != Cert::None) {
      const auto& made = test::tls_certificates();
      tls_.emplace(ssl::context::tls_server);
      // One flag picks both the certificate and the key, since a key that does not belong to its
      // certificate would fail the TLS handshake.
      const bool ca = cert == Cert::TestCa;
      tls_->use_certificate_chain_file((ca ? made.signed_cert : made.self_signed_cert).string());
      tls_->use_private_key_file((ca ? made.signed_key : made.self_signed_key).string(), ssl::context::pem);
    }
    test::LoopbackHttpServer::Options options;
    options.tls = tls_ ? &*tls_ : nullptr;
    server_.emplace(options, [this](auto& stream) { return serve(stream); });
  }

  std::string url() const { return server_->url(); }
  // Returns a copy taken under the lock, so a test can call size() or back() on it while server
  // threads add entries. Calling back() on an empty list is undefined, so check the size, or rely
  // on an answer that proves a request arrived.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Event streams whose reader closed the connection.
  int events_ended() const {
    std::lock_guard lock(mutex_);
    return events_ended_;
  }

 private:
  // A template so that one body serves both the plain and the TLS stream. It reads one request,
  // records it, then answers and returns; further requests on the same connection are not read.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, read] = co_await http::async_read(stream, buffer, request, with_error);
    // A connection that fails or closes before a whole request has been parsed leaves no entry in
    // seen_.
    if (read_error) co_return;
    const std::string target(request.target());
    {
      // Recorded before any answer is written, so a client that has its response can count on
      // finding the entry. The lock is confined to this block because it must not be held across a
      // later co_await.
      std::lock_guard lock(mutex_);
      seen_.push_back({std::string(request.method_string()), target, std::string(request[http::field::authorization]),
                       std::string(request[http::field::content_type]), request.body()});
    }
    // The query is cut off first, then everything from the second slash on: "/401/api" gives mode
    // "/401", "/x?q=1" gives "/x". A handshake sent to "//api/network/verify-handshake" gives just
    // "/" and so reaches the suffix test further down.
    const std::string path = target.substr(0, target.find('?'));
    const std::string mode = path.substr(0, path.find('/', 1));

    if (mode == "/events") {
      // A hand-written chunked response: "d" is the chunk length in hexadecimal, 13 bytes for
      // "data: first" and its two newlines. The closing zero-length chunk is not sent, so the
      // reader sees an event stream that is still open.
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
          "d\r\ndata: first\n\n\r\n";
      co_await asio::async_write(stream, asio::buffer(head), with_error);
      // Held until the relay closes its side.
      std::array<char, 64> rest;
      co_await stream.async_read_some(asio::buffer(rest), with_error);
      std::lock_guard lock(mutex_);
      ++events_ended_;
      co_return;
    }
    if (mode == "/slow") {
      // Six seconds outlasts the limits the tests put on the client: 5 s, 1 s and 300 ms.
      // Afterwards the code goes on to answer normally; if the client has left by then, the write
      // error is ignored.
      asio::steady_timer delay(co_await asio::this_coro::executor, 6s);
      co_await delay.async_wait(with_error);
    }
    http::response<http::string_body> answer(http::status::ok, 11);
    answer.set(http::field::content_type, "application/json");
    if (mode == "/401") {
      answer.result(http::status::unauthorized);
      answer.body() = R"({"detail":"Not authenticated"})";
    } else if (mode == "/403") {
      answer.result(http::status::forbidden);
      answer.body() = R"({"detail":"Forbidden"})";
    } else if (mode == "/404") {
      answer.result(http::status::not_found);
      answer.body() = R"({"detail":"x"})";
    } else if (mode == "/400") {
      answer.result(http::status::bad_request);
      // The detail is a number, not a string, so the handshake cannot use it as error text. The
      // test expects "HTTP 400 Bad Request" and not the "bad nonce" beside it.
      answer.body() = R"({"detail":5,"error":"bad nonce"})";
    } else if (mode == "/500") {
      answer.result(http::status::internal_server_error);
      // HTML instead of JSON: the handshake has to report a decoding error for it, while the
      // reachability test needs just the status line.
      answer.set(http::field::content_type, "text/html");
      answer.body() = "<html><body>Internal error</body></html>";
    } else if (mode == "/refused") {
      answer.body() = R"({"success":false,"token":"t"})";
    } else if (mode == "/empty") {
      answer.body() = "{}";
    } else if (path.ends_with("/api/network/verify-handshake")) {
      // Matched by suffix so that a prefix such as "/slow" still gets a handshake answer. The
      // "verified" field is extra: it does not show up in the command's result.
      answer.body() = R"({"token":"t","serverId":"s","serverName":"N","verified":true})";
    } else {
      answer.set(http::field::content_type, "text/plain");
      // Echoes the target with its query, so a test can see from the body alone which method and
      // path reached the upstream.
      answer.body() = std::string(request.method_string()) + " " + target;
    }
    // Tells the client not to reuse the connection, as serve reads a single request.
    // prepare_payload sets Content-Length from the body, so it has to follow the last change to
    // the body.
    answer.keep_alive(false);
    answer.prepare_payload();
    co_await http::async_write(stream, answer, with_error);
  }

  std::optional<ssl::context> tls_;
  // Guards seen_ and events_ended_, which server threads write and the test thread reads. It is
  // mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  int events_ended_ = 0;
  // Last: its threads end before what they touch goes.
  std::optional<test::LoopbackHttpServer> server_;
};

// Binding to port 0 lets the system choose a free port. The acceptor closes when the function
// returns, leaving a well-formed https URL with no listener of ours behind it.
std::string closed_url() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

// Runs one coroutine to its end on a private io_context in the calling thread. io.run() returns
// when no work is left, so the future is ready by then; an exception thrown in the coroutine comes
// out of get() and fails the test.
template <class Awaitable>
json run(Awaitable awaitable) {
  asio::io_context io;
  auto answer = asio::co_spawn(io, std::move(awaitable), asio::use_future);
  io.run();
  return answer.get();
}

// An argument of {} leaves the field unset, while "" sets it to an empty string. The credential
// cases depend on that difference: an empty token still produces a Bearer header.
commands::RemoteServerCredentials creds(std::optional<std::string> token, std::optional<std::string> username,
                                        std::optional<std::string> password) {
  commands::RemoteServerCredentials made;
  made.token = std::move(token);
  made.username = std::move(username);
  made.password = std::move(password);
  return made;
}

// Tells a failed certificate check from other network failures by the start of the error text. The
// key is checked first because operator[] on a const json object requires it to exist.
bool refused_certificate(const json& answer) {
  return answer.contains("error") && answer["error"].get<std::string>().starts_with("certificate verify failed");
}

// Every upstream, made once per test: a TLS handshake costs little, a fresh
// server each case would cost threads.
struct Upstreams {
  // The request lists grow over a whole test, so cases that share an upstream compare its count
  // before and after a call instead of expecting a fixed number.
  FakeUpstream plain{Cert::None}, test_ca{Cert::TestCa}, self_signed{Cert::SelfSigned};
  FakeUpstream& of(Cert cert) { return cert == Cert::None ? plain : cert == Cert::TestCa ? test_ca : self_signed; }
};

TEST(RemoteServerTest, AnswersOverHttpAndHttps) {
  // Declared first so that it outlives the servers and every client call of the test.
  test::TrustTestCa trust;
  Upstreams upstreams;
  using Credentials = commands::RemoteServerCredentials;
  const json ok = {{"success", true}, {"networkFailure", false}};
  const json auth = {{"success", false}, {"error", "Authentication required"}, {"networkFailure", false}};
  struct Case {
    Cert cert;
    std::string path;
    Credentials credentials;
    json expected;  // null: a refused certificate (networkFailure, the client's text)
  };
  std::vector<Case> cases;
  for (Cert cert : {Cert::None, Cert::TestCa}) {
    cases.push_back({cert, "/ok", {}, ok});
    cases.push_back({cert, "/ok//", creds("tok", {}, {}), ok});
    // A 401 gets a fixed text in place of the server's detail; the other error statuses are named
    // by number and reason. networkFailure is false for all of them, because the server did
    // answer.
    cases.push_back({cert, "/401", {}, auth});
    cases.push_back({cert, "/403", creds("tok", {}, {}),
                     {{"success", false}, {"error", "Server returned 403 Forbidden"}, {"networkFailure", false}}});
    cases.push_back({cert, "/404", {},
                     {{"success", false}, {"error", "Server returned 404 Not Found"}, {"networkFailure", false}}});
    cases.push_back({cert, "/500", {},
                     {{"success", false}, {"error", "Server returned 500 Internal Server Error"}, {"networkFailure", false}}});
  }
  // Without a credential nothing secret travels: any certificate will do.
  cases.push_back({Cert::SelfSigned, "/ok", {}, ok});
  cases.push_back({Cert::SelfSigned, "/401", {}, auth});
  // With any credential the certificate is checked.
  cases.push_back({Cert::SelfSigned, "/ok", creds("tok", {}, {}), nullptr});
  // A username alone sends no Authorization header, as the next test shows, yet it is enough to
  // have the certificate checked.
  cases.push_back({Cert::SelfSigned, "/ok", creds({}, "u", {}), nullptr});
  cases.push_back({Cert::SelfSigned, "/ok", creds({}, "u", "p"), nullptr});

  for (const auto& c : cases) {
    auto& upstream = upstreams.of(c.cert);
    const auto before = upstream.seen().size();
    const auto answer = run(commands::test_remote_server(upstream.url() + c.path, c.credentials));
    const std::string label = name_of(c.cert) + " " + c.path;
    if (c.expected.is_null()) {
      EXPECT_EQ(answer["success"], false) << label;
      EXPECT_EQ(answer["networkFailure"], true) << label;
      EXPECT_TRUE(refused_certificate(answer)) << label << " " << answer.dump();
      // The list must not have grown: the refusal has to come during the TLS handshake, before the
      // token could be written.
      EXPECT_EQ(upstream.seen().size(), before) << label << ": the request went out";
      continue;
    }
    EXPECT_EQ(answer, c.expected) << label;
    // Has to stop the test on failure, since back() on the next line needs an entry to return.
    ASSERT_EQ(upstream.seen().size(), before + 1) << label;
    const auto seen = upstream.seen().back();
    EXPECT_EQ(seen.method, "GET");
    // Trailing slashes of the given URL are dropped before "/api" is added: "/ok//" becomes "/ok",
    // and the server sees "/ok/api".
    std::string path = c.path;
    while (path.ends_with('/')) path.pop_back();
    EXPECT_EQ(seen.target, path + "/api") << label;
  }
}

TEST(RemoteServerTest, CredentialsAndUnreachableServers) {
  test::TrustTestCa trust;
  FakeUpstream upstream(Cert::TestCa);
  using Credentials = commands::RemoteServerCredentials;
  struct Case {
    Credentials credentials;
    std::string authorization;
  };
  // A token wins over a username and password. Basic needs both of its halves: with either one
  // missing, no Authorization header is sent and the request still succeeds.
  for (const auto& c : std::vector<Case>{
           {creds("tok", "u", "p"), "Bearer tok"},
           {creds({}, "u", "p"), "Basic dTpw"},
           {creds({}, "u", {}), ""},
           {creds({}, {}, "p"), ""},
           {creds("", {}, {}), "Bearer"},  // the server trims the empty credential
       }) {
    const auto answer = run(commands::test_remote_server(upstream.url(), c.credentials));
    EXPECT_EQ(answer["success"], true) << answer.dump();
    EXPECT_EQ(upstream.seen().back().authorization, c.authorization);
  }

  // A closed port, a missing scheme, an empty string and a foreign scheme all come back as an
  // ordinary answer with networkFailure set, not as an exception. The wording differs by cause, so
  // the test asks just for some text.
  for (const std::string& url : {closed_url(), std::string("127.0.0.1:1"), std::string(), std::string("ftp://127.0.0.1/")}) {
    const auto answer = run(commands::test_remote_server(url, {}));
    EXPECT_EQ(answer["success"], false) << url;
    EXPECT_EQ(answer["networkFailure"], true) << url;
    EXPECT_FALSE(answer.value("error", "").empty()) << url;
  }

  // The test authority is trusted through SSL_CERT_FILE and nothing else.
  {
    // The calls above succeeded in this same process, so a refusal now also shows that the
    // variable is read again for later calls. The token is needed here: without a credential the
    // certificate would not be checked.
    test::ScopedEnv elsewhere("SSL_CERT_FILE", test::tls_certificates().self_signed_cert.string());
    const auto answer = run(commands::test_remote_server(upstream.url(), creds("tok", {}, {})));
    EXPECT_TRUE(refused_certificate(answer)) << answer.dump();
  }

  // A server that answers after the 5 s limit counts as unreachable.
  const auto before = std::chrono::steady_clock::now();
  const auto slow = run(commands::test_remote_server(upstream.url() + "/slow", {}));
  EXPECT_EQ(slow, (json{{"success", false}, {"error", "The socket was closed due to a timeout"}, {"networkFailure", true}}));
  // The server answers after 6 s, so an end before 5.9 s shows that the client gave up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5900ms);
}

TEST(RemoteHandshake, AnswersOverHttpAndHttps) {
  test::TrustTestCa trust;
  Upstreams upstreams;
  struct Case {
    std::string path;
    json expected;  // null: the client's decoding text
  };
  // A string detail becomes the error text. Fields that the body lacks are left out of the answer,
  // so "{}" yields nothing but success false, while the "/refused" body keeps its token although
  // success is false.
  const std::vector<Case> cases = {
      {"/", {{"success", true}, {"token", "t"}, {"serverId", "s"}, {"serverName", "N"}}},
      {"/404", {{"success", false}, {"error", "x"}}},
      {"/400", {{"success", false}, {"error", "HTTP 400 Bad Request"}}},
      {"/401", {{"success", false}, {"error", "Not authenticated"}}},
      {"/500", nullptr},
      {"/refused", {{"success", false}, {"token", "t"}}},
      {"/empty", {{"success", false}}},
  };
  for (Cert cert : {Cert::None, Cert::TestCa}) {
    auto& upstream = upstreams.of(cert);
    for (const auto& c : cases) {
      const std::string label = name_of(cert) + " " + c.path;
      const auto answer = run(commands::verify_remote_handshake(upstream.url() + c.path, "n"));
      if (c.expected.is_null()) {
        EXPECT_EQ(answer["success"], false) << label;
        EXPECT_TRUE(answer.value("error", "").starts_with("error decoding response body: ")) << answer.dump();
      } else {
        EXPECT_EQ(answer, c.expected) << label;
      }
      const auto seen = upstream.seen().back();
      EXPECT_EQ(seen.method, "POST");
      // Unlike the reachability test, the handshake adds its path to the URL as given, so "/"
      // leads to "//api/network/verify-handshake".
      EXPECT_EQ(seen.target, c.path + "/api/network/verify-handshake") << label;
      EXPECT_EQ(json::parse(seen.body), (json{{"nonce", "n"}}));
      EXPECT_EQ(seen.content_type, "application/json");
      EXPECT_EQ(seen.authorization, "");
    }
  }
  // The handshake receives a token: its certificate is always checked, and
  // the nonce never leaves before it passed.
  const auto refused = run(commands::verify_remote_handshake(upstreams.self_signed.url() + "/", "n"));
  EXPECT_EQ(refused["success"], false);
  EXPECT_TRUE(refused_certificate(refused)) << refused.dump();
  // No earlier case of this test used this upstream, so its whole list has to be empty.
  EXPECT_TRUE(upstreams.self_signed.seen().empty());

  const auto unreachable = run(commands::verify_remote_handshake(closed_url(), "n"));
  EXPECT_EQ(unreachable["success"], false);
  // Just success and error: the handshake answer has no networkFailure field, unlike that of the
  // reachability test.
  EXPECT_EQ(unreachable.size(), 2u);
  // The third argument shortens the time limit to 1 s, well under the server's 6 s delay.
  const auto slow = run(commands::verify_remote_handshake(upstreams.test_ca.url() + "/slow", "n", 1s));
  EXPECT_EQ(slow, (json{{"success", false}, {"error", "The socket was closed due to a timeout"}}));
}

// The relay and the three commands through the dispatcher, as the page
// drives them.
struct RemoteRelayTls : ::testing::Test {
  // The shell is given the server's own state, so what set_remote_proxy stores is what the relay
  // reads on the next request. With separate states the relay would stay unconfigured.
  RemoteRelayTls() {
    test::TestServer::Options setup;
    setup.router = [](const std::shared_ptr<app::AppState>&) {
      server::Router router;
      const auto handler = server::make_remote_proxy({});
      router.fallback("/remote", handler, "/remote", {.access = server::Access::Public});
      router.fallback("/remote/{*rest}", handler, "/remote", {.access = server::Access::Public});
      return router;
    };
    server = std::make_unique<test::TestServer>(setup);
    shell.state().manage(server->state_ptr());
  }
  // Stops the runtime before any member is destroyed. The server and shell are declared after it
  // and so go first, while a command on its executor could still be using them.
  ~RemoteRelayTls() override { runtime.stop(); }

  // Sends a command through the dispatcher and waits up to 30 s for its answer. A timeout is
  // recorded but the responder is still returned, so callers check resolved() themselves.
  std::shared_ptr<test::RecordingResponder> call(const std::string& command, json args) {
    auto responder = shell.invoke(
        [this](shell::Shell& s, shell::Invocation invocation) {
          return commands::dispatch_command(s, std::move(invocation), runtime.executor());
        },
        command, std::move(args));
    EXPECT_TRUE(responder->wait(30s)) << command;
    return responder;
  }
  // Success is a resolved answer with a null value. A failed ASSERT leaves this helper alone and
  // not the calling test, which carries on.
  void set_proxy(json args) {
    auto answer = call("set_remote_proxy", std::move(args));
    ASSERT_TRUE(answer->resolved()) << answer->error();
    EXPECT_EQ(answer->value(), nullptr);
  }

  test::TrustTestCa trust;
  Upstreams upstreams;
  lib::AsyncRuntime runtime{2};
  test::FakeShell shell;
  std::unique_ptr<test::TestServer> server;
};

TEST_F(RemoteRelayTls, VerifiedUpstreamsWithFallback) {
  // Set up before the first command so that the token check at the end also covers what setting
  // the proxy logs.
  test::LogCapture log;
  auto& good = upstreams.test_ca;
  auto& bad = upstreams.self_signed;
  const std::string closed = closed_url();
  struct Case {
    std::string primary;
    std::optional<std::string> fallback;
    FakeUpstream* answering;  // null: 502
    std::string error_start;
  };
  // A refused certificate moves the relay on to the fallback just as an unreachable primary would.
  // When the primary answers, the fallback's bad certificate does not matter.
  const std::vector<Case> cases = {
      {good.url(), std::nullopt, &good, ""},
      {good.url(), bad.url(), &good, ""},
      {bad.url(), std::nullopt, nullptr, "Proxy error: certificate verify failed: self-signed certificate"},
      {bad.url(), good.url(), &good, ""},
      {bad.url(), upstreams.plain.url(), &upstreams.plain, ""},
      {closed, bad.url(), nullptr, "Proxy error (primary + fallback): "},
  };
  for (const auto& c : cases) {
    const std::string label = c.primary + " then " + c.fallback.value_or("nothing");
    json args = {{"url", c.primary}, {"token", "tok"}};
    if (c.fallback) args["fallbackUrl"] = *c.fallback;
    // Without expectedUrl the whole configuration is replaced, so the fallback of one case does
    // not leak into the next. The third case needs this: a leftover fallback would change its
    // error text.
    set_proxy(args);
    const auto before = c.answering ? c.answering->seen().size() : 0;
    auto answer = server->request("GET", "/remote/api/images?x=1");
    if (!c.answering) {
      EXPECT_EQ(answer.status, 502) << label;
      EXPECT_TRUE(answer.body.starts_with(c.error_start)) << label << ": " << answer.body;
      // When both attempts fail, the two errors are joined by " / ", primary first. The second
      // half must be the certificate failure, as the primary was a closed port.
      if (c.fallback) {
        EXPECT_NE(answer.body.find(" / certificate verify failed"), std::string::npos) << answer.body;
      }
      continue;
    }
    ASSERT_EQ(answer.status, 200) << label << ": " << answer.body;
    // The "/remote" prefix is gone and the query has survived the relay.
    EXPECT_EQ(answer.body, "GET /api/images?x=1");
    ASSERT_EQ(c.answering->seen().size(), before + 1) << label;
    EXPECT_EQ(c.answering->seen().back().authorization, "Bearer tok");
  }
  // The self-signed upstream is primary or fallback in five of the six cases, so an empty list
  // covers both roles.
  EXPECT_TRUE(bad.seen().empty()) << "the self-signed upstream saw a request";

  // A fallback update with the same url and token changes the fallback
  // alone; one with another token changes nothing.
  set_proxy({{"url", good.url()}, {"token", "tok"}});
  // expectedUrl turns the call into a fallback update: it and the token are compared with the
  // stored values, and the "url" given beside it is not taken over.
  set_proxy({{"url", "https://ignored"}, {"fallbackUrl", upstreams.plain.url()}, {"token", "tok"}, {"expectedUrl", good.url()}});
  auto config = server->state().remote_proxy.snapshot();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->url, good.url());
  EXPECT_EQ(config->fallback_url, upstreams.plain.url());
  EXPECT_EQ(config->token, "tok");
  // The token does not match, yet the command still resolves with null, so a caller cannot tell
  // from the answer that nothing was changed.
  set_proxy({{"fallbackUrl", bad.url()}, {"token", "other"}, {"expectedUrl", good.url()}});
  EXPECT_EQ(server->state().remote_proxy.snapshot()->fallback_url, upstreams.plain.url());
  EXPECT_EQ(server->request("GET", "/remote/api/images?x=1").status, 200);

  // No url means no remote server: the configuration is cleared, and the relay answers 502 with a
  // text of its own instead of a "Proxy error".
  set_proxy(json::object());
  auto off = server->request("GET", "/remote/api/images?x=1");
  EXPECT_EQ(off.status, 502);
  EXPECT_EQ(off.body, "No remote server configured");

  // Without this check the loop would pass on an empty log. The search is for the bare letters
  // "tok", so a message containing the word "token" fails it as well.
  ASSERT_FALSE(log.lines().empty());
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("tok"), std::string::npos) << line.message;
}

TEST_F(RemoteRelayTls, EventsStreamThroughAnHttpsUpstream) {
  set_proxy({{"url", upstreams.test_ca.url()}, {"token", "tok"}});
  // The upstream holds everything after the first event back for a minute:
  // it arrives only when the relay passes pieces on as they come.
  auto answer = test::http_stream(server->port(), "/remote/events", 20s, "data: first\n\n");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(*answer.header("content-type"), "text/event-stream");
  // The event alone, without the chunk length and line breaks that framed it on the wire.
  EXPECT_EQ(answer.body, "data: first\n\n");
  // The client went away: the relay stops reading and lets the upstream go.
  EXPECT_TRUE(test::eventually([&] { return upstreams.test_ca.events_ended() == 1; }));
}

TEST_F(RemoteRelayTls, CommandArgumentsAreDecodedStrictly) {
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // One bad argument rejects the whole command even when the others are valid, as with the good
  // url beside a boolean expectedUrl. The message names the command, the argument and the type
  // found.
  const std::vector<Case> cases = {
      {"set_remote_proxy", {{"url", 5}},
       "invalid args `url` for command `set_remote_proxy`: invalid type: integer `5`, expected a string"},
      {"set_remote_proxy", {{"url", "http://a"}, {"expectedUrl", true}},
       "invalid args `expectedUrl` for command `set_remote_proxy`: invalid type: boolean `true`, expected a string"},
      {"test_remote_server", json::object(),
       "invalid args `url` for command `test_remote_server`: command test_remote_server missing required key url"},
      {"test_remote_server", {{"url", "http://a"}, {"username", json::array()}},
       "invalid args `username` for command `test_remote_server`: invalid type: sequence, expected a string"},
      {"verify_remote_handshake", {{"url", "http://a"}},
       "invalid args `nonce` for command `verify_remote_handshake`: command verify_remote_handshake missing required key "
       "nonce"},
      {"verify_remote_handshake", {{"url", 1.5}, {"nonce", "n"}},
       "invalid args `url` for command `verify_remote_handshake`: invalid type: floating point `1.5`, expected a string"},
  };
  // A known configuration to start from, so that a rejected set_remote_proxy which still took
  // effect would show in the snapshot below.
  set_proxy({{"url", upstreams.plain.url()}});
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer->resolved()) << c.command;
    EXPECT_EQ(answer->error(), c.error);
  }
  // Nothing ran: the relay still goes where it went.
  EXPECT_EQ(server->state().remote_proxy.snapshot()->url, upstreams.plain.url());
  EXPECT_TRUE(upstreams.plain.seen().empty());

  // Null counts as not given.
  set_proxy({{"url", nullptr}, {"token", nullptr}});
  EXPECT_FALSE(server->state().remote_proxy.snapshot());

  auto tested = call("test_remote_server", {{"url", upstreams.test_ca.url()}, {"token", nullptr}});
  EXPECT_EQ(tested->value(), (json{{"success", true}, {"networkFailure", false}}));
  auto paired = call("verify_remote_handshake", {{"url", upstreams.test_ca.url() + "/"}, {"nonce", "n"}});
  EXPECT_EQ(paired->value(), (json{{"success", true}, {"token", "t"}, {"serverId", "s"}, {"serverName", "N"}}));
}

TEST(UpstreamFetch, LimitsAndRequests) {
  test::TrustTestCa trust;
  FakeUpstream upstream(Cert::TestCa);
  // Does what run does, but keeps the fetch result as it is, since that is not JSON.
  auto fetch = [](server::RemoteProxyRequest request, server::UpstreamFetchLimits limits) {
    asio::io_context io;
    auto result = asio::co_spawn(io, server::upstream_fetch(std::move(request), limits), asio::use_future);
    io.run();
    return result.get();
  };
  using Failure = server::UpstreamFetchResult::Failure;
  auto whole = fetch(server::make_upstream_request("PUT", upstream.url() + "/x?q=1", {{"X-A", "1"}}, "body"), {});
  ASSERT_TRUE(whole.ok()) << whole.error;
  EXPECT_EQ(whole.head->result_int(), 200u);
  EXPECT_EQ(whole.body, "PUT /x?q=1");
  EXPECT_EQ(upstream.seen().back().body, "body");

  server::UpstreamFetchLimits small;
  small.body_limit = 5;
  // The echo "GET /abcdef" is 11 bytes, over the limit of 5. The response head is kept so the
  // caller still learns the status, but the body is left empty, not cut short.
  auto too_large = fetch(server::make_upstream_request("GET", upstream.url() + "/abcdef"), small);
  EXPECT_EQ(too_large.failure, Failure::TooLarge);
  EXPECT_EQ(too_large.head->result_int(), 200u);
  EXPECT_TRUE(too_large.body.empty());
  small.body_limit = 10;  // "GET /abcde" is 10 bytes
  // The limit is inclusive: a body of exactly body_limit bytes passes.
  EXPECT_TRUE(fetch(server::make_upstream_request("GET", upstream.url() + "/abcde"), small).ok());

  server::UpstreamFetchLimits quick;
  quick.whole_timeout = 300ms;
  auto late = fetch(server::make_upstream_request("GET", upstream.url() + "/slow"), quick);
  EXPECT_EQ(late.failure, Failure::Request);
  EXPECT_EQ(late.error, "The socket was closed due to a timeout");

  // Each entry has one defect: no scheme, a scheme other than HTTP, no host, or a space in the
  // method. They come back as Failure::Request with a text, not as an exception.
  for (const auto& [method, url] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "no scheme"}, {"GET", "wss://127.0.0.1/"}, {"GET", "https://"}, {"G T", upstream.url()}}) {
    auto refused = fetch(server::make_upstream_request(method, url), {});
    EXPECT_EQ(refused.failure, Failure::Request) << url;
    EXPECT_FALSE(refused.error.empty());
  }
  // A line break inside a header value would begin a new header line, so the request is refused
  // instead of sent.
  EXPECT_EQ(fetch(server::make_upstream_request("GET", upstream.url(), {{"X-Bad", "a\r\nb"}}), {}).failure,
            Failure::Request);
  EXPECT_EQ(server::reason_phrase(404), "Not Found");
  // A code without a standard reason gets a placeholder text, not an empty string.
  EXPECT_EQ(server::reason_phrase(599), "<unknown status code>");
}

}  // namespace

/*
 * Runs HTTP services on loopback ports and talks to them through a small client, so tests go over
 * real sockets. Client calls look synchronous: run_client drives a coroutine on an io_context of
 * the client's own, on the calling thread, until it ends. ServiceServer has a separate io_context
 * with two threads and opens its port before it has a service, which lets TestServer store the
 * port in the application state before building the service. Shutdown runs the other way: the
 * threads end, the blocking pool finishes, the connections are destroyed, and only then is the
 * service released.
 */
#include "support/test_server.h"

#include "app/router_table.h"
#include "db/library.h"
#include "server/middleware/access_control.h"
#include "server/network_threads.h"
#include "services/importer/image_codec.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmarsh::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

// A deadline for an answer that must come, on a machine busy with other
// builds and tests (the media tools of an import run at idle priority; an
// add-on's installation runs pip several times before it answers): a failed
// test, not a hang. Waits that expect silence give their own limit.
constexpr auto CLIENT_TIMEOUT = std::chrono::seconds(200);

// tolower is undefined for negative values, hence the unsigned char parameter.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Runs a client coroutine on `io` to its end, on the calling thread.
template <class T>
T run_client(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  // The outcome is kept in locals and rethrown after run() returns, so a refused connection
  // reaches the test as an exception from the client call.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
  });
  // An io_context that has run out of work stays stopped. Without the restart, a second call on
  // the same connection would return from run() at once and leave result empty.
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Builds an HTTP/1.1 request in which the caller's headers win over the Host set here. An empty
// value removes a field: {"Host", ""} sends a request without Host.
http::request<http::string_body> make_request(std::uint16_t port, std::string method, std::string target,
                                              const Headers& headers, std::string body,
                                              const std::optional<std::string>& peer) {
  http::request<http::string_body> request;
  // Beast refuses verb::unknown as a method, so a name it does not know is sent as text.
  if (auto verb = http::string_to_verb(method); verb != http::verb::unknown)
    request.method(verb);
  else
    request.method_string(method);
  request.target(target);
  request.version(11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) {
    if (value.empty())
      request.erase(name);
    else
      request.set(name, value);
  }
  // Set after the caller's headers, so the peer argument replaces a field of the same name given
  // there.
  if (peer) request.set("X-Quillmarsh-Test-Peer", *peer);
  // prepare_payload derives the framing from the body and would overwrite what the caller chose.
  // With Content-Length: 100 given and a body of 5 bytes, the header must go out as 100.
  const bool framing_given =
      request.find(http::field::content_length) != request.end() ||
      request.find(http::field::transfer_encoding) != request.end();
  request.body() = std::move(body);
  if (!framing_given) request.prepare_payload();
  return request;
}

template <class Body>
HttpResponse head_of(const http::response<Body>& message) {
  HttpResponse response;
  response.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    auto name = lower(field.name_string());
    // Names are stored in lower case and repeated fields are joined in order of arrival:
    // Set-Cookie: a=1 and Set-Cookie: b=2 become "a=1, b=2" under "set-cookie".
    auto [slot, fresh] = response.headers.try_emplace(name, std::string(field.value()));
    if (!fresh) slot->second += ", " + std::string(field.value());
  }
  return response;
}

asio::awaitable<void> connect(beast::tcp_stream& stream, std::uint16_t port) {
  // The deadline stays on the stream after the connect, so each later operation sets its own
  // before it starts.
  stream.expires_after(CLIENT_TIMEOUT);
  co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_awaitable);
}

// No addresses give a null pointer, not an empty map. Text that is not an IP address makes
// make_address throw.
std::shared_ptr<const server::PeerAddressMap> peer_map(const std::map<std::string, std::string>& addresses) {
  if (addresses.empty()) return nullptr;
  auto map = std::make_shared<server::PeerAddressMap>();
  for (const auto& [source, peer] : addresses)
    map->emplace(asio::ip::make_address(source), asio::ip::make_address(peer));
  return map;
}

// Sends one request and returns its final answer. Errors, the deadline among them, are thrown,
// unlike in read_streaming.
asio::awaitable<HttpResponse> exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       http::request<http::string_body> request) {
  stream.expires_after(CLIENT_TIMEOUT);
  co_await http::async_write(stream, request, use_awaitable);
  for (;;) {
    // A parser reads a single message, so each pass needs a new one. The buffer is shared between
    // passes, since one read may bring a 100 Continue together with the start of the real answer.
    http::response_parser<http::string_body> parser;
    // Beast limits response bodies by default; a large download would fail without this.
    parser.body_limit(boost::none);
    // The answer to HEAD may announce a Content-Length but carries no body. Without skip, the
    // parser would wait for those bytes until the deadline.
    if (request.method() == http::verb::head) parser.skip(true);
    stream.expires_after(CLIENT_TIMEOUT);
    co_await http::async_read(stream, buffer, parser, use_awaitable);
    auto& message = parser.get();
    // Interim answers (100 Continue) precede the real one.
    if (message.result_int() >= 100 && message.result_int() < 200 && message.result_int() != 101) continue;
    auto response = head_of(message);
    response.body = std::move(message.body());
    co_return response;
  }
}

// Collects a body that may never end. Reaching the deadline is a normal way out here, so errors
// come back as values and whatever has arrived by then is returned.
asio::awaitable<HttpResponse> read_streaming(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             http::request<http::string_body> request,
                                             std::chrono::steady_clock::time_point deadline,
                                             std::optional<std::string> until) {
  HttpResponse response;
  // One absolute deadline covers the write, the head and the body together; it is not renewed when
  // a piece arrives.
  stream.expires_at(deadline);
  auto [write_error, written] = co_await http::async_write(stream, request, asio::as_tuple(use_awaitable));
  if (write_error) co_return response;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  auto [head_error, head_bytes] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(use_awaitable));
  if (head_error) co_return response;
  response = head_of(parser.get());
  std::array<char, 8192> piece;
  while (!parser.is_done()) {
    // The parser is given the whole array again on each pass and lowers size by what it writes. If
    // 8000 of 8192 remain afterwards, 192 bytes were received and are appended below.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    auto [ec, read] = co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(use_awaitable));
    response.body.append(piece.data(), piece.size() - parser.get().body().size);
    if (ec && ec != http::error::need_buffer) break;  // the deadline, or the server closed
    // Searches all of the body so far, not just the last piece, so a marker split over two reads
    // is found too.
    if (until && response.body.find(*until) != std::string::npos) break;
  }
  co_return response;
}

}  // namespace

// Lookup ignores case because the stored names are in lower case. The pointer leads into this
// response and must not outlive it; null means the field was not sent.
const std::string* HttpResponse::header(std::string_view name) const {
  auto found = headers.find(lower(name));
  return found == headers.end() ? nullptr : &found->second;
}

// Throws when the body is not valid JSON, which includes an empty body.
nlohmann::json HttpResponse::json() const { return nlohmann::json::parse(body); }

namespace {

// Whether nothing listens on (or is bound to) the loopback `port` now.
bool bindable(std::uint16_t port) {
  // Having no socket at all counts as not bindable, so the caller moves on to another port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // a closed connection's TIME_WAIT is no owner
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The first port the kernel hands out for port 0 and outgoing connections.
unsigned ephemeral_low() {
  // If the file cannot be opened, the extraction does nothing and low keeps this value, the usual
  // Linux default.
  unsigned low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  return low;
}

}  // namespace

// A port named to a child on its command line is only bound once the child
// runs, and a port the kernel picked for port 0 may by then be another test
// process's (every listener and outgoing connection of the suite draws from
// that range). So ports come from just below the kernel's range, each one
// claimed with a lock file that this process holds until it exits: no other
// test process is handed it, and nothing the kernel picks ever lands on it.
std::uint16_t free_port() {
  static std::mutex mutex;
  // Ports the scan below has given out in this process. They are not given out again, even after
  // the server that used them has gone.
  static std::set<std::uint16_t> handed;
  const std::lock_guard lock(mutex);
  const unsigned high = ephemeral_low();
  const fs::path folder = fs::temp_directory_path() / "quillmarsh-test-ports";
  std::error_code error;
  fs::create_directories(folder, error);
  ::chmod(folder.c_str(), 01777);  // any user's test run may claim ports in it
  // The condition keeps the lowest candidate above 2000, clear of the privileged ports.
  if (high > 8000 && fs::is_directory(folder)) {
    const unsigned low = high - 6000;
    const unsigned span = high - low;
    // A random start keeps test processes that run side by side from all trying the same ports
    // first.
    const unsigned start = static_cast<unsigned>(std::random_device{}()) % span;
    for (unsigned step = 0; step < span; ++step) {
      // The index wraps round within the span, so each port is tried at most once. With high
      // 32768, low is 26768 and span 6000: start 5990 and step 15 give 6005 % 6000 = 5, which is
      // port 26773.
      const auto port = static_cast<std::uint16_t>(low + (start + step) % span);
      if (handed.contains(port)) continue;
      const auto claim = folder / (std::to_string(port) + ".lock");
      const int fd = ::open(claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      // The lock comes first, so no other test process can take the port while it is being probed;
      // the probe then finds listeners that know nothing of the locks. LOCK_NB makes a port
      // claimed elsewhere a reason to go on, not to wait.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
        ::close(fd);
        continue;
      }
      handed.insert(port);  // `fd` stays open: the claim lasts as long as this process
      return port;
    }
  }
  // Reached when the kernel's range starts too low, the folder is missing or no port in the span
  // could be claimed. The kernel then picks a port; it has no lock file, and the probe lets go of
  // it on return.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

// Opens a connection for this one request and drops it afterwards. Tests that need several
// requests on one connection use ClientConnection.
HttpResponse http_request(std::uint16_t port, std::string method, std::string target, Headers headers,
                          std::string body, std::optional<std::string> peer) {
  ClientConnection connection(port);
  return connection.request(std::move(method), std::move(target), std::move(headers), std::move(body),
                            std::move(peer));
}

HttpResponse http_stream(std::uint16_t port, std::string target, std::chrono::milliseconds for_at_most,
                         std::optional<std::string> until, std::optional<std::string> peer, Headers headers) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  // The lambda object is a temporary that lives until the end of this full expression. run_client
  // returns only when the coroutine has ended, so its captures stay valid throughout.
  run_client(io, [&]() -> asio::awaitable<bool> {
    co_await connect(stream, port);
    co_return true;
  }());
  auto request = make_request(port, "GET", std::move(target), headers, {}, peer);
  // The time limit is counted from here, after the connect, so a slow connect does not shorten the
  // time for listening.
  return run_client(io, read_streaming(stream, buffer, std::move(request),
                                       std::chrono::steady_clock::now() + for_at_most, std::move(until)));
}

// ---------------------------------------------------------------------------

struct ClientConnection::Impl {
  explicit Impl(std::uint16_t server_port) : port(server_port), stream(io) {}
  std::uint16_t port;
  // Declared before the stream, which is built on it and so has to be destroyed first.
  asio::io_context io;
  beast::tcp_stream stream;
  // Holds bytes received beyond the last parsed answer; the next read on this connection must
  // start with them.
  beast::flat_buffer buffer;
};

// Connects at once, so a server that is not listening makes the constructor throw.
ClientConnection::ClientConnection(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {
  run_client(impl_->io, [this]() -> asio::awaitable<bool> {
    co_await connect(impl_->stream, impl_->port);
    co_return true;
  }());
}

ClientConnection::ClientConnection(std::uint16_t port, const std::string& source_address)
    : impl_(std::make_unique<Impl>(port)) {
  auto& socket = impl_->stream.socket();
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(asio::ip::make_address(source_address), 0));
  run_client(impl_->io, [this]() -> asio::awaitable<bool> {
    co_await connect(impl_->stream, impl_->port);
    co_return true;
  }());
}

// Defined here because Impl is complete only in this file. A move hands over the pointer, so the
// io_context stays at the address its stream refers to.
ClientConnection::~ClientConnection() = default;
ClientConnection::ClientConnection(ClientConnection&&) noexcept = default;
ClientConnection& ClientConnection::operator=(ClientConnection&&) noexcept = default;

// Requests on one object share its socket and buffer and run one after another; the server may
// have closed the connection since the last one, in which case this throws.
HttpResponse ClientConnection::request(std::string method, std::string target, Headers headers, std::string body,
                                       std::optional<std::string> peer) {
  auto request = make_request(impl_->port, std::move(method), std::move(target), headers, std::move(body), peer);
  return run_client(impl_->io, exchange(impl_->stream, impl_->buffer, std::move(request)));
}

// Sends the bytes exactly as given, so a test can send half a request or a malformed one. Nothing
// is read; the answer is fetched with read_response or read_raw.
void ClientConnection::write_raw(std::string_view bytes) {
  run_client(impl_->io, [this, bytes]() -> asio::awaitable<bool> {
    impl_->stream.expires_after(CLIENT_TIMEOUT);
    co_await asio::async_write(impl_->stream, asio::buffer(bytes.data(), bytes.size()), use_awaitable);
    co_return true;
  }());
}

// Reads the answer to bytes sent with write_raw. A timeout, a closed connection and an unreadable
// answer all give a default HttpResponse instead of an exception.
HttpResponse ClientConnection::read_response(std::chrono::milliseconds within) {
  return run_client(impl_->io, [this, within]() -> asio::awaitable<HttpResponse> {
    // Set once before the loop, so interim answers use up the same time as the final one.
    impl_->stream.expires_after(within);
    for (;;) {
      http::response_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      auto [ec, read] =
          co_await http::async_read(impl_->stream, impl_->buffer, parser, asio::as_tuple(use_awaitable));
      if (ec) co_return HttpResponse{};
      auto& message = parser.get();
      if (message.result_int() >= 100 && message.result_int() < 200 && message.result_int() != 101) continue;
      auto response = head_of(message);
      response.body = std::move(message.body());
      co_return response;
    }
  }());
}

std::string ClientConnection::read_raw(std::chrono::milliseconds for_at_most, std::optional<std::string> until) {
  // An earlier parse may have read more from the socket than its own message. Those bytes come
  // first in the result and are consumed, so that they are not returned twice.
  std::string received = beast::buffers_to_string(impl_->buffer.data());
  impl_->buffer.consume(impl_->buffer.size());
  // The marker is already there: waiting on the socket could only use up the time limit.
  if (until && received.find(*until) != std::string::npos) return received;
  return run_client(impl_->io, [this, for_at_most, until = std::move(until),
                                received = std::move(received)]() mutable -> asio::awaitable<std::string> {
    impl_->stream.expires_after(for_at_most);
    std::array<char, 8192> piece;
    for (;;) {
      auto [ec, read] = co_await impl_->stream.async_read_some(asio::buffer(piece), asio::as_tuple(use_awaitable));
      // Appended before the error is looked at, so the bytes of the last read are kept. Timeout
      // and close both end the loop, and the result may be empty.
      received.append(piece.data(), read);
      if (ec) break;
      if (until && received.find(*until) != std::string::npos) break;
    }
    co_return received;
  }());
}

bool ClientConnection::closed_by_server(std::chrono::milliseconds within) {
  // Leftover bytes say nothing about whether the connection is still open.
  impl_->buffer.consume(impl_->buffer.size());
  return run_client(impl_->io, [this, within]() -> asio::awaitable<bool> {
    impl_->stream.expires_after(within);
    std::array<char, 8192> piece;
    for (;;) {
      // Data that still arrives is read and dropped, because the end of the stream shows only
      // after it.
      auto [ec, read] = co_await impl_->stream.async_read_some(asio::buffer(piece), asio::as_tuple(use_awaitable));
      // Only the timeout means that the connection is still open; an orderly end and a reset both
      // count as closed.
      if (ec == beast::error::timeout) co_return false;
      if (ec) co_return true;
    }
  }());
}

void ClientConnection::close() {
  // Errors go into ec and are ignored, so closing a socket that is already closed does not throw.
  boost::system::error_code ec;
  // Linger 0: the close resets the connection, as a client that vanishes does.
  impl_->stream.socket().set_option(asio::socket_base::linger(true, 0), ec);
  impl_->stream.socket().close(ec);
}

// Must be asked before close(): a closed socket has no endpoint, and the call throws.
std::uint16_t ClientConnection::local_port() const { return impl_->stream.socket().local_endpoint().port(); }

// ---------------------------------------------------------------------------

struct ServiceServer::Runtime {
  asio::io_context io;
  // Keeps run() from returning while there is nothing to do, as in the time between construction
  // and serve().
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Also the mark of whether serve() has been called: it is empty from then on.
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  // As the last member it would be destroyed first, while io still holds coroutines that use it,
  // so the destructor moves it out beforehand.
  std::shared_ptr<const server::HttpService> service;
};

// The port listens from here on. A client that connects before serve() waits in the kernel's queue
// and is not refused.
ServiceServer::ServiceServer() : runtime_(std::make_unique<Runtime>()) {
  runtime_->acceptor.emplace(runtime_->io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  port_ = runtime_->acceptor->local_endpoint().port();
  // With two threads, handlers of different connections can run at the same time, so services
  // under test have to cope with that.
  for (int i = 0; i < 2; ++i) runtime_->threads.emplace_back([this] { runtime_->io.run(); });
}

// After the delegated constructor the object counts as built, so if serve() throws, the destructor
// still runs and joins the threads.
ServiceServer::ServiceServer(std::shared_ptr<const server::HttpService> service, server::ServeOptions options)
    : ServiceServer() {
  serve(std::move(service), options);
}

ServiceServer::~ServiceServer() {
  runtime_->work.reset();
  // Makes run() return without waiting for open connections, which might otherwise stay open for
  // as long as a client likes.
  runtime_->io.stop();
  server::stop_network_threads(runtime_->io);
  // No handler runs on these threads after the joins. They must come before the runtime is
  // destroyed, since destroying a joinable std::thread ends the program.
  for (auto& thread : runtime_->threads) thread.join();
  // Work still running on the blocking pool would post its completion into
  // the io_context being destroyed; let it finish first.
  if (runtime_->service && runtime_->service->state() && runtime_->service->state()->blocking_pool)
    runtime_->service->state()->blocking_pool->join();
  runtime_->acceptor.reset();
  // Destroying the io_context destroys the suspended connection coroutines
  // (closing their sockets) before the service they hold is released.
  auto service = std::move(runtime_->service);
  // The local service pointer is still held here and is released only when the destructor returns,
  // after the coroutines are gone.
  runtime_.reset();
}

// Can be called once per object; a second call throws, because the acceptor has been handed over.
void ServiceServer::serve(std::shared_ptr<const server::HttpService> service, server::ServeOptions options) {
  if (!runtime_->acceptor) throw std::logic_error("ServiceServer already serves");
  // A copy is kept because the parameter is moved into the coroutine below, and the destructor
  // needs the service to reach its blocking pool.
  runtime_->service = service;
  asio::co_spawn(runtime_->io, server::serve(std::move(*runtime_->acceptor), std::move(service), options),
                 asio::detached);
  // Removes the moved-from acceptor, which the check at the top relies on.
  runtime_->acceptor.reset();
}

HttpResponse ServiceServer::request(std::string method, std::string target, Headers headers, std::string body,
                                    std::optional<std::string> peer) const {
  return http_request(port_, std::move(method), std::move(target), std::move(headers), std::move(body),
                      std::move(peer));
}

// Returns the body alone; a test that needs the status or headers calls http_stream.
std::string ServiceServer::read_stream(std::string target, std::chrono::milliseconds for_at_most,
                                       std::optional<std::string> until, std::optional<std::string> peer) const {
  return http_stream(port_, std::move(target), for_at_most, std::move(until), std::move(peer)).body;
}

server::ServeOptions trusting_test_peers(const std::map<std::string, std::string>& peer_addresses) {
  // A copy, so the address map of one test does not reach the shared constant.
  server::ServeOptions options = TRUSTING_TEST_PEER;
  options.peer_addresses = peer_map(peer_addresses);
  return options;
}

std::shared_ptr<const server::HttpService> make_service(server::Router router,
                                                        std::shared_ptr<app::AppState> state) {
  using server::middleware::access_control::AccessControlState;
  if (state) {
    // The port is passed on here, so the caller must have stored it in the state by now;
    // TestServer does so before it calls this.
    AccessControlState access{state->jwt_secret, state->settings, state->libraries.primary()->pool(),
                                      state->port, state->blocking_pool};
    return std::make_shared<server::HttpService>(app::service_resources(state), std::move(router), std::move(access));
  }
  // Port 0 turns the loopback Host check off; the pool only serves entries
  // that carry the access-control layer.
  AccessControlState access{{}, {}, db::DbPool::open(":memory:", db::PoolConfig{}), 0, nullptr};
  return std::make_shared<server::HttpService>(server::ServiceResources{}, std::move(router), std::move(access));
}

// ---------------------------------------------------------------------------

namespace {

// The page and the script belong together: the script writes its text into the element with the id
// root, which the page supplies.
constexpr std::string_view INDEX_HTML =
    "<!doctype html><html><head><title>Hollowmere</title></head>"
    "<body><div id=\"root\"></div><script type=\"module\" src=\"/assets/app.js\"></script></body></html>\n";
constexpr std::string_view APP_JS = "document.getElementById('root').textContent = 'Hollowmere';\n";
// A 1 x 1 transparent PNG.
constexpr std::string_view ICON_PNG{
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00"
    "\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0b\x49\x44\x41\x54\x78\x9c\x63\x60\x00\x02\x00\x00\x05\x00\x01\x7a\x5e"
    "\xab\x3f\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    68};

}  // namespace

TestServer::TestServer() : TestServer(Options{}) {}

// The order matters: the files in the data folder must exist before AppState::create is given that
// folder, and the port and the add-on manager must be in the state before the service is built.
TestServer::TestServer(Options options) {
  // libvips changes the environment while it starts: done here, before the
  // server's threads read it, as the program does at start-up.
  services::importer::ensure_image_codec();
  if (options.settings_json) write_file(data_.path() / "settings.json", *options.settings_json);
  // A folder given by the test wins over with_frontend and is not deleted here; the generated one
  // belongs to frontend_ and is removed with it.
  if (options.frontend_dir) {
    frontend_path_ = *options.frontend_dir;
  } else if (options.with_frontend) {
    frontend_ = std::make_unique<TempDir>();
    frontend_path_ = frontend_->path();
    std::filesystem::create_directories(frontend_path_ / "assets");
    write_file(frontend_path_ / "index.html", std::string(INDEX_HTML));
    write_file(frontend_path_ / "assets" / "app.js", std::string(APP_JS));
    // The view states its length because the bytes contain zeros, where a plain C string would
    // end.
    write_file(frontend_path_ / "icon.png", std::string(ICON_PNG));
  }
  // Runs after settings.json is written and before the state is created, so it can still change
  // that file or add others.
  if (options.prepare) options.prepare(data_.path());

  // The 0 stands in for the port, which is known only once the ServiceServer below has bound one.
  state_ = app::AppState::create(data_.path(), 0);
  // Builds a manager from the same data folder, pool and settings, lets the test change its
  // options, and puts it into the state before any request can arrive.
  if (options.addon_options) {
    addons::manager::ManagerOptions addon_options{
        .data_dir = data_.path(), .blocking_pool = state_->blocking_pool, .settings = state_->settings};
    options.addon_options(addon_options);
    state_->addon_manager = std::make_shared<addons::manager::AddonManager>(std::move(addon_options));
  }
  server_ = std::make_unique<ServiceServer>();
  state_->port = server_->port();
  std::optional<std::filesystem::path> frontend;
  // An empty path means no frontend and is passed on as nullopt. A custom router takes the other
  // branch and does not get the frontend at all.
  if (!frontend_path_.empty()) frontend = frontend_path_;
  auto service = options.router ? make_service(options.router(state_), state_)
                                : app::build_service(state_, std::move(frontend));
  server_->serve(std::move(service), trusting_test_peers(options.peer_addresses));
  // Set only after serve() has been called, so code that sees the flag can count on the port being
  // in use.
  state_->server_running.store(true);
}

TestServer::~TestServer() {
  // The server goes first: its destructor joins the threads and the blocking pool that work on the
  // state. Both are gone before the members are destroyed, so data_ still exists while they shut
  // down.
  server_.reset();
  state_.reset();
}

TestServer::Response TestServer::request(std::string method, std::string target, Headers headers, std::string body,
                                         std::optional<std::string> peer) {
  return http_request(port(), std::move(method), std::move(target), std::move(headers), std::move(body),
                      std::move(peer));
}

std::string TestServer::read_stream(std::string target, std::chrono::milliseconds for_at_most,
                                    std::optional<std::string> until, std::optional<std::string> peer) {
  return stream(std::move(target), for_at_most, std::move(until), std::move(peer)).body;
}

TestServer::Response TestServer::stream(std::string target, std::chrono::milliseconds for_at_most,
                                        std::optional<std::string> until, std::optional<std::string> peer,
                                        Headers headers) {
  return http_stream(port(), std::move(target), for_at_most, std::move(until), std::move(peer), std::move(headers));
}

}  // namespace quillmarsh::test

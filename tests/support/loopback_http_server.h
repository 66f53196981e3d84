// A fake HTTP server on a loopback address for what talks to a server
// elsewhere (the remote relay, the remote-server commands, their benchmark):
// it listens on a port the system picks, over TLS when given a context, and
// hands each connection to the owner's `serve`, which reads the request and
// answers as it likes. Its threads are joined before it goes, so an owner
// that declares it after whatever `serve` touches is safe to destroy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace quillmarsh::test {

class LoopbackHttpServer {
 public:
  using PlainStream = boost::beast::tcp_stream;
  using SecureStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  struct Options {
    // Any of 127.0.0.0/8: a second address tells this server's connections
    // from the test's own.
    std::string address = "127.0.0.1";
    // HTTPS with this context (which must outlive the server); plain HTTP
    // when null.
    boost::asio::ssl::context* tls = nullptr;
    int threads = 1;
  };

  // `serve(stream)` is called for every connection with a PlainStream& or,
  // after a successful TLS handshake, a SecureStream&, and returns an
  // asio::awaitable<void>; a generic lambda serves both. Once it returns,
  // the connection is ended in order (close_notify over TLS, the sending
  // side shut otherwise), so a client reading to the end is not left waiting.
  // A `serve` that takes only a PlainStream& cannot be given TLS (that
  // throws std::invalid_argument).
  template <class Serve>
  LoopbackHttpServer(Options options, Serve serve)
      : LoopbackHttpServer(std::move(options), for_stream<PlainStream>(serve), for_stream<SecureStream>(serve)) {}
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://<address>:<port>", or https with TLS; no trailing slash.
  std::string url() const;

 private:
  LoopbackHttpServer(Options options, std::function<boost::asio::awaitable<void>(PlainStream&)> serve_plain,
                     std::function<boost::asio::awaitable<void>(SecureStream&)> serve_secure);
  template <class Stream, class Serve>
  static std::function<boost::asio::awaitable<void>(Stream&)> for_stream(const Serve& serve) {
    if constexpr (std::is_invocable_v<const Serve&, Stream&>)
      return [serve](Stream& stream) { return serve(stream); };
    else
      return nullptr;
  }
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);

  Options options_;
  std::function<boost::asio::awaitable<void>(PlainStream&)> serve_plain_;
  std::function<boost::asio::awaitable<void>(SecureStream&)> serve_secure_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace quillmarsh::test

/*
 * Wraps one blocking TCP descriptor that is connected on construction and closed on destruction,
 * with -1 marking an object that holds none. Sending loops until the kernel has taken every byte.
 * The two waiting methods poll against a fixed deadline before each read, so a server that
 * trickles bytes cannot stretch the wait. System calls interrupted by a signal are retried, apart
 * from those that set up the connection.
 */
#include "support/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

namespace quillmarsh::test {
namespace {

sockaddr_in loopback_address(const std::string& text, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton answers 0 for malformed text without setting errno, hence the fixed EINVAL.
  if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1)
    throw std::system_error(EINVAL, std::generic_category(), "address " + text);
  return address;
}

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

RawSocket::RawSocket(std::uint16_t port, std::optional<std::string> source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket");
  if (source) {
    // Port 0 leaves the choice of the source port to the kernel.
    const auto from = loopback_address(*source, 0);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      // The destructor does not run for a constructor that throws, so the descriptor is closed
      // here; errno is saved first because close may overwrite it.
      const int error = errno;
      ::close(fd_);
      throw std::system_error(error, std::generic_category(), "bind");
    }
  }
  const auto to = loopback_address("127.0.0.1", port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "connect");
  }
}

RawSocket::~RawSocket() { close(); }

RawSocket::RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool RawSocket::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would end the whole test process. A short count is normal, and the loop goes on with the
    // rest.
    const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string RawSocket::receive(std::chrono::milliseconds for_at_most, std::optional<std::string> until) {
  const auto deadline = std::chrono::steady_clock::now() + for_at_most;
  std::string received;
  std::array<char, 16 * 1024> piece;
  for (;;) {
    // Searches everything received so far, so a marker split over two reads is found, and does so
    // before the deadline check, so one completed by the last read still counts. Bytes after the
    // marker stay in the result.
    if (until && received.find(*until) != std::string::npos) return received;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast cuts to whole milliseconds, so less than one left counts as expired.
    if (left.count() <= 0) return received;
    pollfd watched{fd_, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return received;
    const auto got = ::recv(fd_, piece.data(), piece.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return received;
    received.append(piece.data(), static_cast<std::size_t>(got));
  }
}

bool RawSocket::closed_by_server(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::array<char, 16 * 1024> piece;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{fd_, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const auto got = ::recv(fd_, piece.data(), piece.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero is an orderly end and a negative result an error such as a reset; both count as closed.
    if (got <= 0) return true;
  }
}

void RawSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace quillmarsh::test

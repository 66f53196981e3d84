/*
 * Finds the IPv4 address this computer uses for outbound traffic by having the kernel pick a route
 * for a UDP socket, unless the state supplies its own lookup.
 */
#include "routes/share/host_address.h"

#include "app/state.h"
#include "util/unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quillmarsh::routes::share {

std::optional<std::string> local_ip_address() {
  util::UniqueFd socket_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  // A public resolver's address: only the route to it matters, nothing is sent there.
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  if (::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr) != 1) return std::nullopt;
  // On a datagram socket this only fixes the peer and the source address; with no route it fails
  // and the result is empty.
  if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> host_local_ip(const app::AppState& state) {
  // A lookup that is set has the last word, with no fallback to the socket.
  if (state.local_ip_lookup) return state.local_ip_lookup();
  return local_ip_address();
}

}  // namespace quillmarsh::routes::share

// A bare blocking client socket to a loopback port, for what the HTTP
// clients of the harness do not do: hundreds of connections at once (one
// descriptor each), bytes trickled one at a time, hanging up before a word.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::test {

class RawSocket {
 public:
  // Connects to 127.0.0.1:`port`, from `source` ("127.0.0.2") when given.
  // Throws std::system_error when the connection cannot be made.
  explicit RawSocket(std::uint16_t port, std::optional<std::string> source = std::nullopt);
  ~RawSocket();
  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // False when the bytes could not all be sent (the server closed or reset).
  bool send(std::string_view bytes);
  // What arrives within `for_at_most`, until `until` appears among it or the
  // server closes.
  std::string receive(std::chrono::milliseconds for_at_most, std::optional<std::string> until = std::nullopt);
  // True when the server closes the connection (an end or a reset) within
  // `within`; whatever it sends before is discarded.
  bool closed_by_server(std::chrono::milliseconds within);
  // Hangs up (a plain close, as a client that leaves does).
  void close();

 private:
  int fd_ = -1;
};

}  // namespace quillmarsh::test

// The desktop commands that ask another server of this program before the
// window switches to it: whether it answers (test_remote_server) and the
// pairing handshake that hands over its device token
// (verify_remote_handshake). Both go through the program's one upstream
// client; network, TLS and protocol failures become answers with `success`
// false, never command failures.
//
// The handshake receives a token, so its certificate is always checked. The
// reachability test accepts any certificate only when it sends no
// credential: then nothing secret travels, and a server with a certificate
// of its own can still be told apart from one that is down.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace quillmarsh::commands {

// Each request, connecting and reading included.
inline constexpr std::chrono::milliseconds REMOTE_CHECK_TIMEOUT = std::chrono::seconds(5);

struct RemoteServerCredentials {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> token;
};

// GET <url without trailing slashes>/api: {success, error?, networkFailure}.
// A bearer token wins over a user name and password (Basic); one of those
// two alone sends nothing.
boost::asio::awaitable<nlohmann::json> test_remote_server(std::string url, RemoteServerCredentials credentials,
                                                          std::chrono::milliseconds timeout = REMOTE_CHECK_TIMEOUT);

// POST <url>/api/network/verify-handshake with {"nonce": nonce} (the url as
// given: a trailing slash makes the path start with two).
// {success, token?, error?, serverId?, serverName?}.
boost::asio::awaitable<nlohmann::json> verify_remote_handshake(std::string url, std::string nonce,
                                                               std::chrono::milliseconds timeout = REMOTE_CHECK_TIMEOUT);

}  // namespace quillmarsh::commands

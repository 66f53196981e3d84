// The creation credential as the request's head decides it: the peer the
// socket recorded, and the bearer token when there is one.
#include "routes/create/credential.h"

#include "server/middleware/tokens.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <ctime>
#include <optional>
#include <string>

namespace quillmarsh {
namespace {

using routes::create::creation_credential_from_head;
namespace http = server::http;

// Static helpers only. Since they sign with the secret that the test passes to the check, a token
// fails for the reason its case names and not for its signature, except where another secret is
// given.
class CreationCredentialFromHead : public ::testing::Test {
 protected:
  static constexpr const char* SECRET = "signing-secret";

  // The defaults give a writer's token without a scope that is valid for an hour. Each argument
  // changes one of these properties.
  static std::string token(bool can_write, std::optional<std::string> scope = std::nullopt,
                           std::string_view secret = SECRET) {
    server::middleware::tokens::Claims claims{7,           "writer", "local_network", can_write,
                                              std::time(nullptr) + 3600, std::move(scope), std::nullopt,
                                              std::nullopt};
    return server::middleware::tokens::encode_claims(claims, secret);
  }

  // Differs from a writer's default token only in its expiry, an hour in the past, so the refusal
  // can come from nothing else.
  static std::string expired_token() {
    server::middleware::tokens::Claims claims{7,           "writer", "local_network", true,
                                              std::time(nullptr) - 3600, std::nullopt, std::nullopt,
                                              std::nullopt};
    return server::middleware::tokens::encode_claims(claims, SECRET);
  }

  // An empty peer leaves request.peer unset, which stands for a socket that recorded no address.
  // An empty authorization still sets the header; only nullopt leaves it out.
  static server::Request request(std::string_view peer, std::optional<std::string> authorization) {
    server::Request request;
    request.method = "POST";
    request.set_target("/api/addons/tarvo-create/api/generate");
    if (!peer.empty()) request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(peer), 50000);
    if (authorization) request.headers.set(http::field::authorization, *authorization);
    return request;
  }
};

TEST_F(CreationCredentialFromHead, DecidesFromThePeerAndTheBearerToken) {
  struct Case {
    const char* name;
    const char* peer;
    std::optional<std::string> authorization;
    int status;  // 0: passes
    const char* detail;
  };
  const Case cases[] = {
      {"loopback without a credential", "127.0.0.1", std::nullopt, 0, ""},
      {"IPv6 loopback without a credential", "::1", std::nullopt, 0, ""},
      {"local network without a credential", "192.168.1.20", std::nullopt, 401, "Creation requires write access"},
      {"IPv4-mapped loopback without a credential", "::ffff:127.0.0.1", std::nullopt, 401,
       "Creation requires write access"},
      {"no recorded peer without a credential", "", std::nullopt, 401, "Creation requires write access"},
      {"the rest of 127/8 without a credential", "127.3.4.5", std::nullopt, 0, ""},
      {"an expired token", "127.0.0.1", "Bearer " + expired_token(), 401, "Invalid or revoked creation credential"},
      {"a writer's token without a recorded peer", "", "Bearer " + token(true), 0, ""},
      {"a writer's token", "192.168.1.20", "Bearer " + token(true), 0, ""},
      {"a writer's token from loopback", "127.0.0.1", "Bearer " + token(true), 0, ""},
      {"a reader's token", "192.168.1.20", "Bearer " + token(false), 403, "Creation requires write access"},
      {"a scoped token", "192.168.1.20", "Bearer " + token(true, "media"), 401,
       "Invalid or revoked creation credential"},
      {"another signature", "127.0.0.1", "Bearer " + token(true, std::nullopt, "other"), 401,
       "Invalid or revoked creation credential"},
      {"not a token", "127.0.0.1", "Bearer nonsense", 401, "Invalid or revoked creation credential"},
      {"not a bearer header", "127.0.0.1", "Basic dXNlcjpwdw==", 401, "Invalid or revoked creation credential"},
      {"an empty header", "127.0.0.1", "", 401, "Invalid or revoked creation credential"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal = creation_credential_from_head(request(c.peer, c.authorization), SECRET);
    if (c.status == 0) {
      // The message is read only if the expectation fails, and then the refusal exists.
      EXPECT_FALSE(refusal.has_value()) << refusal->message();
    } else {
      // Stops the test here, since the two lines below would read an empty optional.
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->status(), c.status);
      EXPECT_EQ(refusal->message(), c.detail);
    }
  }
}

}  // namespace
}  // namespace quillmarsh

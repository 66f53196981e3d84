// What the add-on proxy lets through in each direction, and the creation
// credential as the request's head decides it.
#include "routes/addons/proxy.h"

#include "addons/manager.h"
#include "server/middleware/tokens.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <ctime>
#include <optional>
#include <string>

namespace quillmarsh {
namespace {

using addons::proxy::copyable_response_value;
using addons::proxy::creation_credential_from_head;
using addons::proxy::forwardable_request_value;
using addons::proxy::forwarded_headers;
namespace http = server::http;

TEST(AddonProxyHeaders, RequestValuesPassOnlyAsVisibleAsciiOrTab) {
  struct Case {
    std::string value;
    bool forwarded;
  };
  const Case cases[] = {
      {"application/json", true},
      {"text/html;\tq=0.9", true},
      {"", true},
      {" ~", true},
      {std::string("caf\xc3\xa9"), false},
      {"a\rb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a\x1f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(forwardable_request_value(c.value), c.forwarded) << c.value;
}

TEST(AddonProxyHeaders, AnswerValuesRefuseOnlyControlCharactersOtherThanTab) {
  struct Case {
    std::string value;
    bool copied;
  };
  const Case cases[] = {
      {"attachment; filename=\"a.srt\"", true},
      {"a\tb", true},
      {std::string("attachment; filename=\"caf\xc3\xa9.srt\""), true},
      {std::string("\x80\xff"), true},
      {"a\rb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x08", false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(copyable_response_value(c.value), c.copied) << c.value;
}

TEST(AddonProxyHeaders, OnlyContentTypeAndAcceptGoOnWithTheSidecarSecret) {
  http::fields incoming;
  incoming.set(http::field::accept, "application/json");
  incoming.set(http::field::authorization, "Bearer abc");
  incoming.set(http::field::cookie, "session=1");
  incoming.set(http::field::content_type, "text/plain");
  incoming.set(http::field::user_agent, "test");
  incoming.set(http::field::origin, "http://localhost:5173");
  incoming.set("X-Quillmarsh-Sidecar-Token", "forged");
  const auto headers = forwarded_headers(incoming, "secret");
  const server::HeaderList expected{{"Content-Type", "text/plain"},
                                    {"Accept", "application/json"},
                                    {std::string(addons::manager::SIDECAR_TOKEN_HEADER), "secret"}};
  EXPECT_EQ(headers, expected);
}

TEST(AddonProxyHeaders, AnUnacceptableValueIsLeftOutAndTheFirstOfRepeatedOnesTaken) {
  http::fields incoming;
  incoming.insert(http::field::content_type, std::string("text/caf\xc3\xa9"));
  incoming.insert(http::field::accept, "text/event-stream");
  incoming.insert(http::field::accept, "application/json");
  const auto headers = forwarded_headers(incoming, "secret");
  const server::HeaderList expected{{"Accept", "text/event-stream"},
                                    {std::string(addons::manager::SIDECAR_TOKEN_HEADER), "secret"}};
  EXPECT_EQ(headers, expected);
}

class CreationCredentialFromHead : public ::testing::Test {
 protected:
  static constexpr const char* SECRET = "signing-secret";

  static std::string token(bool can_write, std::optional<std::string> scope = std::nullopt,
                           std::string_view secret = SECRET) {
    server::middleware::tokens::Claims claims{7,           "writer", "local_network", can_write,
                                              std::time(nullptr) + 3600, std::move(scope), std::nullopt,
                                              std::nullopt};
    return server::middleware::tokens::encode_claims(claims, secret);
  }

  static server::Request request(std::string_view peer, std::optional<std::string> authorization) {
    server::Request request;
    request.method = "POST";
    request.set_target("/api/addons/tarvo-create/api/generate");
    request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(peer), 50000);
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
      EXPECT_FALSE(refusal.has_value()) << refusal->message();
    } else {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->status(), c.status);
      EXPECT_EQ(refusal->message(), c.detail);
    }
  }
}

}  // namespace
}  // namespace quillmarsh

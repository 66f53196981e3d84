// The parts of the /api/create routes that decide from text alone: the
// creation credential from a request's head, capability ids, which studio
// rests stay inside the studio, the studio prefix, WebSocket candidates and
// handshakes, and the frame limits of the relay.
#include "routes/create/access.h"
#include "routes/create/relay_stream.h"
#include "routes/create/studio.h"
#include "routes/create/websocket_upstream.h"
#include "server/middleware/tokens.h"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

namespace quillmarsh {
namespace {

namespace create = routes::create;
namespace http = server::http;

// Holds no state: the static helpers build a token and a request whose defaults would pass, so a
// case in the table can spoil one thing at a time. Tokens are signed with the same SECRET that the
// test hands to the check, which makes the signature valid unless a case passes another secret.
class CreationCredentialFromHead : public ::testing::Test {
 protected:
  static constexpr const char* SECRET = "signing-secret";

  static std::string token(bool can_write, std::optional<std::string> scope = std::nullopt,
                           std::string_view secret = SECRET, std::int64_t lifetime = 3600) {
    // The claims are given by position, so their order has to follow the declaration of Claims.
    // The expiry counts from the current time, which keeps the cases independent of the day they
    // run: a lifetime of 3600 ends an hour from now, -7200 ended two hours ago.
    server::middleware::tokens::Claims claims{7,           "writer", "local_network", can_write,
                                              std::time(nullptr) + lifetime, std::move(scope), std::nullopt,
                                              std::nullopt};
    return server::middleware::tokens::encode_claims(claims, secret);
  }

  // A missing authorization and an empty one are different inputs. With nullopt no header is set
  // and a loopback peer passes; with "" the header exists but is empty, and the same peer is
  // expected to get 401.
  static server::Request request(std::optional<std::string> peer, std::optional<std::string> authorization) {
    server::Request request;
    request.method = "POST";
    request.set_target("/api/addons/tarvo-create/api/generate");
    // make_address throws on text that is not an IP address, so a mistyped peer in the table ends
    // the test with an exception instead of testing a request without a peer.
    if (peer) request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(*peer), 50000);
    if (authorization) request.headers.set(http::field::authorization, *authorization);
    return request;
  }
};

// The table fixes an order of precedence. A header that is present is judged on its own, so a bad
// token is refused even from loopback, and a writer's token passes from elsewhere. Only without a
// header does the peer decide. A valid token that lacks write access gives 403, while a missing or
// unusable credential gives 401.
TEST_F(CreationCredentialFromHead, DecidesFromThePeerAndTheBearerToken) {
  struct Case {
    const char* name;
    std::optional<std::string> peer;
    std::optional<std::string> authorization;
    int status;  // 0: passes
    const char* detail;
  };
  const char* invalid = "Invalid or revoked creation credential";
  const char* write = "Creation requires write access";
  const Case cases[] = {
      {"loopback without a credential", "127.0.0.1", std::nullopt, 0, ""},
      {"another loopback address", "127.0.0.2", std::nullopt, 0, ""},
      {"IPv6 loopback without a credential", "::1", std::nullopt, 0, ""},
      {"IPv4-mapped loopback without a credential", "::ffff:127.0.0.1", std::nullopt, 401, write},
      {"no peer address", std::nullopt, std::nullopt, 401, write},
      {"local network without a credential", "192.168.1.20", std::nullopt, 401, write},
      {"a writer's token", "192.168.1.20", "Bearer " + token(true), 0, ""},
      {"a writer's token from loopback", "127.0.0.1", "Bearer " + token(true), 0, ""},
      {"a writer's token with the lower-case scheme", "192.168.1.20", "bearer " + token(true), 0, ""},
      {"a reader's token", "192.168.1.20", "Bearer " + token(false), 403, write},
      {"a scoped token", "192.168.1.20", "Bearer " + token(true, "media"), 401, invalid},
      {"an expired token from loopback", "127.0.0.1", "Bearer " + token(true, std::nullopt, SECRET, -7200), 401,
       invalid},
      {"another signature", "127.0.0.1", "Bearer " + token(true, std::nullopt, "other"), 401, invalid},
      {"not a token", "127.0.0.1", "Bearer nonsense", 401, invalid},
      {"not a bearer header", "127.0.0.1", "Basic dXNlcjpwdw==", 401, invalid},
      {"an empty header", "127.0.0.1", "", 401, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal = create::creation_credential_from_head(request(c.peer, c.authorization), SECRET);
    if (c.status == 0) {
      // GoogleTest evaluates the streamed text only when the expectation fails, which here means
      // that a refusal exists, so the optional is not read while empty.
      EXPECT_FALSE(refusal.has_value()) << refusal->message();
    } else {
      // ASSERT rather than EXPECT, because the lines below dereference the refusal. A failure
      // leaves the whole test, so the later cases do not run.
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->status(), c.status);
      EXPECT_EQ(refusal->message(), c.detail);
    }
  }
}

// The lengths sit on both sides of the limit: 128 passes and 129 does not. The id is taken as it
// stands, without percent-decoding, so "a%41" fails on its percent sign, and both bytes of a UTF-8
// "é" fall outside the allowed set.
TEST(CreateCapabilities, OneTo128LettersDigitsDashesAndUnderscores) {
  const std::pair<std::string, bool> cases[] = {
      {"abc", true},          {"A-b_9", true},         {std::string(128, 'x'), true}, {std::string(129, 'x'), false},
      {"", false},            {"a.b", false},          {"a b", false},                {"a/b", false},
      {"a%41", false},        {"\xc3\xa9", false},     {"a\nb", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(create::is_capability_id(id), valid) << id;
}

// The verdicts follow what a rest becomes after one decoding. "a%2Fb" turns into "a/b" and passes,
// "..%2F" turns into "../" and is refused, and "a%2525b" turns into "a%25b", which still holds an
// escape, and is refused. Dots matter only as a whole segment, so "a..b" and "..." pass. One
// trailing slash is allowed, but an empty segment as in "a//" is not.
TEST(CreateStudioRests, OnlyRestsThatStayInsideTheStudioPass) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"ws", true},
      {"ws/", true},
      {"wsx", true},
      {"assets/app.js", true},
      {"assets/", true},
      {"api/view%3Ffile", false},
      {"a%2Fb", true},
      {"%41%42", true},
      {"..%2F", false},
      {"%2E%2E", false},
      {"%2e", false},
      {"a/../b", false},
      {"a/./b", false},
      {"..", false},
      {"a//b", false},
      {"a//", false},
      {"%2Fa", false},
      {"a%3Fb", false},
      {"a%23b", false},
      {"a%2525b", false},
      {"a%5Cb", false},
      {"a%00b", false},
      {"a%zzb", false},
      {"a%", false},
      {"...", true},
      {"a..b", true},
  };
  for (const auto& [rest, safe] : cases) EXPECT_EQ(create::studio_rest_is_safe(rest), safe) << rest;
}

// The header can only choose between two fixed forms for session "abc". The remote form has to
// match exactly, including letter case, session id and final slash; any other value falls back to
// the local prefix and is not passed on.
TEST(CreateStudioPrefix, OnlyTheRemoteFormOfTheSameSessionIsKept) {
  struct Case {
    std::optional<std::string> sent;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "/api/create/studio/abc/"},
      {"/remote/api/create/studio/abc/", "/remote/api/create/studio/abc/"},
      {"/remote/api/create/studio/xyz/", "/api/create/studio/abc/"},
      {"/api/create/studio/abc/", "/api/create/studio/abc/"},
      {"/REMOTE/api/create/studio/abc/", "/api/create/studio/abc/"},
      {"/remote/api/create/studio/abc", "/api/create/studio/abc/"},
      {"/elsewhere/", "/api/create/studio/abc/"},
  };
  for (const auto& c : cases) {
    http::fields headers;
    if (c.sent) headers.set("x-qrv-studio-prefix", *c.sent);
    EXPECT_EQ(create::studio_prefix_value("abc", headers), c.expected) << c.sent.value_or("(none)");
  }
  // The first value decides.
  http::fields twice;
  // Two insert calls keep both values under one name, where set would replace the first. The
  // acceptable value comes second on purpose: if any value could win, the remote prefix would be
  // returned.
  twice.insert("x-qrv-studio-prefix", "/other/");
  twice.insert("x-qrv-studio-prefix", "/remote/api/create/studio/abc/");
  EXPECT_EQ(create::studio_prefix_value("abc", twice), "/api/create/studio/abc/");
}

TEST(CreateWebSocketCandidates, OnlyTheLeadingSchemeIsMapped) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:18009/studio/abc/ws?x=1", "ws://127.0.0.1:18009/studio/abc/ws?x=1"},
      {"https://h/ws", "wss://h/ws"},
      {"HTTP://h/ws", "ws://h/ws"},
      {"HttpS://h/ws", "wss://h/ws"},
      {"http://h/ws?next=http://k", "ws://h/ws?next=http://k"},
      {"https://h/ws?next=https://k&b=http://j", "wss://h/ws?next=https://k&b=http://j"},
      {"ws://h/ws?next=http://k", "ws://h/ws?next=http://k"},
      {"wss://h/ws", "wss://h/ws"},
      {"ftp://h/ws?u=http://k", "ftp://h/ws?u=http://k"},
      {"x http://h", "x http://h"},
  };
  for (const auto& [candidate, mapped] : cases) EXPECT_EQ(create::map_websocket_scheme(candidate), mapped) << candidate;
}

TEST(CreateWebSocketCandidates, TargetsOfMappedCandidates) {
  struct Case {
    std::string mapped;
    bool parses;
    // Filled in the order scheme, host, port, host field, target; left empty where the text does
    // not parse.
    create::WebSocketTarget target;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:18009/studio/abc/ws?x=1", true,
       {"ws", "127.0.0.1", "18009", "127.0.0.1:18009", "/studio/abc/ws?x=1"}},
      {"wss://example.org/studio/abc/ws", true, {"wss", "example.org", "443", "example.org", "/studio/abc/ws"}},
      {"ws://example.org", true, {"ws", "example.org", "80", "example.org", "/"}},
      {"ws://user:pw@h:81/a?b#frag", true, {"ws", "h", "81", "h:81", "/a?b"}},
      {"ws://[::1]:9000/x", true, {"ws", "::1", "9000", "[::1]:9000", "/x"}},
      {"ws://h/ws?next=http://k", true, {"ws", "h", "80", "h", "/ws?next=http://k"}},
      {"ftp://h/x", true, {"ftp", "h", "80", "h", "/x"}},
      {"ws://", false, {}},
      {"ws:///path", false, {}},
      {"not a url", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mapped);
    const auto target = create::websocket_target(c.mapped);
    // Compares against the expectation in both directions, so the skip below is reached only for a
    // case that was meant not to parse.
    ASSERT_EQ(target.has_value(), c.parses);
    if (!target) continue;
    EXPECT_EQ(target->scheme, c.target.scheme);
    EXPECT_EQ(target->host, c.target.host);
    EXPECT_EQ(target->port, c.target.port);
    EXPECT_EQ(target->host_field, c.target.host_field);
    EXPECT_EQ(target->target, c.target.target);
  }
}

// Each refused case departs from the valid handshake in one point, so a failure names the rule
// that broke. "upgrader" has "upgrade" as its beginning and is still refused, which means
// Connection is compared token by token and not searched for a substring. The Upgrade value is
// compared without regard to case.
TEST(CreateWebSocketUpgrade, OnlyAValidHttp1OpeningHandshake) {
  struct Case {
    const char* name;
    std::string method;
    // Major times ten plus minor, so 11 is HTTP/1.1, 10 is HTTP/1.0 and 20 is HTTP/2.
    int version;
    std::vector<std::pair<std::string, std::string>> fields;
    bool upgrade;
  };
  const std::vector<std::pair<std::string, std::string>> valid = {{"Connection", "keep-alive, Upgrade"},
                                                                  {"Upgrade", "websocket"},
                                                                  {"Sec-WebSocket-Version", "13"},
                                                                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                                  {"Sec-WebSocket-Protocol", "chat, superchat"}};
  // Works on a copy, so the shared list stays whole for the next case. Names are compared exactly;
  // one spelled differently from the list would remove nothing and leave the handshake valid.
  auto without = [&](const std::string& name) {
    auto fields = valid;
    std::erase_if(fields, [&](const auto& field) { return field.first == name; });
    return fields;
  };
  // Removes the old field before adding the new one. Adding alone would leave two values under the
  // name, and the case would test duplicates instead of a wrong value.
  auto replaced = [&](const std::string& name, const std::string& value) {
    auto fields = without(name);
    fields.emplace_back(name, value);
    return fields;
  };
  const Case cases[] = {
      {"valid", "GET", 11, valid, true},
      {"POST", "POST", 11, valid, false},
      {"HTTP/2", "GET", 20, valid, false},
      {"HTTP/1.0", "GET", 10, valid, false},
      {"no Connection", "GET", 11, without("Connection"), false},
      {"Connection without the token", "GET", 11, replaced("Connection", "upgrader"), false},
      {"no Upgrade", "GET", 11, without("Upgrade"), false},
      {"another Upgrade", "GET", 11, replaced("Upgrade", "h2c"), false},
      {"Upgrade in capitals", "GET", 11, replaced("Upgrade", "WebSocket"), true},
      {"version 8", "GET", 11, replaced("Sec-WebSocket-Version", "8"), false},
      {"no key", "GET", 11, without("Sec-WebSocket-Key"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::Request request;
    request.method = c.method;
    request.version = c.version;
    request.set_target("/api/create/studio/abc/ws");
    for (const auto& [name, value] : c.fields) request.headers.insert(name, value);
    const auto upgrade = create::websocket_upgrade_from_parts(request);
    ASSERT_EQ(upgrade.has_value(), c.upgrade);
    if (!upgrade) continue;
    EXPECT_EQ(upgrade->key, "dGhlIHNhbXBsZSBub25jZQ==");
    // The single header "chat, superchat" has to arrive as two names, in the order offered and
    // without the space after the comma.
    EXPECT_EQ(upgrade->offered_protocols, (std::vector<std::string>{"chat", "superchat"}));
  }
}

// A frame header as a peer sends it (payload not included).
std::string frame_head(unsigned opcode, bool fin, std::uint64_t length, bool masked) {
  // The first byte carries the FIN bit on top and the opcode below, so a finished binary frame
  // (opcode 2) starts with 0x82 and an unfinished one with 0x02.
  std::string head;
  head += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  // Lengths below 126 fit in the second byte next to the mask bit: a masked frame of 10 bytes
  // gives 0x8A. Longer ones put 126 or 127 there, followed by the length in two or eight bytes,
  // highest byte first; 300 becomes 126, 0x01, 0x2C.
  if (length < 126) {
    head += static_cast<char>(mask_bit | static_cast<char>(length));
  } else if (length < 65536) {
    head += static_cast<char>(mask_bit | 126);
    head += static_cast<char>(length >> 8);
    head += static_cast<char>(length & 0xff);
  } else {
    head += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xff);
  }
  if (masked) head += std::string("\x01\x02\x03\x04", 4);
  return head;
}

// Feeds whole frames (payload of zeros), a byte at a time when `trickle`;
// the first error.
boost::system::error_code feed(create::FrameInspector& inspector, const std::vector<std::string>& frames,
                               bool trickle) {
  // The same inspector takes all frames in turn, so its count of an unfinished message carries
  // over from one to the next. Feeding stops at the first error, and the frames behind it are not
  // looked at.
  for (const auto& frame : frames) {
    if (trickle) {
      for (char byte : frame)
        if (auto ec = inspector.inspect(std::string_view(&byte, 1))) return ec;
    } else if (auto ec = inspector.inspect(frame)) {
      return ec;
    }
  }
  return {};
}

// Allocates the whole payload. Cases that expect a refusal therefore end with frame_head alone,
// which also proves that the verdict falls before any payload byte arrives.
std::string frame(unsigned opcode, bool fin, std::uint64_t length, bool masked = true) {
  return frame_head(opcode, fin, length, masked) + std::string(length, '\0');
}

TEST(CreateRelayLimits, FramesAndMessagesAreCheckedFromTheirHeaders) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  using Error = create::RelayStreamError;
  struct Case {
    const char* name;
    create::FrameLimits limits;
    std::vector<std::string> frames;
    std::optional<Error> error;
  };
  const create::FrameLimits page = create::PAGE_FRAME_LIMITS;
  const create::FrameLimits upstream = create::UPSTREAM_FRAME_LIMITS;
  // The sizes sit on the limits. Both sides refuse a frame above 16 MiB; a message may reach 16
  // MiB from the page and 64 MiB from the upstream. In the control frame case the fragments add up
  // to 16 MiB - 10 + 10, exactly the limit, so counting the 100 bytes of the ping would refuse it.
  // The last case sets all 64 length bits, which a signed reading would take for -1 and let
  // through.
  const Case cases[] = {
      {"16 MiB in one frame from the page", page, {frame(1, true, 16 * MiB)}, std::nullopt},
      {"16 MiB + 1 in one frame from the page", page, {frame_head(1, true, 16 * MiB + 1, true)}, Error::frame_too_large},
      {"16 MiB + 1 in two frames from the page", page, {frame(2, false, 8 * MiB), frame_head(0, true, 8 * MiB + 1, true)},
       Error::message_too_large},
      {"two messages of 16 MiB", page, {frame(2, true, 16 * MiB), frame(2, true, 16 * MiB)}, std::nullopt},
      {"control frames between fragments do not count", page,
       {frame(1, false, 16 * MiB - 10), frame(9, true, 100), frame_head(0, true, 10, true)}, std::nullopt},
      {"20 MiB in two frames from the upstream", upstream,
       {frame(2, false, 10 * MiB, false), frame(0, true, 10 * MiB, false)}, std::nullopt},
      {"20 MiB in one frame from the upstream", upstream, {frame_head(2, true, 20 * MiB, false)}, Error::frame_too_large},
      {"64 MiB from the upstream", upstream,
       {frame(2, false, 16 * MiB, false), frame(0, false, 16 * MiB, false), frame(0, false, 16 * MiB, false),
        frame(0, true, 16 * MiB, false)},
       std::nullopt},
      {"64 MiB + 1 from the upstream", upstream,
       {frame(2, false, 16 * MiB, false), frame(0, false, 16 * MiB, false), frame(0, false, 16 * MiB, false),
        frame(0, false, 16 * MiB, false), frame_head(0, true, 1, false)},
       Error::message_too_large},
      {"a length beyond 63 bits", upstream, {frame_head(2, true, ~std::uint64_t{0}, false)}, Error::frame_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool trickle : {false, true}) {
      // Looks at the first frame only. The cases that consist of a bare header, 10 or 14 bytes
      // long, are the ones that run in both ways; the others begin with megabytes of payload.
      if (trickle && c.frames.size() > 0 && c.frames.front().size() > MiB) continue;  // byte by byte only when small
      // With false the first byte already belongs to a frame; the test below passes true to have a
      // handshake answer skipped first.
      create::FrameInspector inspector(c.limits, false);
      const auto ec = feed(inspector, c.frames, trickle);
      if (c.error)
        EXPECT_EQ(ec, create::make_error_code(*c.error));
      else
        EXPECT_FALSE(ec) << ec.message();
    }
  }
}

TEST(CreateRelayLimits, FramesAreLookedForAfterTheHandshakeAnswer) {
  create::FrameInspector inspector(create::UPSTREAM_FRAME_LIMITS, true);
  // Bytes of the answer's head never count as frames, however they look.
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nX-Looks-Like-A-Frame: \x7f\x7f\x7f\r\n\r\n";
  // One byte per call spreads the blank line that ends the head over several calls, so the
  // inspector has to remember how much of it has been seen.
  for (char byte : answer) ASSERT_FALSE(inspector.inspect(std::string_view(&byte, 1)));
  // Includes its five payload bytes, so that the next header starts where the inspector expects
  // one. That header announces 17 MiB, above the 16 MiB frame limit, and shows that checking is on
  // after the answer.
  EXPECT_FALSE(inspector.inspect(frame(1, true, 5, false)));
  EXPECT_EQ(inspector.inspect(frame_head(2, true, 17 * 1024 * 1024, false)),
            create::make_error_code(create::RelayStreamError::frame_too_large));
}

TEST(CreateRelayLimits, TheRelaysOwnCloseHasNoStatus) {
  // The explicit size 2 is needed because the literal holds a zero byte, at which a plain C string
  // would end. 0x88 is FIN with opcode 8, and the second byte says that no payload follows, hence
  // no status code.
  EXPECT_EQ(create::close_frame(boost::beast::role_type::server), std::string("\x88\x00", 2));
  const auto masked = create::close_frame(boost::beast::role_type::client);
  // A client has to mask its frames, so the empty close grows by a four-byte key: 2 + 4 = 6. Only
  // the first two bytes are compared, where 0x80 is the mask bit with length zero.
  ASSERT_EQ(masked.size(), 6u);
  EXPECT_EQ(masked.substr(0, 2), std::string("\x88\x80", 2));
}

}  // namespace
}  // namespace quillmarsh

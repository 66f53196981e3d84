// Reading WebSocket candidates (the leading scheme only, default ports,
// what goes in the request line and Host) and the frame rules checked below
// Beast as the bytes arrive.
#include "routes/create/frame_relay.h"
#include "routes/create/websocket_upstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quillmarsh::server;

namespace {

// The scheme is matched at the start and in any letter case. A URL inside the query keeps its own
// scheme, because the upstream has to receive the query as it was written.
TEST(WebSocketCandidates, OnlyTheLeadingSchemeIsMapped) {
  EXPECT_EQ(websocket_candidate_url("http://127.0.0.1:18009/studio/abc/ws?x=1"),
            "ws://127.0.0.1:18009/studio/abc/ws?x=1");
  EXPECT_EQ(websocket_candidate_url("https://h/ws"), "wss://h/ws");
  EXPECT_EQ(websocket_candidate_url("HTTPS://h/ws"), "wss://h/ws");
  EXPECT_EQ(websocket_candidate_url("Http://h/ws"), "ws://h/ws");
  EXPECT_EQ(websocket_candidate_url("http://h/ws?next=http://k"), "ws://h/ws?next=http://k");
  EXPECT_EQ(websocket_candidate_url("https://h/ws?next=https://k&b=http://j"), "wss://h/ws?next=https://k&b=http://j");
  EXPECT_EQ(websocket_candidate_url("ws://h/ws?next=http://k"), "ws://h/ws?next=http://k");
  EXPECT_EQ(websocket_candidate_url("wss://h/ws"), "wss://h/ws");
  EXPECT_EQ(websocket_candidate_url("ftp://h/?u=http://k"), "ftp://h/?u=http://k");
}

// Runs the mapping and the parser one after the other: an https candidate becomes wss, which turns
// on TLS and sets port 443. A default port is filled in for connecting but stays out of the Host
// value.
TEST(WebSocketCandidates, TargetsAndHosts) {
  auto plain = parse_websocket_target(websocket_candidate_url("http://127.0.0.1:18009/studio/abc/ws?x=1"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->scheme, "ws");
  EXPECT_FALSE(plain->tls());
  EXPECT_EQ(plain->host, "127.0.0.1");
  EXPECT_EQ(plain->port, "18009");
  EXPECT_EQ(plain->host_field, "127.0.0.1:18009");
  EXPECT_EQ(plain->target, "/studio/abc/ws?x=1");

  auto secure = parse_websocket_target(websocket_candidate_url("https://example.org/ws"));
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->scheme, "wss");
  EXPECT_TRUE(secure->tls());
  EXPECT_EQ(secure->port, "443");
  EXPECT_EQ(secure->host_field, "example.org");
  EXPECT_EQ(secure->target, "/ws");

  auto bare = parse_websocket_target("ws://user:pw@h");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->port, "80");
  EXPECT_EQ(bare->host_field, "h");  // no user information in Host
  EXPECT_EQ(bare->target, "/");

  auto query = parse_websocket_target(websocket_candidate_url("http://h/ws?next=http://k"));
  ASSERT_TRUE(query);
  EXPECT_EQ(query->target, "/ws?next=http://k");

  // Other schemes parse (and fail when an attempt is made).
  auto other = parse_websocket_target("ftp://h/x");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->scheme, "ftp");

  // These pass through the mapping unchanged, "http//h/ws" because its colon is missing, and then
  // fail to parse for want of a scheme with "://" or of a host.
  for (const char* unusable : {"", "not a url", "ws://", "ws:///path", "http//h/ws", "mailto:a@b"})
    EXPECT_FALSE(parse_websocket_target(websocket_candidate_url(unusable))) << unusable;
}

// Builds only the header: FIN and opcode, then the mask bit with the length, then the key. A
// length up to 125 sits in the second byte; 126 announces two more bytes and 127 eight, highest
// first. The casts keep the low eight bits, so 300 is written as 0x01, 0x2C.
std::vector<unsigned char> frame(unsigned opcode, bool fin, std::uint64_t length, bool masked) {
  std::vector<unsigned char> bytes{static_cast<unsigned char>((fin ? 0x80 : 0) | opcode)};
  const unsigned char mask_bit = masked ? 0x80 : 0;
  if (length < 126) {
    bytes.push_back(static_cast<unsigned char>(mask_bit | length));
  } else if (length <= 0xffff) {
    bytes.push_back(mask_bit | 126);
    bytes.push_back(static_cast<unsigned char>(length >> 8));
    bytes.push_back(static_cast<unsigned char>(length));
  } else {
    bytes.push_back(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<unsigned char>(length >> shift));
  }
  if (masked) bytes.insert(bytes.end(), {1, 2, 3, 4});
  return bytes;
}

// Feeds a frame's head and then its payload in pieces of `piece` bytes.
bool feed(FrameScanner& scanner, unsigned opcode, bool fin, std::uint64_t length, bool masked,
          std::size_t piece = 65536) {
  // Returns false at the first refused scan. An oversized frame is refused while its header is
  // fed, so its payload is never sent.
  const auto head = frame(opcode, fin, length, masked);
  for (unsigned char byte : head)  // one byte at a time: heads may be split anywhere
    if (!scanner.scan(&byte, 1)) return false;
  // One buffer serves every piece, which keeps memory at `piece` bytes even for a 16 MiB frame;
  // the last piece is cut to what is left.
  std::vector<unsigned char> payload(piece, 'x');
  for (std::uint64_t left = length; left > 0;) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece));
    if (!scanner.scan(payload.data(), size)) return false;
    left -= size;
  }
  return true;
}

constexpr std::uint64_t MiB = 1024 * 1024;

TEST(FrameRules, PageFramesAndMessages) {
  // The third value says whether frames have to be masked: true for a page, which is a WebSocket
  // client, and false for an upstream, which is a server.
  const FrameRules page{RELAY_FRAME_LIMIT, PAGE_MESSAGE_LIMIT, true};
  {
    FrameScanner scanner(page);
    EXPECT_TRUE(feed(scanner, 1, true, 0, true));
    // Exactly at the limit for a frame and for a message. It also shows that the finished message
    // before it leaves no count behind.
    EXPECT_TRUE(feed(scanner, 2, true, 16 * MiB, true));
    EXPECT_TRUE(feed(scanner, 9, true, 1, true));  // a ping
  }
  {
    FrameScanner scanner(page);
    EXPECT_FALSE(feed(scanner, 2, true, 16 * MiB + 1, true));
  }
  {
    FrameScanner scanner(page);  // unmasked from a page
    EXPECT_FALSE(feed(scanner, 1, true, 5, false));
  }
  {
    FrameScanner scanner(page);  // 16 MiB + 1 over two frames, a ping between
    EXPECT_TRUE(feed(scanner, 2, false, 8 * MiB, true));
    EXPECT_TRUE(feed(scanner, 9, true, 3, true));
    // The two fragments make 8 MiB + 8 MiB + 1, one byte above the message limit, though each is
    // well below the frame limit. The ping between them must not reset the running count.
    EXPECT_FALSE(feed(scanner, 0, true, 8 * MiB + 1, true));
  }
}

TEST(FrameRules, UpstreamFramesAndMessages) {
  const FrameRules upstream{RELAY_FRAME_LIMIT, UPSTREAM_MESSAGE_LIMIT, false};
  {
    FrameScanner scanner(upstream);  // 20 MiB in two frames, then another message
    EXPECT_TRUE(feed(scanner, 2, false, 10 * MiB, false));
    EXPECT_TRUE(feed(scanner, 0, true, 10 * MiB, false));
    // Passes because the final fragment closed the 20 MiB message, so a new opcode may start
    // another one.
    EXPECT_TRUE(feed(scanner, 1, true, 4, false));
  }
  {
    FrameScanner scanner(upstream);  // one 20 MiB frame: refused at its head
    // Only the header is scanned, so the refusal cannot depend on payload.
    const auto head = frame(2, true, 20 * MiB, false);
    EXPECT_FALSE(scanner.scan(head.data(), head.size()));
  }
  {
    FrameScanner scanner(upstream);  // masked from an upstream
    EXPECT_FALSE(feed(scanner, 1, true, 5, true));
  }
  {
    FrameScanner scanner(upstream);  // 64 MiB passes, 64 MiB + 1 does not
    // Opcode 2 opens the message, 0 continues it, and FIN comes with the fourth frame: 4 x 16 MiB
    // = 64 MiB, exactly the limit. Pieces of 1 MiB take 16 scans a frame instead of 256.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(feed(scanner, i == 0 ? 2 : 0, i == 3, 16 * MiB, false, 1 << 20));
    // The same 64 MiB again but without FIN, so the message stays open and the single byte that
    // follows takes it over the limit. It can get this far only if the first message's count was
    // cleared.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(feed(scanner, i == 0 ? 2 : 0, false, 16 * MiB, false, 1 << 20));
    EXPECT_FALSE(feed(scanner, 0, true, 1, false));
  }
}

}  // namespace

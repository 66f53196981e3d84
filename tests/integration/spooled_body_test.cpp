// Request bodies spooled to a file: routes that ask for it get their body in
// a file, over HTTP/1.1 (with a length or chunked), HTTP/2 by prior
// knowledge and the h2c upgrade; the route's own limit holds; the body
// never sits whole in memory; an HTTP/2 connection keeps serving after a
// refused upload.
#include "server/blocking.h"
#include "server/router.h"
#include "app/state.h"
#include "support/curl.h"
#include "support/h2_client.h"
#include "support/test_server.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <fstream>

using namespace quillmarsh;
using server::RequestContext;
using server::Response;
using nlohmann::json;

namespace {

constexpr std::size_t SPOOL_LIMIT = 96 * 1024 * 1024;

// Size and XXH64 of the spooled body, read back from its file.
boost::asio::awaitable<Response> describe_spool(RequestContext& context) {
  auto spooled = context.request.spooled_body;
  const std::size_t in_memory = context.request.body.size();
  auto digest = [spooled] {
    XXH64_state_t* state = XXH64_createState();
    XXH64_reset(state, 0);
    std::string buffer(1024 * 1024, '\0');
    std::uint64_t offset = 0;
    for (std::size_t got; spooled && (got = spooled->read_at(offset, buffer.data(), buffer.size())) > 0; offset += got)
      XXH64_update(state, buffer.data(), got);
    const auto value = XXH64_digest(state);
    XXH64_freeState(state);
    return value;
  };
  const auto hash = co_await server::run_blocking(*context.state->blocking_pool, digest);
  co_return Response::json({{"spooled", spooled != nullptr},
                            {"size", spooled ? spooled->size() : 0},
                            {"hash", hash},
                            {"in_memory", in_memory}});
}

boost::asio::awaitable<Response> buffered_size(RequestContext& context) {
  co_return Response::json({{"size", context.request.body.size()}});
}

test::TestServer::Options spool_server() {
  test::TestServer::Options options;
  options.router = [](const std::shared_ptr<app::AppState>&) {
    server::Router router;
    router.route("POST", "/spool", describe_spool,
                 {.access = server::Access::Public, .body_limit = SPOOL_LIMIT, .spool_body = true});
    router.route("POST", "/small-spool", describe_spool,
                 {.access = server::Access::Public, .body_limit = 1024 * 1024, .spool_body = true});
    router.route("POST", "/buffered", buffered_size, {.access = server::Access::Public, .body_limit = 8 * 1024 * 1024});
    return router;
  };
  return options;
}

// A file of pseudo-random bytes, written piece by piece (so the test itself
// does not hold it in memory); its XXH64.
std::uint64_t write_body_file(const std::filesystem::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  XXH64_state_t* state = XXH64_createState();
  XXH64_reset(state, 0);
  std::string piece(1024 * 1024, '\0');
  std::uint64_t seed = 88172645463325252ull;
  for (std::size_t written = 0; written < size;) {
    for (auto& byte : piece) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      byte = static_cast<char>(seed);
    }
    const std::size_t n = std::min(piece.size(), size - written);
    out.write(piece.data(), static_cast<std::streamsize>(n));
    XXH64_update(state, piece.data(), n);
    written += n;
  }
  const auto value = XXH64_digest(state);
  XXH64_freeState(state);
  return value;
}

// Peak resident memory of this process (the server runs in it), in bytes.
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

}  // namespace

TEST(SpooledBodies, LargeBodiesGoToAFileOverEveryProtocol) {
  test::TestServer server(spool_server());
  test::TempDir dir;
  constexpr std::size_t SIZE = 64 * 1024 * 1024;
  const auto body = dir / "body.bin";
  const auto expected = write_body_file(body, SIZE);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/spool";

  const std::size_t before = peak_resident_bytes();
  struct Variant {
    std::string name;
    std::vector<std::string> flags;
  };
  const Variant variants[] = {
      {"HTTP/1.1 with a length", {"--http1.1"}},
      {"HTTP/1.1 chunked", {"--http1.1", "-H", "Transfer-Encoding: chunked"}},
      {"HTTP/2 prior knowledge", {"--http2-prior-knowledge"}},
      {"h2c upgrade", {"--http2"}},
  };
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant.name);
    std::vector<std::string> args = variant.flags;
    args.insert(args.end(), {"-H", "Content-Type: application/octet-stream", "--data-binary", "@" + body.string(), url});
    auto run = test::run_curl(args, "60");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    auto answer = json::parse(run.output);
    EXPECT_EQ(answer["spooled"], true);
    EXPECT_EQ(answer["size"], SIZE);
    EXPECT_EQ(answer["hash"], expected);
    EXPECT_EQ(answer["in_memory"], 0);
  }
  // Four bodies of 64 MiB went through; the process never held one whole.
  EXPECT_LT(peak_resident_bytes() - before, 32u * 1024 * 1024);

  // An empty body still comes as a (empty) file.
  auto empty = server.request("POST", "/spool", {{"Content-Type", "text/plain"}}, "");
  EXPECT_EQ(empty.json()["size"], 0);
  EXPECT_EQ(empty.json()["spooled"], true);
}

TEST(SpooledBodies, TheRouteLimitHoldsAndHttp2KeepsServing) {
  test::TestServer server(spool_server());

  // A declared length over the limit is refused before the body arrives.
  auto declared = server.request("POST", "/small-spool", {}, std::string(2 * 1024 * 1024, 'x'));
  EXPECT_EQ(declared.status, 413);

  // Over HTTP/2 a body that grows past the limit is refused, and the same
  // connection carries the next uploads: the refused bytes gave their
  // flow-control window back. A buffered route takes a body larger than the
  // initial window too.
  test::H2Client client(server.port());
  const std::string three_mib(3 * 1024 * 1024, 'y');
  const auto refused = client.post("/small-spool", three_mib);
  ASSERT_TRUE(client.pump_until([&] { return client.stream(refused).closed; }, std::chrono::seconds(20)));
  EXPECT_EQ(client.stream(refused).status, 413);
  EXPECT_EQ(client.stream(refused).body, "Request body is too large");

  for (int round = 0; round < 3; ++round) {
    const auto buffered = client.post("/buffered", three_mib);
    const auto spooled = client.post("/spool", three_mib);
    ASSERT_TRUE(client.pump_until([&] { return client.stream(buffered).closed && client.stream(spooled).closed; },
                                  std::chrono::seconds(20)));
    EXPECT_EQ(client.stream(buffered).body, R"({"size":3145728})");
    EXPECT_EQ(json::parse(client.stream(spooled).body)["size"], 3145728);
  }
}

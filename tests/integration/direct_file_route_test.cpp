/*
 * Checks the route that serves one registered media file under a token, using a real test server
 * and files in a temporary folder. A test writes a file, registers it with the server's state to
 * get a token, and then requests /api/direct-files/ plus that token. Registering another file
 * withdraws the earlier token, so the order of registrations matters. The tests cover whole and
 * partial reads, tokens that no longer lead to a file, and callers from another machine.
 */
#include "direct_file/media_file.h"

#include "support/temp_dir.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

TEST(DirectFileRoute, ServesTheRegisteredFileWithRanges) {
  test::TestServer server;
  test::TempDir media;
  std::string bytes;
  // The letters repeat every 26 bytes, so a range that starts at a slightly wrong offset gives
  // different text.
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  test::write_file(media / "clip.mp4", bytes);
  const auto token = direct_file::register_direct_file(server.state(), media / "clip.mp4");
  const auto target = "/api/direct-files/" + token;

  auto whole = server.request("GET", target);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  ASSERT_TRUE(whole.header("content-type"));
  EXPECT_EQ(*whole.header("content-type"), "video/mp4");

  // Both ends of a byte range are inclusive: 0-99 is 100 bytes, and the 1000 after the slash is
  // the size of the whole file.
  auto part = server.request("GET", target, {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(0, 100));
  ASSERT_TRUE(part.header("content-range"));
  EXPECT_EQ(*part.header("content-range"), "bytes 0-99/1000");

  // Both ranges lie inside the file, so the 416 comes from asking for two at once.
  auto two = server.request("GET", target, {{"Range", "bytes=0-9,20-29"}});
  EXPECT_EQ(two.status, 416);
  EXPECT_EQ(two.body, "Cannot serve multipart range requests");

  auto head = server.request("HEAD", target);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST(DirectFileRoute, WithdrawnTokensAndVanishedFilesAre404) {
  test::TestServer server;
  test::TempDir media;
  test::write_file(media / "a.png", "png");
  test::write_file(media / "b.webm", "webm");
  const auto first = direct_file::register_direct_file(server.state(), media / "a.png");
  // This second registration is what withdraws the first token; a.png itself stays on disk.
  const auto second = direct_file::register_direct_file(server.state(), media / "b.webm");

  auto gone = server.request("GET", "/api/direct-files/" + first);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json(), nlohmann::json({{"detail", "Direct media file is no longer available"}}));
  EXPECT_EQ(server.request("GET", "/api/direct-files/never-issued").status, 404);

  auto current = server.request("GET", "/api/direct-files/" + second);
  EXPECT_EQ(current.status, 200);
  EXPECT_EQ(current.body, "webm");

  // The token is still the current one, but its file is gone. This 404 has an empty body, unlike
  // the JSON detail given for a withdrawn token.
  std::filesystem::remove(media / "b.webm");
  auto vanished = server.request("GET", "/api/direct-files/" + second);
  EXPECT_EQ(vanished.status, 404);
  EXPECT_TRUE(vanished.body.empty());
}

TEST(DirectFileRoute, OnlyTheHostMachineMayRead) {
  test::TestServer server;
  test::TempDir media;
  test::write_file(media / "a.png", "png");
  const auto token = direct_file::register_direct_file(server.state(), media / "a.png");
  // The token is valid and the file exists, so the refusal rests on the caller's address alone,
  // even one on a private network.
  auto remote = server.request("GET", "/api/direct-files/" + token, {}, {}, "192.168.1.20");
  EXPECT_EQ(remote.status, 403);
  EXPECT_TRUE(remote.json().contains("detail"));
}

}  // namespace

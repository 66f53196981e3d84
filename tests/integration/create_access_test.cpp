// The /api/create routes with the image-generation add-on stopped (nothing
// listens on its port): what the request's head decides before any body
// byte is read, the creation credential on the add-on proxy, and the shared
// steps (library, image directory, a failed blocking task).
#include "routes/create/access.h"
#include "server/middleware/tokens.h"
#include "support/test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace create = routes::create;

// The whole JSON body of a refusal. The tests compare it for equality, so an extra field beside
// the text fails them too.
nlohmann::json detail(const std::string& text) { return nlohmann::json{{"detail", text}}; }

// With nothing listening on the add-on's port, this 503 text doubles as the sign that a request
// passed the checks on its head: only then does the program find that there is nobody to hand it
// to.
const std::string NOT_RUNNING = "Tarvo Create is not running";
const std::string INVALID_OUTPUT = "Invalid generation output";
const std::string INVALID_STUDIO = "Invalid studio capability";
const std::string OUTSIDE_STUDIO = "This route is outside the studio.";

// Each test gets its own server and feeds it a table of request lines. The rows need no accounts
// or tokens, because the answers depend on the method, the path and sometimes the peer address.
class CreateHead : public ::testing::Test {
 protected:
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::optional<std::string> detail;  // nothing: not looked at
  };

  // Sends each row without headers or body and compares the status, then the body where a text is
  // given. A HEAD answer has no body to parse, so such rows leave the text out. The checks are
  // non-fatal, so one wrong row does not hide the rows after it. Without a peer, the server
  // helper's default address applies.
  void expect(const std::vector<Case>& cases, std::optional<std::string> peer = std::nullopt) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target);
      const auto answer = server_.request(c.method, c.target, {}, {}, peer);
      EXPECT_EQ(answer.status, c.status) << answer.body;
      if (c.detail) {
        EXPECT_EQ(answer.json(), detail(*c.detail));
      }
    }
  }

  test::TestServer server_;
};

// Both parts of an output address must hold 1 to 128 letters, digits, underscores or hyphens after
// percent-decoding. For example, %41_-9 decodes to A_-9 and passes, while d%20f decodes to a name
// with a space and gets 400. A missing or empty part is also a 400, but a third part matches no
// route and gives 404.
TEST_F(CreateHead, OutputAddressesAreCheckedBeforeTheAddOn) {
  // The longest name accepted. The rows use it in either position, and one more character, 129 in
  // all, turns the 503 into a 400.
  const std::string longest(128, 'o');
  expect({
      {"GET", "/api/create/output/abc/def", 503, NOT_RUNNING},
      {"HEAD", "/api/create/output/abc/def", 503, std::nullopt},
      {"GET", "/api/create/output/abc/d.f", 400, INVALID_OUTPUT},
      {"GET", "/api/create/output/abc/d%20f", 400, INVALID_OUTPUT},
      {"GET", "/api/create/output/a.c/def", 400, INVALID_OUTPUT},
      {"GET", "/api/create/output/abc/" + longest, 503, NOT_RUNNING},
      {"GET", "/api/create/output/" + longest + "/def", 503, NOT_RUNNING},
      {"GET", "/api/create/output/abc/" + longest + "o", 400, INVALID_OUTPUT},
      {"GET", "/api/create/output/abc/%41_-9", 503, NOT_RUNNING},
      {"GET", "/api/create/output//def", 400, INVALID_OUTPUT},
      {"GET", "/api/create/output/abc/", 400, INVALID_OUTPUT},
      {"GET", "/api/create/output/abc", 400, INVALID_OUTPUT},
      {"GET", "/api/create/output/", 400, INVALID_OUTPUT},
      {"GET", "/api/create/output/abc/def/more", 404, "Not Found"},
      {"POST", "/api/create/output/abc/def", 405, std::nullopt},
  });
}

// The checks run in a fixed order: the capability's form (400), then the rest of the path (403),
// then the missing handshake on the socket's address (400), and last the add-on (503). The row
// with a.b and ..%2F breaks the first two rules at once and must get the capability's answer.
TEST_F(CreateHead, StudioPathsAreCheckedBeforeTheAddOn) {
  const std::string longest(128, 's');
  // The rest of the path is judged after one round of decoding. %2E%2E becomes two dots and is
  // refused; a%2525b becomes a%25b, which still holds a percent sign that a second decoding would
  // change, so it is refused as well. In the same way w%73 becomes ws and counts as the socket's
  // address, while ws/ and wsx are ordinary paths.
  expect({
      {"GET", "/api/create/studio/abc/", 503, NOT_RUNNING},
      {"POST", "/api/create/studio/abc/prompt", 503, NOT_RUNNING},
      {"PROPFIND", "/api/create/studio/abc/x", 503, NOT_RUNNING},
      {"GET", "/api/create/studio/%41%42/", 503, NOT_RUNNING},
      {"GET", "/api/create/studio/" + longest + "/", 503, NOT_RUNNING},
      {"GET", "/api/create/studio/" + longest + "s/", 400, INVALID_STUDIO},
      {"GET", "/api/create/studio/a.b/", 400, INVALID_STUDIO},
      {"GET", "/api/create/studio/a%20b/x", 400, INVALID_STUDIO},
      {"GET", "/api/create/studio//x", 400, INVALID_STUDIO},
      {"GET", "/api/create/studio/", 400, INVALID_STUDIO},
      {"GET", "/api/create/studio/abc", 404, "Not Found"},
      // A studio path that would leave the studio, whatever comes after.
      {"GET", "/api/create/studio/abc/..%2F..%2Fcreate%2Fconfig", 403, OUTSIDE_STUDIO},
      {"POST", "/api/create/studio/abc/..%2F..%2Fcreate%2Fconfig", 403, OUTSIDE_STUDIO},
      {"GET", "/api/create/studio/abc/%2E%2E", 403, OUTSIDE_STUDIO},
      {"GET", "/api/create/studio/abc/a/../b", 403, OUTSIDE_STUDIO},
      {"GET", "/api/create/studio/abc/a//b", 403, OUTSIDE_STUDIO},
      {"GET", "/api/create/studio/abc//b", 403, OUTSIDE_STUDIO},
      {"GET", "/api/create/studio/abc/a%3Fb", 403, OUTSIDE_STUDIO},
      {"GET", "/api/create/studio/abc/a%23b", 403, OUTSIDE_STUDIO},
      {"GET", "/api/create/studio/abc/a%2525b", 403, OUTSIDE_STUDIO},
      {"GET", "/api/create/studio/abc/a%5Cb", 403, OUTSIDE_STUDIO},
      {"GET", "/api/create/studio/abc/a%00b", 403, OUTSIDE_STUDIO},
      // The capability first.
      {"GET", "/api/create/studio/a.b/..%2F", 400, INVALID_STUDIO},
      // Rests that stay inside: on to the add-on.
      {"GET", "/api/create/studio/abc/ws/", 503, NOT_RUNNING},
      {"GET", "/api/create/studio/abc/wsx", 503, NOT_RUNNING},
      {"GET", "/api/create/studio/abc/assets/app.js", 503, NOT_RUNNING},
      // The socket's address without a handshake.
      {"GET", "/api/create/studio/abc/ws", 400, "Expected a WebSocket upgrade"},
      {"POST", "/api/create/studio/abc/ws", 400, "Expected a WebSocket upgrade"},
      {"GET", "/api/create/studio/abc/w%73", 400, "Expected a WebSocket upgrade"},
  });
}

// No Authorization header is sent, yet peers on other machines get the same answers as this one.
// The capability in the path is what these routes look at, so a 401 here would mean that a login
// check had been put in front of them.
TEST_F(CreateHead, OtherComputersNeedNoTokenForStudioAndOutputs) {
  expect({{"GET", "/api/create/output/abc/def", 503, NOT_RUNNING},
          {"POST", "/api/create/studio/abc/prompt", 503, NOT_RUNNING},
          {"GET", "/api/create/studio/abc/..%2F", 403, OUTSIDE_STUDIO}},
         "192.168.1.20");
  // The rows above come from a private network address; this one comes from outside the private
  // ranges and must be treated alike.
  expect({{"GET", "/api/create/output/abc/def", 503, NOT_RUNNING}}, "203.0.113.9");
}

// Each request announces a body in Content-Length and then sends none of it. A route that read the
// body before deciding would wait for bytes that never come, and the read below would run into its
// time limit.
TEST_F(CreateHead, RefusalsComeBeforeAnyByteOfTheBody) {
  struct Case {
    std::string method;
    std::string target;
    // Text, because it goes into the head exactly as written.
    std::string length;
    // Further header lines, each with its own line end, or empty. The format string adds the blank
    // line that closes the head right after it.
    std::string extra;
    int status;
    std::string text;  // what the answer's body holds
  };
  // The size limit depends on the route. A studio request may announce 1000000 bytes and go on to
  // the add-on, and is refused at 33554434, two bytes above 32 MiB. An output request passes with
  // 1000 bytes but already gets 413 at 1000000. The row with a foreign Origin has a good path and
  // an allowed size, so the origin alone decides it.
  const Case cases[] = {
      {"POST", "/api/create/studio/a.b/x", "1000000", "", 400, INVALID_STUDIO},
      {"POST", "/api/create/studio/abc/..%2Fx", "1000000", "", 403, OUTSIDE_STUDIO},
      {"POST", "/api/create/studio/abc/upload", "1000000", "", 503, NOT_RUNNING},
      {"PUT", "/api/create/studio/abc/", "1000000", "", 503, NOT_RUNNING},
      {"POST", "/api/create/studio//x", "1000000", "", 400, INVALID_STUDIO},
      {"POST", "/api/create/studio/abc/upload", "33554434", "", 413, "Request body is too large"},
      {"POST", "/api/create/studio/abc/upload", "1000000", "Origin: http://evil.example\r\n", 403,
       "Cross-origin request refused"},
      {"GET", "/api/create/output/abc/d.f", "1000", "", 400, INVALID_OUTPUT},
      {"GET", "/api/create/output/abc/def", "1000", "", 503, NOT_RUNNING},
      {"GET", "/api/create/output//x", "1000", "", 400, INVALID_OUTPUT},
      {"GET", "/api/create/output/abc/def", "1000000", "", 413, "Request body is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.length);
    auto connection = server_.connect();
    connection.write_raw(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n{}\r\n", c.method,
                                     c.target, server_.port(), c.length, c.extra));
    // No body byte is ever sent: the answer comes from the head alone.
    const auto answer = connection.read_raw(30s, c.text);
    // The answer is raw text, status line included. The space after the number makes the match
    // cover the whole status code.
    EXPECT_TRUE(answer.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << answer;
    EXPECT_NE(answer.find(c.text), std::string::npos) << answer;
  }
}

// --- The creation credential on the add-on proxy ---------------------------

class CreateCredential : public ::testing::Test {
 protected:
  // The accounts that the tokens below name by id: 2 may only read, 5 may write, and 6 may write
  // but is inactive. Nobody logs in with a password here, so the hash is a filler.
  CreateCredential() {
    auto connection = server_.state().libraries.primary()->pool().get();
    connection->exec(
        "INSERT INTO users (id, username, password_hash, is_active, access_level, can_write) VALUES "
        "(2, 'reader', 'x', 1, 'local_network', 0), (5, 'writer', 'x', 1, 'local_network', 1),"
        "(6, 'gone', 'x', 0, 'local_network', 1)");
  }

  // Builds an Authorization value signed with the server's own secret, so the signature holds and
  // only the claims or the account can cause a refusal. The lifetime counts from now in seconds;
  // -7200 gives a token that ran out two hours ago.
  std::string token(int user, const char* name, bool can_write, std::optional<std::string> scope = std::nullopt,
                    std::int64_t lifetime = 3600) {
    server::middleware::tokens::Claims claims{user,  name, "local_network", can_write, std::time(nullptr) + lifetime,
                                              std::move(scope), std::nullopt, std::nullopt};
    return "Bearer " + server::middleware::tokens::encode_claims(claims, server_.state().jwt_secret);
  }

  test::TestServer server_;
};

// A header that is present must be valid, even from this computer; a bad one is not ignored in
// favour of the local exemption. Without a header, loopback peers pass and others get 401, among
// them the IPv4-mapped form of loopback. A valid token then still needs write access, or the
// answer is 403.
TEST_F(CreateCredential, TheAddOnProxyOfTheCreatorChecksItFirst) {
  const std::string invalid = "Invalid or revoked creation credential";
  // Shared by two outcomes that only the status tells apart: 401 when no credential came from
  // another computer, 403 when a valid one belongs to a reader.
  const std::string write = "Creation requires write access";
  // Past the credential, the stopped add-on answers.
  const std::string passed = "Addon 'tarvo-create' is not running or not found";
  struct Case {
    const char* name;
    std::string peer;
    std::optional<std::string> authorization;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"this computer without a credential", "127.0.0.1", std::nullopt, 503, passed},
      {"IPv6 loopback without a credential", "::1", std::nullopt, 503, passed},
      {"an IPv4-mapped loopback peer without a credential", "::ffff:127.0.0.1", std::nullopt, 401, write},
      {"another computer without a credential", "192.168.1.20", std::nullopt, 401, write},
      {"an expired token from this computer", "127.0.0.1", token(5, "writer", true, std::nullopt, -7200), 401,
       invalid},
      {"a malformed token from this computer", "127.0.0.1", "Bearer not.a.token", 401, invalid},
      {"not a bearer credential", "127.0.0.1", "Token x", 401, invalid},
      {"a scoped token", "192.168.1.20", token(5, "writer", true, "media"), 401, invalid},
      {"a revoked account's token", "192.168.1.20", token(6, "gone", true), 401, invalid},
      {"a read-only account's token", "192.168.1.20", token(2, "reader", false), 403, write},
      {"a writer's token", "192.168.1.20", token(5, "writer", true), 503, passed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Headers headers;
    // The header is left out rather than sent empty, since a missing credential and a bad one are
    // answered differently.
    if (c.authorization) headers["Authorization"] = *c.authorization;
    const auto answer = server_.request("GET", "/api/addons/tarvo-create/api/create/status", headers, {}, c.peer);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json(), detail(c.detail));
  }
}

// --- Shared steps ------------------------------------------------------------

class CreateSteps : public ::testing::Test {
 protected:
  // Writes the row straight into the primary library's database, so the table can also hold a
  // folder that does not exist or a path that names a file.
  void add_directory(int id, const fs::path& path, bool enabled, bool show_images) {
    auto connection = server_.state().libraries.primary()->pool().get();
    connection->exec(fmt::format("INSERT INTO watch_directories (id, path, enabled, show_images) VALUES ({}, '{}', {}, {})",
                                 id, path.string(), enabled ? 1 : 0, show_images ? 1 : 0));
  }

  test::TestServer server_;
};

// A directory id resolves only if its row is in this library, is enabled, shows images and names
// an existing folder. Folders 2 and 3 exist on disk, so their flags alone refuse them; 4 and 6
// have good flags, so the disk does.
TEST_F(CreateSteps, ImageDirectoriesMustBeEnabledImageFolders) {
  const fs::path root = server_.data_dir() / "folders";
  fs::create_directories(root / "images");
  fs::create_directories(root / "hidden");
  fs::create_directories(root / "off");
  fs::create_directory_symlink(root / "images", root / "linked");
  std::ofstream(root / "file.txt") << "x";
  add_directory(1, root / "images", true, true);
  add_directory(2, root / "hidden", true, false);
  add_directory(3, root / "off", false, true);
  add_directory(4, root / "gone", true, true);
  add_directory(5, root / "linked", true, true);
  add_directory(6, root / "file.txt", true, true);
  add_directory(7, root / "images" / ".." / "images", true, true);

  // The expected path is made canonical too, because the data directory may itself lie behind a
  // link. The linked folder (5) and the path with a step up and back (7) must both come out as
  // this one path.
  const auto canonical_images = fs::canonical(root / "images");
  struct Case {
    std::int64_t id;
    std::optional<fs::path> path;
    // Empty for rows that must resolve. If such a row is refused after all, the comparison with
    // the empty text fails.
    std::string refusal;
  };
  const Case cases[] = {
      {1, canonical_images, ""},
      {5, canonical_images, ""},
      {7, canonical_images, ""},
      {2, std::nullopt, "Destination is not an enabled image directory"},
      {3, std::nullopt, "Destination is not an enabled image directory"},
      {4, std::nullopt, "Destination is unavailable"},
      {6, std::nullopt, "Destination is unavailable"},
      {99, std::nullopt, "Choose an image directory in the selected library"},
  };
  const auto& library = *server_.state().libraries.primary();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    try {
      const auto path = create::resolve_image_directory(library, c.id);
      // Reached only when the call did not throw, so a row that expects a refusal fails here and
      // shows the path it got.
      ASSERT_TRUE(c.path.has_value()) << path;
      EXPECT_EQ(path, *c.path);
    } catch (const server::AppError& refusal) {
      // An unknown id gets 400 like the other refusals, not 404: the id is treated as a bad choice
      // in the request.
      EXPECT_EQ(refusal.status(), 400);
      EXPECT_EQ(refusal.message(), c.refusal);
    }
  }
}

// The word primary is matched exactly. With a capital letter it is looked up as a library's uuid,
// finds nothing and comes back in the message as it was given.
TEST_F(CreateSteps, LibrariesByPrimaryOrUuid) {
  auto& state = server_.state();
  const auto primary = state.libraries.primary();
  EXPECT_EQ(create::resolve_creation_library(state, "primary"), primary);
  EXPECT_EQ(create::resolve_creation_library(state, primary->uuid()), primary);
  try {
    create::resolve_creation_library(state, "Primary");
    FAIL() << "found";
  } catch (const util::DomainError& refusal) {
    // This step throws a domain error with a kind, unlike the image directory step above, whose
    // error carries an HTTP status.
    EXPECT_EQ(refusal.kind(), util::DomainError::Kind::NotFound);
    EXPECT_EQ(refusal.message(), "Library 'Primary' not found or not mounted");
  }
}

TEST_F(CreateSteps, AFailedBlockingTaskAnswersAsAJoinError) {
  auto& state = server_.state();
  boost::asio::io_context io;
  // Runs one task to its end on this thread. The run call returns once the coroutine has finished,
  // so the future is ready by then and its get either gives the value or rethrows the exception.
  auto run = [&](auto work) {
    auto future = boost::asio::co_spawn(io, create::run_creation_task(state, std::move(work)), boost::asio::use_future);
    // An io_context that ran out of work stays stopped. Without the restart, the second run would
    // return at once and get would wait forever.
    io.restart();
    io.run();
    return future;
  };
  EXPECT_EQ(run([] { return 7; }).get(), 7);
  try {
    // An ordinary exception is turned into a 500 that keeps its text after the prefix.
    run([]() -> int { throw std::runtime_error("boom"); }).get();
    FAIL() << "no failure";
  } catch (const server::AppError& failure) {
    EXPECT_EQ(failure.status(), 500);
    EXPECT_EQ(failure.message(), "Task join error: boom");
  }
  // A handler's own refusal passes as it is.
  try {
    run([]() -> int { throw server::AppError::bad_request("Destination is unavailable"); }).get();
    FAIL() << "no failure";
  } catch (const server::AppError& failure) {
    EXPECT_EQ(failure.status(), 400);
    EXPECT_EQ(failure.message(), "Destination is unavailable");
  }
}

}  // namespace
}  // namespace quillmarsh

// Saving a studio's finished picture into the library: POST
// /api/create/import on the real server, in front of the stand-in creation
// controller (tests/support/fake_create_controller) run by the program's own
// add-on start as `tarvo-create`, which serves each output as the test
// stages it and logs every request it gets. Real SQLite, libvips, importer.
#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/fake_create_controller.h"
#include "support/library_fixture.h"
#include "support/png_chunks.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include "routes/create/import.h"
#include "server/middleware/access_control.h"
#include "services/create/placement.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Staged = test::FakeCreateControllerServer::StagedOutput;
using namespace std::chrono_literals;

// The same id goes into the bodies built by import() and into the paths expected by output_path(),
// so both sides change together. A few handwritten bodies in the tables below spell it out as "S".
constexpr std::string_view SESSION = "S";
// Passed as the peer of a request to make it come from another computer. A request without a peer
// counts as one from this machine, which needs no token.
const std::string LAN_PEER = "192.168.1.20";

// Tests compare this with the whole parsed answer, so an additional member in an error body fails
// them too.
json detail(std::string_view text) { return json{{"detail", text}}; }

// Nothing is checked here, so the tests can pass bad ids through it. Bodies with a wrong shape or
// type have to be written by hand.
std::string import_body(std::string_view session, std::string_view output, std::string_view library,
                        std::int64_t directory) {
  return json{{"session_id", session}, {"output_id", output}, {"library_id", library}, {"directory_id", directory}}
      .dump();
}

// The provenance the controller keeps for a finished picture.
json provenance() {
  // The values are picked to be found again after the import: prompt, seed and steps come back
  // from the images table as "a red fox|42|20", and the integer cfg 7 appears in the sidecar as
  // cfg_scale 7.0.
  return json{{"prompt_id", "p-1"},
              {"prompt", "a red fox"},
              {"prompt_source", "executed_output"},
              {"seed", 42},
              {"steps", 20},
              {"cfg", 7},
              {"sampler", "euler"},
              {"workflow", {{"nodes", json::array({{{"id", 1}, {"type", "TarvoSampler"}}})}}},
              {"execution_prompt", {{"1", {{"class_type", "TarvoSampler"}, {"inputs", {{"seed", 42}}}}}}},
              {"execution", {{"status", {{"status_str", "success"}}}, {"prompt_id", "p-1"}}}};
}

// Binary mode keeps the bytes exact for comparisons with the staged picture. A file that cannot be
// opened reads as an empty string, so a missing file shows up as a failed comparison and not as an
// exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A picture made by vips at test time (`command` names the output "OUT").
std::string vips_picture(const fs::path& folder, const std::string& name, const std::string& command) {
  const auto path = folder / name;
  std::string line = command;
  // Only the first OUT is replaced, and the path is quoted for the shell. A command without OUT
  // makes find return npos, and replace then throws std::out_of_range.
  line.replace(line.find("OUT"), 3, "'" + path.string() + "'");
  // Needs the vips command line tool on the PATH. EXPECT is used because ASSERT cannot return from
  // a function with a result, so after a failure the read below still runs.
  EXPECT_EQ(std::system(("vips " + line).c_str()), 0) << line;
  return read_file(path);
}

// A generated PNG as the backend's save node writes it, with the graph it
// ran and the editor's graph as text chunks.
std::string generated_png(std::string_view tag) {
  // The tag is what tells one test's picture from another's: the stored name is built from the
  // hash of the bytes, so pictures with the same bytes would get the same name.
  const json graph = {{"3", {{"class_type", "KSampler"}, {"inputs", {{"seed", 42}, {"steps", 20}}}}}};
  return test::png::picture_with_text(
      {{"prompt", graph.dump()}, {"workflow", R"({"nodes":[{"id":3}]})"}, {"tag", std::string(tag)}});
}

// Each test gets its own server, an empty watched folder in the primary library and a running
// controller. The usual course is to stage an output under a name, post an import naming it, then
// compare the answer, the controller's request log and what lies in the folder.
class CreateImport : public ::testing::Test {
 protected:
  // A failed ASSERT inside serve() only leaves serve(), but googletest sees the fatal failure
  // after SetUp and skips the test body.
  void SetUp() override { serve(true); }

  // Kept apart from SetUp so that a test can build the server again with the controller left off.
  // The caller resets controller_ first, because make_unique builds the new object before the
  // assignment drops the old one, and two servers would otherwise exist for a while.
  void serve(bool start_controller) {
    controller_ = std::make_unique<test::FakeCreateControllerServer>();
    // A borrowed pointer into controller_. It dangles from the moment controller_ is reset until
    // this line runs again.
    server_ = &controller_->server();
    folder_ = media_.path() / "Pictures";
    directory_ = test::add_watch_directory(library(), folder_);
    // Leaves after the directory is registered, so a test with the controller off still has a
    // valid destination to name.
    if (!start_controller) return;
    const auto started = controller_->start();
    ASSERT_EQ(started.status, 200) << started.body;
  }

  // The reference belongs to the running server's state, so it must not be kept across a new
  // serve().
  db::library::Library& library() { return *server_->state().libraries.primary(); }
  // Writes to the library database directly, past the server's routes. This is how a test makes an
  // account, or changes a directory while an import is under way.
  void library_exec(const std::string& sql) { library().pool().get()->exec(sql); }

  // The general form, for tests that need their own body, headers or peer. Without a peer the
  // request counts as coming from this machine.
  test::HttpResponse post(const std::string& body, test::Headers headers = {},
                          std::optional<std::string> peer = std::nullopt) {
    return server_->request("POST", "/api/create/import", std::move(headers), body, std::move(peer));
  }
  // The short form for a request from this machine without a token, into the primary library. The
  // directory falls back to the watched folder of the fixture.
  test::HttpResponse import(std::string_view output, std::optional<std::int64_t> directory = std::nullopt) {
    return post(import_body(SESSION, output, "primary", directory.value_or(directory_)));
  }

  // The paths the controller was asked for, in order.
  std::vector<std::string> asked() const {
    // The log grows over the whole test and is not cleared between imports, so a test with several
    // imports has to compare the new tail or the full list. Starting the controller adds nothing
    // to it, which is why tests can expect it to be empty.
    std::vector<std::string> paths;
    for (const auto& entry : controller_->requests()) paths.push_back(entry["path"].get<std::string>());
    return paths;
  }
  static std::string output_path(std::string_view output, std::string_view tail = "") {
    // An empty tail is the picture itself. For output "O" the paths are
    // /create/sessions/S/outputs/O and, with a tail, /create/sessions/S/outputs/O/provenance.
    return fmt::format("/create/sessions/{}/outputs/{}{}", SESSION, output, tail);
  }

  // The temporary files of downloads left in `folder`.
  static std::vector<std::string> parts(const fs::path& folder) {
    std::vector<std::string> names;
    // Looks at this one level only and throws if the folder does not exist, so it cannot be used
    // on a folder a test has removed.
    for (const auto& entry : fs::directory_iterator(folder)) {
      const auto name = entry.path().filename().string();
      // The dash after the prefix matters: the sidecar folder is called .tarvo-create, without it,
      // and so is not taken for a leftover download.
      if (name.starts_with(".tarvo-create-") && name.ends_with(".part")) names.push_back(name);
    }
    return names;
  }

  // A signed token of an account of the local network.
  std::string lan_token(bool can_write = true) {
    // Two fixed accounts, one per right, so a writing and a read-only token can be used in the
    // same test without one changing the other's row.
    const std::int64_t user = can_write ? 40 : 41;
    const std::string name = can_write ? "lan" : "lan-reader";
    // OR IGNORE lets a test ask for the same token twice. The password hash is only a filler,
    // since the token is made here and no login takes place.
    library_exec(fmt::format("INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
                             "VALUES ({}, '{}', 'x', 'local_network', {})",
                             user, name, can_write ? 1 : 0));
    // The claims repeat the name, access level and write right of the row above, and the token
    // runs out an hour (3600 seconds) from now.
    server::middleware::access_control::Claims claims{
        user, name, "local_network", can_write, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
    // Signed with the secret of the server now running, so a token has to be made again after a
    // new serve().
    return encode_claims(claims, server_->state().jwt_secret);
  }

  // The stored pictures of `folder`.
  static std::vector<std::string> stored(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const auto name = entry.path().filename().string();
      // The prefix has no leading dot, so neither temporary files nor the sidecar folder are
      // counted. The order of a directory listing is unspecified, which does not matter while
      // tests expect one picture at most.
      if (name.starts_with("tarvo-")) names.push_back(name);
    }
    return names;
  }

  // Members are destroyed in reverse order, so controller_ and its server go before the temporary
  // folders they work in. Keep the folders declared first.
  test::TempDir media_;
  test::TempDir scratch_;
  std::unique_ptr<test::FakeCreateControllerServer> controller_;
  test::TestServer* server_ = nullptr;
  fs::path folder_;
  std::int64_t directory_ = 0;
};

// The ends of the allowed length are tried from both sides: 1 and 128 characters pass, 0 and 129
// do not.
TEST_F(CreateImport, OutputTokens) {
  EXPECT_TRUE(routes::create::is_valid_output_token("a"));
  EXPECT_TRUE(routes::create::is_valid_output_token("Az09-_"));
  EXPECT_TRUE(routes::create::is_valid_output_token(std::string(128, 'x')));
  EXPECT_FALSE(routes::create::is_valid_output_token(""));
  EXPECT_FALSE(routes::create::is_valid_output_token(std::string(129, 'x')));
  // None of these may pass because a token becomes part of a controller path. The percent sign is
  // refused as well, so an encoded slash such as %2F cannot get through, and letters outside ASCII
  // are refused too.
  for (const char* bad : {"a/b", "a.b", "a b", "a%2F", "\xc3\xa9", "a\\b"})
    EXPECT_FALSE(routes::create::is_valid_output_token(bad)) << bad;
}

// Everything decided before the controller is asked: the body, the ids, the
// library and the directory. The controller hears of none of them.
TEST_F(CreateImport, BadRequestsNeverReachTheController) {
  // The one good body. The cases below change one thing about it, so each refusal has a single
  // cause.
  const auto valid = import_body(SESSION, "O", "primary", directory_);
  const fs::path gone = media_.path() / "Gone";
  const auto gone_id = test::add_watch_directory(library(), gone);
  // Registered first and removed afterwards, so the row is still there while the folder is not.
  // fs::remove takes away only an empty directory.
  fs::remove(gone);
  const auto disabled = test::add_watch_directory(library(), media_.path() / "Disabled", "enabled = 0");
  const auto videos = test::add_watch_directory(library(), media_.path() / "Videos", "show_images = 0");
  // Padded with blanks to a length: still one object.
  const auto padded = [&](std::size_t length) { return valid + std::string(length - valid.size(), ' '); };
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string text;
  };
  // The texts follow the order of the checks: shape of the body, the two tokens, the library, then
  // the directory. 65,537 is one more than 64 KiB, and 9223372036854775808 is one more than the
  // largest signed 64-bit number. A member given twice is refused even inside "x", a member the
  // import does not know. The fixed directory_id 1 in some bodies need not exist, as the shape is
  // refused before any lookup.
  const Case cases[] = {
      {"65,537 bytes", padded(65'537), 400, "Invalid import request"},
      {"a megabyte", padded(1'000'000), 400, "Invalid import request"},
      {"16 MiB", padded(16 * 1024 * 1024), 400, "Invalid import request"},
      {"empty", "", 400, "Invalid import request"},
      {"not JSON", "{session_id: S}", 400, "Invalid import request"},
      {"trailing text", valid + " x", 400, "Invalid import request"},
      {"two objects", valid + valid, 400, "Invalid import request"},
      {"an array of the members", json::array({SESSION, "O", "primary", directory_}).dump(), 400,
       "Invalid import request"},
      {"null", "null", 400, "Invalid import request"},
      {"member missing", json{{"session_id", "S"}, {"output_id", "O"}, {"library_id", "primary"}}.dump(), 400,
       "Invalid import request"},
      {"id as text",
       json{{"session_id", "S"}, {"output_id", "O"}, {"library_id", "primary"}, {"directory_id", "1"}}.dump(), 400,
       "Invalid import request"},
      {"id with a fraction", R"({"session_id":"S","output_id":"O","library_id":"primary","directory_id":1.5})", 400,
       "Invalid import request"},
      {"id past 64 bits",
       R"({"session_id":"S","output_id":"O","library_id":"primary","directory_id":9223372036854775808})", 400,
       "Invalid import request"},
      {"session as a number", R"({"session_id":5,"output_id":"O","library_id":"primary","directory_id":1})", 400,
       "Invalid import request"},
      {"library null", R"({"session_id":"S","output_id":"O","library_id":null,"directory_id":1})", 400,
       "Invalid import request"},
      {"member given twice",
       R"({"session_id":"S","session_id":"S","output_id":"O","library_id":"primary","directory_id":1})", 400,
       "Invalid import request"},
      {"nested member given twice",
       R"({"session_id":"S","output_id":"O","library_id":"primary","directory_id":1,"x":{"a":1,"a":2}})", 400,
       "Invalid import request"},
      {"session empty", import_body("", "O", "primary", directory_), 400, "Invalid generation output"},
      {"session of 129", import_body(std::string(129, 's'), "O", "primary", directory_), 400,
       "Invalid generation output"},
      {"session with a slash", import_body("a/b", "O", "primary", directory_), 400, "Invalid generation output"},
      {"session with a dot", import_body("a.b", "O", "primary", directory_), 400, "Invalid generation output"},
      {"output empty", import_body(SESSION, "", "primary", directory_), 400, "Invalid generation output"},
      {"output of 129", import_body(SESSION, std::string(129, 'o'), "primary", directory_), 400,
       "Invalid generation output"},
      {"output with a slash", import_body(SESSION, "..%2Fx/y", "primary", directory_), 400,
       "Invalid generation output"},
      {"output with a dot", import_body(SESSION, "o.png", "primary", directory_), 400, "Invalid generation output"},
      {"unknown library", import_body(SESSION, "O", "nope", directory_), 404,
       "Library 'nope' not found or not mounted"},
      {"library spelt otherwise", import_body(SESSION, "O", "Primary", directory_), 404,
       "Library 'Primary' not found or not mounted"},
      {"no such directory", import_body(SESSION, "O", "primary", 999), 400,
       "Choose an image directory in the selected library"},
      {"directory disabled", import_body(SESSION, "O", "primary", disabled), 400,
       "Destination is not an enabled image directory"},
      {"directory without images", import_body(SESSION, "O", "primary", videos), 400,
       "Destination is not an enabled image directory"},
      {"folder gone", import_body(SESSION, "O", "primary", gone_id), 400, "Destination is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = post(c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json(), detail(c.text));
  }
  // The log covers the whole test, so this one check after the loop speaks for all the cases.
  EXPECT_TRUE(asked().empty()) << json(asked()).dump();
  EXPECT_TRUE(parts(folder_).empty());
}

// A body of exactly the limit is read, and another member is ignored: the
// request gets as far as the controller.
TEST_F(CreateImport, ABodyOfTheLimitWithAnotherMemberIsTaken) {
  // A provenance answered with 410 ends an import after one request. Other tests use it too, as a
  // cheap sign that a request got past the checks and reached the controller.
  controller_->stage_output("O", Staged{.provenance_answer = "410"});
  // Names the library by its uuid, where most tests say "primary". Both are accepted.
  auto body = json{{"session_id", SESSION},
                   {"output_id", "O"},
                   {"library_id", library().uuid()},
                   {"directory_id", directory_},
                   {"note", "extra"}}
                  .dump();
  // Filled up with newlines to exactly the limit, so together with the oversized cases above this
  // pins down which side of the limit is allowed.
  body += std::string(routes::create::IMPORT_BODY_LIMIT - body.size(), '\n');
  const auto answer = post(body);
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_EQ(answer.json(), detail("Generation output is unavailable or the studio has expired"));
  EXPECT_EQ(asked(), std::vector<std::string>{output_path("O", "/provenance")});
}

TEST_F(CreateImport, TheCreationCredentialComesFirst) {
  // Staged so that a request slipping past the credential check would give another answer and
  // leave an entry in the log.
  controller_->stage_output("O", Staged{.provenance_answer = "410"});
  const auto valid = import_body(SESSION, "O", "primary", directory_);
  struct Case {
    std::string name;
    test::Headers headers;
    std::optional<std::string> peer;
    std::string body;
    int status;
    std::string text;  // the detail, or for the access layer's own refusal its error
  };
  // A bad token is refused even from this machine, where no token at all would pass. The second
  // case has a body that would earn a 400 if it were read first, so its 401 shows the order. The
  // read-only token is valid and gets 403, not 401.
  const Case cases[] = {
      {"a malformed token from this machine", {{"Authorization", "Bearer nonsense"}}, std::nullopt, valid, 401,
       "Invalid or revoked creation credential"},
      {"before the body is looked at", {{"Authorization", "Bearer nonsense"}}, std::nullopt, "not json", 401,
       "Invalid or revoked creation credential"},
      {"a read-only token from this machine",
       {{"Authorization", "Bearer " + lan_token(false)}},
       std::nullopt,
       valid,
       403,
       "Creation requires write access"},
      {"another computer without a token", {}, LAN_PEER, valid, 401, "Authentication required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = post(c.body, c.headers, c.peer);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    const auto refusal = answer.json();
    // The access layer puts its text under "error" and the route under "detail". The member is
    // looked for first because indexing a const json needs the key to exist.
    EXPECT_EQ(refusal.contains("error") ? refusal["error"] : refusal["detail"], c.text) << answer.body;
  }
  EXPECT_TRUE(asked().empty()) << json(asked()).dump();
  // A writing token from the local network passes.
  const auto lan = post(valid, {{"Authorization", "Bearer " + lan_token()}}, LAN_PEER);
  // This refusal is the staged 410 coming back, so the request passed both the access layer and
  // the route's own check.
  EXPECT_EQ(lan.status, 400) << lan.body;
  EXPECT_EQ(lan.json(), detail("Generation output is unavailable or the studio has expired"));
}

// A folder the caller may not see is answered as one that does not exist,
// before the controller is asked.
TEST_F(CreateImport, AHiddenDirectoryIsOneThatDoesNotExist) {
  controller_->stage_output("O", Staged{.provenance_answer = "410"});
  // The two hidden cases differ in their reason: this folder is closed to the local network, the
  // one below to anyone while family mode is locked.
  const auto hidden = test::add_watch_directory(library(), media_.path() / "Private", "lan_visible = 0");
  const test::Headers token{{"Authorization", "Bearer " + lan_token()}};
  const auto from_lan = post(import_body(SESSION, "O", "primary", hidden), token, LAN_PEER);
  EXPECT_EQ(from_lan.status, 400) << from_lan.body;
  EXPECT_EQ(from_lan.json(), detail("Choose an image directory in the selected library"));
  const auto unsafe = test::add_watch_directory(library(), media_.path() / "Unsafe", "family_safe = 0");
  // The lock is state of the whole server, so it is set around this one request only. Left on, it
  // could affect the last request of the test.
  server_->state().family_mode_locked = true;
  const auto locked = post(import_body(SESSION, "O", "primary", unsafe));
  server_->state().family_mode_locked = false;
  EXPECT_EQ(locked.status, 400) << locked.body;
  EXPECT_EQ(locked.json(), detail("Choose an image directory in the selected library"));
  // Must stay before the last request, which does reach the controller and so fills the log.
  EXPECT_TRUE(asked().empty()) << json(asked()).dump();
  EXPECT_TRUE(parts(media_.path() / "Private").empty());
  // This machine sees it.
  const auto here = post(import_body(SESSION, "O", "primary", hidden));
  // The same body as the first request, with only the caller changed. Getting the staged 410 shows
  // that the caller decided the earlier refusal, not the directory.
  EXPECT_EQ(here.json(), detail("Generation output is unavailable or the studio has expired"));
}

TEST_F(CreateImport, ACrossSitePostMakesNothing) {
  // Staged with all a successful import needs, so nothing but the cross-site check can stop it.
  controller_->stage_output("O", Staged{.body = test::png::picture_with_text({}), .provenance = provenance().dump()});
  // A browser sends text/plain to another site without asking in a preflight request first, so the
  // server itself has to refuse the post by its Origin.
  const auto answer = post(import_body(SESSION, "O", "primary", directory_),
                           {{"Origin", "https://elsewhere.example"}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(answer.status, 403) << answer.body;
  EXPECT_NE(answer.body.find("Cross-origin request refused"), std::string::npos) << answer.body;
  EXPECT_TRUE(asked().empty());
  // Stricter than parts() and stored(): not even the sidecar folder may have been made.
  EXPECT_TRUE(fs::is_empty(folder_));
}

// What the controller answers, and what of it the import asks for: after a
// 404 of the provenance the metadata, after any other refusal nothing more.
TEST_F(CreateImport, ControllerAnswersThatEndTheImport) {
  const std::string picture = test::png::picture_with_text({});
  struct Case {
    std::string output;
    Staged staged;
    int status;
    std::string text;
    std::vector<std::string> tails;  // what was asked of the output, in order
  };
  // A refusal by the controller becomes 400, while a reply that is unreadable, cut off or missing
  // becomes 503. A provenance of "{}" is enough to get as far as the download, shown by the empty
  // tail. The oversized output has 268435457 bytes, one more than 256 MiB.
  const std::vector<Case> cases{
      {"gone", Staged{.body = picture, .provenance_answer = "410"}, 400,
       "Generation output is unavailable or the studio has expired", {"/provenance"}},
      {"failing", Staged{.body = picture, .provenance_answer = "500"}, 400,
       "Generation output is unavailable or the studio has expired", {"/provenance"}},
      {"unknown", Staged{.body = picture}, 400, "Generation output is unavailable or the studio has expired",
       {"/provenance", "/metadata"}},
      {"metadata-refused", Staged{.body = picture, .metadata_answer = "500"}, 400,
       "Generation output is unavailable or the studio has expired", {"/provenance", "/metadata"}},
      {"not-json", Staged{.body = picture, .provenance_answer = "not-json"}, 503, "Invalid generation metadata",
       {"/provenance"}},
      {"metadata-not-json", Staged{.body = picture, .metadata_answer = "not-json"}, 503,
       "Invalid generation metadata", {"/provenance", "/metadata"}},
      {"silent", Staged{.body = picture, .provenance_answer = "drop"}, 503,
       "Could not load executed generation metadata", {"/provenance"}},
      {"metadata-silent", Staged{.body = picture, .metadata_answer = "drop"}, 503,
       "Could not load executed generation metadata", {"/provenance", "/metadata"}},
      {"no-output", Staged{.body_answer = "404", .provenance = "{}"}, 400,
       "Generation output is unavailable or the studio has expired", {"/provenance", ""}},
      {"expired-output", Staged{.body_answer = "410", .provenance = "{}"}, 400,
       "Generation output is unavailable or the studio has expired", {"/provenance", ""}},
      {"output-silent", Staged{.body_answer = "drop", .provenance = "{}"}, 503, "Could not load generation output",
       {"/provenance", ""}},
      {"broken", Staged{.body = picture, .body_answer = "break", .provenance = "{}"}, 503,
       "Output download was interrupted", {"/provenance", ""}},
      {"oversized", Staged{.body_answer = "generate 268435457", .provenance = "{}"}, 400,
       "Generation output exceeds the import limit", {"/provenance", ""}},
  };
  // Outputs are staged under their own names, so all of them can be set up at once without
  // disturbing each other.
  for (const auto& c : cases) controller_->stage_output(c.output, c.staged);
  // The length of the log before the current case. What lies beyond it belongs to this case alone.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto answer = import(c.output);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json(), detail(c.text));
    const auto paths = asked();
    std::vector<std::string> expected;
    for (const auto& tail : c.tails) expected.push_back(output_path(c.output, tail));
    // An ASSERT, because with a shorter log the iterator below would start past the end.
    ASSERT_GE(paths.size(), seen);
    // Comparing the exact slice also proves what was not asked: after a 410 of the provenance,
    // neither the metadata nor the picture follows.
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(seen), paths.end()), expected);
    seen = paths.size();
    EXPECT_TRUE(parts(folder_).empty());
  }
}

// Ruling of the download's time: a controller that stops sending ends the
// import, and the temporary file goes.
TEST_F(CreateImport, ADownloadThatStallsIsInterrupted) {
  // Shortened for this server so that the test does not wait for the normal limit.
  server_->state().output_download_stall_limit = 300ms;
  std::string picture(3'000'000, 'p');
  // The body is held and this test never releases it, so only the stall limit can end the request.
  // The bytes are no PNG, which does not matter because the download never completes.
  controller_->stage_output("O", Staged{.body = picture, .body_answer = "hold", .provenance = provenance().dump()});
  const auto answer = import("O");
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_EQ(answer.json(), detail("Output download was interrupted"));
  EXPECT_TRUE(parts(folder_).empty());
}

TEST_F(CreateImport, APictureIsSavedWithWhatMadeIt) {
  // Opened before the import, so the event cannot be sent while nobody is listening.
  auto events = test::open_event_stream(*server_);
  const std::string picture = generated_png("fox");
  controller_->stage_output("O", Staged{.body = picture, .provenance = provenance().dump()});
  const auto answer = post(import_body(SESSION, "O", "primary", directory_));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto placed = answer.json();
  const std::string sha256 = placed["sha256"];
  const std::string filename = "tarvo-" + sha256 + ".png";
  const std::int64_t image_id = placed["image_id"];
  // Compared as text, because comparing parsed JSON would miss the order of members and the
  // spacing. The request said "primary", but the answer carries the library's uuid.
  EXPECT_EQ(answer.body, fmt::format(R"({{"library_id":"{}","directory_id":{},"image_id":{},"sha256":"{}",)"
                                     R"("filename":"{}","status":"imported"}})",
                                     library().uuid(), directory_, image_id, sha256, filename));
  const auto stored_file = folder_ / filename;
  // The stored file is byte for byte what the controller sent, and its name is checked against a
  // hash taken from the file itself, not only from the answer. The mode must be exactly read and
  // write for the owner, with nothing for others.
  EXPECT_EQ(read_file(stored_file), picture);
  EXPECT_EQ(services::create::sha256_file_hex(stored_file), sha256);
  EXPECT_EQ(fs::status(stored_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The sidecar is named after the whole picture name, so it ends in .png.json. It is searched as
  // text, which also fixes the space after the colon and the 7.0 that the integer 7 turns into.
  const auto sidecar = read_file(folder_ / ".tarvo-create" / (filename + ".json"));
  EXPECT_NE(sidecar.find(R"("schema": "tarvo-create-output-v1")"), std::string::npos) << sidecar;
  EXPECT_NE(sidecar.find(R"("cfg_scale": 7.0)"), std::string::npos) << sidecar;
  {
    // The inner block ends the use of this pooled connection before the second import. Image rows
    // are in a database of their directory, not in the main library database.
    auto images = library().directory_dbs().get_pool(directory_).get();
    EXPECT_EQ(test::LibraryFixture::row(*images, fmt::format("SELECT prompt, seed, steps FROM images WHERE id = {}",
                                                             image_id)),
              "a red fox|42|20");
  }
  {
    SQLite::Database ledger((server_->data_dir() / "tarvo-create.sqlite").string());
    EXPECT_EQ(ledger.execAndGet("SELECT COUNT(*) FROM imports").getInt64(), 1);
    // Parsed twice on purpose: the column holds a JSON object, and its tarvo_create_execution
    // member is a string that holds JSON again. The comparison covers the whole provenance, not
    // only the fields used for the image row.
    const auto metadata = json::parse(ledger.execAndGet("SELECT metadata FROM imports").getString());
    EXPECT_EQ(json::parse(metadata["tarvo_create_execution"].get<std::string>()), provenance());
  }
  const auto added = test::next_event(events, "image_added");
  EXPECT_FALSE(added.is_null());

  // The same bytes give the same hash and so the same name. The second import therefore finds the
  // picture and returns its id, adding no file.
  const auto again = post(import_body(SESSION, "O", "primary", directory_));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["status"], "existing");
  EXPECT_EQ(again.json()["image_id"], image_id);
  EXPECT_EQ(again.json()["filename"], filename);
  EXPECT_EQ(stored(folder_), std::vector<std::string>{filename});
  EXPECT_TRUE(parts(folder_).empty());
  // Four requests for two imports: the repeat is recognised by its content, so the provenance and
  // the picture are fetched again.
  EXPECT_EQ(asked(), (std::vector<std::string>{output_path("O", "/provenance"), output_path("O"),
                                               output_path("O", "/provenance"), output_path("O")}));
}

// A controller without the provenance of an output gives its metadata.
TEST_F(CreateImport, WithoutAProvenanceTheMetadataIsTaken) {
  const json metadata{{"prompt_id", "p-2"}, {"prompt", "a grey heron"}, {"seed", 7}, {"steps", 12}};
  // No provenance is staged, so the controller answers 404 for it and the import goes on to the
  // metadata. The values differ from provenance(), so one cannot pass for the other.
  controller_->stage_output("O", Staged{.body = generated_png("heron"), .metadata = metadata.dump()});
  const auto answer = import("O");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["status"], "imported");
  // The metadata is asked for before the picture, so an import without any description ends before
  // a download begins.
  EXPECT_EQ(asked(), (std::vector<std::string>{output_path("O", "/provenance"), output_path("O", "/metadata"),
                                               output_path("O")}));
  SQLite::Database ledger((server_->data_dir() / "tarvo-create.sqlite").string());
  const auto kept = json::parse(ledger.execAndGet("SELECT metadata FROM imports").getString());
  EXPECT_EQ(json::parse(kept["tarvo_create_execution"].get<std::string>()), metadata);
}

// Only a PNG that decodes within the limits is stored; exactly the download
// limit is taken (and then found to be no PNG).
TEST_F(CreateImport, OnlyAPngThatDecodesIsStored) {
  const std::string png = generated_png("cut");
  struct Case {
    std::string output;
    Staged staged;
    std::string text;
  };
  // The two texts separate data that is not a PNG from a PNG that cannot be used. A PNG ends with
  // a 12-byte IEND chunk, so cutting 20 bytes removes it and 8 bytes of the chunk before, while
  // the signature at the front stays. The wide picture is one pixel over 16384. The last output
  // has exactly 256 MiB, one byte less than the one refused for its size above.
  const std::vector<Case> cases{
      {"jpeg", Staged{.body = vips_picture(scratch_.path(), "a.jpg", "black OUT 8 8"), .provenance = "{}"},
       "Only generated PNG images can be imported"},
      {"empty", Staged{.body = "", .provenance = "{}"}, "Only generated PNG images can be imported"},
      {"truncated", Staged{.body = png.substr(0, png.size() - 20), .provenance = "{}"},
       "Generation output is not a valid supported PNG"},
      {"too-wide", Staged{.body = vips_picture(scratch_.path(), "wide.png", "black OUT 16385 1"), .provenance = "{}"},
       "Generation output is not a valid supported PNG"},
      {"the-limit", Staged{.body_answer = "generate 268435456", .provenance = "{}"},
       "Only generated PNG images can be imported"},
  };
  for (const auto& c : cases) controller_->stage_output(c.output, c.staged);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto answer = import(c.output);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer.json(), detail(c.text));
    // Checked after each case, so a leftover file is reported under the case that made it.
    EXPECT_TRUE(parts(folder_).empty());
    EXPECT_TRUE(stored(folder_).empty());
  }
}

TEST_F(CreateImport, A64MegapixelPictureIsSaved) {
  // 8000 by 8000 is 64,000,000 pixels, with each side well under the refused width of 16385. The
  // picture is a single colour, so the file stays small although it decodes to about 192 MB at one
  // byte per band.
  const auto picture = vips_picture(scratch_.path(), "big.png", "black OUT 8000 8000 --bands 3");
  controller_->stage_output("big", Staged{.body = picture, .provenance = provenance().dump()});
  const auto answer = import("big");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["status"], "imported");
  // Equal bytes show that the picture is stored as it came and not encoded again.
  EXPECT_EQ(read_file(folder_ / answer.json()["filename"].get<std::string>()), picture);
}

// What the placement checks again after the download: the library is still
// mounted and the directory still the same folder.
TEST_F(CreateImport, TheDestinationChangingDuringTheDownloadEndsTheImport) {
  // Declared before the library opened in it, so the folder is removed only after this test's own
  // handle to the library is gone.
  test::TempDir other_root;
  auto other = db::library::Library::open(other_root.path(), "Other");
  server_->state().libraries.register_mounted(other);
  const auto other_folder = media_.path() / "Mounted";
  const auto other_directory = test::add_watch_directory(*other, other_folder);
  const auto moved_to = media_.path() / "Elsewhere";
  // The new folder really exists, so the second case is refused because the path changed and not
  // because the folder is missing.
  fs::create_directories(moved_to);
  struct Case {
    std::string output;
    std::string library_id;
    std::int64_t directory;
    fs::path folder;
    std::function<void()> change;
    std::string text;
  };
  // The first case touches only the extra library. The second leaves directory_ pointing at the
  // other folder, so a case added after it would no longer start from folder_.
  const std::vector<Case> cases{
      {"unmounted", other->uuid(), other_directory, other_folder,
       [&] { server_->state().libraries.unregister_mounted(other->uuid()); },
       "Selected library was unmounted while saving"},
      {"moved", "primary", directory_, folder_,
       [&] {
         library_exec(fmt::format("UPDATE watch_directories SET path = '{}' WHERE id = {}", moved_to.string(),
                                  directory_));
       },
       "Destination changed while saving"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // The held body gives the test time to change the destination in the middle of the download.
    // It begins with filler and is no PNG, yet the expected texts speak of the destination, so
    // that is checked before the content.
    controller_->stage_output(c.output, Staged{.body = std::string(2'000'000, 'h') + generated_png(c.output),
                                                .body_answer = "hold",
                                                .provenance = provenance().dump()});
    // The post blocks while the body is held, so it runs on its own thread. With a deferred launch
    // it would not start before get(), and the wait below would run out. The reference to c stays
    // valid because get() is called within the same turn of the loop.
    auto pending = std::async(std::launch::async,
                              [&] { return post(import_body(SESSION, c.output, c.library_id, c.directory)); });
    // The body is on its way once the temporary file is there.
    ASSERT_TRUE(test::eventually([&] { return !parts(c.folder).empty(); }, 30s));
    // The change has to come after the first check of the destination and before the second. The
    // temporary file proves the first is over, and the held body keeps the second from starting
    // until the release.
    c.change();
    controller_->release_output(c.output);
    const auto answer = pending.get();
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer.json(), detail(c.text));
    // Looks in the original folder, where the temporary file was made, also for the case in which
    // the directory has moved on.
    EXPECT_TRUE(parts(c.folder).empty());
    EXPECT_TRUE(stored(c.folder).empty());
  }
}

TEST_F(CreateImport, WithTheControllerStoppedTheDirectoryIsCheckedFirst) {
  // Drops the server from SetUp before building the next one. server_ is not valid again until
  // serve() has set it.
  controller_.reset();
  serve(false);
  // With the controller off, a wrong directory still gets its own 400. Only a request with a good
  // destination gets as far as the 503, so the caller hears about a bad choice first.
  const auto missing = post(import_body(SESSION, "O", "primary", 999));
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_EQ(missing.json(), detail("Choose an image directory in the selected library"));
  const auto stopped = post(import_body(SESSION, "O", "primary", directory_));
  EXPECT_EQ(stopped.status, 503) << stopped.body;
  EXPECT_EQ(stopped.json(), detail("Tarvo Create is not running"));
}

}  // namespace
}  // namespace quillmarsh

// The stand-in image board answers as its scripts say: the online tests
// rely on these answers being exactly what they scripted.
#include "support/curl.h"
#include "support/fake_board.h"
#include "support/raw_socket.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace quillmarsh::test {
namespace {

// What a test sees of one exchange. A status of 0 means that no complete response head was found,
// which is how refused connections and failed TLS handshakes show up, and curl_exit then tells the
// reason.
struct Answer {
  int curl_exit = -1;
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request through curl, its head and body taken apart.
Answer fetch(const std::string& url, const std::vector<std::string>& extra = {}) {
  // The proxy option keeps proxy settings in the environment from diverting loopback requests, and
  // -i puts the response head in front of the body in the output. No option asks curl to follow
  // redirects, so a 302 and its Location come back as they were sent.
  std::vector<std::string> args = {"--noproxy", "*", "-i"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  const auto run = run_curl(args);
  Answer answer;
  answer.curl_exit = run.exit_code;
  const auto end = run.output.find("\r\n\r\n");
  // Without the blank line that ends a head there is nothing to take apart, so only the exit code
  // is filled in.
  if (end == std::string::npos) return answer;
  std::istringstream head(run.output.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the version and a space take nine characters, so the three digits begin
  // at index 9.
  if (line.size() > 12) answer.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline splits at the line feed and leaves the carriage return. The last header has none,
    // since the head was cut just before its line end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 0x7F can be where char is signed.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The spaces after the colon are skipped. If a name comes twice, the later value replaces the
    // earlier one.
    answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  answer.body = run.output.substr(end + 4);
  return answer;
}

// The alphabet repeated without end, cut out at a position: letters(27, 3) is "bcd", since 27 % 26
// is 1. A slice shows where in the sequence it came from, so a range that starts one byte off is
// noticed.
std::string letters(std::size_t from, std::size_t count) {
  std::string text;
  for (std::size_t i = from; i < from + count; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// One script with the request sent to it and the answer it must give. Headers not listed here are
// not checked, but status and body are compared in full.
struct ScriptCase {
  const char* name;
  nlohmann::json script;
  std::vector<std::string> curl_args;
  int status;
  std::map<std::string, std::string> headers;  // expected among the answer's
  std::string body;
};

TEST(OnlineFakeBoard, AnswersAsScripted) {
  FakeBoard board;
  // The file starts at letter 3, "d", while generated bodies start at "a", so the two cannot be
  // mistaken for each other. Byte n of the file is letter n + 3.
  board.add_file("media/5.png", letters(3, 1000));
  // Ranges count from 0 and include both ends: for 1000 bytes, "-5" means bytes 995 to 999, whose
  // text is letters(998, 5). A range starting at 10 in a body of 10 bytes lies just past the last
  // byte, hence 416 with only the size. In the raw location and the ETag, a character up to U+00FF
  // leaves as one Latin-1 byte, not as UTF-8.
  const std::vector<ScriptCase> cases = {
      {"json", {{"json", nlohmann::json::array({{{"id", 1}}})}}, {}, 200,
       {{"content-type", "application/json"}}, R"([{"id": 1}])"},
      {"text with a type", {{"body_text", "<html>"}, {"content_type", "text/html"}}, {}, 200,
       {{"content-type", "text/html"}, {"content-length", "6"}}, "<html>"},
      {"status", {{"status", 500}}, {}, 500, {}, "status 500\n"},
      {"file whole", {{"file", "media/5.png"}, {"content_type", "image/png"}}, {}, 200,
       {{"content-type", "image/png"}, {"accept-ranges", "bytes"}, {"content-length", "1000"}}, letters(3, 1000)},
      {"file range", {{"file", "media/5.png"}}, {"-H", "Range: bytes=0-99"}, 206,
       {{"content-range", "bytes 0-99/1000"}, {"content-length", "100"}}, letters(3, 100)},
      {"file open range", {{"file", "media/5.png"}}, {"-H", "Range: bytes=990-"}, 206,
       {{"content-range", "bytes 990-999/1000"}}, letters(993, 10)},
      {"file suffix range", {{"file", "media/5.png"}}, {"-H", "Range: bytes=-5"}, 206,
       {{"content-range", "bytes 995-999/1000"}}, letters(998, 5)},
      {"range beyond", {{"generate_bytes", 10}}, {"-H", "Range: bytes=10-20"}, 416,
       {{"content-range", "bytes */10"}}, ""},
      {"generated", {{"generate_bytes", 30}}, {}, 200, {{"content-length", "30"}}, letters(0, 30)},
      {"generated range", {{"generate_bytes", 100}}, {"-H", "Range: bytes=27-29"}, 206, {}, letters(27, 3)},
      {"redirect", {{"redirect", "/elsewhere?x=1"}}, {}, 302, {{"location", "/elsewhere?x=1"}}, ""},
      {"redirect status", {{"redirect", "file:///etc/passwd"}, {"redirect_status", 301}}, {}, 301,
       {{"location", "file:///etc/passwd"}}, ""},
      {"raw location", {{"raw_location", "/caf\u00e9"}}, {}, 302, {{"location", "/caf\xe9"}}, ""},
      {"extra headers", {{"json", 1}, {"headers", {{"ETag", "\"a\u00ff\""}}}}, {}, 200, {{"etag", "\"a\xff\""}},
       "1"},
      {"declared without body", {{"declared_length", 2147483649LL}, {"no_body", true}}, {}, 200,
       {{"content-length", "2147483649"}}, ""},
      {"no length", {{"body_text", "to the end"}, {"no_length", true}}, {}, 200, {}, "to the end"},
      {"dripped", {{"generate_bytes", 12}, {"drip_bytes", 5}, {"drip_interval_ms", 1}}, {}, 200, {},
       letters(0, 12)},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // The same path is scripted anew for each row, so this also relies on a later script replacing
    // the earlier one.
    board.script("/case", each.script);
    const auto with_args = fetch(board.base_url() + "/case", each.curl_args);
    // curl ends with 18 (partial file) for a declared body that never comes.
    if (!each.script.contains("no_body")) {
      EXPECT_EQ(with_args.curl_exit, 0);
    }
    EXPECT_EQ(with_args.status, each.status);
    for (const auto& [name, value] : each.headers) {
      // A missing header is compared as "(none)", which gives a readable failure where at() would
      // throw and end the whole test.
      EXPECT_EQ(with_args.headers.count(name) ? with_args.headers.at(name) : "(none)", value) << name;
    }
    EXPECT_EQ(with_args.body, each.body);
  }
  // A path without a script answers 404.
  const auto unscripted = fetch(board.base_url() + "/nothing");
  EXPECT_EQ(unscripted.status, 404);
  // Here a redirect status is wanted without its Location header, a malformed answer that a client
  // has to cope with.
  board.script("/omitted", {{"redirect", "/x"}, {"omit_location", true}});
  const auto omitted = fetch(board.base_url() + "/omitted");
  EXPECT_EQ(omitted.status, 302);
  EXPECT_EQ(omitted.headers.count("location"), 0u);
}

TEST(OnlineFakeBoard, LogsEveryRequestBeforeAnswering) {
  FakeBoard board;
  board.script("/posts.json", {{"json", nlohmann::json::array()}});
  const auto answer = fetch(board.base_url() + "/posts.json?page=1&limit=100&tags=cat+dog",
                            {"-H", "Authorization: Bearer tok", "-H", "User-Agent: Hollowmere/2.1.0"});
  EXPECT_EQ(answer.status, 200);
  const auto lines = board.wait_for_requests(1);
  // Guards the indexing below in case the wait ends without the request.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["method"], "GET");
  EXPECT_EQ(lines[0]["path"], "/posts.json");
  EXPECT_EQ(lines[0]["query"], "page=1&limit=100&tags=cat+dog");
  // The target is logged as it arrived, with path and query also given separately. Neither is
  // decoded, so the plus sign in the tags remains.
  EXPECT_EQ(lines[0]["target"], "/posts.json?page=1&limit=100&tags=cat+dog");
  EXPECT_EQ(lines[0]["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(lines[0]["headers"]["user-agent"], "Hollowmere/2.1.0");
  EXPECT_EQ(board.requests_for("/posts.json").size(), 1u);
  // The lookup goes by path without the query, and a path nobody asked for gives an empty list.
  EXPECT_TRUE(board.requests_for("/images").empty());

  // A request that is never answered is logged all the same; once the
  // board stops, the connection ends without a byte of answer.
  board.script("/silent", {{"silent", true}});
  // A raw socket is used because fetch waits for curl to finish, and curl would wait for an answer
  // that does not come.
  RawSocket socket(static_cast<std::uint16_t>(board.port()));
  ASSERT_TRUE(socket.send("GET /silent?a=b HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The count covers the life of the board: request 1 was the curl call above, so 2 waits for the
  // silent one, which is then last in the log.
  const auto logged = board.wait_for_requests(2);
  EXPECT_EQ(logged.back()["path"], "/silent");
  EXPECT_EQ(logged.back()["query"], "a=b");
  // Stopping has to come before the read. It closes the connection, so receive can return with
  // nothing, and the thirty seconds are only an upper limit.
  board.stop();
  EXPECT_EQ(socket.receive(std::chrono::seconds(30)), "");
}

// The port stays with the board across a stop and a start, so URLs handed out earlier remain
// valid. Scripts survive the restart too and go away only when they are cleared.
TEST(OnlineFakeBoard, StopsAndStartsOnTheSamePort) {
  FakeBoard board;
  board.script("/posts.json", {{"json", nlohmann::json::array()}});
  const int port = board.port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(board.base_url(), "http://127.0.0.1:" + std::to_string(port));
  board.stop();
  EXPECT_EQ(fetch(board.base_url() + "/posts.json").curl_exit, 7);  // connection refused
  board.start();
  EXPECT_EQ(board.port(), port);
  // No new script was set after the start, so this 200 comes from the one given before the stop.
  EXPECT_EQ(fetch(board.base_url() + "/posts.json").status, 200);
  board.clear_scripts();
  EXPECT_EQ(fetch(board.base_url() + "/posts.json").status, 404);
}

TEST(OnlineFakeBoard, SecondOrigin) {
  FakeBoard board({.address = "127.0.0.2", .tls = std::nullopt});
  board.script("/x", {{"body_text", "second"}});
  EXPECT_EQ(board.base_url(), "http://127.0.0.2:" + std::to_string(board.port()));
  EXPECT_EQ(fetch(board.base_url() + "/x").body, "second");
}

TEST(OnlineFakeBoard, SpeaksTlsWithTheTestAuthority) {
  TempDir folder;
  // Both names go into the certificate because the board is reached by host name and by address
  // below, and each must pass the name check.
  const auto certificates = make_test_ca(folder.path(), {"localhost", "127.0.0.1"});
  FakeBoard board({.address = "127.0.0.1", .tls = certificates});
  board.script("/images", {{"json", {{"images", nlohmann::json::array()}, {"total", 0}}}});
  EXPECT_EQ(board.base_url(), "https://127.0.0.1:" + std::to_string(board.port()));
  const std::string localhost = "https://localhost:" + std::to_string(board.port()) + "/images";
  const auto trusted = fetch(localhost, {"--cacert", certificates.ca_cert.string()});
  EXPECT_EQ(trusted.curl_exit, 0);
  EXPECT_EQ(trusted.status, 200);
  EXPECT_EQ(trusted.body, R"({"images": [], "total": 0})");
  const auto by_address = fetch(board.base_url() + "/images", {"--cacert", certificates.ca_cert.string()});
  EXPECT_EQ(by_address.status, 200);
  // Without the authority the certificate is not trusted (curl's 60).
  const auto untrusted = fetch(localhost, {"--cacert", "/dev/null", "--capath", folder.path().string()});
  EXPECT_NE(untrusted.curl_exit, 0);
  EXPECT_EQ(untrusted.status, 0);

  // A leaf for another name fails the name check.
  TempDir other_folder;
  const auto other = make_test_ca(other_folder.path(), {"board.test"});
  FakeBoard other_board({.address = "127.0.0.1", .tls = other});
  // The right authority is given here, so trust is not the problem: the certificate is for
  // board.test while the URL says localhost, and that alone must end the connection.
  const auto mismatch = fetch("https://localhost:" + std::to_string(other_board.port()) + "/images",
                              {"--cacert", other.ca_cert.string()});
  EXPECT_EQ(mismatch.curl_exit, 60);
}

}  // namespace
}  // namespace quillmarsh::test

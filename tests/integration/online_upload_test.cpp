// A publication's upload against the fake board's intake on loopback: the
// multipart body arrives as two parts with the file's exact bytes, the
// answer comes back as the board scripted it, a file changed after its
// digest breaks the upload off before its end, the upload is bound by its
// stall rule and by the time to the answer counted from its last byte (not
// by any whole time), and memory stays flat however large the file.
#include "online/client.h"
#include "online/limits.h"
#include "online/upload_body.h"
#include "support/fake_board.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::online;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// This path is the key each script is stored under and also what request_for appends to the
// board's base URL, so the two must stay the same string for a request to meet its script.
constexpr const char* INTAKE = "/api/client/v1/publications";
// The raw string keeps the backslashes, so the caption holds escaped quotes. The snapshot is
// compared as text on arrival, which shows that the body carries it byte for byte, without
// unescaping or re-encoding it.
constexpr const char* SNAPSHOT = R"({"caption":"A \"quoted\" caption","content_sha256":"x"})";

// Gives two lower-case digits for each byte, high half first: 0xA7 becomes "a7", so a SHA-256 of
// 32 bytes becomes 64 characters. The tests compare this text directly with the digest the board
// reports, so the letter case matters.
std::string hex_of(const unsigned char* digest, unsigned length) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += DIGITS[digest[i] >> 4];
    out += DIGITS[digest[i] & 15];
  }
  return out;
}

// Writes `size` bytes of a repeating, position-dependent pattern (never the
// whole file in memory) and gives their SHA-256.
std::string write_pattern_file(const fs::path& path, std::uint64_t size, unsigned seed = 1) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string piece(1024 * 1024, '\0');
  std::uint64_t written = 0;
  // Each round takes a full piece until less than one is left: 3 MiB + 17 bytes gives three pieces
  // of 1 MiB and a last one of 17. A size of zero skips the loop, leaving an empty file and the
  // digest of no input.
  while (written < size) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - written));
    // The value depends on the absolute offset, not the place in the piece, so a longer file
    // begins with exactly the bytes of a shorter one of the same seed. Seeds 1 and 2 differ only
    // where adding one carries past the 13 bits shifted away. As the multiplier is odd, that is
    // one byte in every 8192, so a file rewritten with the other seed is nearly the same.
    for (std::size_t i = 0; i < take; ++i)
      piece[i] = static_cast<char>(((written + i) * 2654435761u + seed) >> 13);
    out.write(piece.data(), static_cast<std::streamsize>(take));
    EVP_DigestUpdate(context, piece.data(), take);
    written += take;
  }
  out.close();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  return hex_of(digest, length);
}

// Reads the highest resident size this process has reached so far, not its present size. The
// kernel gives it in kB: for "VmHWM:   2048 kB" the parse skips the blanks, stops after 2048 and
// the result is 2097152 bytes. Without that file or line the result is 0.
std::uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Holds how one upload ended. At most one of transport_error, body_error and too_large is set,
// since send catches a single exception; with none of them set, status and body are the board's
// full answer.
struct Outcome {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> transport_error;
  std::optional<std::string> body_error;
  bool too_large = false;
  std::chrono::steady_clock::duration took{};
};

// Drives one coroutine to its end on the calling thread, with an io_context of its own. The call
// blocks until the work is done, so locals of a test may be passed into the coroutine by
// reference. An exception that leaves the coroutine is thrown again by get().
template <class T>
T run(asio::awaitable<T> awaitable) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(awaitable), asio::use_future);
  io.run();
  return result.get();
}

// Turns the expected failures into fields so that a test can check which kind it got; any other
// exception passes through to run and fails the test. The body is taken by reference because tests
// ask it afterwards whether the media changed.
asio::awaitable<Outcome> send(RemoteRequest request, PublicationUploadBody& body) {
  Outcome outcome;
  const auto started = std::chrono::steady_clock::now();
  try {
    auto answer = co_await send_remote_upload(std::move(request), body);
    // Stored before the answer's body is read, so the status is kept even when that read then
    // fails or goes over the 8 MiB cap.
    outcome.status = answer.status;
    outcome.body = co_await read_remote_body(answer, 8ull * 1024 * 1024);
  } catch (const RemoteTransportError& e) {
    outcome.transport_error = e.what();
  } catch (const RemoteBodyTooLarge&) {
    outcome.too_large = true;
  } catch (const server::BodyReadError& e) {
    outcome.body_error = e.what();
  }
  // Taken after the try block, so it covers failed uploads as well, and for answered ones it
  // includes reading the answer.
  outcome.took = std::chrono::steady_clock::now() - started;
  co_return outcome;
}

class OnlineUpload : public ::testing::Test {
 protected:
  OnlineUpload() {
    // The proxy and certificate settings of the machine that runs the tests must not steer
    // requests meant for loopback. The TLS case sets SSL_CERT_FILE again for its own authority.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"})
      env_.set(name, std::nullopt);
  }
  // The limits are set through a free function and outlive the fixture. Without this reset, a
  // stall window of one second from one test would still bind the next.
  ~OnlineUpload() override { set_remote_limits_for_tests(RemoteLimits{}); }

  // The upload request for `board`, as a delivery makes it.
  static RemoteRequest request_for(const test::FakeBoard& board, const PublicationUploadBody& body,
                                   const std::string& key = "pub:src:publish:1",
                                   const StoredCredential& credential = {"bearer", "s3cret"}) {
    auto url = url::parse(board.base_url() + INTAKE);
    security::ApprovedAddresses approved;
    approved.addresses.push_back(asio::ip::make_address(board.address()));
    approved.port = static_cast<std::uint16_t>(board.port());
    auto request = build_remote_request("POST", *url, approved, true);
    // The multipart boundary is named in this header, so it has to come from the same body object
    // that is sent. A request built for one body can't be used with another.
    request.request.message.set(server::http::field::content_type, body.content_type());
    request.request.message.set("Idempotency-Key", key);
    apply_remote_auth(request, credential);
    return request;
  }

  // The size and digest are the caller's, not read from the file here. A test can therefore take
  // them first, change the file, and have the upload measured against the old values.
  PublicationUploadBody body_for(const fs::path& file, const std::string& sha256, std::uint64_t size) {
    return PublicationUploadBody(pool_, file, size, upload_file_name(file), SNAPSHOT, sha256);
  }

  test::ScopedEnv env_;
  test::TempDir dir_;
  // Declared last and so destroyed first: the pool's destructor joins its threads before the
  // temporary directory goes away. Bodies get a reference to the pool and must not outlive the
  // fixture.
  asio::thread_pool pool_{2};
};

}  // namespace

TEST_F(OnlineUpload, TheBoardReceivesBothPartsWithTheFilesBytes) {
  struct Case {
    std::string name;
    bool tls;
    std::string file_name;
    std::string sent_name;
    // Rows that leave out the fifth value get this bearer credential; only the "api key" row gives
    // its own.
    StoredCredential credential{"bearer", "s3cret"};
  };
  // The names cover a plain one, one with a space and a non-ASCII letter that must arrive
  // unchanged, and one whose bytes 0xff 0xfe can't occur in UTF-8, for which the fixed name
  // publication.bin is sent instead.
  const std::vector<Case> cases = {
      {"plain", false, "picture.jpg", "picture.jpg"},
      {"tls", true, "bild ä.png", "bild ä.png"},
      {"not utf-8", false, "\xff\xfe.jpg", "publication.bin"},
      {"api key", false, "key.jpg", "key.jpg", {"api_key_header", "k3y"}},
  };
  std::optional<test::TestCertificates> certificates;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeBoardOptions options;
    if (c.tls) {
      if (!certificates) certificates = test::make_test_ca(dir_.path() / "ca", {"127.0.0.1"});
      options.tls = certificates;
      env_.set("SSL_CERT_FILE", certificates->ca_cert.string());
    }
    test::FakeBoard board(options);
    board.script(INTAKE, {{"intake", true},
                          {"status", 201},
                          {"json", {{"state", "pending_moderation"}, {"remote_post_id", "77"}}}});
    const auto file = dir_.path() / c.file_name;
    // The odd 17 bytes make the file end off any round block size, so a last short read has to be
    // handled too.
    const std::uint64_t size = 3 * 1024 * 1024 + 17;
    const auto sha256 = write_pattern_file(file, size);
    auto body = body_for(file, sha256, size);
    // The length of the whole multipart body, with boundaries and part headers, not of the file
    // alone. It is checked below against both the bytes the board counted and the Content-Length
    // header.
    const auto declared = *body.declared_length();
    const auto outcome = run(send(request_for(board, body, "pub:src:publish:1", c.credential), body));
    ASSERT_FALSE(outcome.transport_error) << *outcome.transport_error;
    ASSERT_FALSE(outcome.body_error) << *outcome.body_error;
    EXPECT_EQ(outcome.status, 201u);
    EXPECT_EQ(nlohmann::json::parse(outcome.body),
              (nlohmann::json{{"state", "pending_moderation"}, {"remote_post_id", "77"}}));

    const auto uploads = board.wait_for_uploads(1);
    ASSERT_EQ(uploads.size(), 1u);
    const auto& upload = uploads[0];
    EXPECT_TRUE(upload["complete"].get<bool>());
    EXPECT_EQ(upload["bytes"].get<std::uint64_t>(), declared);
    EXPECT_EQ(upload["idempotency_key"], "pub:src:publish:1");
    // Each kind of credential must set its own header and leave the other absent, so a key is
    // never sent in both places.
    if (c.credential.auth_kind == "bearer") {
      EXPECT_EQ(upload["authorization"], "Bearer s3cret");
      EXPECT_TRUE(upload["x_api_key"].is_null());
    } else {
      EXPECT_TRUE(upload["authorization"].is_null());
      EXPECT_EQ(upload["x_api_key"], "k3y");
    }
    EXPECT_EQ(upload["snapshot_json"], SNAPSHOT);
    const auto& parts = upload["parts"];
    ASSERT_EQ(parts.size(), 2u) << upload.dump();
    EXPECT_EQ(parts[0]["name"], "snapshot_json");
    EXPECT_TRUE(parts[0]["filename"].is_null());
    EXPECT_TRUE(parts[0]["content_type"].is_null());
    EXPECT_EQ(parts[1]["name"], "file");
    EXPECT_EQ(parts[1]["filename"], c.sent_name);
    EXPECT_TRUE(parts[1]["content_type"].is_null());
    EXPECT_EQ(parts[1]["size"].get<std::uint64_t>(), size);
    EXPECT_EQ(parts[1]["sha256"], sha256);
    const auto request = board.requests_for(INTAKE).at(0);
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["headers"]["content-length"], std::to_string(declared));
    EXPECT_EQ(request["headers"]["user-agent"], "Hollowmere/2.1.0");
    EXPECT_EQ(request["headers"]["content-type"], body.content_type());
  }
}

TEST_F(OnlineUpload, TheBoardsScriptedAnswerComesBack) {
  test::FakeBoard board;
  const auto file = dir_.path() / "a.jpg";
  const auto sha256 = write_pattern_file(file, 1000);
  struct Case {
    std::string name;
    nlohmann::json script;
    unsigned status;
    std::string body;
    bool too_large = false;
  };
  // Bodies are compared as text, so the expected JSON has the space after the colon that the board
  // writes. The "200 empty" row scripts nothing but the intake, and the last row is one byte over
  // the 8 MiB cap that send passes on.
  const std::vector<Case> cases = {
      {"201 object", {{"status", 201}, {"json", {{"state", "submitted"}}}}, 201, R"({"state": "submitted"})"},
      {"200 empty", nlohmann::json::object(), 200, ""},
      {"409", {{"status", 409}, {"json", {{"detail", "duplicate"}}}}, 409, R"({"detail": "duplicate"})"},
      {"not json", {{"status", 201}, {"body_text", "<html>ok</html>"}}, 201, "<html>ok</html>"},
      {"over 8 MiB", {{"status", 201}, {"generate_bytes", 8 * 1024 * 1024 + 1}}, 201, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = c.script;
    script["intake"] = true;
    board.script(INTAKE, script);
    // One board serves all the cases and its upload records add up. Waiting for one more than
    // before, then taking the last, picks out this case's record.
    const auto before = board.uploads().size();
    auto body = body_for(file, sha256, 1000);
    const auto outcome = run(send(request_for(board, body), body));
    ASSERT_FALSE(outcome.transport_error) << *outcome.transport_error;
    EXPECT_EQ(outcome.too_large, c.too_large);
    if (!c.too_large) {
      EXPECT_EQ(outcome.status, c.status);
      EXPECT_EQ(outcome.body, c.body);
    }
    const auto uploads = board.wait_for_uploads(before + 1);
    EXPECT_TRUE(uploads.back()["complete"].get<bool>());
  }
}

TEST_F(OnlineUpload, AFileThatChangedAfterItsDigestBreaksTheUploadOff) {
  test::FakeBoard board;
  board.script(INTAKE, {{"intake", true}, {"status", 201}, {"json", nlohmann::json::object()}});
  const std::uint64_t size = 2 * 1024 * 1024 + 5;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    bool media_changed;
  };
  // The longer file starts with the very bytes that were digested, so hashing only the declared
  // length would not reveal it; the extra byte itself has to be noticed. The shorter one lacks
  // just its last byte. A file that is gone also fails the body, but doesn't count as changed
  // media.
  const std::vector<Case> cases = {
      {"same length, other bytes", [&](const fs::path& file) { write_pattern_file(file, size, 2); }, true},
      {"one byte longer", [&](const fs::path& file) { write_pattern_file(file, size + 1); }, true},
      {"shorter", [&](const fs::path& file) { write_pattern_file(file, size - 1); }, true},
      {"gone", [](const fs::path& file) { fs::remove(file); }, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir_.path() / ("changed-" + std::to_string(round++) + ".jpg");
    const auto sha256 = write_pattern_file(file, size);
    auto body = body_for(file, sha256, size);
    // Must come after the digest was taken and the body built, and before the send, or there would
    // be no mismatch to find.
    c.change(file);
    const auto before = board.uploads().size();
    const auto outcome = run(send(request_for(board, body), body));
    ASSERT_TRUE(outcome.body_error) << (outcome.transport_error ? *outcome.transport_error : "answered");
    EXPECT_EQ(body.media_changed(), c.media_changed);
    // Nothing of the file reached the board when it could not be opened;
    // else the board saw the body break off before its closing boundary.
    const auto uploads = board.wait_for_uploads(before + 1);
    EXPECT_FALSE(uploads.back()["complete"].get<bool>()) << uploads.back().dump();
    EXPECT_LT(uploads.back()["bytes"].get<std::uint64_t>(), *body.declared_length());
  }
}

TEST_F(OnlineUpload, ASlowUploadThatNeverStallsIsNotCut) {
  RemoteLimits limits;
  limits.media_head = 1s;
  limits.stall_window = 1s;
  set_remote_limits_for_tests(limits);
  test::FakeBoard board;
  // About three seconds: three times the head and stall limits together.
  const std::uint64_t size = 3 * 1024 * 1024;
  board.script(INTAKE, {{"intake", true}, {"status", 201}, {"json", {{"state", "submitted"}}}, {"read_bytes_per_s", 1024 * 1024}});
  const auto file = dir_.path() / "slow.jpg";
  const auto sha256 = write_pattern_file(file, size);
  auto body = body_for(file, sha256, size);
  const auto outcome = run(send(request_for(board, body), body));
  ASSERT_FALSE(outcome.transport_error) << *outcome.transport_error;
  EXPECT_EQ(outcome.status, 201u);
  // At 1 MiB a second the 3 MiB take about three seconds, but the client can finish early by what
  // the socket buffers hold, hence the lower bound of two. That is still over each one-second
  // limit, so neither was applied to the upload as a whole.
  EXPECT_GE(outcome.took, 2s);
  const auto uploads = board.wait_for_uploads(1);
  EXPECT_TRUE(uploads[0]["complete"].get<bool>());
  EXPECT_EQ(uploads[0]["parts"][1]["sha256"], sha256);
}

TEST_F(OnlineUpload, ABoardThatStopsReadingStallsTheUploadOut) {
  RemoteLimits limits;
  limits.stall_window = 1s;
  set_remote_limits_for_tests(limits);
  test::FakeBoard board;
  // Far more than the socket buffers on the way can hold.
  const std::uint64_t size = 16 * 1024 * 1024;
  // The board takes 1 MiB of the 16 and then reads no more, so the client's writes stop making
  // progress once the buffers fill, and the one-second stall window runs out.
  board.script(INTAKE, {{"intake", true}, {"status", 201}, {"stop_reading_after", 1024 * 1024}});
  const auto file = dir_.path() / "stuck.jpg";
  const auto sha256 = write_pattern_file(file, size);
  auto body = body_for(file, sha256, size);
  const auto outcome = run(send(request_for(board, body), body));
  ASSERT_TRUE(outcome.transport_error);
  // The wording tells this failure from the late answer's "no answer came within", which is a
  // different limit.
  EXPECT_NE(outcome.transport_error->find("stalled"), std::string::npos) << *outcome.transport_error;
  const auto uploads = board.wait_for_uploads(1);
  EXPECT_FALSE(uploads[0]["complete"].get<bool>());
}

TEST_F(OnlineUpload, TheAnswersTimeCountsFromTheLastByte) {
  RemoteLimits limits;
  limits.media_head = 2s;
  limits.stall_window = 2s;
  set_remote_limits_for_tests(limits);
  test::FakeBoard board;
  // The upload itself takes longer than the head limit.
  const std::uint64_t size = 3 * 1024 * 1024;
  const auto file = dir_.path() / "late.jpg";
  const auto sha256 = write_pattern_file(file, size);
  struct Case {
    int delay_ms;
    bool answered;
  };
  // Both uploads take about three seconds against a head limit of two. With no delay the answer is
  // in time only if the clock starts at the last byte; 6000 ms is three times the limit, so that
  // one must fail.
  for (const auto& c : {Case{0, true}, Case{6000, false}}) {
    SCOPED_TRACE(c.delay_ms);
    board.script(INTAKE, {{"intake", true},
                          {"status", 201},
                          {"json", {{"state", "submitted"}}},
                          {"read_bytes_per_s", 1024 * 1024},
                          {"answer_delay_ms", c.delay_ms}});
    auto body = body_for(file, sha256, size);
    const auto outcome = run(send(request_for(board, body), body));
    if (c.answered) {
      ASSERT_FALSE(outcome.transport_error) << *outcome.transport_error;
      EXPECT_EQ(outcome.status, 201u);
      EXPECT_GE(outcome.took, 2s);
    } else {
      ASSERT_TRUE(outcome.transport_error);
      EXPECT_NE(outcome.transport_error->find("no answer came within"), std::string::npos)
          << *outcome.transport_error;
    }
  }
  // Both uploads arrived whole: only the answer was late.
  const auto uploads = board.wait_for_uploads(2);
  EXPECT_TRUE(uploads[0]["complete"].get<bool>());
  EXPECT_TRUE(uploads[1]["complete"].get<bool>());
}

TEST_F(OnlineUpload, MemoryStaysFlatForALargeFile) {
  test::FakeBoard board;
  board.script(INTAKE, {{"intake", true}, {"status", 201}, {"json", {{"state", "submitted"}}}});
  const std::uint64_t size = 200ull * 1024 * 1024;
  const auto file = dir_.path() / "large.mp4";
  const auto sha256 = write_pattern_file(file, size);
  auto body = body_for(file, sha256, size);
  auto request = request_for(board, body);
  // Read after the file is written and the request built, so what those steps used is already in
  // the baseline. As the peak never sinks while the test runs, the difference below can't wrap
  // under zero.
  const auto before = peak_rss();
  const auto outcome = run(send(std::move(request), body));
  const auto after = peak_rss();
  // Puts the duration in the test report only; nothing is asserted about speed.
  RecordProperty("upload_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(outcome.took).count()));
  ASSERT_FALSE(outcome.transport_error) << *outcome.transport_error;
  EXPECT_EQ(outcome.status, 201u);
  // Holding the 200 MiB file in memory would add far more than 64 MiB, while the bound leaves room
  // for buffers and allocator noise.
  EXPECT_LT(after - before, 64ull * 1024 * 1024) << "peak RSS grew by " << (after - before) / 1024 << " KiB";
  const auto uploads = board.wait_for_uploads(1, 60s);
  EXPECT_TRUE(uploads[0]["complete"].get<bool>());
  EXPECT_EQ(uploads[0]["parts"][1]["sha256"], sha256);
}

TEST_F(OnlineUpload, TheIntakeTakesAFormAsCurlSendsIt) {
  // The benchmark compares the program with curl -F against this intake.
  test::FakeBoard board;
  board.script(INTAKE, {{"intake", true}, {"status", 201}, {"json", {{"state", "submitted"}}}});
  const auto file = dir_.path() / "form.jpg";
  const std::uint64_t size = 1024 * 1024 + 9;
  const auto sha256 = write_pattern_file(file, size);
  struct Case {
    std::string name;
    std::vector<std::string> extra;
  };
  // By default curl states a Content-Length for a form; the extra header makes it send chunks
  // without one. The intake has to parse both to the same two parts.
  const std::vector<Case> cases = {{"with length", {}}, {"chunked", {"-H", "Transfer-Encoding: chunked"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer's body is thrown away and only the status code printed, so the output is exactly
    // "201". Without -f, curl exits with success on an HTTP error too, which is why the code is
    // checked besides the exit status.
    std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                     "Idempotency-Key: k1", "-F", "snapshot_json={\"a\":1}", "-F",
                                     "file=@" + file.string()};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    argv.push_back(board.base_url() + INTAKE);
    const auto before = board.uploads().size();
    const auto result = util::process::run({.argv = argv, .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(result.success()) << result.err;
    EXPECT_EQ(result.out, "201");
    const auto upload = board.wait_for_uploads(before + 1).back();
    EXPECT_TRUE(upload["complete"].get<bool>());
    EXPECT_EQ(upload["idempotency_key"], "k1");
    EXPECT_EQ(upload["snapshot_json"], "{\"a\":1}");
    ASSERT_EQ(upload["parts"].size(), 2u);
    EXPECT_EQ(upload["parts"][1]["filename"], "form.jpg");
    EXPECT_EQ(upload["parts"][1]["sha256"], sha256);
    EXPECT_EQ(upload["parts"][1]["size"].get<std::uint64_t>(), size);
  }
}

TEST_F(OnlineUpload, ABoardThatCannotBeReachedIsATransportFailure) {
  test::FakeBoard board;
  const auto file = dir_.path() / "a.jpg";
  const auto sha256 = write_pattern_file(file, 100);
  auto body = body_for(file, sha256, 100);
  // Built while the board still runs, so the address and port are those it really listened on;
  // stopping it then leaves nothing at that port.
  auto request = request_for(board, body);
  board.stop();
  const auto outcome = run(send(std::move(request), body));
  ASSERT_TRUE(outcome.transport_error);
  EXPECT_FALSE(outcome.transport_error->empty());
  // The message may end up in front of people, so it must not contain the credential the request
  // carried.
  EXPECT_EQ(outcome.transport_error->find("s3cret"), std::string::npos);
  EXPECT_FALSE(outcome.body_error);
}

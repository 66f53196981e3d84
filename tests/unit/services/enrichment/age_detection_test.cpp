// The age_detect body against real SQLite files and a fake detector on a
// loopback port of its own, reached through a sidecar lookup the test hands
// it, as the program's start hands the add-on manager's.
#include "services/enrichment/age_detection.h"
#include "services/importer/import.h"
#include "services/task_queue.h"
#include "util/domain_error.h"

#include "support/eventually.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/loopback_http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::services::task_queue {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;
using namespace std::chrono_literals;

// Makes co_await return the error code in a tuple instead of throwing, so a client that hangs up
// does not end the coroutine with an exception.
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);
// Handed out by the sidecar lookup and expected back in the request's token header.
constexpr const char* TOKEN = "secret-of-this-start";
// Written with sorted keys and no spaces, as the JSON library prints it, so the same text serves
// as the detector's answer and as the value expected in the row.
const std::string NO_FACES = R"({"detected_ages":"","faces":[],"max_age":null,"min_age":null,"num_faces":0})";

// A detector that answers every request with the answer a test sets, and
// keeps each request it read.
class FakeDetector {
 public:
  // Unless a test says otherwise, the answer is a 200 with an empty body and no delay.
  struct Answer {
    unsigned status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  struct Seen {
    std::string method, target, token, body;
  };

  // Holds for requests read from now on; one already being served keeps the copy it took.
  void answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // Returns a copy, so a test can look through it while the server thread goes on adding requests.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string url() const { return server_.url(); }

 private:
  // Serves one request: read it, record it, wait if asked to, then answer.
  asio::awaitable<void> serve(beast::tcp_stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, read] = co_await http::async_read(stream, buffer, request, as_tuple);
    // A connection that sends no complete request is not recorded.
    if (read_error) co_return;
    Answer answer;
    {
      // The lock ends with this block, before the next co_await. Held across a suspension, it
      // would block the test's own calls for the length of the delay.
      std::lock_guard lock(mutex_);
      // Recorded before the delay and the answer, so a request the client gives up on still counts
      // as seen.
      seen_.push_back({std::string(request.method_string()), std::string(request.target()),
                       std::string(request["X-Quillmarsh-Sidecar-Token"]), request.body()});
      answer = answer_;
    }
    if (answer.delay > 0ms) {
      // A timer suspends this coroutine without blocking the thread that runs it.
      asio::steady_timer timer(co_await asio::this_coro::executor, answer.delay);
      co_await timer.async_wait(as_tuple);
    }
    // 11 is Beast's notation for HTTP/1.1.
    http::response<http::string_body> response(static_cast<http::status>(answer.status), 11);
    response.set(http::field::content_type, "application/json");
    response.body() = answer.body;
    // Sets Content-Length from the body, so the body must be in place first.
    response.prepare_payload();
    // The result is dropped: a client that timed out or refused a long answer may already be gone.
    co_await http::async_write(stream, response, as_tuple);
  }

  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<Seen> seen_;
  // Declared last, so the mutex, answer and list exist before the server can call serve, and are
  // destroyed after it.
  test::LoopbackHttpServer server_{{}, [this](test::LoopbackHttpServer::PlainStream& stream) { return serve(stream); }};
};

// A base URL where nothing listens: connections are refused.
std::string refusing_url() {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor closes when the function returns, which
  // leaves the port without a listener.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

// The lookup keeps its own copy of the URL, since it is called after this function has returned.
// An add-on id other than the age detector's gets a reason as text instead of access.
SidecarLookup running_at(std::string base_url) {
  return [base_url](std::string_view id) -> std::variant<SidecarAccess, std::string> {
    if (id != AGE_DETECTOR_ADDON) return std::string("NotInstalled");
    return SidecarAccess{base_url, TOKEN, nullptr};
  };
}

// Gives a reason in place of access for any id, so a task has no address to contact.
SidecarLookup stopped() {
  return [](std::string_view) -> std::variant<SidecarAccess, std::string> { return std::string("Stopped"); };
}

TEST(AgeDetectionResult, KeepsOnlyIntegersAndTextFromAnAnswer) {
  struct Case {
    std::string answer;
    AgeDetectionResult expected;
  };
  // A value of the wrong kind falls back to its default: 2.0 is not an integer, "25" is text, and
  // 18446744073709551615 does not fit a signed 64-bit number. A negative age such as -3 is kept.
  // Whatever is dropped from the fields, the stored text still holds the whole answer.
  const std::vector<Case> cases = {
      {NO_FACES, {0, std::nullopt, std::nullopt, "", NO_FACES}},
      {R"({"num_faces":2,"min_age":25,"max_age":31,"detected_ages":"25,31"})",
       {2, 25, 31, "25,31", R"({"detected_ages":"25,31","max_age":31,"min_age":25,"num_faces":2})"}},
      {R"({"num_faces":2.0})", {0, std::nullopt, std::nullopt, "", R"({"num_faces":2.0})"}},
      {R"({"min_age":"25","max_age":-3})", {0, std::nullopt, -3, "", R"({"max_age":-3,"min_age":"25"})"}},
      {R"({"num_faces":18446744073709551615,"detected_ages":[25]})",
       {0, std::nullopt, std::nullopt, "", R"({"detected_ages":[25],"num_faces":18446744073709551615})"}},
      {R"([{"num_faces":1}])", {0, std::nullopt, std::nullopt, "", R"([{"num_faces":1}])"}},
      // Key order of the stored text is by bytes, whatever the answer's.
      {R"({"z":1,"B":2,"a":{"y":1,"x":2}})", {0, std::nullopt, std::nullopt, "", R"({"B":2,"a":{"x":2,"y":1},"z":1})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The parsed object keeps its keys sorted, at each level, so "B" comes before "a" and the
    // nested "x" before "y".
    const auto result = AgeDetectionResult::from_answer(json::parse(c.answer));
    EXPECT_EQ(result.num_faces, c.expected.num_faces);
    EXPECT_EQ(result.min_age, c.expected.min_age);
    EXPECT_EQ(result.max_age, c.expected.max_age);
    EXPECT_EQ(result.detected_ages, c.expected.detected_ages);
    EXPECT_EQ(result.age_detection_data, c.expected.age_detection_data);
  }
}

// Only image_id is required. Other fields of the wrong type count as absent: directory 1.5 gives
// no directory and path 7 gives an empty one. The id itself is not checked for range, so -4
// passes.
TEST(AgeDetectRequest, NeedsAnImageIdAndReadsTheRestLeniently) {
  try {
    task_queue::AgeDetectRequest::parse(json{{"directory_id", 3}});
    ADD_FAILURE() << "parsed without image_id";
  } catch (const util::DomainError& e) {
    EXPECT_STREQ(e.what(), "Internal error: Missing image_id in age_detect task");
  }
  const auto request = task_queue::AgeDetectRequest::parse(
      json{{"image_id", -4}, {"directory_id", 1.5}, {"image_path", 7}, {"library_id", "lib"}});
  EXPECT_EQ(request.image_id, -4);
  EXPECT_EQ(request.directory_id, std::nullopt);
  EXPECT_EQ(request.image_path, "");
  EXPECT_EQ(request.library_id, "lib");
}

// Tasks are mostly run by a direct call; the last test sends them through the queue instead.
class AgeDetectTask : public ::testing::Test, public test::LibraryFixture {
 protected:
  // Runs before the fixture's members are destroyed, so no worker is still using the detector or
  // the state when they go.
  void TearDown() override { task_queue::stop_task_queue(*state); }

  // Throws when there is no id, which ends the test at once; ASSERT cannot be used in a function
  // that returns a value.
  std::int64_t imported(const std::string& name, int shade) {
    const auto path = media / name;
    picture(path, shade);
    const auto result = importer::import_file(*state, *library, path.string(), 1, true);
    if (!result.image_id) throw std::runtime_error("not imported: " + name);
    return *result.image_id;
  }
  // The five columns joined by bars, with <null> for NULL. An empty text shows as nothing between
  // two bars, so "0|<null>|<null>||" means no faces, no ages and an empty detected_ages.
  std::string age_row(std::int64_t image_id) {
    auto connection = directory_db();
    return row(*connection, "SELECT num_faces, min_detected_age, max_detected_age, detected_ages, "
                            "age_detection_data FROM images WHERE id = " + std::to_string(image_id));
  }

  FakeDetector detector;
  test::LogCapture log;
};

TEST_F(AgeDetectTask, EachOutcomeOfTheExchangeAsTheRowAndTheLogShowIt) {
  const auto image = imported("face.png", 1);
  const auto path = (media / "face.png").string();
  // The row as it stands when a task stored nothing.
  const std::string untouched = "<null>|<null>|<null>|<null>|<null>";
  struct Case {
    std::string name;
    std::optional<FakeDetector::Answer> answer;  // none: the lookup gives `sidecar` as it is
    SidecarLookup sidecar;
    std::string image_path;  // "" : looked up from the directory database
    std::string row;
    std::string log;  // a fragment of the one line expected; "" for none
    bool contacted;
    // Handed to the task as its time limit for the exchange. The "too slow" case sets 500 ms
    // against an answer delayed by 2 s.
    std::chrono::milliseconds limit = 120s;
  };
  const std::string id = std::to_string(image);
  // The "too long" answer is one byte over 16 MiB, to sit just past the limit. In "refused" the
  // lookup succeeds but the connection fails, while in "not running" the lookup itself gives no
  // access.
  const std::vector<Case> cases = {
      {"stored", FakeDetector::Answer{200, NO_FACES}, running_at(detector.url()), "",
       "0|<null>|<null>||" + NO_FACES, "[TaskQueue] Age detection for image #" + id + ": 0 faces, ages ", true},
      {"error status", FakeDetector::Answer{503, std::string(3000, 'e')}, running_at(detector.url()), "", untouched,
       "[TaskQueue] age-detector returned 503 Service Unavailable for image #" + id + ": " + std::string(2048, 'e'),
       true},
      {"refused", std::nullopt, running_at(refusing_url()), "", untouched,
       "[TaskQueue] Failed to reach age-detector for image #" + id + ": ", false},
      {"too long", FakeDetector::Answer{200, std::string(16 * 1024 * 1024 + 1, ' ')}, running_at(detector.url()), "",
       untouched, "[TaskQueue] Failed to reach age-detector for image #" + id + ": answer exceeds 16 MiB", true},
      {"too slow", FakeDetector::Answer{200, NO_FACES, 2s}, running_at(detector.url()), "", untouched,
       "[TaskQueue] Failed to reach age-detector for image #" + id + ": ", true, 500ms},
      {"no file", FakeDetector::Answer{200, NO_FACES}, running_at(detector.url()), (media / "gone.png").string(),
       untouched,
       "[TaskQueue] Age detect task for image #" + id + ": file not found at '" + (media / "gone.png").string() + "'",
       false},
      {"not running", FakeDetector::Answer{200, NO_FACES}, stopped(), "", untouched,
       "[TaskQueue] Skipping age detect for image #" + id + " (age-detector not running)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case stores a result, so without this reset the later ones would not show an
    // untouched row.
    directory_db()->exec("UPDATE images SET num_faces = NULL, min_detected_age = NULL, max_detected_age = NULL, "
                         "detected_ages = NULL, age_detection_data = NULL");
    log.clear();
    if (c.answer) detector.answer(*c.answer);
    // The detector's list grows over the whole loop, so each case is measured against the count
    // before it.
    const auto before = detector.seen().size();
    task_queue::AgeDetectRequest request{image, 1, c.image_path, std::nullopt};
    // These failures are logged and swallowed. An answer that is not JSON is different: it throws,
    // as the queue test below shows.
    ASSERT_NO_THROW(run_age_detect_task(*library, request, c.sidecar, {.exchange = c.limit}));
    EXPECT_EQ(age_row(image), c.row);
    const auto lines = log.matching("image #" + id);
    // Must hold before lines[0] is read.
    ASSERT_EQ(lines.size(), 1u);
    // Compares the beginning of the message only, since some lines go on with an error text that
    // is not fixed here.
    EXPECT_EQ(lines[0].message.substr(0, c.log.size()), c.log);
    const auto seen = detector.seen();
    ASSERT_EQ(seen.size(), before + (c.contacted ? 1 : 0));
    if (c.contacted) {
      EXPECT_EQ(seen.back().method, "POST");
      EXPECT_EQ(seen.back().target, "/detect");
      EXPECT_EQ(seen.back().token, TOKEN);
      // Compared as parsed JSON, so spacing does not matter. The contacted cases leave image_path
      // empty, so this path was looked up in the directory database.
      EXPECT_EQ(json::parse(seen.back().body), json({{"file_path", path}}));
    }
  }
}

TEST_F(AgeDetectTask, AVideoOrAMissingDirectoryAsksOrStoresNothing) {
  const auto image = imported("face.png", 2);
  detector.answer({200, NO_FACES});
  for (const auto* name : {"clip.MP4", "clip.mov", "clip.webm"}) {
    SCOPED_TRACE(name);
    // The file has to exist: otherwise the task could stop because it was missing and not because
    // of its extension. The upper-case MP4 shows that letter case makes no difference.
    test::write_file(media / name, "not really a video");
    run_age_detect_task(*library, {image, 1, (media / name).string(), std::nullopt}, running_at(detector.url()));
  }
  EXPECT_TRUE(detector.seen().empty());
  // A video is passed over without a log line, unlike a missing file or a stopped detector.
  EXPECT_TRUE(log.matching("image #").empty());

  // With the path given and no directory, the detector is asked and nothing is stored.
  run_age_detect_task(*library, {image, std::nullopt, (media / "face.png").string(), std::nullopt},
                      running_at(detector.url()));
  // The three videos sent nothing, so this is the first request the detector has seen.
  EXPECT_EQ(detector.seen().size(), 1u);
  EXPECT_EQ(age_row(image), "<null>|<null>|<null>|<null>|<null>");
  // Without either, the path is empty.
  run_age_detect_task(*library, {image, std::nullopt, "", std::nullopt}, running_at(detector.url()));
  // The path can be looked up only through a directory, so here it stays empty and the quotes in
  // the message enclose nothing.
  EXPECT_TRUE(log.contains("[TaskQueue] Age detect task for image #" + std::to_string(image) + ": file not found at ''"));
}

TEST_F(AgeDetectTask, AnAnswerThatIsNotJsonFailsEachAttemptInTheQueue) {
  // The picture is not imported: the task carries the path itself and names no directory, so no
  // image row is needed.
  const auto path = media / "face.png";
  picture(path, 3);
  detector.answer({200, "not json"});
  auto options = task_queue::QueueOptions{};
  // Retries follow without a wait, which lets all three attempts finish within the 10 s allowed
  // below.
  options.timings.retry_base_delay = 0s;
  options.timings.idle_wait = 50ms;
  options.worker_count = 1;
  options.sidecars = running_at(detector.url());
  // Both tasks are queued before the workers start, so they are waiting when the queue first
  // looks.
  const auto id = *task_queue::enqueue_task(*state, "age_detect", json{{"image_id", 7}, {"image_path", path.string()}}, 10);
  const auto missing = *task_queue::enqueue_task(*state, "age_detect", json{{"image_path", path.string()}}, 10);
  task_queue::start_task_queue(state, std::move(options));

  // Opens a new connection for each poll and gives status, attempts and message joined by bars,
  // such as "failed|3|Internal error: ...".
  auto outcome = [&](std::int64_t task) {
    auto connection = library_db();
    return row(*connection, "SELECT status, attempts, error_message FROM task_queue WHERE id = " + std::to_string(task));
  };
  // Receives the row from the last poll, so the checks after the wait can look at the full
  // message.
  std::string last;
  ASSERT_TRUE(test::eventually_is([&] { return outcome(id); }, [](const std::string& r) { return r.starts_with("failed|3|"); },
                                  10s, &last));
  EXPECT_TRUE(last.starts_with("failed|3|Internal error: Failed to parse age-detector response for image #7: "))
      << last;
  // Longer than the fixed part, so the parser's own explanation must follow it.
  EXPECT_GT(last.size(), std::string("failed|3|Internal error: Failed to parse age-detector response for image #7: ").size());
  // One request for each of the three attempts: a retry asks the detector again.
  EXPECT_EQ(detector.seen().size(), 3u);
  // Accepts any number of attempts, since this task's check is about the message it ends with.
  ASSERT_TRUE(test::eventually_is([&] { return outcome(missing); },
                                  [](const std::string& r) { return r.starts_with("failed|"); }, 10s, &last));
  EXPECT_TRUE(last.ends_with("|Internal error: Missing image_id in age_detect task")) << last;
}

}  // namespace
}  // namespace quillmarsh::services::task_queue

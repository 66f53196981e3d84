// Age detection end to end: the fixture age-detector started by the real
// add-on manager on its catalogue port, the real queue with the program's
// sidecar lookup, real directory databases. "SidecarPorts": CTest runs these
// one at a time.
#include "support/addon_fixture.h"
#include "support/log_capture.h"
#include "support/sidecar_task_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>

namespace quillmarsh::services::task_queue {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The test compares the age_detection_data column with this text byte for byte, so the keys stay
// in alphabetical order without spaces, the layout nlohmann's dump() gives an object.
const std::string NO_FACES = R"({"detected_ages":"","faces":[],"max_age":null,"min_age":null,"num_faces":0})";

class AgeDetectionSidecarPorts : public ::testing::Test, public test::SidecarTaskFixture {
 protected:
  AgeDetectionSidecarPorts()
      : SidecarTaskFixture([](const std::filesystem::path& data) { test::make_fixture_addon(data, "age-detector"); }) {}

  // The assertion is fatal only inside this helper: when it fails, the helper returns and the
  // calling test runs on.
  void start_detector_and_queue() { ASSERT_TRUE(start_addon_and_queue("age-detector")); }
  std::int64_t queue_for(std::int64_t image) { return queue("age_detect", 1, image); }

  // Left open at "id = " for the caller to append an image id. The order of the columns fixes the
  // order of the fields in the expected "a|b|c" rows.
  const std::string columns = "SELECT num_faces, min_detected_age, max_detected_age, detected_ages, "
                              "age_detection_data FROM images WHERE id = ";
};

TEST_F(AgeDetectionSidecarPorts, TheDetectorsAnswerIsStoredAndAnErrorStatusCompletesTheTask) {
  const auto found = imported("found.png", 1);
  const auto busy = imported("busy.png", 2);
  // The request body carries the file's path, so the file name alone picks the answer, whichever
  // image is asked about first.
  test::set_fixture_answers(rig.data_dir(), "age-detector",
                            {{.path = "/detect", .body_contains = "busy.png", .status = 503, .json = json{{"detail", "busy"}}},
                             {.path = "/detect", .body_contains = "found.png", .text = NO_FACES}});
  const auto found_task = queue_for(found);
  const auto busy_task = queue_for(busy);
  start_detector_and_queue();
  // Read while the detector runs, because the token is compared below with the one its requests
  // carried.
  const auto endpoint = addons::manager::running_sidecar_endpoint(rig.manager(), "age-detector");
  ASSERT_TRUE(endpoint);

  EXPECT_EQ(ended(found_task), "completed|0");
  EXPECT_EQ(ended(busy_task), "completed|0");  // not retried
  // The empty detected_ages is stored as an empty string, hence the two bars side by side, while
  // the null ages are stored as SQL nulls.
  EXPECT_EQ(query(columns + std::to_string(found)), "0|<null>|<null>||" + NO_FACES);
  // The 503 leaves the whole row null, which tells an image without an answer from one with zero
  // faces.
  EXPECT_EQ(query(columns + std::to_string(busy)), "<null>|<null>|<null>|<null>|<null>");

  const auto requests = test::recorded_requests(rig.data_dir(), "age-detector");
  ASSERT_EQ(requests.size(), 2u);
  // A set, because the order of the two requests is not fixed. A repeated body would shrink it to
  // one entry and fail the comparison.
  std::set<std::string> bodies;
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/detect");
    EXPECT_EQ(request.header("x-quillmarsh-sidecar-token"), endpoint->token);
    bodies.insert(request.body);
  }
  EXPECT_EQ(bodies, (std::set<std::string>{json{{"file_path", (media / "found.png").string()}}.dump(),
                                           json{{"file_path", (media / "busy.png").string()}}.dump()}));
}

TEST_F(AgeDetectionSidecarPorts, AnAnswerCutOffOrTooLongCountsAsAnUnreachableDetector) {
  struct Case {
    std::string file;
    test::FixtureAnswer answer;
    std::string warning_ends;  // the client's text at the end of the warning
  };
  // The long answer is 16777217 bytes, one more than 16 MiB. The cut answer's expected ending is
  // empty, which every message matches, so for it only the presence of the warning counts.
  const std::vector<Case> cases = {
      {"long.png", {.path = "/detect", .body_contains = "long.png", .overlong_bytes = 16 * 1024 * 1024 + 1},
       ": answer exceeds 16 MiB"},
      {"cut.png", {.path = "/detect", .body_contains = "cut.png", .text = NO_FACES, .close_mid_answer = true}, ""},
  };
  // Capturing starts before the queue does, so that no warning is missed.
  test::LogCapture log;
  std::vector<test::FixtureAnswer> table;
  std::vector<std::pair<std::int64_t, std::int64_t>> tasks;  // image, task
  for (std::size_t i = 0; i < cases.size(); ++i) {
    table.push_back(cases[i].answer);
    const auto image = imported(cases[i].file, static_cast<int>(i) + 10);
    tasks.emplace_back(image, queue_for(image));
  }
  test::set_fixture_answers(rig.data_dir(), "age-detector", table);
  start_detector_and_queue();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].file);
    EXPECT_EQ(ended(tasks[i].second), "completed|0");
    EXPECT_EQ(query(columns + std::to_string(tasks[i].first)), "<null>|<null>|<null>|<null>|<null>");
    const auto lines =
        log.matching("[TaskQueue] Failed to reach age-detector for image #" + std::to_string(tasks[i].first) + ": ");
    // Fatal, because the next line reads lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].message.ends_with(cases[i].warning_ends)) << lines[0].message;
  }
  // One request for one image: neither failure is tried again.
  EXPECT_EQ(test::recorded_requests(rig.data_dir(), "age-detector").size(), cases.size());
}

}  // namespace
}  // namespace quillmarsh::services::task_queue

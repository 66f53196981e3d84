// Age detection end to end: the fixture age-detector started by the real
// add-on manager on its catalogue port, the real queue with the program's
// sidecar lookup, real directory databases. "SidecarPorts": CTest runs these
// one at a time.
#include "app/sidecar_lookup.h"
#include "services/importer/import.h"
#include "services/task_queue.h"

#include "support/addon_fixture.h"
#include "support/addon_manager_rig.h"
#include "support/eventually.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace quillmarsh::services::enrichment {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string NO_FACES = R"({"detected_ages":"","faces":[],"max_age":null,"min_age":null,"num_faces":0})";

class AgeDetectionSidecarPorts : public ::testing::Test, public test::LibraryFixture {
 protected:
  void TearDown() override { task_queue::stop_task_queue(*state); }

  std::int64_t imported(const std::string& name, int shade) {
    const auto path = media / name;
    picture(path, shade);
    const auto result = importer::import_file(*state, *library, path.string(), 1, true);
    if (!result.image_id) throw std::runtime_error("not imported: " + name);
    return *result.image_id;
  }
  std::string query(const std::string& sql, bool in_library = false) {
    auto connection = in_library ? library_db() : directory_db();
    return row(*connection, sql);
  }

  test::AddonManagerRig rig{[](const std::filesystem::path& data) { test::make_fixture_addon(data, "age-detector"); }};
};

TEST_F(AgeDetectionSidecarPorts, TheDetectorsAnswerIsStoredAndAnErrorStatusCompletesTheTask) {
  const auto found = imported("found.png", 1);
  const auto busy = imported("busy.png", 2);
  test::set_fixture_answers(rig.data_dir(), "age-detector",
                            {{.path = "/detect", .body_contains = "busy.png", .status = 503, .json = json{{"detail", "busy"}}},
                             {.path = "/detect", .body_contains = "found.png", .text = NO_FACES}});
  ASSERT_EQ(rig.start("age-detector").error.value_or("<success>"), "<success>");
  const auto endpoint = addons::manager::running_sidecar_endpoint(rig.manager(), "age-detector");
  ASSERT_TRUE(endpoint);

  task_queue::QueueOptions options;
  options.timings.idle_wait = 50ms;
  options.worker_count = 2;
  options.sidecars = lib::make_sidecar_lookup(rig.shared_manager());
  const auto found_task = *task_queue::enqueue_task(*state, "age_detect", json{{"directory_id", 1}, {"image_id", found}});
  const auto busy_task = *task_queue::enqueue_task(*state, "age_detect", json{{"directory_id", 1}, {"image_id", busy}});
  task_queue::start_task_queue(state, std::move(options));

  auto status_of = [&](std::int64_t task) {
    return query("SELECT status, attempts FROM task_queue WHERE id = " + std::to_string(task), true);
  };
  auto done = [](const std::string& status) { return status.starts_with("completed") || status.starts_with("failed"); };
  std::string last;
  ASSERT_TRUE(test::eventually_is([&] { return status_of(found_task); }, done, 20s, &last));
  EXPECT_EQ(last, "completed|0");  // no failed attempt: not retried
  ASSERT_TRUE(test::eventually_is([&] { return status_of(busy_task); }, done, 20s, &last));
  EXPECT_EQ(last, "completed|0");  // no failed attempt: not retried

  const std::string columns = "SELECT num_faces, min_detected_age, max_detected_age, detected_ages, age_detection_data "
                              "FROM images WHERE id = ";
  EXPECT_EQ(query(columns + std::to_string(found)), "0|<null>|<null>||" + NO_FACES);
  EXPECT_EQ(query(columns + std::to_string(busy)), "<null>|<null>|<null>|<null>|<null>");

  const auto requests = test::recorded_requests(rig.data_dir(), "age-detector");
  ASSERT_EQ(requests.size(), 2u);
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

}  // namespace
}  // namespace quillmarsh::services::enrichment

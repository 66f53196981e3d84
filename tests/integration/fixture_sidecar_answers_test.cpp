// The fixture sidecar's answer table and request record, which the
// enrichment tests drive, against the real add-on manager on the catalogue's
// fixed ports ("SidecarPorts": CTest runs these one at a time).
#include "addons/manager.h"
#include "server/upstream.h"

#include "support/addon_fixture.h"
#include "support/addon_manager_rig.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quillmarsh::addons::manager {
namespace {

using test::AddonManagerRig;
using Kind = AddonStatus::Kind;

// Starts the fixture tagger through the add-on manager and talks to it directly on its port, to
// show that it answers from a table of rows and records what it was asked. The table is written
// before the start and replaced twice while the sidecar runs, so later requests depend on the
// latest one. This helper turns an outcome into text, so that a failed start or stop prints its
// error in the comparison.
std::string error_of(const Outcome& outcome) { return outcome.error.value_or("<success>"); }

TEST(FixtureSidecarPorts, TheTaggerStartsWithoutAPackageIndexAndAnswersFromItsTable) {
  // The callback prepares the data folder before start() is called on the add-on.
  AddonManagerRig rig([](const std::filesystem::path& data) {
    test::make_fixture_tagger(data);
    test::set_fixture_answers(data, "auto-tagger",
                              {{.path = "/predict", .body_contains = "b.png", .status = 503, .json = nlohmann::json{{"detail", "busy"}}},
                               {.path = "/predict", .text = std::string("not json")}});
  });
  ASSERT_EQ(error_of(rig.start("auto-tagger")), "<success>");
  EXPECT_EQ(rig.manager().status("auto-tagger"), AddonStatus::of(Kind::Running));
  const auto endpoint = running_sidecar_endpoint(rig.manager(), "auto-tagger");
  // Stops the test here on failure, since the token is read through this pointer-like value below.
  ASSERT_TRUE(endpoint);
  const test::Headers token = {{std::string(SIDECAR_TOKEN_HEADER), endpoint->token}};

  const auto busy = test::http_request(18001, "POST", "/predict", token, R"({"file_path":"/x/b.png"})");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"detail": "busy"})");
  // This body lacks "b.png", so the first row does not match and the second answers, with status
  // 200 as it names none.
  const auto other = test::http_request(18001, "POST", "/predict", token, R"({"file_path":"/x/a.png"})");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "not json");
  EXPECT_EQ(test::http_request(18001, "POST", "/predict", {}, "{}").status, 403);

  const auto recorded = test::recorded_requests(rig.data_dir(), "auto-tagger");
  // The call without a token was refused with 403 but is recorded all the same, as the third
  // entry.
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].path, "/predict");
  EXPECT_EQ(recorded[0].body, R"({"file_path":"/x/b.png"})");
  EXPECT_EQ(recorded[0].header("x-quillmarsh-sidecar-token"), endpoint->token);
  EXPECT_EQ(recorded[2].header("x-quillmarsh-sidecar-token"), "");

  // The table is read again at each request.
  test::set_fixture_answers(rig.data_dir(), "auto-tagger", {{.path = "/predict", .json = nlohmann::json{{"tags", nlohmann::json::array()}}}});
  const auto changed = test::http_request(18001, "POST", "/predict", token, "{}");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, R"({"tags": []})");
  // The new table replaced the old one and has no row for this path.
  EXPECT_EQ(test::http_request(18001, "POST", "/detect", token, "{}").status, 404);

  // A delayed row answers no sooner than its delay.
  test::set_fixture_answers(rig.data_dir(), "auto-tagger",
                            {{.path = "/detect", .json = nlohmann::json::array(), .delay = std::chrono::milliseconds(300)}});
  // Taken before the request is sent, so the measured time covers the whole delay. Only a lower
  // bound is checked, which a slow machine cannot break.
  const auto asked = std::chrono::steady_clock::now();
  const auto delayed = test::http_request(18001, "POST", "/detect", token, "{}");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
  EXPECT_EQ(delayed.body, "[]");
  EXPECT_EQ(error_of(rig.stop("auto-tagger")), "<success>");
}

}  // namespace
}  // namespace quillmarsh::addons::manager

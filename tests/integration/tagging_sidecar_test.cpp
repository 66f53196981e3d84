// Tagging end to end: the fixture Auto Tagger started by the real add-on
// manager on its catalogue port, the real queue with the program's sidecar
// lookup, real library and directory databases. "SidecarPorts": CTest runs
// these one at a time.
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

// Three spellings of one tag: the highest confidence decides, and its category comes along.
const std::string THREE_SPELLINGS =
    R"({"rating":"general","tags":[{"confidence":0.4,"name":"Long Hair"},)"
    R"({"category":"character","confidence":0.9,"name":" long hair "},{"confidence":0.5,"name":"long_hair"}]})";

// Directory 1 over the media folder and directory 2 over its "second"
// folder; image `portrait` of directory 1 has only a manual link to `sky`,
// and the counters read as a rescan would have left them.
class TaggingSidecarPorts : public ::testing::Test, public test::SidecarTaskFixture {
 protected:
  TaggingSidecarPorts()
      : SidecarTaskFixture([](const std::filesystem::path& data) { test::make_fixture_tagger(data); }) {
    std::filesystem::create_directories(media / "second");
    add_directory(media / "second");
    portrait = imported("portrait.png", 1);
    landscape = imported("landscape.png", 2, 2, media / "second");
    library_db()->exec("INSERT INTO tags (name, post_count) VALUES ('sky', 1)");
    sky = std::stoll(query("SELECT id FROM tags WHERE name = 'sky'", true));
    directory_db()->exec("INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES (" +
                         std::to_string(portrait) + ", " + std::to_string(sky) + ", NULL, 1)");
    library_db()->exec("UPDATE watch_directories SET tagged_count = CASE id WHEN 1 THEN 1 ELSE 0 END");
  }

  std::string links_of(std::int64_t image, std::int64_t directory_id = 1) {
    return query("SELECT group_concat(image_id || ':' || tag_id || ':' || ifnull(confidence, 'null') || ':' || "
                 "is_manual, ' ') FROM (SELECT * FROM image_tags WHERE image_id = " +
                     std::to_string(image) + " ORDER BY tag_id)",
                 false, directory_id);
  }
  std::int64_t number(const std::string& sql, bool in_library, std::int64_t directory_id = 1) {
    return std::stoll(query(sql, in_library, directory_id));
  }
  std::int64_t tagged_count(std::int64_t directory_id) {
    return number("SELECT tagged_count FROM watch_directories WHERE id = " + std::to_string(directory_id), true);
  }
  void start_tagger_and_queue() {
    ASSERT_TRUE(start_addon_and_queue("auto-tagger", [](QueueOptions& options) {
      options.timings.retry_base_delay = 0s;
    }));
  }

  std::int64_t portrait = 0;
  std::int64_t landscape = 0;
  std::int64_t sky = 0;
};

TEST_F(TaggingSidecarPorts, APredictionIsMergedStoredBesideTheManualLinkAndCounted) {
  test::set_fixture_answers(rig.data_dir(), "auto-tagger", {{.path = "/predict", .json = json::parse(THREE_SPELLINGS)}});
  const auto sky_link = links_of(portrait);
  ASSERT_EQ(sky_link, std::to_string(portrait) + ":" + std::to_string(sky) + ":null:1");
  const auto portrait_task = queue("tag", 1, portrait);
  const auto landscape_task = queue("tag", 2, landscape);
  test::LogCapture log;
  start_tagger_and_queue();
  const auto endpoint = addons::manager::running_sidecar_endpoint(rig.manager(), "auto-tagger");
  ASSERT_TRUE(endpoint);

  EXPECT_EQ(ended(portrait_task), "completed|0");
  EXPECT_EQ(ended(landscape_task), "completed|0");

  // The tag was new: it takes the category of the spelling that won.
  EXPECT_EQ(query("SELECT category FROM tags WHERE name = 'long_hair'", true), "character");
  const auto long_hair = number("SELECT id FROM tags WHERE name = 'long_hair'", true);
  EXPECT_EQ(query("SELECT image_id, tag_id, confidence, is_manual FROM image_tags WHERE tag_id = " +
                  std::to_string(long_hair)),
            std::to_string(portrait) + "|" + std::to_string(long_hair) + "|0.9|0");
  EXPECT_EQ(query("SELECT image_id, tag_id, confidence, is_manual FROM image_tags WHERE tag_id = " +
                  std::to_string(sky)),
            std::to_string(portrait) + "|" + std::to_string(sky) + "|<null>|1");
  EXPECT_EQ(number("SELECT COUNT(*) FROM image_tags", false), 2);
  EXPECT_TRUE(log.contains("[TaskQueue] Tagged directory #1 image #" + std::to_string(portrait) +
                           " with 3 automatic tags"));
  EXPECT_TRUE(log.contains("[TaskQueue] Tagged directory #2 image #" + std::to_string(landscape) +
                           " with 3 automatic tags"));

  // post_count counts the links of every directory database.
  const auto links = number("SELECT COUNT(*) FROM image_tags WHERE tag_id = " + std::to_string(long_hair), false, 1) +
                     number("SELECT COUNT(*) FROM image_tags WHERE tag_id = " + std::to_string(long_hair), false, 2);
  EXPECT_EQ(links, 2);
  EXPECT_EQ(number("SELECT post_count FROM tags WHERE id = " + std::to_string(long_hair), true), links);
  EXPECT_EQ(number("SELECT post_count FROM tags WHERE id = " + std::to_string(sky), true), 1);

  // Each folder counts its tagged image: the portrait was counted for its manual link already, the
  // landscape's first tag counts it now.
  EXPECT_EQ(tagged_count(1), 1);
  EXPECT_EQ(tagged_count(2), 1);
  EXPECT_EQ(tagged_count(1), number("SELECT COUNT(DISTINCT image_id) FROM image_tags", false, 1));
  EXPECT_EQ(tagged_count(2), number("SELECT COUNT(DISTINCT image_id) FROM image_tags", false, 2));

  const auto requests = test::recorded_requests(rig.data_dir(), "auto-tagger");
  ASSERT_EQ(requests.size(), 2u);
  std::set<json> bodies;
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/predict");
    EXPECT_EQ(request.header("x-quillmarsh-sidecar-token"), endpoint->token);
    bodies.insert(json::parse(request.body, nullptr, false));
  }
  EXPECT_EQ(bodies, (std::set<json>{json{{"file_path", (media / "portrait.png").string()}, {"image_id", portrait}},
                                    json{{"file_path", (media / "second" / "landscape.png").string()},
                                         {"image_id", landscape}}}));
}

TEST_F(TaggingSidecarPorts, ARefusedPredictionFailsAfterThreeAttemptsAndStoresNothing) {
  test::set_fixture_answers(rig.data_dir(), "auto-tagger",
                            {{.path = "/predict", .json = json::parse(R"({"tags":[{"confidence":1.5,"name":"x"}]})")}});
  const auto links_before = links_of(portrait);
  const auto task = queue("tag", 1, portrait);
  start_tagger_and_queue();

  EXPECT_EQ(ended(task, ", error_message"),
            "failed|3|Internal error: Auto Tagger returned invalid confidence for tag 'x'");
  EXPECT_EQ(query("SELECT COUNT(*) FROM tags WHERE name = 'x'", true), "0");
  EXPECT_EQ(links_of(portrait), links_before);
  EXPECT_EQ(tagged_count(1), 1);
  EXPECT_EQ(test::recorded_requests(rig.data_dir(), "auto-tagger").size(), 3u);
}

TEST_F(TaggingSidecarPorts, ATaggerThatIsNotInstalledFailsTheTaskWithItsStatus) {
  // A manager of its own, in whose data directory no Auto Tagger is installed.
  test::AddonManagerRig bare;
  const auto task = queue("tag", 1, portrait);
  start_queue([&](QueueOptions& options) {
    options.timings.retry_base_delay = 0s;
    options.sidecars = lib::make_sidecar_lookup(bare.shared_manager());
  });
  EXPECT_EQ(ended(task, ", error_message"),
            "failed|3|Internal error: Auto Tagger is not running for directory 1, image " + std::to_string(portrait) +
                " (status: NotInstalled)");
  EXPECT_EQ(links_of(portrait), std::to_string(portrait) + ":" + std::to_string(sky) + ":null:1");
}

// The user's stop leaves the add-on installed; the manager's stop of everything (the program quitting) leaves it
// stopped. Either way the task names the status it found.
TEST_F(TaggingSidecarPorts, ATaggerStoppedAfterItsStartFailsTheTaskWithItsStatus) {
  test::set_fixture_answers(rig.data_dir(), "auto-tagger", {{.path = "/predict", .json = json::parse(THREE_SPELLINGS)}});
  ASSERT_TRUE(start_addon_and_queue("auto-tagger", [](QueueOptions& options) {
    options.timings.retry_base_delay = 0s;
  }));
  ASSERT_EQ(rig.stop("auto-tagger").error.value_or("<success>"), "<success>");
  const auto not_running = "failed|3|Internal error: Auto Tagger is not running for directory 1, image " +
                           std::to_string(portrait) + " (status: ";
  EXPECT_EQ(ended(queue("tag", 1, portrait), ", error_message"), not_running + "Installed)");

  rig.spawn(rig.manager().stop_all()).get();
  EXPECT_EQ(ended(queue("tag", 1, portrait), ", error_message"), not_running + "Stopped)");

  EXPECT_EQ(query("SELECT COUNT(*) FROM tags WHERE name = 'long_hair'", true), "0");
  EXPECT_EQ(links_of(portrait), std::to_string(portrait) + ":" + std::to_string(sky) + ":null:1");
  EXPECT_TRUE(test::recorded_requests(rig.data_dir(), "auto-tagger").empty());
}

}  // namespace
}  // namespace quillmarsh::services::task_queue

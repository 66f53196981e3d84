// The age guardian of the real program: a folder set to detect ages
// automatically gets its pictures' ages from the age-detector add-on that
// resumed at start, with no request asking for it, and a stopped detector
// gets nothing queued for it. The program keeps its own guardian waits.
#include "program/program_run.h"
#include "shell/reports.h"
#include "support/addon_fixture.h"
#include "support/eventually.h"
#include "support/media_fixtures.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::test;
using nlohmann::json;

namespace {

const std::string ENABLED = "{\n  \"enabled\": true\n}";
const json ONE_FACE =
    json::parse(R"({"detected_ages":"30","faces":[],"max_age":30,"min_age":30,"num_faces":1})");

using Api = ProgramApi;

// `count` pictures of distinct colours in `folder`.
void make_pictures(const std::filesystem::path& folder, int count, int first_shade) {
  std::filesystem::create_directories(folder);
  for (int k = 0; k < count; ++k)
    write_picture(folder / ("face-" + std::to_string(k) + ".png"), 64, 48,
                  {static_cast<double>(first_shade + 30 * k), 90.0, 160.0}, ".png");
}

// Adds `folder` as a watched directory and waits for its import to complete; its id.
std::int64_t add_folder(const Api& api, const ProgramRun& program, const std::filesystem::path& folder) {
  const auto added = api.call("POST", "/api/directories", {{"path", folder.string()}});
  EXPECT_EQ(added.value("message", ""), "Directory added, initial scan queued") << added;
  const auto id = added.value("id", std::int64_t{0});
  EXPECT_TRUE(program.wait_output("[TaskQueue] Complete imports for directory #" + std::to_string(id) + ":"));
  return id;
}

// "num_faces|min_age|max_age" of each image of the directory, in id order.
std::vector<std::string> age_results(const Api& api, std::int64_t directory_id) {
  std::vector<std::string> out;
  const auto page = api.call("GET", "/api/images?per_page=100&directory_id=" + std::to_string(directory_id));
  if (!page.contains("images")) return out;
  std::vector<std::int64_t> ids;
  for (const auto& record : page["images"])
    if (record.value("directory_id", std::int64_t{0}) == directory_id) ids.push_back(record["id"].get<std::int64_t>());
  std::sort(ids.begin(), ids.end());
  for (const auto id : ids) {
    const auto detail =
        api.call("GET", "/api/images/" + std::to_string(id) + "?directory_id=" + std::to_string(directory_id));
    out.push_back(detail.value("num_faces", json()).dump() + "|" + detail.value("min_age", json()).dump() + "|" +
                  detail.value("max_age", json()).dump());
  }
  return out;
}

// The age_detect tasks the queue holds for a directory, whatever their state.
std::int64_t age_tasks_for(const ProgramHome& home, std::int64_t directory_id) {
  SQLite::Database db((home.data_dir() / "library.db").string(), SQLite::OPEN_READONLY);
  SQLite::Statement query(db, "SELECT COUNT(*) FROM task_queue WHERE task_type = 'age_detect' AND "
                              "json_extract(payload, '$.directory_id') = ?1");
  query.bind(1, directory_id);
  query.executeStep();
  return query.getColumn(0).getInt64();
}

void stop(ProgramRun& program) {
  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}

}  // namespace

TEST(ProgramAgeGuardianSidecarPorts, AFlaggedFolderGetsAgesWithNoRequestAndAStoppedDetectorGetsNothingQueued) {
  ProgramHome home;
  TempDir media;
  constexpr int PICTURES = 3;
  make_pictures(media / "faces", PICTURES, 20);
  make_pictures(media / "later", 2, 40);

  // First start, with no detector: the folder is imported, then set to detect ages. Setting the flag after the
  // import keeps the import's own queueing out of it, so only the guardian can bring the results.
  std::int64_t faces = 0;
  {
    ProgramRun program(home);
    const Api api(program.port());
    faces = add_folder(api, program, media / "faces");
    ASSERT_GT(faces, 0);
    const auto patched = api.call("PATCH", "/api/directories/" + std::to_string(faces), {{"auto_age_detect", true}});
    ASSERT_EQ(api.call("GET", "/api/directories/" + std::to_string(faces)).value("auto_age_detect", false), true)
        << patched;
    ASSERT_EQ(age_results(api, faces), std::vector<std::string>(PICTURES, "null|null|null"));
    stop(program);
  }
  EXPECT_EQ(age_tasks_for(home, faces), 0);

  // The detector installed and left enabled by the user: it resumes at the next start.
  const auto addon = make_fixture_addon(home.data_dir(), "age-detector");
  set_fixture_answers(home.data_dir(), "age-detector", {{.path = "/detect", .json = ONE_FACE}});
  {
    std::ofstream state(addon / "state.json", std::ios::binary);
    state << ENABLED;
  }

  const auto started = std::chrono::steady_clock::now();
  ProgramRun program(home);
  ASSERT_TRUE(program.wait_output("[AddonManager] Addon resume complete (1 addon(s) started)"));
  ASSERT_TRUE(program.wait_output("[TaskQueue] Age guardian started"));
  const Api api(program.port());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      started + std::chrono::seconds(60) - std::chrono::steady_clock::now());
  EXPECT_TRUE(eventually_is([&] { return age_results(api, faces); },
                            [](const std::vector<std::string>& rows) {
                              return rows == std::vector<std::string>(PICTURES, "1|30|30");
                            },
                            left));
  // Each picture was asked about once. (The start's reconciliation of the folder may queue age detection too,
  // before the detector is up; those tasks pass without asking it and leave the pictures to the guardian.)
  const auto asked = recorded_requests(home.data_dir(), "age-detector");
  ASSERT_EQ(asked.size(), static_cast<std::size_t>(PICTURES));
  for (const auto& request : asked) EXPECT_EQ(request.path, "/detect");

  // The user stops the detector; a folder flagged after its import gets nothing queued.
  EXPECT_EQ(api.call("POST", "/api/addons/age-detector/stop"), (json{{"addon_id", "age-detector"}, {"status", "stopped"}}));
  // A stop by the user leaves the add-on installed, not running.
  ASSERT_EQ(api.call("GET", "/api/addons/age-detector").value("status", json()), json("installed"));
  const auto later = add_folder(api, program, media / "later");
  ASSERT_GT(later, 0);
  api.call("PATCH", "/api/directories/" + std::to_string(later), {{"auto_age_detect", true}});
  ASSERT_EQ(api.call("GET", "/api/directories/" + std::to_string(later)).value("auto_age_detect", false), true);
  EXPECT_EQ(age_tasks_for(home, later), 0);
  EXPECT_EQ(age_results(api, later), std::vector<std::string>(2, "null|null|null"));
  EXPECT_EQ(recorded_requests(home.data_dir(), "age-detector").size(), static_cast<std::size_t>(PICTURES));
  stop(program);
}

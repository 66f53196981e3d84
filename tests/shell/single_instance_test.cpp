// Two real processes of the probe program on the test's session bus.
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "util/process.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace quillmarsh;
using namespace std::chrono_literals;

namespace {

// Looks only at the folder's own entries, not inside subfolders, and throws if the folder doesn't
// exist. The tests read a count of 1 or 2 as that many starts having reached their own loop.
std::size_t ready_count(const std::filesystem::path& dir) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().starts_with("ready-")) ++count;
  return count;
}

// The environment of a start from a desktop launcher: none of the program's own variables.
std::vector<std::pair<std::string, std::optional<std::string>>> without_program_variables() {
  std::vector<std::pair<std::string, std::optional<std::string>>> removed;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    // The name is the text before the first '=', so "QUILLMARSH_X=1" gives "QUILLMARSH_X". It is
    // paired with nullopt rather than an empty string, which would be a value.
    if (text.starts_with("QUILLMARSH_")) removed.emplace_back(std::string(text.substr(0, text.find('='))),
        std::nullopt);
  }
  return removed;
}

}  // namespace

TEST(SingleInstance, ASecondStartHandsItsArgumentsAndDirectoryToTheFirstAndEnds) {
  test::TempDir dir;
  test::TempDir elsewhere;
  auto first = util::process::Child::spawn(util::process::Options{.argv = {QUILLMARSH_SHELL_PROBE, "single", dir.path()}});
  // The second start may only come once the first is ready, or it could find nobody to hand over
  // to.
  ASSERT_TRUE(test::eventually([&] { return ready_count(dir.path()) == 1; })) << "the first start never got ready";

  // The arguments end in an empty string, and the working directory differs from the first
  // start's, so the comparisons below notice a dropped argument or the wrong directory.
  auto second = util::process::run(util::process::Options{
      .argv = {QUILLMARSH_SHELL_PROBE, "single", dir.path(), "--svp", "clip.mkv", ""},
      .cwd = elsewhere.path(),
      .timeout = 30s,
      .env = without_program_variables()});
  EXPECT_TRUE(second.success()) << second.err;

  // The first process ends without a stop file here. Waiting for its exit before parsing keeps the
  // test from reading handed-over.json too early.
  EXPECT_TRUE(first.wait_for(30s));
  EXPECT_EQ(first.exit_code(), 0);
  EXPECT_EQ(ready_count(dir.path()), 1u) << "the second start must not run on its own";
  auto handed = nlohmann::json::parse(test::read_file(dir / "handed-over.json"));
  EXPECT_EQ(handed["argv"], (nlohmann::json{QUILLMARSH_SHELL_PROBE, "single", dir.path().string(), "--svp", "clip.mkv", ""}));
  EXPECT_EQ(handed["cwd"], elsewhere.path().string());
  first.kill_group();
}

TEST(SingleInstance, WithoutTheHandOffEveryStartRunsAlone) {
  test::TempDir dir;
  auto first = util::process::Child::spawn(util::process::Options{.argv = {QUILLMARSH_SHELL_PROBE, "alone", dir.path()}});
  ASSERT_TRUE(test::eventually([&] { return ready_count(dir.path()) == 1; }));
  auto second = util::process::Child::spawn(util::process::Options{.argv = {QUILLMARSH_SHELL_PROBE, "alone", dir.path()}});
  // No stop file exists yet, so the count reaches 2 without the first start having been told to
  // end.
  EXPECT_TRUE(test::eventually([&] { return ready_count(dir.path()) == 2; }))
      << "the second start did not run its own loop";
  // One file in the shared folder ends both processes, so it must not appear before both are
  // ready.
  test::write_file(dir / "stop", "");
  EXPECT_TRUE(first.wait_for(30s));
  EXPECT_TRUE(second.wait_for(30s));
  EXPECT_EQ(first.exit_code(), 0);
  EXPECT_EQ(second.exit_code(), 0);
  first.kill_group();
  second.kill_group();
}

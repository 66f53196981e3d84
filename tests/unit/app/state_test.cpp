/*
 * Builds the application state in temporary folders and checks what lands on disk and in memory.
 * AppState::create prepares the data folder, the settings, the secret and the primary library, and
 * a second create on the same folder must find them again. The family lock at start and the
 * creation of the folder are also tested on their own, through the free functions.
 */
#include "app/state.h"

#include "server/credentials.h"
#include "support/temp_dir.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <regex>
#include <thread>

using namespace quillmarsh;
using app::AppState;
using test::read_file;
using test::write_file;

namespace {

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type and keeps the permission bits: a folder's 040700 becomes 0700. If
  // stat fails, the zeroed struct gives 0.
  return info.st_mode & 07777;
}

}  // namespace

TEST(AppStateCreate, BuildsTheStateInAFreshDataDirectory) {
  test::TempDir dir;
  const auto data_dir = dir / "nested" / "data";
  auto state = AppState::create(data_dir, 9123, 2);

  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_EQ(state->data_dir(), data_dir);
  EXPECT_EQ(state->libraries.primary()->name(), "Local Library");
  EXPECT_TRUE(std::regex_match(state->jwt_secret, std::regex("^[0-9a-f]{64}$")));
  // The file holds the 64 hex digits and nothing else, not even a newline.
  EXPECT_EQ(read_file(server::credentials::secret_file_path(data_dir)), state->jwt_secret);
  EXPECT_EQ(state->port, 9123);
  EXPECT_FALSE(state->family_mode_locked.load());
  EXPECT_FALSE(state->server_running.load());
  EXPECT_EQ(state->outbound_client.connect_timeout, std::chrono::seconds(5));

  // Two separate channels.
  auto library_events = state->events.library.subscribe();
  // The count covers live receivers, so library_events has to stay in scope here.
  EXPECT_EQ(state->events.library.receiver_count(), 1u);
  EXPECT_EQ(state->events.migration.receiver_count(), 0u);

  // Blocking work runs off the calling thread.
  std::promise<std::thread::id> ran_on;
  // The task uses the promise by reference; waiting on its future below keeps the promise alive
  // until the value is set.
  boost::asio::post(*state->blocking_pool, [&] { ran_on.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
}

TEST(AppStateCreate, KeepsTheSecretAcrossStartsAndReadsTheFamilyLock) {
  test::TempDir dir;
  std::string first_secret;
  {
    // The inner block lets go of the first state before the second one opens the same folder.
    auto state = AppState::create(dir.path(), 8790, 1);
    first_secret = state->jwt_secret;
  }
  auto settings = nlohmann::json::parse(read_file(dir / "settings.json"));
  // Only this key is changed; whatever else the first start wrote is kept.
  settings["family_mode"] = {{"enabled", true}};
  write_file(dir / "settings.json", settings.dump());

  auto state = AppState::create(dir.path(), 8790, 1);
  EXPECT_EQ(state->jwt_secret, first_secret);
  EXPECT_TRUE(state->family_mode_locked.load());
}

TEST(AppStateCreate, ExistingDataDirectoryKeepsItsMode) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  AppState::create(dir.path(), 8790, 1);
  EXPECT_EQ(mode_of(dir.path()), 0755u);
}

TEST(AppStateCreate, FailuresCarryTheCauseText) {
  test::TempDir dir;
  write_file(dir / "settings.json", "[]");
  try {
    AppState::create(dir.path(), 8790, 1);
    // Reached only if create did not throw.
    ADD_FAILURE() << "a settings array was accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "settings.json is not a JSON object");
  }

  write_file(dir / "occupied", "a file");
  // A plain file stands where a folder is needed, first as the data folder itself and then as its
  // parent.
  EXPECT_THROW(AppState::create(dir / "occupied", 8790, 1), std::system_error);
  EXPECT_THROW(AppState::create(dir / "occupied" / "below", 8790, 1), std::system_error);
}

TEST(AppStateFamilyMode, LockAtStartFollowsTheSettings) {
  struct Case {
    std::optional<std::string> settings;  // nothing: no file
    bool locked;
  };
  // The lock needs `enabled` to be the JSON value true; "true" and 1 do not count. Once enabled,
  // only a literal false in auto_lock_on_start leaves it open, so "no" and null still lock. A
  // missing, empty, cut-off or wrongly shaped file means unlocked.
  const Case cases[] = {
      {std::nullopt, false},
      {R"({})", false},
      {R"({"family_mode":{"enabled":true}})", true},
      {R"({"family_mode":{"enabled":true,"auto_lock_on_start":true}})", true},
      {R"({"family_mode":{"enabled":true,"auto_lock_on_start":false}})", false},
      {R"({"family_mode":{"enabled":true,"auto_lock_on_start":"no"}})", true},
      {R"({"family_mode":{"enabled":true,"auto_lock_on_start":null}})", true},
      {R"({"family_mode":{"enabled":"true"}})", false},
      {R"({"family_mode":{"enabled":1}})", false},
      {R"({"family_mode":{"enabled":false,"auto_lock_on_start":true}})", false},
      {R"({"family_mode":{"auto_lock_on_start":true}})", false},
      {R"({"family_mode":true})", false},
      {R"({"family_mode":[true]})", false},
      {R"([{"family_mode":{"enabled":true}}])", false},
      {R"({"family_mode":{"enabled":true})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.value_or("<no file>"));
    test::TempDir dir;
    if (c.settings) write_file(dir / "settings.json", *c.settings);
    EXPECT_EQ(app::family_mode_locked_at_start(config::SettingsStore(dir.path())), c.locked);
  }
}

TEST(AppStateDataDirectory, CreatesOnlyWhatIsMissing) {
  test::TempDir dir;
  // A fixed mask makes the default mode predictable: 0777 without 022 is 0755. The mask belongs to
  // the whole process, so it is put back at once.
  const auto old_mask = ::umask(022);
  // The empty last part makes the path end in a slash; `b` must still get the private mode.
  app::create_data_directory(dir / "a" / "b" / "");
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir / "a"), 0755u);  // missing parents get default modes

  ::chmod((dir / "a" / "b").c_str(), 0750);
  app::create_data_directory(dir / "a" / "b");
  // 0750 is neither the private nor the default mode, so any change to an existing folder would
  // show.
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0750u);
}

// The data directory as a real start leaves it: the program's own folders
// are never imported, even when a watched folder holds them, and what holds
// private records is the owner's alone. Each test starts the program as the
// desktop does (setup step, start-up services, task queue, watcher) on a
// fake shell, with the data directory in a temporary folder.
#include "app/environment.h"
#include "app/runtime.h"
#include "app/setup.h"

#include "app/state.h"
#include "services/directory_watcher/watcher.h"
#include "services/importer/thumbnails.h"
#include "services/task_queue.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <set>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};
// Imports, thumbnails and scans of a handful of pictures on a loaded machine.
constexpr auto WORK_LIMIT = std::chrono::milliseconds(60s);

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

void picture(const std::filesystem::path& path, int shade) {
  std::filesystem::create_directories(path.parent_path());
  test::write_picture(path, 24, 16, {static_cast<double>(shade), 90, 160}, ".png");
}

// One start of the program on a fake shell, torn down in order: the runtime
// before the shell's registry, then the blocking work, then the queue.
class DataDirectoryStart : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("QUILLMARSH_PORTABLE_DATA", data.string());
    // The server binds a port the kernel chooses; start() reads it.
    env.set("QUILLMARSH_TEST_ANY_PORT", "1");
    env.set("QUILLMARSH_TASK_QUEUE_WORKERS", "1");
    shell.set_log_dir(root / "logs");
    shell.add_window("main");
  }

  void TearDown() override {
    runtime.stop();
    auto state = shell.state().get<app::AppState>();
    if (!state) return;
    state->blocking_pool->wait();
    if (state->tasks->running.load()) services::task_queue::stop_task_queue(*state);
  }

  void start() {
    lib::setup_app(shell, {lib::build_svp_host_context(root / "snapshots"), {}, runtime.executor()});
    state = shell.state().get<app::AppState>();
    ASSERT_TRUE(state);
    ASSERT_TRUE(test::eventually([&] { return state->server_running.load(); }));
    port = state->port.load();
    ASSERT_TRUE(test::eventually([&] { return state->tasks->running.load(); }));
  }

  std::int64_t watch(const std::filesystem::path& folder) {
    auto answer = test::http_request(port, "POST", "/api/directories", JSON_TYPE,
                                     json{{"path", folder.string()}, {"show_music", false}}.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json().value("id", std::int64_t{0});
  }

  std::int64_t library_count(const std::string& sql) const {
    return state->libraries.primary()->pool().get()->execAndGet(sql).getInt64();
  }

  std::int64_t open_tasks(const std::string& type) const {
    return library_count("SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing') AND task_type = '" +
                         type + "'");
  }

  std::vector<std::string> recorded(std::int64_t directory_id, const std::string& column) const {
    auto connection = state->libraries.primary()->directory_dbs().get_pool(directory_id).get();
    SQLite::Statement query(*connection,
                            "SELECT " + column + " FROM images JOIN image_files f ON f.image_id = images.id");
    std::vector<std::string> values;
    while (query.executeStep()) values.push_back(query.getColumn(0).getString());
    return values;
  }

  // Queues a rescan once nothing else scans the directory and waits for it to end.
  void rescan(std::int64_t directory_id) {
    ASSERT_TRUE(test::eventually([&] { return open_tasks("scan_directory") == 0; }, WORK_LIMIT));
    auto answer = test::http_request(port, "POST", "/api/directories/" + std::to_string(directory_id) + "/scan");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto task = answer.json()["task_id"];
    ASSERT_TRUE(task.is_number_integer()) << answer.body;
    ASSERT_TRUE(test::eventually(
        [&] {
          return library_count("SELECT COUNT(*) FROM task_queue WHERE status = 'completed' AND id = " +
                               std::to_string(task.get<std::int64_t>())) == 1;
        },
        WORK_LIMIT));
  }

  // Nothing the watcher noticed is still on its way into the library.
  void watcher_settled() {
    auto watcher = state->directory_watcher.get();
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(test::eventually([&] { return watcher->watches->shared->pending.size() == 0; }, WORK_LIMIT));
  }

  test::TempDir root;
  std::filesystem::path data = root / "data";
  test::ScopedEnv env;
  std::uint16_t port = 0;
  lib::AsyncRuntime runtime{2};
  test::FakeShell shell;
  std::shared_ptr<app::AppState> state;
};

class ProgramFolders : public DataDirectoryStart {
 protected:
  ProgramFolders() { data = pictures / ".quillmarsh"; }
  std::filesystem::path pictures = root / "pictures";
};

// A home folder watched with the default ~/.quillmarsh inside it.
TEST_F(ProgramFolders, AWatchedFolderHoldingTheDataDirectoryImportsOnlyTheUsersPictures) {
  for (int i = 0; i < 3; ++i) picture(pictures / ("p" + std::to_string(i) + ".png"), 40 * i);
  // A thumbnail an earlier run left, and a link that leads into the data directory again.
  picture(data / "thumbnails" / "0123456789abcdef.webp", 200);
  std::filesystem::create_directory_symlink(data, pictures / "program-data");
  start();

  // The first scan was queued before the answer came.
  const auto id = watch(pictures);
  ASSERT_TRUE(test::eventually([&] { return open_tasks("scan_directory") == 0; }, WORK_LIMIT));
  ASSERT_EQ(recorded(id, "f.original_path").size(), 3u);

  // The completion writes the thumbnails into the watched tree, under the watcher's eyes.
  const auto hashes = recorded(id, "images.file_hash");
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& hash : hashes)
          if (!std::filesystem::exists(services::importer::ThumbnailSpec::path(data, hash))) return false;
        return true;
      },
      WORK_LIMIT));
  rescan(id);
  watcher_settled();

  std::set<std::string> paths;
  for (const auto& path : recorded(id, "f.original_path")) paths.insert(path);
  EXPECT_EQ(paths, (std::set<std::string>{(pictures / "p0.png").string(), (pictures / "p1.png").string(),
                                          (pictures / "p2.png").string()}));
  EXPECT_EQ(library_count("SELECT image_count FROM watch_directories WHERE id = " + std::to_string(id)), 3);
}

class OwnerOnlyFiles : public DataDirectoryStart {
 protected:
  // Modes must not depend on the umask; 022 is what a desktop session has.
  void SetUp() override {
    saved_umask = ::umask(022);
    DataDirectoryStart::SetUp();
  }
  void TearDown() override {
    DataDirectoryStart::TearDown();
    ::umask(saved_umask);
  }
  mode_t saved_umask = 0;
};

bool holds_private_records(const std::filesystem::path& relative) {
  const std::string name = relative.filename().string();
  for (const char* database : {"library.db", ".db"})
    for (const char* sidecar : {"", "-wal", "-shm", "-journal"})
      if (name.ends_with(std::string(database) + sidecar)) return true;
  return name == "settings.json" || relative.begin()->string() == ".credentials";
}

TEST_F(OwnerOnlyFiles, EveryPrivateFileOfAFreshStartIsTheOwnersAlone) {
  test::TempDir photos;
  picture(photos / "a.png", 10);
  picture(photos / "b.png", 20);
  start();
  const auto id = watch(photos.path());
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto hashes = recorded(id, "images.file_hash");
        if (hashes.size() != 2) return false;
        for (const auto& hash : hashes)
          if (!std::filesystem::exists(services::importer::ThumbnailSpec::path(data, hash))) return false;
        return true;
      },
      WORK_LIMIT));

  EXPECT_EQ(mode_of(data), 0700u);
  std::set<std::string> private_files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    const auto relative = std::filesystem::relative(entry.path(), data);
    if (holds_private_records(relative)) {
      private_files.insert(relative.string());
      EXPECT_EQ(mode_of(entry.path()), 0600u) << relative;
    } else {
      EXPECT_EQ(mode_of(entry.path()) & 0022, 0u) << relative;  // nothing else is writable by others
    }
  }
  for (const char* expected : {"library.db", "library.db-wal", "library.db-shm", "settings.json",
                               ".credentials/jwt-signing-secret"})
    EXPECT_TRUE(private_files.contains(expected)) << expected;
  const auto directory_db = "directories/" + std::to_string(id) + ".db";
  EXPECT_TRUE(private_files.contains(directory_db)) << directory_db;
  EXPECT_EQ(mode_of(root / "logs" / "quillmarsh.log"), 0600u);
}

TEST_F(OwnerOnlyFiles, AnOpenDataDirectoryAndItsFilesAreClosedAtStart) {
  // An earlier version left them readable by everyone.
  std::filesystem::create_directories(data);
  db::library::Library::open(data, "Local Library");
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((data / "library.db").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((data / "settings.json").c_str(), 0644), 0);
  std::filesystem::create_directories(root / "logs");
  test::write_file(root / "logs" / "quillmarsh.log", "an earlier run\n");
  ASSERT_EQ(::chmod((root / "logs" / "quillmarsh.log").c_str(), 0644), 0);

  test::LogCapture log;
  start();
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "library.db"), 0600u);
  EXPECT_EQ(mode_of(data / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(root / "logs" / "quillmarsh.log"), 0600u);
  const auto warnings = log.matching("[Startup] Data directory " + data.string() + " was open to other users");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, spdlog::level::warn);
  EXPECT_NE(warnings[0].message.find("0755"), std::string::npos) << warnings[0].message;
}

}  // namespace

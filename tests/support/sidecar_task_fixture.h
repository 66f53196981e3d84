// The steps tests of the enrichment tasks share when they run against a
// fixture add-on that the real add-on manager starts: a library on real
// SQLite files, pictures imported as the watcher imports them, the real
// queue with the program's sidecar lookup over the manager, and the wait
// for a task's end. The ports are the catalogue's: suites using this carry
// "SidecarPorts" in their names.
#pragma once

#include "app/sidecar_lookup.h"
#include "services/importer/import.h"
#include "services/task_queue.h"

#include "support/addon_manager_rig.h"
#include "support/eventually.h"
#include "support/library_fixture.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace quillmarsh::test {

class SidecarTaskFixture : public LibraryFixture {
 public:
  // `prepare` installs the fixture add-on(s) in the manager's data directory.
  explicit SidecarTaskFixture(std::function<void(const std::filesystem::path&)> prepare) : rig(std::move(prepare)) {}
  ~SidecarTaskFixture() override { services::task_queue::stop_task_queue(*state); }

  // A picture written to `folder` (the fixture's media folder by default)
  // and imported into `directory_id`; its image id.
  std::int64_t imported(const std::string& name, int shade, std::int64_t directory_id = 1,
                        const std::filesystem::path& folder = {}) {
    const auto path = (folder.empty() ? media : folder) / name;
    picture(path, shade);
    const auto result = services::importer::import_file(*state, *library, path.string(), directory_id, true);
    if (!result.image_id) throw std::runtime_error("not imported: " + name);
    return *result.image_id;
  }
  // One row of `sql` in the library database (or directory `directory_id`'s).
  std::string query(const std::string& sql, bool in_library = false, std::int64_t directory_id = 1) {
    auto connection = in_library ? library_db() : directory_db(directory_id);
    return row(*connection, sql);
  }

  // Starts `addon_id` through the manager, then the queue with the program's
  // lookup over it; `adjust` may change the queue's options.
  ::testing::AssertionResult start_addon_and_queue(
      const std::string& addon_id, const std::function<void(services::task_queue::QueueOptions&)>& adjust = {}) {
    const auto outcome = rig.start(addon_id);
    if (outcome.error) return ::testing::AssertionFailure() << "start of " << addon_id << ": " << *outcome.error;
    start_queue(adjust);
    return ::testing::AssertionSuccess();
  }
  void start_queue(const std::function<void(services::task_queue::QueueOptions&)>& adjust = {}) {
    using namespace std::chrono_literals;
    services::task_queue::QueueOptions options;
    options.timings.idle_wait = 50ms;
    options.worker_count = 2;
    options.sidecars = lib::make_sidecar_lookup(rig.shared_manager());
    if (adjust) adjust(options);
    services::task_queue::start_task_queue(state, std::move(options));
  }

  // "status|attempts|..." of the task once it has ended (attempts counts failed ones); `more` adds columns.
  std::string ended(std::int64_t task, const std::string& more = "") {
    using namespace std::chrono_literals;
    std::string last;
    const auto waited = eventually_is(
        [&] {
          return query("SELECT status, attempts" + more + " FROM task_queue WHERE id = " + std::to_string(task), true);
        },
        [](const std::string& status) { return status.starts_with("completed") || status.starts_with("failed"); },
        20s, &last);
    EXPECT_TRUE(waited);
    return last;
  }
  std::int64_t queue(const std::string& type, std::int64_t directory_id, std::int64_t image) {
    return *services::task_queue::enqueue_task(*state, type,
                                               nlohmann::json{{"directory_id", directory_id}, {"image_id", image}});
  }

  AddonManagerRig rig;
};

}  // namespace quillmarsh::test

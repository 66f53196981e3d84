// An AddonManager on a temporary data directory, driven from the test's
// thread: its coroutines run on a runtime of two threads that live as long
// as the rig (the sidecars' parent-death signal follows the starting
// thread, and the output pumps run there).
#pragma once

#include "addons/manager.h"
#include "config/settings_store.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace quillmarsh::addons::manager {

// Failure messages show a status as its JSON form.
inline void PrintTo(const AddonStatus& status, std::ostream* out) { *out << status_to_json(status).dump(); }

}  // namespace quillmarsh::addons::manager

namespace quillmarsh::test {

class AddonManagerRig {
 public:
  // `prepare` runs on the empty data directory before the manager is made;
  // `adjust` may change the options (short health limits by default).
  explicit AddonManagerRig(std::function<void(const std::filesystem::path&)> prepare = {},
                           std::function<void(addons::manager::ManagerOptions&)> adjust = {});
  ~AddonManagerRig();

  const std::filesystem::path& data_dir() const { return data_.path(); }
  addons::manager::AddonManager& manager() { return *manager_; }
  // For what holds the manager as the program does (weakly, by lookup).
  const std::shared_ptr<addons::manager::AddonManager>& shared_manager() const { return manager_; }
  boost::asio::io_context& runtime() { return io_; }

  // Runs the coroutine on the runtime; the future gives its result.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
  }
  addons::manager::Outcome start(const std::string& id) { return spawn(manager_->start_addon(id)).get(); }
  addons::manager::Outcome stop(const std::string& id) { return spawn(manager_->stop_addon(id, false)).get(); }

 private:
  TempDir data_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<addons::manager::AddonManager> manager_;
};

// Whether `pid` names a live process (one that ended and waits to be reaped
// does not count).
bool process_alive(pid_t pid);
// Live processes whose working directory lies inside `dir`.
std::vector<pid_t> processes_working_in(const std::filesystem::path& dir);

}  // namespace quillmarsh::test

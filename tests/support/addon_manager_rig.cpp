#include "support/addon_manager_rig.h"

#include "support/eventually.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <sstream>
#include <string>

namespace quillmarsh::test {

AddonManagerRig::AddonManagerRig(std::function<void(const std::filesystem::path&)> prepare,
                                 std::function<void(addons::manager::ManagerOptions&)> adjust)
    : work_(boost::asio::make_work_guard(io_)) {
  if (prepare) prepare(data_.path());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  addons::manager::ManagerOptions options{.data_dir = data_.path(),
                                          .blocking_pool = std::make_shared<boost::asio::thread_pool>(2),
                                          .settings = std::make_shared<config::SettingsStore>(data_.path()),
                                          .sidecar_files = {},
                                          .executable = std::nullopt,
                                          .health_limit = std::chrono::seconds(5),
                                          .health_pause = std::chrono::milliseconds(50)};
  if (adjust) adjust(options);
  // Only the tests that run one at a time (their names hold "SidecarPorts")
  // may take the add-ons' fixed ports: any other start gets a free one, so it
  // never finds a port taken by such a test running beside it.
  const auto* running = ::testing::UnitTest::GetInstance()->current_test_info();
  const bool owns_fixed_ports = running && std::string(running->test_suite_name()).find("SidecarPorts") != std::string::npos;
  if (!options.sidecar_port && !owns_fixed_ports) options.sidecar_port = [](std::string_view) { return free_port(); };
  manager_ = std::make_shared<addons::manager::AddonManager>(std::move(options));
}

AddonManagerRig::~AddonManagerRig() {
  // The sidecars end with their handles (kill on drop) before the runtime goes.
  manager_.reset();
  // The next test may use the same fixed ports: leave only once they are gone.
  eventually([&] { return processes_working_in(data_.path() / "addons").empty(); });
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

std::vector<pid_t> processes_working_in(const std::filesystem::path& dir) {
  std::vector<pid_t> found;
  const std::string prefix = dir.string();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", link_error).string();
    if (link_error || !cwd.starts_with(prefix)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (process_alive(pid)) found.push_back(pid);
  }
  return found;
}

}  // namespace quillmarsh::test

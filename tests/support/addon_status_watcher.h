// A second client that keeps asking GET /api/addons/<id> while a test's
// request runs, and collects every status it was answered (as JSON text), so
// a test can tell which states an add-on passed through on the way.
#pragma once

#include "support/test_server.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace quillmarsh::test {

class AddonStatusWatcher {
 public:
  AddonStatusWatcher(std::uint16_t port, std::string id)
      : thread_([this, port, id] {
          while (!done_.load()) {
            const auto shown = http_request(port, "GET", "/api/addons/" + id);
            if (shown.status == 200) {
              std::lock_guard hold(mutex_);
              seen_.insert(shown.json()["status"].dump());
            }
          }
        }) {}
  AddonStatusWatcher(const AddonStatusWatcher&) = delete;
  AddonStatusWatcher& operator=(const AddonStatusWatcher&) = delete;
  ~AddonStatusWatcher() { finish(); }

  // Stops asking; every status seen.
  std::set<std::string> finish() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
    std::lock_guard hold(mutex_);
    return seen_;
  }
  bool saw(const std::string& status_json) {
    std::lock_guard hold(mutex_);
    return seen_.contains(status_json);
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::set<std::string> seen_;
  std::thread thread_;
};

}  // namespace quillmarsh::test

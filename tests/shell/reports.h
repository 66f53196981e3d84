// What tests of a running shell or program share: values reported from
// another thread or process, work run on the default main loop, and the X
// tools' answers.
#pragma once

#include <glib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quillmarsh::test {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Values the page (or a hook) reported, by key, in arrival order.
class Reports {
 public:
  void put(const std::string& key, Json value);
  // The first value reported under `key`, waiting for it; null (and a test
  // failure) when it does not come in time.
  Json wait(const std::string& key, std::chrono::milliseconds timeout = 30s);
  // A value under `key` for which `accept` holds, waiting for it.
  Json wait_for(const std::string& key, const std::function<bool(const Json&)>& accept,
                std::chrono::milliseconds timeout = 30s);
  std::vector<Json> all(const std::string& key);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, std::vector<Json>> values_;
};

// Runs `work` on the thread of the default main context and waits for it.
template <class F>
auto on_main_loop(F work) {
  using R = decltype(work());
  struct Job {
    F work;
    std::promise<R> done;
  };
  auto* job = new Job{std::move(work), {}};
  auto result = job->done.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        if constexpr (std::is_void_v<R>) {
          job->work();
          job->done.set_value();
        } else {
          job->done.set_value(job->work());
        }
        delete job;
        return G_SOURCE_REMOVE;
      },
      job);
  return result.get();
}

// Runs a command and answers its standard output (empty when it fails or
// outlives `timeout`). X tools that wait for a window (xdotool --sync) wait
// as long as a loaded machine takes to show it, hence the generous default.
std::string command_output(std::vector<std::string> argv, std::chrono::milliseconds timeout = 60s);

}  // namespace quillmarsh::test

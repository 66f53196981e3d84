// RateLimiter: keyed sliding windows of attempt instants, shared by the login
// route and device pairing.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quillmarsh::server {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // The attempts of `key` still inside their window; the owning module keeps
  // the window rule (routes/users).
  std::mutex mutex;
  std::unordered_map<std::string, std::deque<Clock::time_point>> attempts;
};

}  // namespace quillmarsh::server

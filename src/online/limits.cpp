/*
 * Keeps one process-wide limits record behind a mutex; readers get a copy that later changes do
 * not touch.
 */
#include "online/limits.h"
#include <mutex>
namespace quillmarsh::online {
namespace {
std::mutex limits_lock;
RemoteLimits current_limits;
}
RemoteLimits remote_limits() {
  std::lock_guard lock(limits_lock);
  return current_limits;
}
void set_remote_limits_for_tests(const RemoteLimits& limits) {
  std::lock_guard lock(limits_lock);
  current_limits = limits;
}
}

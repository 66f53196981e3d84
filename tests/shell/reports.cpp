/*
 * Collects values that other threads report under a key, keeps them after they were read and
 * blocks a test thread until a fitting one is there, and separately runs commands for their
 * output.
 */
#include "shell/reports.h"

#include "util/process.h"

#include <gtest/gtest.h>

namespace quillmarsh::test {

void Reports::put(const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  values_[key].push_back(std::move(value));
  arrived_.notify_all();
}

Json Reports::wait(const std::string& key, std::chrono::milliseconds timeout) {
  return wait_for(key, [](const Json&) { return true; }, timeout);
}

Json Reports::wait_for(const std::string& key, const std::function<bool(const Json&)>& accept,
                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  Json found;
  // The predicate runs before the first sleep too, so a value put earlier counts. It holds the
  // mutex, so accept must not call back into this object.
  const bool arrived = arrived_.wait_for(lock, timeout, [&] {
    for (const auto& value : values_[key])
      if (accept(value)) {
        found = value;
        return true;
      }
    return false;
  });
  if (!arrived) ADD_FAILURE() << "no report \"" << key << "\" arrived";
  return found;
}

std::vector<Json> Reports::all(const std::string& key) {
  std::lock_guard lock(mutex_);
  return values_[key];
}

std::string command_output(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  auto result = util::process::run(util::process::Options{.argv = std::move(argv), .timeout = timeout});
  return result.success() ? result.out : std::string();
}

}  // namespace quillmarsh::test

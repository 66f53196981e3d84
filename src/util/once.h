// A slot for a shared object that is set at most once and then stays:
// filled by one start-up step, read by many threads.
#pragma once

#include <memory>
#include <mutex>

namespace quillmarsh::util {

// Readers see either nothing or the final value. Thread-safe. T may be
// incomplete where the slot is declared.
template <class T>
class OnceSlot {
 public:
  // Stores `value` unless the slot is already filled; whether it was stored.
  bool set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  // The stored object, or null while the slot is empty.
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace quillmarsh::util

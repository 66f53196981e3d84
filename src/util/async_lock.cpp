#include "util/async_lock.h"

#include <vector>

namespace quillmarsh::util {

bool AsyncRwLock::free_for(bool exclusive) const {
  return exclusive ? !writer_ && readers_ == 0 : !writer_;
}

bool AsyncRwLock::enqueue(bool exclusive, Waker wake) {
  std::lock_guard hold(mutex_);
  // Nobody overtakes a waiter: a shared request behind a waiting writer waits too.
  if (waiters_.empty() && free_for(exclusive)) {
    if (exclusive) writer_ = true;
    else ++readers_;
    return true;
  }
  waiters_.push_back(Waiter{exclusive, std::move(wake)});
  return false;
}

AsyncRwLock::Guard AsyncRwLock::try_lock_shared() {
  std::lock_guard hold(mutex_);
  if (!waiters_.empty() || !free_for(false)) return {};
  ++readers_;
  return Guard(this, false);
}

AsyncRwLock::Guard AsyncRwLock::try_lock() {
  std::lock_guard hold(mutex_);
  if (!waiters_.empty() || !free_for(true)) return {};
  writer_ = true;
  return Guard(this, true);
}

void AsyncRwLock::unlock(bool exclusive) {
  std::vector<Waker> woken;
  {
    std::lock_guard hold(mutex_);
    if (exclusive) writer_ = false;
    else --readers_;
    // Hand over in arrival order: one writer, or every reader up to the next writer.
    while (!waiters_.empty() && free_for(waiters_.front().exclusive)) {
      Waiter next = std::move(waiters_.front());
      waiters_.pop_front();
      if (next.exclusive) writer_ = true;
      else ++readers_;
      woken.push_back(std::move(next.wake));
      if (writer_) break;
    }
  }
  for (auto& wake : woken) wake();
}

}  // namespace quillmarsh::util

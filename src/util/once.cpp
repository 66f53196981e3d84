#include "util/once.h"

namespace quillmarsh::util {

bool AsyncOnceCell::filled() const {
  std::lock_guard lock(mutex_);
  return filled_;
}

AsyncOnceCell::Turn AsyncOnceCell::try_take_turn(Turn& turn, Waiter waiter) {
  std::lock_guard lock(mutex_);
  if (filled_) {
    turn = Turn::Filled;
  } else if (!filling_) {
    filling_ = true;
    turn = Turn::Fill;
  } else {
    turn = Turn::Wait;
    waiters_.push_back(std::move(waiter));
  }
  return turn;
}

void AsyncOnceCell::finish(bool success) {
  std::vector<Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    filled_ = success;
    filling_ = false;
    woken.swap(waiters_);
  }
  // Each woken caller looks again: it passes when the cell is filled, and the
  // first of them becomes the filler when the work failed.
  for (auto& wake : woken) wake();
}

}  // namespace quillmarsh::util

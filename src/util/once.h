// Values that are set at most once and then stay: a slot for a shared object
// (filled by one start-up step, read by many threads), and an asynchronous
// once-only cell that runs a piece of work at most once however many
// coroutines ask for it at the same time.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillmarsh::util {

// A shared object that is filled once; readers see either nothing or the
// final value. Thread-safe. T may be incomplete where the slot is declared.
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

// Runs its fill work at most once. One caller at a time fills the cell;
// callers that arrive meanwhile wait (without blocking their thread) and then
// pass without running anything; once the cell is filled every caller passes
// at once. When the work throws, the cell stays empty, the error goes to the
// caller that ran it, and the next waiting caller becomes the filler.
class AsyncOnceCell {
 public:
  bool filled() const;

  // `fill` is a callable returning boost::asio::awaitable<void>. Not itself a
  // coroutine: GCC 12 destroys a capturing lambda twice when it is passed as
  // a temporary straight into a coroutine's parameter, so the callable is
  // moved into shared ownership first.
  template <class Fill>
  boost::asio::awaitable<void> get_or_fill(Fill&& fill) {
    return get_or_fill_shared(std::make_shared<std::decay_t<Fill>>(std::forward<Fill>(fill)));
  }

 private:
  template <class Fill>
  boost::asio::awaitable<void> get_or_fill_shared(std::shared_ptr<Fill> fill) {
    // Kept in a local: GCC 12 miscompiles "if (!co_await ...)" in a coroutine.
    const bool filler = co_await take_turn();
    if (!filler) co_return;
    try {
      co_await (*fill)();
    } catch (...) {
      finish(false);
      throw;
    }
    finish(true);
  }

  using Waiter = std::function<void()>;

  // True when the caller is now the filler; false when the cell is filled.
  boost::asio::awaitable<bool> take_turn();
  enum class Turn { Fill, Filled, Wait };
  // Decides under the cell's lock and writes the decision to `turn` before a
  // waiter can be woken, so the waiting coroutine always reads its own turn.
  Turn try_take_turn(Turn& turn, Waiter waiter);
  void finish(bool success);

  mutable std::mutex mutex_;
  bool filled_ = false;
  bool filling_ = false;
  std::vector<Waiter> waiters_;
};

inline boost::asio::awaitable<bool> AsyncOnceCell::take_turn() {
  for (;;) {
    Turn turn = Turn::Wait;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, &turn](auto handler) {
          // Move-only handler, resumed from whichever thread finishes the filler.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          // Once the waiter is stored, the coroutine may resume on another
          // thread at any moment: only the returned copy is read here.
          const Turn decided = try_take_turn(turn, [shared] { boost::asio::post(std::move(*shared)); });
          if (decided != Turn::Wait) boost::asio::post(std::move(*shared));
        },
        boost::asio::use_awaitable);
    if (turn == Turn::Fill) co_return true;
    if (turn == Turn::Filled) co_return false;
  }
}

}  // namespace quillmarsh::util

// A value behind a mutex that remembers a failure: when an exception leaves
// the holder's work while the lock is held, the lock is marked broken, and
// every later caller fails with the lock's own text (LockBroken) instead of
// seeing a half-made change. Nothing aborts; the failure travels as an
// exception to whoever answers for the work (a command's error, a loop that
// reports it).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "native_video/outcome.h"

namespace quillmarsh::native_video::commands {

class LockBroken : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T>
class Guarded {
 public:
  explicit Guarded(const char* broken_text, T value = T{}) : text_(broken_text), value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Holds the lock for a stretch of code; marks it broken when the stretch
  // ends by an exception. Throws LockBroken when it is broken already.
  class Hold {
   public:
    explicit Hold(Guarded& owner) : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {
      if (owner_.broken_.load()) throw LockBroken(owner_.text_);
    }
    ~Hold() {
      if (std::uncaught_exceptions() > exceptions_) owner_.broken_.store(true);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    Guarded& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Hold hold() { return Hold(*this); }

  // fn(T&)'s result, under the lock. An exception from fn marks the lock
  // broken and goes on to the caller; a broken lock throws LockBroken.
  template <class F>
  auto with(F&& fn) -> std::invoke_result_t<F&, T&> {
    std::unique_lock lock(mutex_);
    if (broken_.load()) throw LockBroken(text_);
    try {
      return fn(value_);
    } catch (...) {
      broken_.store(true);
      throw;
    }
  }

  // The same as a value: the lock's text (or fn's own failure text) instead
  // of an exception.
  template <class F>
  auto try_with(F&& fn) {
    using R = std::invoke_result_t<F&, T&>;
    if constexpr (std::is_void_v<R>) {
      try {
        with(std::forward<F>(fn));
        return Status::success();
      } catch (const std::exception& e) {
        return Status::failure(e.what());
      }
    } else {
      try {
        return Outcome<R>(with(std::forward<F>(fn)));
      } catch (const std::exception& e) {
        return Outcome<R>::failure(e.what());
      }
    }
  }

  bool broken() const { return broken_.load(); }
  const char* broken_text() const { return text_; }

 private:
  const char* text_;
  mutable std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace quillmarsh::native_video::commands

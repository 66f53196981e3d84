// A mutex with the data it guards, and a mark for when a holder failed.
// An exception that leaves a scope while it holds the lock may have left the
// data half changed; the lock then stays usable but reports itself broken,
// and callers answer their own text instead of trusting what is inside. The
// program keeps running either way.
#pragma once

#include <exception>
#include <mutex>

namespace quillmarsh::svp_manager_bridge {

template <class T>
class PoisonLock {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      // Set while the mutex is still ours: the next holder sees it.
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

    bool poisoned() const { return owner_->poisoned_; }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    void unlock() { lock_.unlock(); }

   private:
    friend class PoisonLock;
    explicit Guard(PoisonLock& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

    PoisonLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace quillmarsh::svp_manager_bridge

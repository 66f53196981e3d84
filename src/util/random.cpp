#include "util/random.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace quillmarsh::util {
namespace {

// Bumped in a child process right after fork: every generator's buffered
// words were copied from the parent and would repeat its draws.
std::atomic<std::uint64_t> fork_generation{0};

void after_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

void watch_forks() {
  static const bool registered = [] {
    if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0)
      throw std::runtime_error("cannot register the random generator's fork handler");
    return true;
  }();
  (void)registered;
}

}  // namespace

void ThreadRandom::refill() {
  auto* bytes = reinterpret_cast<unsigned char*>(words_.data());
  constexpr std::size_t size = sizeof(words_);
  static_assert(size <= 256, "getentropy gives at most 256 bytes a call");
  // OpenSSL's DRBG reseeds itself and notices forks; the kernel's source is
  // the fallback should the DRBG ever be unable to seed.
  if (RAND_bytes(bytes, static_cast<int>(size)) != 1 && getentropy(bytes, size) != 0)
    throw std::runtime_error("secure random generator failed");
  used_ = 0;
  fork_generation_ = fork_generation.load(std::memory_order_relaxed);
}

std::uint32_t ThreadRandom::next_u32() {
  if (used_ == BLOCK_WORDS || fork_generation_ != fork_generation.load(std::memory_order_relaxed)) refill();
  return words_[used_++];
}

std::uint64_t ThreadRandom::next_u64() {
  const std::uint64_t high = next_u32();
  return (high << 32) | next_u32();
}

ThreadRandom& thread_random() {
  watch_forks();
  thread_local ThreadRandom generator;
  return generator;
}

}  // namespace quillmarsh::util

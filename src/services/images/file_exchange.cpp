/*
 * Swaps a prepared file with the one at a target path, and swaps back when what came out is not
 * the expected content. exchange_into_place drives this and hands over to
 * restore_after_failed_exchange on failure. Both share the TempFileGuard, whose armed state
 * decides whether the file at the temporary path may be deleted. The low-level helpers throw
 * std::system_error, which the exchange functions turn into DomainError. Neither of them flushes
 * the folder; that is a separate step.
 */
#include "services/images/file_exchange.h"

#include "services/importer/hashing.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

namespace quillmarsh::services::images {
namespace {

using util::DomainError;

[[noreturn]] void throw_errno(int error) { throw std::system_error(std::error_code(error, std::generic_category())); }

// A missing entry is an error here, unlike in TempFileGuard::remove_now, which ignores the result.
void unlink_entry(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) throw_errno(errno);
}

// fsync, again while a signal interrupts it.
void fsync_descriptor(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw_errno(errno);
  }
}

void sync_opened(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw_errno(errno);
  // Closes the descriptor before the error travels on, so a failed fsync does not leak it.
  try {
    fsync_descriptor(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

}  // namespace

// The source is left disarmed, so only one guard ever removes the file.
TempFileGuard::TempFileGuard(TempFileGuard&& other) noexcept
    : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}

TempFileGuard& TempFileGuard::operator=(TempFileGuard&& other) noexcept {
  // Without this test a self-move would delete the very file the guard holds.
  if (this != &other) {
    remove_now();
    path_ = std::move(other.path_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

TempFileGuard::~TempFileGuard() { remove_now(); }

void TempFileGuard::remove_now() {
  if (armed_ && !path_.empty()) ::unlink(path_.c_str());
  // Disarmed even when unlink failed, so the destructor does not try again.
  armed_ = false;
}

const ExchangeSteps& ExchangeSteps::system() {
  static const ExchangeSteps steps{
      .exchange = exchange_paths,
      .remove = unlink_entry,
      .quick_hash = [](const std::filesystem::path& path) { return importer::compute_quick_hash(path); },
      .sync_folder = sync_parent_folder,
  };
  return steps;
}

std::string unix_time_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return "0";
  auto nanos = static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  std::string digits;
  // Digits come lowest first and go in at the front: 120 builds "0", "20", "120". The do-while
  // makes zero give "0" rather than an empty string.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(nanos % 10)));
    nanos /= 10;
  } while (nanos != 0);
  return digits;
}

std::filesystem::path sibling_path(const std::filesystem::path& file, std::string_view prefix,
                                   std::string_view suffix) {
  // Only the folder of `file` is used: /a/b.png with prefix "x-", pid 42, time 7 and suffix ".tmp"
  // gives /a/x-42-7.tmp.
  return file.parent_path() / fmt::format("{}{}-{}{}", prefix, ::getpid(), unix_time_nanos(), suffix);
}

std::filesystem::path backup_path_for(const std::filesystem::path& file) {
  return sibling_path(file, ".quillmarsh-backup-", ".quillmarsh-backup");
}

void ensure_file_hash_unchanged(const std::filesystem::path& path, std::string_view expected,
                                const ExchangeSteps& steps) {
  std::string actual;
  try {
    actual = steps.quick_hash(path);
  } catch (const std::exception& e) {
    throw DomainError::internal(fmt::format("Hash error: {}", e.what()));
  }
  if (actual != expected) throw DomainError::invalid(std::string(IMAGE_CHANGED));
}

void sync_file_to_disk(const std::filesystem::path& path) { sync_opened(path, O_WRONLY); }

void sync_parent_folder(const std::filesystem::path& path) {
  const auto folder = path.parent_path();
  // A bare file name has an empty parent, which open would reject, so the current folder stands
  // in.
  sync_opened(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY);
}

void exchange_paths(const std::filesystem::path& first, const std::filesystem::path& second) {
  // c_str() ends at the first NUL for the system call, so a longer path would silently name
  // another file.
  if (first.native().find('\0') != std::string::npos || second.native().find('\0') != std::string::npos)
    throw_errno(EINVAL);
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) throw_errno(errno);
}

void exchange_into_place(TempFileGuard& replacement, const std::filesystem::path& target,
                         std::string_view expected_hash, const ExchangeSteps& steps) {
  const auto& moved = replacement.path();
  std::string replacement_hash;
  try {
    // Hashed before the swap, because a later restore can recognise the replacement only by this
    // value.
    replacement_hash = steps.quick_hash(moved);
  } catch (const std::exception& e) {
    throw DomainError::from_io(e);
  }
  try {
    steps.exchange(moved, target);
  } catch (const std::exception& e) {
    throw DomainError::internal(fmt::format("Failed to atomically exchange image: {}", e.what()));
  }
  // `moved` now holds what the target held.
  std::optional<DomainError> cause;
  try {
    // Checked after the swap, on the very file that was taken out, so a change made just before
    // the swap is noticed too.
    ensure_file_hash_unchanged(moved, expected_hash, steps);
  } catch (const DomainError& e) {
    cause = e;
  }
  if (!cause) {
    try {
      steps.remove(moved);
      // The name is free now; an armed guard would later unlink whatever had appeared there.
      replacement.disarm();
      return;
    } catch (const std::exception& e) {
      cause = DomainError::internal(fmt::format("Failed to remove replaced image: {}", e.what()));
    }
  }
  throw restore_after_failed_exchange(replacement, target, replacement_hash, *cause, steps);
}

util::DomainError restore_after_failed_exchange(TempFileGuard& replacement, const std::filesystem::path& target,
                                                std::string_view replacement_hash, const util::DomainError& cause,
                                                const ExchangeSteps& steps) {
  const auto& moved = replacement.path();
  try {
    steps.exchange(moved, target);
  } catch (const std::exception& e) {
    // The temporary path still holds the file taken from the target, which an armed guard would
    // delete.
    replacement.disarm();
    return DomainError::internal(fmt::format("Failed to restore captured image after {}: {}", cause.text(), e.what()));
  }
  try {
    // With A at the target and B as replacement, the second swap brings B back here. If someone
    // wrote C to the target in between, C arrives instead and must be kept.
    if (steps.quick_hash(moved) == replacement_hash) return cause;
  } catch (const std::exception&) {
    // Unreadable is not proof that it is ours: it stays.
  }
  replacement.disarm();
  return DomainError::internal(fmt::format("A newer external image was preserved at {} while restoring after {}",
                                           moved.string(), cause.text()));
}

}  // namespace quillmarsh::services::images

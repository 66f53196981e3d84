// The SVP Manager graph the program trusts: the desktop bridge captures the
// graph SVP Manager chose, writes it as a snapshot file and publishes its
// record here; a processing session opened by the page always runs that
// graph, never one the page names.
//
// Thread-safety: every member may be called from any thread; the lock is
// held only to copy or replace the record, never while anyone waits.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quillmarsh::services::svp {

inline constexpr const char* MANAGER_SNAPSHOT_KIND = "manager_snapshot";

struct SvpGraphSnapshot {
  std::string kind = MANAGER_SNAPSHOT_KIND;
  std::uint64_t revision = 0;
  std::string snapshot_path;
  // SHA-256 of the snapshot file, lower-case hexadecimal.
  std::string snapshot_sha256;

  friend bool operator==(const SvpGraphSnapshot&, const SvpGraphSnapshot&) = default;
};

// The last published record; absent until the first publish.
class SvpGraphSlot {
 public:
  std::optional<SvpGraphSnapshot> copy() const;
  // Replaces the whole record.
  void publish(SvpGraphSnapshot snapshot);
  // Back to absent (the graph was taken away).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<SvpGraphSnapshot> record_;
};

}  // namespace quillmarsh::services::svp

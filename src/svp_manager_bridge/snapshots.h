// The Manager's scripts frozen into private, content-addressed files: the
// media pipeline and the SVP add-on's processing sessions only ever run such
// a copy, never the file SVP Manager may rewrite.
//
// Failures throw: std::system_error for the file system's own errors,
// SnapshotError with the fixed texts below.
#pragma once

#include "svp_manager_bridge/host_context.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace quillmarsh::svp_manager_bridge {

inline constexpr std::string_view SNAPSHOT_STATE_POISONED = "snapshot state poisoned";
inline constexpr std::string_view SNAPSHOT_ROOT_NOT_PRIVATE = "snapshot root is not a private directory";
inline constexpr std::string_view SNAPSHOT_ROOT_FOREIGN = "snapshot root is owned by another user";
inline constexpr std::string_view SNAPSHOT_REVISION_EXHAUSTED = "snapshot revision exhausted";
inline constexpr std::string_view INVALID_SNAPSHOT_PATH = "invalid snapshot path";
inline constexpr std::string_view SNAPSHOT_NOT_PREPARED = "snapshot revision was not prepared";
inline constexpr std::string_view INVALID_RUNTIME_PATH = "invalid runtime path";
inline constexpr std::string_view SCRIPT_TOO_LARGE = "SVP Manager script is too large";

// Larger scripts are refused before anything is written or counted.
inline constexpr std::size_t SCRIPT_SIZE_LIMIT = 8 * 1024 * 1024;

class SnapshotError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PreparedSnapshot {
  ManagerSnapshot snapshot;
  // False: the committed snapshot has the same bytes and is handed back.
  bool newly_prepared = false;
};

// Reads `script` (at most SCRIPT_SIZE_LIMIT bytes), and unless the committed
// snapshot has the same digest, writes it as the next revision's file in the
// root (made private first). Does not commit.
PreparedSnapshot prepare_snapshot(SvpSnapshotStore& store, const std::filesystem::path& script);

// Makes `snapshot` current, and publishes it, when no other preparation came
// after it.
void commit_snapshot(SvpSnapshotStore& store, const ManagerSnapshot& snapshot);

// The committed snapshot, or nothing (also when the store is broken).
std::optional<ManagerSnapshot> current_snapshot(SvpSnapshotStore& store);

// No snapshot is current any more (and none is published); files and
// counters stay.
void clear_snapshot(SvpSnapshotStore& store);

// `bytes` written whole over `path` through util::write_private_file_atomic;
// the last component must be a plain file name.
void write_runtime_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quillmarsh::svp_manager_bridge

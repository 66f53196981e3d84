// Turns the selected folders into the tag files an operation touches:
// media sharing one tag file (same stem, same folder however reached, names
// differing in case on a case-ignoring folder) form one group.
#pragma once

#include "services/context.h"
#include "services/wd14_sidecar/types.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <filesystem>
#include <vector>

namespace quillmarsh::services::wd14_sidecar {

struct SidecarWalk {
  std::map<std::string, SidecarGroup> groups;  // by group key, byte order
  std::uint64_t media_candidates = 0;
};

// Throws util::DomainError for the failures that make grouping unsafe.
SidecarWalk collect_sidecar_groups(const ServiceContext& context, const std::vector<DirectorySelection>& selections);

// The media path's tag file: its last extension replaced by "txt".
std::filesystem::path sidecar_path_for(const std::filesystem::path& media);

// Whether a folder ignores letter case, or why that cannot be told.
using CaseOutcome = std::variant<bool, std::string>;
CaseOutcome folder_ignores_case(const std::filesystem::path& canonical_folder);

namespace testing {
// What fstatfs and FS_IOC_GETFLAGS report, for file systems that cannot be
// mounted in a test. Empty: ask the system.
struct FileSystemFacts {
  std::optional<long> fs_type;
  std::optional<unsigned> inode_flags;
};
void set_file_system_facts(std::function<std::optional<FileSystemFacts>(int)> facts);
}  // namespace testing

}  // namespace quillmarsh::services::wd14_sidecar

// The records every tag-file operation passes around: which media share one
// tag file, what reading one gave, and the report a request answers with.
#pragma once

#include "util/domain_error.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillmarsh::services::wd14_sidecar {

// A tag file's meaning: distinct names in byte order of their UTF-8 (std::string
// compares bytes as unsigned char, a prefix first).
using TagSet = std::set<std::string>;

// Limits a hostile tag file cannot push past.
inline constexpr std::size_t kMaxSidecarBytes = 1048576;
inline constexpr std::size_t kMaxTagBytes = 1024;
inline constexpr std::size_t kMaxTags = 10000;
inline constexpr std::size_t kMaxSelections = 100;
inline constexpr std::size_t kMaxCandidates = 50000;
inline constexpr std::size_t kMaxDirectoryDatabases = 1000;
inline constexpr std::uint64_t kQueryBudget = 50000000;

struct DirectorySelection {
  std::string library_id;
  std::int64_t directory_id = 0;
  bool operator==(const DirectorySelection&) const = default;
};

enum class Wd14Operation { Import, Absorb, Export };
const char* operation_text(Wd14Operation operation);

struct Wd14Request {
  std::vector<DirectorySelection> directories;
  bool overwrite = false;
};

// One media file that maps to a tag file.
struct SidecarTarget {
  std::string library_id;
  std::string media_path;  // report text (sidecar_path_text)
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
  std::filesystem::path root;  // canonical path of its registered directory
};

// One tag file with every media file that maps to it. A group with messages
// is reported whole and its file is neither read nor written.
struct SidecarGroup {
  std::filesystem::path sidecar_path;
  std::vector<SidecarTarget> targets;
  std::vector<std::string> messages;
};

enum class SidecarStatus {
  Imported,
  Absorbed,
  Exported,
  SkippedMissing,
  SkippedExists,
  ImportedNotRemoved,
  FailedValidation,
  FailedRead,
  FailedDatabase,
  FailedWrite,
  ConflictingMediaStem,
};
const char* status_text(SidecarStatus status);

struct SidecarReportEntry {
  std::string sidecar_path;  // report text
  std::vector<SidecarTarget> targets;
  SidecarStatus status = SidecarStatus::FailedValidation;
  std::uint64_t tags_parsed = 0;
  std::uint64_t tags_added = 0;
  std::optional<std::string> error;
};

struct Wd14Summary {
  std::uint64_t directories = 0;
  std::uint64_t media_candidates = 0;
  std::uint64_t sidecars_found = 0;
  std::uint64_t sidecars_succeeded = 0;
  std::uint64_t sidecars_skipped = 0;
  std::uint64_t sidecars_failed = 0;
  std::uint64_t tags_parsed = 0;
  std::uint64_t tags_added = 0;
  std::uint64_t sidecars_written = 0;
  std::uint64_t sidecars_removed = 0;
};

struct Wd14OperationReport {
  Wd14Operation operation = Wd14Operation::Import;
  Wd14Summary summary;
  std::vector<SidecarReportEntry> results;
};

// Compact JSON, members in the report's fixed order.
std::string report_json(const Wd14OperationReport& report);

}  // namespace quillmarsh::services::wd14_sidecar

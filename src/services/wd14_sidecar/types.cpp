/*
 * Gives operations and statuses their fixed words and writes a finished report as compact JSON.
 * The report's values are passed on as they stand: nothing is recounted or checked against the
 * result entries, so the summary must be complete before the call.
 */
#include "services/wd14_sidecar/types.h"

#include <nlohmann/json.hpp>

namespace quillmarsh::services::wd14_sidecar {

// The words go into the report as its operation value, so changing one changes what readers of the
// JSON see. The switch has no default, which lets a compiler warn about an enumerator without a
// case; the last return serves values outside the enumeration.
const char* operation_text(Wd14Operation operation) {
  switch (operation) {
    case Wd14Operation::Import:
      return "import";
    case Wd14Operation::Absorb:
      return "absorb";
    case Wd14Operation::Export:
      return "export";
  }
  return "import";
}

// Built like operation_text, except that a value outside the enumeration reads as a failure and
// not as a success.
const char* status_text(SidecarStatus status) {
  switch (status) {
    case SidecarStatus::Imported:
      return "imported";
    case SidecarStatus::Absorbed:
      return "absorbed";
    case SidecarStatus::Exported:
      return "exported";
    case SidecarStatus::SkippedMissing:
      return "skipped_missing";
    case SidecarStatus::SkippedExists:
      return "skipped_exists";
    case SidecarStatus::ImportedNotRemoved:
      return "imported_not_removed";
    case SidecarStatus::FailedValidation:
      return "failed_validation";
    case SidecarStatus::FailedRead:
      return "failed_read";
    case SidecarStatus::FailedDatabase:
      return "failed_database";
    case SidecarStatus::FailedWrite:
      return "failed_write";
    case SidecarStatus::ConflictingMediaStem:
      return "conflicting_media_stem";
  }
  return "failed_validation";
}

std::string report_json(const Wd14OperationReport& report) {
  // The page and the scripts that read a report rely on its member order,
  // so the ordered flavour of the JSON library builds it.
  using Json = nlohmann::ordered_json;
  const auto& s = report.summary;
  // Members come out in the order they are first assigned, so moving one of these lines changes
  // the output.
  Json summary = Json::object();
  summary["directories"] = s.directories;
  summary["media_candidates"] = s.media_candidates;
  summary["sidecars_found"] = s.sidecars_found;
  summary["sidecars_succeeded"] = s.sidecars_succeeded;
  summary["sidecars_skipped"] = s.sidecars_skipped;
  summary["sidecars_failed"] = s.sidecars_failed;
  summary["tags_parsed"] = s.tags_parsed;
  summary["tags_added"] = s.tags_added;
  summary["sidecars_written"] = s.sidecars_written;
  summary["sidecars_removed"] = s.sidecars_removed;

  // Created explicitly as an array, as is targets below, because a default-made value would be
  // written as null instead of [] when there are no entries.
  Json results = Json::array();
  for (const auto& entry : report.results) {
    Json targets = Json::array();
    for (const auto& target : entry.targets) {
      Json one = Json::object();
      one["library_id"] = target.library_id;
      one["directory_id"] = target.directory_id;
      one["image_id"] = target.image_id;
      one["media_path"] = target.media_path;
      targets.push_back(std::move(one));
    }
    Json item = Json::object();
    item["sidecar_path"] = entry.sidecar_path;
    item["targets"] = std::move(targets);
    item["status"] = status_text(entry.status);
    item["tags_parsed"] = entry.tags_parsed;
    item["tags_added"] = entry.tags_added;
    // The key is present either way, with null for an entry that has no error, so readers need not
    // test for a missing member.
    item["error"] = entry.error ? Json(*entry.error) : Json(nullptr);
    results.push_back(std::move(item));
  }

  Json out = Json::object();
  out["operation"] = operation_text(report.operation);
  out["summary"] = std::move(summary);
  out["results"] = std::move(results);
  // Paths are already report text; an error may quote a name that is not
  // UTF-8, which must not cost the whole answer.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quillmarsh::services::wd14_sidecar

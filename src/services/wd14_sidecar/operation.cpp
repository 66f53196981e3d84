/*
 * Runs one import, absorb or export request from validation to a sorted report. run_wd14_operation
 * checks the request, takes the process-wide lock and calls run_locked, which drops repeated
 * selections, refuses hidden folders, collects the sidecar groups and sends each usable group to
 * the import or export function. Each group yields one entry, whose status feeds the summary
 * counters and the final order. Trouble with a single tag file ends up in its entry and lets the
 * other groups go on, while trouble with the request as a whole is thrown as a DomainError.
 */
#include "services/wd14_sidecar/operation.h"

#include "services/wd14_sidecar/file_safety.h"
#include "services/wd14_sidecar/pairing.h"
#include "services/wd14_sidecar/tag_import.h"
#include "services/wd14_sidecar/text_format.h"
#include "util/text.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quillmarsh::services::wd14_sidecar {

using util::DomainError;

namespace {

// One operation at a time in the whole process: two of them over folders
// that overlap would race on the same tag files and counters. An operation
// that unwinds with an unexpected failure may have left a tag file or a
// database half-way, so the lock stays broken until the program restarts.
struct OperationLock {
  std::mutex mutex;
  // Read and written only while mutex is held.
  bool broken = false;
};

OperationLock& operation_lock() {
  static OperationLock lock;
  return lock;
}

// One root per target, in target order and with repeats, since read_sidecar_safely requires the
// file to lie under each of them.
std::vector<std::filesystem::path> roots_of(const SidecarGroup& group) {
  std::vector<std::filesystem::path> roots;
  roots.reserve(group.targets.size());
  for (const auto& target : group.targets) roots.push_back(target.root);
  return roots;
}

SidecarReportEntry entry_for(const SidecarGroup& group, SidecarStatus status, std::uint64_t tags_parsed = 0,
                             std::uint64_t tags_added = 0, std::optional<std::string> error = std::nullopt) {
  // The path goes through sidecar_path_text because a file name need not be valid UTF-8, while the
  // report carries it as text.
  return SidecarReportEntry{sidecar_path_text(group.sidecar_path), group.targets, status, tags_parsed, tags_added,
                            std::move(error)};
}

std::string join_messages(const std::vector<std::string>& messages) {
  std::string joined;
  for (const auto& message : messages) {
    if (!joined.empty()) joined += "; ";
    joined += message;
  }
  return joined;
}

// Tag totals are added whatever the status, so tags stored before a failure still count. "Found"
// means that a file was met at the name: Absorbed raises found, succeeded and removed, whereas
// Exported raises succeeded and written but not found.
void count(Wd14Summary& summary, const SidecarReportEntry& entry) {
  summary.tags_parsed += entry.tags_parsed;
  summary.tags_added += entry.tags_added;
  switch (entry.status) {
    case SidecarStatus::Imported:
      ++summary.sidecars_found;
      ++summary.sidecars_succeeded;
      break;
    case SidecarStatus::Absorbed:
      ++summary.sidecars_found;
      ++summary.sidecars_succeeded;
      ++summary.sidecars_removed;
      break;
    case SidecarStatus::Exported:
      ++summary.sidecars_succeeded;
      ++summary.sidecars_written;
      break;
    case SidecarStatus::SkippedMissing:
      ++summary.sidecars_skipped;
      break;
    case SidecarStatus::SkippedExists:
      ++summary.sidecars_found;
      ++summary.sidecars_skipped;
      break;
    case SidecarStatus::ImportedNotRemoved:
    case SidecarStatus::FailedRead:
    case SidecarStatus::FailedDatabase:
      ++summary.sidecars_found;
      ++summary.sidecars_failed;
      break;
    case SidecarStatus::FailedValidation:
    case SidecarStatus::FailedWrite:
    case SidecarStatus::ConflictingMediaStem:
      ++summary.sidecars_failed;
      break;
  }
}

// Problems first, then what was left alone, then what worked: the page
// shows the report in this order so that a failure is never scrolled away.
int result_class(SidecarStatus status) {
  switch (status) {
    case SidecarStatus::SkippedMissing:
    case SidecarStatus::SkippedExists:
      return 1;
    case SidecarStatus::Imported:
    case SidecarStatus::Absorbed:
    case SidecarStatus::Exported:
      return 2;
    // A status not named above counts as a problem and sorts to the top, so a newly added one has
    // to be listed here if it means success or a skip.
    default:
      return 0;
  }
}

// Keeps the first occurrence of each selection and so the caller's order. The search is quadratic,
// which is acceptable because run_wd14_operation has already capped the list at kMaxSelections.
std::vector<DirectorySelection> distinct_selections(const std::vector<DirectorySelection>& selections) {
  std::vector<DirectorySelection> distinct;
  for (const auto& selection : selections)
    if (std::find(distinct.begin(), distinct.end(), selection) == distinct.end()) distinct.push_back(selection);
  return distinct;
}

// A hidden folder answers exactly like one without a database, so a
// restricted caller cannot tell the two apart. A library that is not
// mounted is left to the walk, which names it.
void refuse_hidden(const ServiceContext& context, const std::vector<DirectorySelection>& selections,
                   const visibility::Viewer& viewer) {
  if (viewer.unrestricted()) return;
  for (const auto& selection : selections) {
    const auto library = context.libraries.get_library(selection.library_id);
    if (!library) continue;
    // The text has to stay identical to the one take_candidates throws for a missing database; any
    // difference would reveal that the folder exists.
    if (!visibility::is_directory_visible(*library, selection.directory_id, viewer))
      throw DomainError::not_found("Directory database not found for " + util::clip_for_echo(selection.library_id) + ":" +
                                   std::to_string(selection.directory_id));
  }
}

// Must be called with the operation lock held. It has no failure handling of its own: what it
// throws decides in run_wd14_operation whether the lock stays usable.
Wd14OperationReport run_locked(const ServiceContext& context, Wd14Operation operation, const Wd14Request& request,
                               const std::optional<visibility::Viewer>& viewer) {
  const auto selections = distinct_selections(request.directories);
  // Comes before the walk, because the walk opens databases and may create probe files in the
  // selected folders.
  if (viewer) refuse_hidden(context, selections, *viewer);

  Wd14OperationReport report;
  report.operation = operation;
  report.summary.directories = selections.size();

  const SidecarWalk walk = collect_sidecar_groups(context, selections);
  report.summary.media_candidates = walk.media_candidates;

  // One budget for the whole request, passed by reference, so each group starts with what the
  // groups before it left over.
  std::uint64_t budget = kQueryBudget;
  report.results.reserve(walk.groups.size());
  for (const auto& [key, group] : walk.groups) {
    SidecarReportEntry entry;
    // A group with a recorded problem is neither read nor written, even if only one of its several
    // media files caused the message.
    if (!group.messages.empty()) {
      entry = entry_for(group, SidecarStatus::FailedValidation, 0, 0, join_messages(group.messages));
    } else if (operation == Wd14Operation::Export) {
      entry = export_sidecar_group(context, group, request.overwrite);
    } else {
      entry = import_sidecar_group(context, group, operation == Wd14Operation::Absorb, budget);
    }
    // Counting has to come before the move, which leaves the entry's contents unspecified.
    count(report.summary, entry);
    report.results.push_back(std::move(entry));
  }

  // Groups arrive in the order of their binary keys, which means nothing to a reader. After
  // sorting, a failed "b.txt" (class 0) precedes a skipped "c.txt" (class 1) and an imported
  // "a.txt" (class 2).
  std::stable_sort(report.results.begin(), report.results.end(),
                   [](const SidecarReportEntry& a, const SidecarReportEntry& b) {
                     const int class_a = result_class(a.status);
                     const int class_b = result_class(b.status);
                     if (class_a != class_b) return class_a < class_b;
                     // std::string compares its bytes as unsigned char.
                     return a.sidecar_path < b.sidecar_path;
                   });
  return report;
}

}  // namespace

Wd14OperationReport run_wd14_operation(const ServiceContext& context, Wd14Operation operation,
                                       const Wd14Request& request, const std::optional<visibility::Viewer>& viewer) {
  if (request.directories.empty()) throw DomainError::invalid("Select at least one registered directory");
  // Counts the selections as sent, before repeats are dropped. These checks run ahead of the lock,
  // so a malformed request is turned away without waiting for a running operation.
  if (request.directories.size() > kMaxSelections)
    throw DomainError::invalid("At most " + std::to_string(kMaxSelections) + " directories may be processed at once");
  if (request.overwrite && operation != Wd14Operation::Export)
    throw DomainError::invalid("overwrite is only valid for export");

  auto& lock = operation_lock();
  // Held until the report is complete, so a second request waits here for the whole of the first.
  std::unique_lock guard(lock.mutex);
  if (lock.broken) throw DomainError::internal("WD14 operation lock is poisoned");
  try {
    return run_locked(context, operation, request, viewer);
  } catch (const DomainError&) {
    // A DomainError is an expected refusal and leaves the lock usable. Rethrowing with a bare
    // throw keeps the original exception object.
    throw;
  } catch (...) {
    // Set while guard still holds the mutex, so the next request to get the lock is certain to see
    // it.
    lock.broken = true;
    throw;
  }
}

// Reads and parses the file once, then gives the same tags to each target in turn. The file is
// claimed for removal only after the last target has succeeded, so a database failure leaves it in
// place for another attempt.
SidecarReportEntry import_sidecar_group(const ServiceContext& context, const SidecarGroup& group, bool absorb,
                                        std::uint64_t& budget) {
  const auto roots = roots_of(group);
  const auto outcome = read_sidecar_safely(group.sidecar_path, roots);
  if (std::holds_alternative<SidecarMissing>(outcome)) return entry_for(group, SidecarStatus::SkippedMissing);
  if (const auto* failed = std::get_if<SidecarReadFailed>(&outcome))
    return entry_for(group, SidecarStatus::FailedRead, 0, 0, failed->message);
  // Refers into outcome, which must live until the claim below compares the file on disk with this
  // device, inode and content.
  const auto& read = std::get<SidecarRead>(outcome);

  auto parsed = parse_sidecar_text(read.bytes);
  if (const auto* message = std::get_if<std::string>(&parsed))
    return entry_for(group, SidecarStatus::FailedRead, 0, 0, *message);
  const auto& tags = std::get<TagSet>(parsed);
  const std::uint64_t tag_count = tags.size();

  std::uint64_t added = 0;
  for (const auto& target : group.targets) {
    const auto library = context.libraries.get_library(target.library_id);
    if (!library)
      return entry_for(group, SidecarStatus::FailedDatabase, tag_count, added,
                       DomainError::not_found("Library '" + util::clip_for_echo(target.library_id) + "' not found or not mounted").text());
    const auto result = import_sidecar_tags(*library, target.directory_id, target.image_id, tags, budget);
    // Added before the error check so that a partial result is still reported. If the first target
    // adds 4 tags and the second adds 1 and then fails, the entry says FailedDatabase with 5
    // added; later targets are not tried, and nothing here undoes the earlier ones.
    added += result.tags_added;
    if (result.error) return entry_for(group, SidecarStatus::FailedDatabase, tag_count, added, result.error->text());
  }

  if (!absorb) return entry_for(group, SidecarStatus::Imported, tag_count, added);
  auto kept = claim_sidecar_for_removal(group.sidecar_path, roots, read);
  // The tags are stored at this point, so a failed removal has its own status and keeps both tag
  // counts next to the message.
  if (kept) return entry_for(group, SidecarStatus::ImportedNotRemoved, tag_count, added, std::move(*kept));
  return entry_for(group, SidecarStatus::Absorbed, tag_count, added);
}

}  // namespace quillmarsh::services::wd14_sidecar

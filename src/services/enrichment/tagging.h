// The tag task: asks the Auto Tagger add-on's sidecar to predict the tags of
// one image and stores the prediction.
//
// Tag names live in the library database (`tags`, with each tag's usage
// count `post_count`); an image's links to them live in its directory's
// database (`image_tags`). Storing a prediction replaces the image's
// automatic links (is_manual = 0) and never touches its manual ones, then
// recounts `post_count` of every tag whose links changed over all directory
// databases of the library, and keeps the directory's `tagged_count` in step
// when the image gained its first link or lost its last.
//
// Storage is one prediction at a time in the whole process (the persistence
// lock), and recounts one at a time (the count refresh lock, always taken
// inside the persistence lock when both are held). A failure other than a
// util::DomainError that escapes while one of them is held may have left its
// work half done, so the lock is then broken for good: every later caller
// fails with that lock's own text.
//
// Every function here is blocking (SQLite, file access, the wait for the
// sidecar): call it from a queue worker or the blocking pool. Failures are
// thrown as util::DomainError with the texts the task's record keeps.
#pragma once

#include "db/library.h"
#include "services/sidecar_access.h"
#include "services/task_queue.h"
#include "util/domain_error.h"

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh::services::task_queue {

// The add-on whose sidecar predicts tags.
inline constexpr std::string_view kAutoTaggerId = "auto-tagger";
// The most of a sidecar's answer that is read; a longer one counts as a
// failure to reach it.
inline constexpr std::size_t kMaxTaggerAnswerBytes = 16 * 1024 * 1024;
// An error answer's text is cut to this many characters in the message.
inline constexpr std::size_t kMaxTaggerErrorChars = 2048;

// One tag of a prediction: a normalised, non-empty name, one of the five
// categories, and a confidence from 0 to 1.
struct PredictedTag {
  std::string name;
  std::string category;
  double confidence = 0;

  bool operator==(const PredictedTag&) const = default;
};

struct TagTaskOptions {
  // The whole exchange with the sidecar: connecting, sending, waiting and
  // reading the answer.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
};

// Tags image `request.image_id` of directory `request.directory_id` of
// `library`: finds a file of it, completes at once for a video, else asks the
// sidecar `sidecars` gives for kAutoTaggerId (an empty lookup: not running),
// checks the answer and stores it. Logs "[TaskQueue] Tagged directory #D
// image #I with N automatic tags", N counting the answer's tags before names
// that normalise alike were merged.
void run_tag_task(const SidecarLookup& sidecars, const db::library::Library& library,
                  const task_queue::TagRequest& request, const TagTaskOptions& options = {});

// The queue's tag body over `sidecars`.
std::function<void(const task_queue::TaskRun&, const task_queue::TagRequest&)> make_tag_task_body(
    SidecarLookup sidecars, TagTaskOptions options = {});

// The first recorded path of the image, in file-row order, that is marked
// present, not discarded, not on an offline drive, and is a regular file now
// (links followed). NotFound "No available file for image {} in directory {}"
// when none is.
std::string find_available_image_path(const db::library::Library& library, std::int64_t directory_id,
                                      std::int64_t image_id);

// The elements of an answer's `tags` array as predicted tags: names trimmed
// of Unicode white space and normalised as the tag catalogue does, one entry
// per name (a later element replaces an earlier one only with a strictly
// greater confidence), in byte order of the names. One bad element rejects
// them all.
std::vector<PredictedTag> parse_predicted_tags(const nlohmann::json& elements);

// Stores `tags` as the automatic tags of the image, under the persistence
// lock: the tag names first (a new name gets the predicted category; an
// existing one keeps its own), then the image's links. When the links cannot
// be replaced, the tags this call created and nothing uses are removed again
// and the error is raised. Failures of the recount and of the directory's
// tagged count afterwards are logged; the prediction stays stored.
void persist_predicted_tags(const db::library::Library& library, std::int64_t directory_id, std::int64_t image_id,
                            const std::vector<PredictedTag>& tags);

// Whether the image had any link (manual or automatic) before a replacement
// and has any after it.
struct LinkChange {
  bool linked_before = false;
  bool linked_after = false;
};

// In one transaction on the directory database: the image's automatic links
// (whose tag ids join `touched`) give way to `links` (tag id, confidence); a
// tag the image has as a manual link keeps that link as it is. On failure
// the directory database is left as it was.
LinkChange replace_automatic_image_tags(SQLite::Database& directory, std::int64_t image_id,
                                        std::set<std::int64_t>& touched,
                                        const std::vector<std::pair<std::int64_t, double>>& links);

// Deletes those of `tag_ids` that no directory database of the library links
// to and whose post_count is 0 (tags a failed attempt created). A directory
// database that cannot be opened is passed over.
void remove_orphaned_new_tags(const db::library::Library& library, const std::vector<std::int64_t>& tag_ids);

// Sets post_count of each of `tag_ids` to its number of links over the
// directory databases of the library that can be read now (each one that
// cannot is skipped with a warning), under the count refresh lock.
void refresh_tag_post_counts(const db::library::Library& library, const std::set<std::int64_t>& tag_ids);

// A process-wide lock of tag storage that breaks when work it guards fails
// in a way its own errors do not describe.
class TagStorageLock {
 public:
  explicit TagStorageLock(std::string poisoned_text) : poisoned_text_(std::move(poisoned_text)) {}
  TagStorageLock(const TagStorageLock&) = delete;
  TagStorageLock& operator=(const TagStorageLock&) = delete;

  // Runs `work` holding the lock. Throws DomainError (Internal) with the
  // lock's text when it is broken; an exception from `work` that is no
  // DomainError breaks it and goes on.
  template <class Work>
  decltype(auto) hold(Work&& work) {
    std::lock_guard guard(mutex_);
    if (poisoned_) throw util::DomainError::internal(poisoned_text_);
    try {
      return std::forward<Work>(work)();
    } catch (const util::DomainError&) {
      throw;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::string poisoned_text_;
};

// "Tag persistence lock was poisoned".
TagStorageLock& tag_persistence_lock();
// "Tag count refresh lock was poisoned".
TagStorageLock& tag_count_refresh_lock();

}  // namespace quillmarsh::services::task_queue

// Work that follows a change to the records and may come a moment after it:
//
// - a directory's counters whose recount failed (a busy database, a pool
//   wait) are recounted again until a recount succeeds, so a failure never
//   leaves them wrong until the next change;
// - the thumbnails of removed images are deleted once no image of the
//   library shows their content. That check asks every directory database of
//   the library; it is made here, for all the thumbnails released meanwhile
//   at once, so that removing one file never waits for the whole library.
//
// The work runs in order on a thread of its own, which ends when no work is
// left (and at the end of the process, dropping what still waits); work that
// could not be done for a passing reason is tried again after a growing
// pause (at most five seconds) until it is done. Thread-safe; the calls
// never wait for the work.
#pragma once

#include "db/library.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::services::file_tracker {

// Whether an error's text names a passing reason: a wait for a pooled
// connection that ran out, or a database that was busy or locked.
bool is_passing_failure(std::string_view error_text);

// Recounts `directory_id`'s counters (recount_directory) until a recount
// succeeds or fails for a reason that is not passing.
void recount_later(const db::library::Library& library, std::int64_t directory_id);

// Deletes the thumbnails (and failure markers) of `hashes` that no image of
// `library` shows, once every database of the library could be asked.
void release_thumbnails_later(db::library::LibraryHandle library, std::vector<std::string> hashes);

// Whether nothing is waiting or running, waiting for it at most `within`.
bool follow_ups_idle(std::chrono::milliseconds within);

}  // namespace quillmarsh::services::file_tracker

// Watch history: the saved playback position of each video, kept in the
// primary library's watch_history for every library (locate.h says how a
// position is keyed), read, saved and forgotten one at a time, listed as the
// continue-watching list of unfinished videos, and cleared as a whole.
//
// A position is part of its directory's content: a viewer that may not see
// the directory (services/visibility.h) is told the same not-found as for a
// missing image, and clearing forgets only what the viewer may see. Rows of
// the older layout are read, replaced on save and forgotten together with
// the locator they resolve to.
//
// Failures are util::DomainError; the functions marked blocking run on the
// blocking pool, each in one task: locating, legacy matching, visibility and
// statements together.
#pragma once

#include "services/context.h"
#include "services/visibility.h"
#include "services/watch_history/locate.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::services::watch_history {

// What a caller names of a locator; either part may be left out, and the
// image is then looked for (locate.h).
struct LocatorRequest {
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
};

// How far a video was played, in seconds.
struct Playback {
  double position = 0.0;
  double duration = 0.0;
};

// The share of a video after which it counts as watched.
inline constexpr double COMPLETED_AT = 0.9;

// Watched: a known duration and at least COMPLETED_AT of it played.
bool is_completed(const Playback& playback);

// Nothing played yet (neither a position nor a duration): a save keeps
// nothing, whatever its locator says.
bool nothing_played(const Playback& playback);

// The share played; 0 without a known duration.
double progress_of(const Playback& playback);

// One position as a caller sees it.
struct WatchRecord {
  std::int64_t image_id = 0;
  Playback playback;
  bool completed = false;
  std::optional<std::string> last_watched;
  Locator locator;
};

// The locator of a save named both in the query and in the body: each part
// from the query when given there, else from the body. Parts given in both
// must be the same as sent ("primary" and the primary library's uuid are
// different texts). Invalid "Watch history directory locator does not match
// request body", then "Watch history library locator does not match request
// body".
LocatorRequest save_locator(const LocatorRequest& query, const LocatorRequest& body);

// The image's position; the zero record (no last_watched) when it has none.
// A modern row wins over a legacy one. NotFound "Image {} was not found"
// when it cannot be located or its directory is hidden from `viewer`;
// Internal with the database's own text when the row cannot be read.
// Blocking.
WatchRecord read_position(const ServiceContext& context, const LocatorRequest& locator, std::int64_t image_id,
                          const visibility::Viewer& viewer);

// Saves the image's position at its locator (the legacy rows it resolves to
// are replaced), stamped now; the record answered has no last_watched.
// NotFound "Image {} was not found at the requested watch-history locator"
// when it cannot be located or its directory is hidden. Blocking.
WatchRecord save_position(const ServiceContext& context, const LocatorRequest& locator, std::int64_t image_id,
                          const Playback& playback, const visibility::Viewer& viewer);

// Forgets the image's position (with the legacy rows it resolves to) and
// answers its locator. With both parts named the row itself is meant: the
// image is not looked up, so the position of an image that is gone can
// still be forgotten (NotFound "Library {} was not found" for an unknown
// library). Otherwise NotFound "Image {} was not found" as for a read.
// NotFound "No watch history for image {}" when nothing was there or the
// named directory is hidden. Blocking.
Locator forget_position(const ServiceContext& context, const LocatorRequest& locator, std::int64_t image_id,
                        const visibility::Viewer& viewer);

// Forgets every position the viewer may see and answers how many rows went.
// The unrestricted viewer forgets all of them; any other only those of
// directories it may see, never rows it cannot place (no library, no
// directory, a library not mounted now). Blocking.
std::int64_t clear_history(const ServiceContext& context, const visibility::Viewer& viewer);

// The continue-watching list's length: 20 when not asked, else 1 to 100.
std::int64_t continue_watching_limit(std::optional<std::int64_t> asked);

// Up to `limit` unfinished positions (some of the video played, not
// completed), the newest first and, at equal times, the later row first:
// only those that locate, in a directory the viewer may see whose folder
// is there now (a folder on a drive that is not attached has nothing to
// resume). Rows whose values do not read as their columns' types are passed
// over. Blocking.
std::vector<WatchRecord> continue_watching(const ServiceContext& context, std::int64_t limit,
                                           const visibility::Viewer& viewer);

}  // namespace quillmarsh::services::watch_history

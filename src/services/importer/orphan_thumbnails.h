// The sweep of a library's thumbnails folder for thumbnails that no image
// of the library shows any more (left behind by removals that kept them,
// or by a run that was stopped).
//
// A thumbnail is kept when an image of the library (any directory database,
// or the library database's own images table) has content that names it.
// The sweep is careful in two ways, since deleting a thumbnail that is still
// wanted costs a decode, or shows a broken tile:
//
// - it deletes nothing when one of the databases cannot be read: without
//   all of them it cannot know what is wanted (a warning names the one);
// - it never deletes a file changed after the sweep began: an import may be
//   writing a thumbnail whose image it recorded after the sweep read that
//   database.
//
// Only files named "*.webp" are candidates; the memories of content that
// makes no thumbnail ("*.failed") and anything else stay. Blocking.
//
// Log target "quillmarsh_lib::routes::directories".
#pragma once

#include "db/library.h"

#include <cstdint>

namespace quillmarsh::services::importer {

// The number of thumbnails deleted. Never throws for a database or a file
// it cannot handle (it deletes less instead).
std::int64_t sweep_orphan_thumbnails(const db::library::Library& library);

}  // namespace quillmarsh::services::importer

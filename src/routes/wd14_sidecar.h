// The /api/settings/wd14-sidecar nest: tag files beside pictures, moved in
// and out of the libraries. Relative to its mount prefix:
//   POST /import   tags of each picture's .txt file added to the picture
//   POST /absorb   the same, then each fully imported .txt file deleted
//   POST /export   each picture's tags written into its .txt file
// All three take {"directories":[{"library_id","directory_id"}...],
// "overwrite"?} and answer the operation's report. They need the built-in
// add-on "WD14 Text Sidecars" installed; the host machine's area.
//
// An operation over tens of thousands of files runs for minutes: the server
// bounds only how long reading a request takes, never a handler's work, and
// the page's client sets no time limit on these requests.
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::wd14_sidecar {

server::SubRouter router();

}  // namespace quillmarsh::routes::wd14_sidecar

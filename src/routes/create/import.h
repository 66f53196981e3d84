// POST /api/create/import: saves a finished picture of a studio session into
// an image directory of a library.
//
// The handler does what waits on the network, in this order: the creation
// credential; the body (at most IMPORT_BODY_LIMIT bytes, one JSON object
// with `session_id`, `output_id`, `library_id` and `directory_id`, nothing
// given twice, nothing after it); the two ids; the library; the directory
// (hidden from the caller counts as missing); then, and only then, the
// controller: its provenance of the output (its metadata when it has
// none), then the picture itself, streamed into an OutputTempFile in the
// destination folder, counted and hashed as it arrives. The rest (checks,
// naming, sidecar, importer, ledger) is services::create's placement step
// on the blocking pool, whose answer is the route's.
//
// The temporary file never outlives the request: every failure removes it
// before the answer goes, and a request whose coroutine is dropped drops
// it too. A download that receives nothing for the stall limit of the
// program's state (60 s) is given up as interrupted.
#pragma once

#include "server/http.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillmarsh::routes::create {

inline constexpr std::size_t IMPORT_BODY_LIMIT = 65'536;
// The largest picture that is saved; exactly this many bytes are accepted.
inline constexpr std::uint64_t OUTPUT_DOWNLOAD_LIMIT = 268'435'456;

// 1 to 128 characters, each an ASCII letter or digit, "-" or "_".
bool is_valid_output_token(std::string_view text);

boost::asio::awaitable<server::Response> import_output(server::RequestContext& context);

}  // namespace quillmarsh::routes::create

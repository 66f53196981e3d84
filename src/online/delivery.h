// Delivering a publication: each deliverable target of a TarvoBooru source
// gets one multipart upload of the snapshot and the picture's file, one
// target after another, the file streamed from disk (never held whole) and
// hashed again as it goes out; each target's outcome is recorded.
#pragma once

#include "services/visibility.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>

namespace quillmarsh::app { struct AppState; }

namespace quillmarsh::online {

// The delivery answer {"publication_id","targets"}. Throws server::AppError
// (a publication whose folder is hidden from `viewer`: 404 "Publication not found").
boost::asio::awaitable<nlohmann::json> deliver_publication(const app::AppState& state,
                                                           const std::string& publication_id,
                                                           const services::visibility::Viewer& viewer);

}  // namespace quillmarsh::online

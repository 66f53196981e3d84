// The probe: the source answers a one-post search, TarvoBooru's capabilities
// document sets `upload`, the time is recorded and the connections verified.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>

namespace quillmarsh::app { struct AppState; }

namespace quillmarsh::online {

// {"capabilities":{...},"last_probe_at":T,"ok":true}. Throws server::AppError.
boost::asio::awaitable<nlohmann::json> probe_source(const app::AppState& state, const std::string& source_id);

}  // namespace quillmarsh::online

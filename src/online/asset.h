// The asset proxy: a cached post's media variant relayed through the
// program's own server (ranges passed on, headers copied only when safe).
#pragma once

#include "online/items.h"
#include "online/sources.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace quillmarsh::app { struct AppState; }

namespace quillmarsh::online {

// Throws server::AppError (404 "Remote item is not in the browse cache",
// 500 "Remote item cache is corrupt", database errors). Blocking.
RemoteItem load_cached_item(const std::filesystem::path& data_dir, const std::string& source_id,
                            const std::string& post_id);

// The relayed answer for GET .../items/{post_id}/asset/{kind}: status,
// copied headers, the safety headers, the streamed body. Throws server::AppError.
boost::asio::awaitable<server::Response> relay_asset(const app::AppState& state, const std::string& source_id,
                                                     const std::string& post_id, const std::string& kind,
                                                     std::optional<std::string> range);

}  // namespace quillmarsh::online

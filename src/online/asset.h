// The asset proxy: a cached post's media variant relayed through the
// program's own server (ranges passed on, headers copied only when safe).
#pragma once

#include "online/client.h"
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

// The range value passed on to the board: only "bytes=..." in visible ASCII
// (tab allowed); anything else goes nowhere, without an error.
std::optional<std::string> forwardable_range(const std::optional<std::string>& range);

// A media variant's answer from the board: a 2xx whose body has not been
// read yet (read it with remote_media_pieces). Redirects are followed by
// hand, at most three, each target checked before it is asked; the
// source's credential goes only to the source's own origin. Throws
// server::AppError: 400 "Invalid remote asset URL", "Invalid source URL";
// 503 "Remote media exceeded redirect limit", "Remote redirect omitted
// Location", "Remote redirect was invalid", "Remote media exceeds size
// limit", "Remote media returned <status>", the transport's own text; the
// address check's and the credential's refusals.
boost::asio::awaitable<RemoteAnswer> fetch_remote_media(const app::AppState& state, const RemoteSource& source,
                                                        const std::string& asset_url,
                                                        std::optional<std::string> range);

// The relayed answer for GET .../items/{post_id}/asset/{kind}: status,
// copied headers, the safety headers, the streamed body. Throws server::AppError.
boost::asio::awaitable<server::Response> relay_asset(const app::AppState& state, const std::string& source_id,
                                                     const std::string& post_id, const std::string& kind,
                                                     std::optional<std::string> range);

}  // namespace quillmarsh::online

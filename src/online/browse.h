// Browsing a source through the page and item caches, and the JSON fetch
// that browse and probe share (redirects followed by hand, each hop checked).
#pragma once

#include "online/providers.h"
#include "online/sources.h"
#include "online/url.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quillmarsh::app { struct AppState; }

namespace quillmarsh::online {

struct RemoteJson {
  nlohmann::json value;
  std::optional<std::string> etag;
};

// Throws server::AppError.
boost::asio::awaitable<RemoteJson> fetch_remote_json(const app::AppState& state, const url::Url& url,
                                                     const RemoteSource& source);

struct BrowseQuery {
  std::string q;
  std::uint32_t page = 1;
  std::uint32_t per_page = 40;
};

// The page answered (fresh, or the saved copy with stale true). Throws server::AppError.
boost::asio::awaitable<RemotePage> browse_source(const app::AppState& state, const std::string& source_id,
                                                 BrowseQuery query);

}  // namespace quillmarsh::online

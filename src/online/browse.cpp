#include "online/browse.h"
#include <stdexcept>
namespace quillmarsh::online {
boost::asio::awaitable<RemoteJson> fetch_remote_json(const app::AppState&, const url::Url&, const RemoteSource&) { throw std::logic_error("browse: not built"); co_return RemoteJson{}; }
boost::asio::awaitable<RemotePage> browse_source(const app::AppState&, const std::string&, BrowseQuery) { throw std::logic_error("browse: not built"); co_return RemotePage{}; }
}

#include "online/asset.h"
#include <stdexcept>
namespace quillmarsh::online {
RemoteItem load_cached_item(const std::filesystem::path&, const std::string&, const std::string&) { throw std::logic_error("asset: not built"); }
boost::asio::awaitable<server::Response> relay_asset(const app::AppState&, const std::string&, const std::string&, const std::string&, std::optional<std::string>) { throw std::logic_error("asset: not built"); co_return server::Response{}; }
}

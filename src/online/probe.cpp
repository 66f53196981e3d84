#include "online/probe.h"
#include <stdexcept>
namespace quillmarsh::online {
boost::asio::awaitable<nlohmann::json> probe_source(const app::AppState&, const std::string&) { throw std::logic_error("probe: not built"); co_return nlohmann::json{}; }
}

#include "online/delivery.h"

#include "app/state.h"

#include <stdexcept>

namespace quillmarsh::online {

boost::asio::awaitable<nlohmann::json> deliver_publication(const app::AppState&, const std::string&,
                                                           const services::visibility::Viewer&) {
  throw std::logic_error("deliver_publication not built");
  co_return nlohmann::json{};
}

}  // namespace quillmarsh::online

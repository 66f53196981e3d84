#include "online/connections.h"
#include <stdexcept>
namespace quillmarsh::online {
nlohmann::json list_connections(const std::filesystem::path&, const std::string&) { throw std::logic_error("connections: not built"); }
nlohmann::json create_connection(const std::filesystem::path&, const std::string&, const ConnectionRequest&) { throw std::logic_error("connections: not built"); }
void delete_connection(const std::filesystem::path&, const std::string&, const std::string&) { throw std::logic_error("connections: not built"); }
}

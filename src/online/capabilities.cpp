#include "online/capabilities.h"
#include <stdexcept>
namespace quillmarsh::online {
SourceCapabilities creation_capabilities(std::string_view) { throw std::logic_error("capabilities: not built"); }
SourceCapabilities fallback_capabilities() { throw std::logic_error("capabilities: not built"); }
std::string write_capabilities(const SourceCapabilities&) { throw std::logic_error("capabilities: not built"); }
std::optional<SourceCapabilities> read_capabilities(std::string_view) { throw std::logic_error("capabilities: not built"); }
nlohmann::json capabilities_json(const SourceCapabilities&) { throw std::logic_error("capabilities: not built"); }
}

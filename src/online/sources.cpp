#include "online/sources.h"
#include <stdexcept>
namespace quillmarsh::online {
nlohmann::ordered_json source_json(const RemoteSource&) { throw std::logic_error("sources: not built"); }
std::string normalize_base_url(const std::string&, bool) { throw std::logic_error("sources: not built"); }
RemoteSource create_source(const std::filesystem::path&, const SourceRequest&, bool) { throw std::logic_error("sources: not built"); }
std::vector<RemoteSource> list_sources(const std::filesystem::path&) { throw std::logic_error("sources: not built"); }
RemoteSource load_source(const std::filesystem::path&, const std::string&) { throw std::logic_error("sources: not built"); }
RemoteSource update_source(const std::filesystem::path&, const std::string&, const SourcePatch&) { throw std::logic_error("sources: not built"); }
void delete_source(const std::filesystem::path&, const std::string&) { throw std::logic_error("sources: not built"); }
}

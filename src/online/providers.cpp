#include "online/providers.h"
#include <stdexcept>
namespace quillmarsh::online {
std::string write_remote_page(const RemotePage&) { throw std::logic_error("providers: not built"); }
std::optional<RemotePage> read_remote_page(std::string_view) { throw std::logic_error("providers: not built"); }
std::string build_search_path(std::string_view, std::string_view, std::uint32_t, std::uint32_t) { throw std::logic_error("providers: not built"); }
RemotePage parse_remote_page(std::string_view, const std::string&, const std::string&, const nlohmann::json&, std::uint32_t, std::uint32_t) { throw std::logic_error("providers: not built"); }
void apply_rating_policy(RemotePage&, std::string_view, bool) { throw std::logic_error("providers: not built"); }
}

#include "online/url.h"
#include <stdexcept>
namespace quillmarsh::online::url {
std::string Url::href() const { throw std::logic_error("url: not built"); }
std::optional<Url> parse(std::string_view, const Url*) { throw std::logic_error("url: not built"); }
std::optional<std::uint16_t> default_port(std::string_view) { throw std::logic_error("url: not built"); }
std::optional<std::uint16_t> effective_port(const Url&) { throw std::logic_error("url: not built"); }
std::string host_for_connect(const Url&) { throw std::logic_error("url: not built"); }
std::string form_encode(std::string_view) { throw std::logic_error("url: not built"); }
}

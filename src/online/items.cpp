#include "online/items.h"
#include <stdexcept>
namespace quillmarsh::online {
std::string write_remote_item(const RemoteItem&) { throw std::logic_error("items: not built"); }
void append_remote_item(std::string&, const RemoteItem&) { throw std::logic_error("items: not built"); }
RemoteItem read_remote_item(std::string_view) { throw std::logic_error("items: not built"); }
RemoteItem read_remote_item_value(const nlohmann::json&) { throw std::logic_error("items: not built"); }
}

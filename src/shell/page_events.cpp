#include "shell/page_events.h"

namespace quillmarsh::shell::page_events {

std::string dispatch_script(std::string_view event, const Json& payload) {
  const auto name = Json(std::string(event)).dump(-1, ' ', false, Json::error_handler_t::replace);
  const auto value = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  return "window.__QUILLMARSH_SHELL__ && window.__QUILLMARSH_SHELL__.dispatch(" + name + ", " + value + ")";
}

}  // namespace quillmarsh::shell::page_events

/*
 * Builds the JavaScript call that hands an event to the page; the Json form serialises its payload
 * and leaves the assembly to the text form.
 */
#include "shell/page_events.h"

namespace quillmarsh::shell::page_events {

std::string dispatch_script(std::string_view event, const Json& payload) {
  return dispatch_script_text(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string dispatch_script_text(std::string_view event, std::string_view payload_text) {
  // Dumping the name as JSON quotes and escapes it, so a quote inside cannot end the literal
  // early.
  const auto name = Json(std::string(event)).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string script = "window.__QUILLMARSH_SHELL__ && window.__QUILLMARSH_SHELL__.dispatch(";
  script += name;
  script += ", ";
  script += payload_text;
  script += ")";
  return script;
}

}  // namespace quillmarsh::shell::page_events

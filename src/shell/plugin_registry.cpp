/*
 * Keeps the table from command identifier to handler and fills it from the plugins' register
 * functions. Handlers added as synchronous are wrapped so that their return value resolves the
 * call, and the argument helpers throw on bad input.
 */
#include "shell/plugin_registry.h"

#include "shell/plugins/app_info.h"
#include "shell/plugins/desktop.h"
#include "shell/plugins/dialog.h"
#include "shell/plugins/http.h"
#include "shell/plugins/window_commands.h"

#include <stdexcept>

namespace quillmarsh::shell {

void PluginRegistry::add(std::string command, PluginHandler handler) {
  // A second registration under the same identifier replaces the first.
  handlers_.insert_or_assign(std::move(command), std::move(handler));
}

void PluginRegistry::add_sync(std::string command, std::function<Json(PluginCall&)> handler) {
  // If the handler throws, resolve is not reached and the exception passes to whoever invoked the
  // wrapper.
  add(std::move(command), [handler = std::move(handler)](PluginCall& call) { call.responder->resolve(handler(call)); });
}

const PluginHandler* PluginRegistry::find(std::string_view command) const {
  // The map's transparent std::less<> lets a string_view be looked up without building a string.
  auto found = handlers_.find(command);
  return found == handlers_.end() ? nullptr : &found->second;
}

PluginRegistry build_plugin_registry() {
  PluginRegistry registry;
  plugins::register_app_info(registry);
  plugins::register_desktop(registry);
  plugins::register_dialog(registry);
  plugins::register_http(registry);
  plugins::register_window_commands(registry);
  return registry;
}

const Json& required_arg(const Json& args, const char* name) {
  auto found = args.find(name);
  // An explicit null counts as missing. The reference returned points into args, which must
  // outlive it.
  if (found == args.end() || found->is_null()) throw std::invalid_argument(std::string("missing argument ") + name);
  return *found;
}

std::string string_arg(const Json& args, const char* name) {
  const auto& value = required_arg(args, name);
  if (!value.is_string()) throw std::invalid_argument(std::string("argument ") + name + " must be a text");
  return value.get<std::string>();
}

}  // namespace quillmarsh::shell

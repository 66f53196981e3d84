// The shell's plugin commands by identifier ("plugin:window|maximize"). The
// permission check has already passed when a handler runs; handlers run on
// the main thread and answer through the call's responder, at once or later
// (a dialog, a fetch). A handler that throws rejects the call with the
// exception's text. A command the capability allows but no handler serves is
// answered "<command> is not supported".
#pragma once

#include "shell/shell.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace quillmarsh::shell {

class Application;
class ShellWindow;

struct PluginCall {
  Application& app;
  std::shared_ptr<ShellWindow> caller;
  std::string command;
  Json args;
  std::shared_ptr<Responder> responder;
};

using PluginHandler = std::function<void(PluginCall&)>;

class PluginRegistry {
 public:
  void add(std::string command, PluginHandler handler);
  // A command answered at once with the handler's value.
  void add_sync(std::string command, std::function<Json(PluginCall&)> handler);
  const PluginHandler* find(std::string_view command) const;

 private:
  std::map<std::string, PluginHandler, std::less<>> handlers_;
};

// Every plugin of the shell: app, autostart, clipboard-manager, dialog,
// event, http (with resources), path, shell, webview, window, window-state.
PluginRegistry build_plugin_registry();

// Helpers for handlers: an argument of the call, or a clear error.
const Json& required_arg(const Json& args, const char* name);
std::string string_arg(const Json& args, const char* name);

}  // namespace quillmarsh::shell

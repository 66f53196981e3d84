// The page's commands (SHELL_BRIDGE.md): one script message handler with
// reply, "quillmarsh", in the page's main world. Every call is answered with
// the JSON text {"ok":true,"value":...} or {"ok":false,"error":"..."}.
//
// Who may call what. WebKitGTK's script messages do not say which frame sent
// them, so the shell injects, into the top frame of app-origin pages only, a
// document-start script that wraps the handler's postMessage to prefix each
// message with a per-process random token kept in a closure. A call counts
// as coming from the app's own page only with that token and while the web
// view shows a page of the app's origin; framed pages (which get no wrapper
// and cannot reach the top frame's closure across origins) and foreign pages
// are refused. Plugin commands are further checked against the window's
// capability; the program's own commands go to Hooks::on_command.
#pragma once

#include "shell/shell.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace quillmarsh::shell {

class Application;
class ShellWindow;

namespace ipc {

inline constexpr std::string_view HANDLER_NAME = "quillmarsh";

// 64 hexadecimal digits from the system's random source.
std::string new_token();

// The wrapper script for `token`.
std::string bridge_script(std::string_view token);

// Whether `uri` is a page of the app's own origin (quillmarsh://localhost).
bool is_app_origin(std::string_view uri);

struct Message {
  bool trusted = false;  // carried the expected token
  std::string command;
  Json args = Json::object();
  std::string error;  // set when the message is malformed
};

// Splits the token off a raw message and reads {cmd, args}.
Message read_message(std::string_view raw, std::string_view expected_token);

std::string success_text(const Json& value);
// The same envelope around a value already written as JSON text.
std::string success_text_of_json(std::string value_text);
std::string failure_text(std::string_view error);
// A failure that is a refusal of the command itself ("refused": true).
std::string refusal_text(std::string_view error);

// The error of a program command that no one handles.
std::string not_found(std::string_view command);

// Handles one message of `window`'s page (main thread).
void handle_script_message(Application& app, const std::shared_ptr<ShellWindow>& window, JSCValue* value,
                           WebKitScriptMessageReply* reply);

}  // namespace ipc
}  // namespace quillmarsh::shell

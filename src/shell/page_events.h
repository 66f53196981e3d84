// Events to the page: the script that hands one event to the page's bridge
// (window.__QUILLMARSH_SHELL__.dispatch), evaluated in a window's main frame.
// A page without the bridge ignores it.
#pragma once

#include "shell/shell.h"

#include <string>
#include <string_view>

namespace quillmarsh::shell::page_events {

inline constexpr std::string_view WINDOW_RESIZED = "window-resized";
inline constexpr std::string_view WINDOW_FOCUS_CHANGED = "window-focus-changed";

// Texts that are not UTF-8 are written with U+FFFD in place of bad bytes.
std::string dispatch_script(std::string_view event, const Json& payload);
// The same with a payload already written as JSON text (valid JSON, the
// caller's promise), which goes into the script as it is.
std::string dispatch_script_text(std::string_view event, std::string_view payload_text);

}  // namespace quillmarsh::shell::page_events

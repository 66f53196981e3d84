// Window events: closing a window hides it to the tray (its page pauses its
// media and lets go of its images) until the user has asked to quit; files
// dropped onto the main window are recorded for the page to read and
// announced to it with "tarvo-create-file-drop".
#pragma once

#include "shell/shell.h"

#include <string_view>

namespace quillmarsh::lib {

// Pauses every video and audio element, parks each image's source in
// data-lazy-src and marks the page hidden.
inline constexpr std::string_view HIDE_SCRIPT =
    "document.querySelectorAll('video, audio').forEach(el => el.pause());document.querySelectorAll('img')"
    ".forEach(el => { el.dataset.lazySrc = el.src; el.src = ''; });window.__quillmarsh_hidden = true;";

inline constexpr std::string_view FILE_DROP_EVENT = "tarvo-create-file-drop";

// Called by the shell on the main thread for every event of every window.
void handle_window_event(shell::Shell& shell, shell::Window& window, shell::WindowEvent& event);

}  // namespace quillmarsh::lib

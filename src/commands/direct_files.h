// The page's commands for direct media files: the open-file dialog, the
// media file named on the command line at start-up, and letting go of a
// file the page no longer shows.
#pragma once

#include "direct_file/media_file.h"
#include "shell/shell.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace quillmarsh::app {
struct AppState;
}

namespace quillmarsh::commands {

// Shows the open-file dialog with the one filter "Media files" (the video
// extensions, then the image extensions), describes and registers the chosen
// file and answers its record; null when cancelled. Throws CommandError:
// "selected media is not a local filesystem path", a describe refusal, or
// "path contains invalid UTF-8 characters" (the file then stays registered).
// Blocking: it waits for the user; run it on the blocking pool.
nlohmann::json pick_direct_media_file(shell::Shell& shell, app::AppState& state);

// Takes the start-up file out of its slot (a second call finds it empty),
// registers it, logs "[DirectFile] opening startup media <filename>" and
// answers its record; null when there is none. Blocking while the start-up
// check of the file still runs.
nlohmann::json take_startup_media_file(direct_file::StartupMediaState& slot, app::AppState& state);

}  // namespace quillmarsh::commands

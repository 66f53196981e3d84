// A second start of the program while one runs: its command line is handed
// to the running instance, which opens the media file it names (with the
// same --svp and --mute flags as a first start) and brings its window back.
#pragma once

#include "shell/shell.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::lib {

inline constexpr std::string_view DIRECT_FILE_OPEN_EVENT = "direct-file-open-requested";

// `argv` with the program path first; a relative media path is taken from
// `working_directory`, the second start's own. While the program quits it
// does nothing. Otherwise an acceptable media file is registered as the
// direct file and sent to the page with "direct-file-open-requested", and the
// main window is shown either way. Blocking while a video is probed.
void handle_second_instance(shell::Shell& shell, const std::vector<std::string>& argv,
                            const std::filesystem::path& working_directory);

}  // namespace quillmarsh::lib

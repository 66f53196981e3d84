// The page's context menu for an image or video tile. The page draws the
// menu itself; the desktop side only notes the request.
#pragma once

#include "shell/shell.h"

namespace quillmarsh::commands {

// `show_image_context_menu`: decodes `options` (an object with optional
// `imageUrl`, `filePath` and `isVideo`, or an array of exactly those three)
// and logs one info line. Throws CommandError with the argument reader's
// text for a missing or malformed `options`, before anything is logged.
void show_image_context_menu(const shell::Invocation& invocation);

}  // namespace quillmarsh::commands

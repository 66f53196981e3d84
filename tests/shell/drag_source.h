// A small window of "another application" that drags file URIs, for tests that
// drop files on the program's window with xdotool. Made and asked on the
// thread that runs GTK's main loop.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <vector>

namespace quillmarsh::test {

// A 120 x 120 undecorated window titled "Drag source" at the screen's top
// left; a press anywhere in it starts dragging `paths`.
GtkWidget* make_drag_source(const std::vector<std::filesystem::path>& paths);

// Whether the drag begun in `source` is over the X window `target` (a
// toplevel's id) and that window has said it takes the drop. Until then a
// release of the button would cancel the drag rather than drop.
bool drag_accepted_by(GtkWidget* source, unsigned long target);

}  // namespace quillmarsh::test

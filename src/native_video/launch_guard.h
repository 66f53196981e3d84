// How the native video helper is confined when it starts: the steps run in
// the forked child, just before exec (util::process applies them, in the
// order given there: parent-death signal, no-new-privileges, the parent
// re-check, its own process group, the limits, then the surface socket on
// descriptor 3 without close-on-exec).
#pragma once

#include "util/process.h"

namespace quillmarsh::native_video::helper_process {

inline constexpr int HELPER_SURFACE_FD = 3;
inline constexpr rlim_t HELPER_OPEN_FILE_LIMIT = 256;

// Sets up `options` so that the child gets SIGTERM when the starting thread
// ends, cannot gain privileges, leads its own process group, opens at most
// 256 files, writes no core file, and finds `child_end` on descriptor 3.
void prepare_helper_child(util::process::Options& options, int child_end);

}  // namespace quillmarsh::native_video::helper_process

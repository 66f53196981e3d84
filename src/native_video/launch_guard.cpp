/*
 * Fills in the confinement and descriptor settings of the helper's launch options; nothing takes
 * effect here, so the call has to precede the launch itself.
 */
#include "native_video/launch_guard.h"

#include <csignal>
#include <sys/resource.h>

namespace quillmarsh::native_video::helper_process {

void prepare_helper_child(util::process::Options& options, int child_end) {
  options.parent_death_signal = SIGTERM;
  options.no_new_privileges = true;
  options.new_process_group = true;
  options.limits = {{RLIMIT_NOFILE, HELPER_OPEN_FILE_LIMIT}, {RLIMIT_CORE, 0}};
  options.descriptor_on_3 = child_end;
}

}  // namespace quillmarsh::native_video::helper_process

// The processes of this machine as /proc shows them, for tests that must see
// a child (ffmpeg, say) gone.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quillmarsh::test {

// Live processes whose command line (its words joined by NULs) holds
// `fragment`: ffmpeg names its output folder there. Processes that ended and
// wait to be reaped do not count.
std::vector<pid_t> processes_mentioning(const std::string& fragment);

}  // namespace quillmarsh::test

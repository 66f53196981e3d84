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

// The whole of a file under /proc; empty when it cannot be read, as when
// its process ended meanwhile (reading a vanished process's file fails with
// ESRCH, which a stream would throw).
std::string read_proc_file(const std::string& path);

// Whether the process runs: it exists and is no zombie.
bool process_running(pid_t pid);

}  // namespace quillmarsh::test

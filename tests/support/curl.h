// Runs the curl command as a test client (for protocol variants our own
// client does not speak, such as HTTP/2 by prior knowledge or h2c upgrade).
#pragma once

#include <string>
#include <vector>

namespace quillmarsh::test {

struct CurlRun {
  int exit_code = -1;
  std::string output;  // standard output
};

// `curl -s --max-time <max_time> <args...>`, each argument quoted for the
// shell; `stdin_from` names a file fed to standard input. The time limit is a
// deadline for a busy machine, not a measure: a test that wants curl to give
// up passes its own.
CurlRun run_curl(const std::vector<std::string>& args, const std::string& max_time = "30",
                 const std::string& stdin_from = {});

}  // namespace quillmarsh::test

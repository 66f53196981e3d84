/*
 * Builds one shell command for curl, runs it through popen and collects its output up to end of
 * file. Standard error is dropped, so a failure shows only in exit_code, for instance 28 when the
 * time limit passes.
 */
#include "support/curl.h"

#include <sys/wait.h>

#include <cstdio>

namespace quillmarsh::test {
namespace {

// Closes the quotes around each single quote and escapes it, so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace

CurlRun run_curl(const std::vector<std::string>& args, const std::string& max_time, const std::string& stdin_from) {
  std::string command = "curl -s --max-time " + max_time;
  for (const auto& arg : args) command += " " + shell_quote(arg);
  if (!stdin_from.empty()) command += " < " + shell_quote(stdin_from);
  command += " 2>/dev/null";
  CurlRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[16384];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
  const int status = ::pclose(pipe);
  // Stays -1 as well when a signal ended the shell.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace quillmarsh::test

// The children of add-on installation (pip, venv creation, the runtime
// probe, interpreter checks) and the runtime download, gathered so that the
// orderly stop need not wait for them: closing the gate kills the process
// group of every child still running, makes the download give up, and every
// such operation then fails with SHUTDOWN_TEXT.
#pragma once

#include "util/process.h"

#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <sys/types.h>

namespace quillmarsh::addons {

inline constexpr std::string_view SHUTDOWN_TEXT = "Application shutdown is in progress";

class InstallGate {
 public:
  // Runs the command to its end as util::process::run does, with standard
  // input /dev/null and a process group of its own whatever `options` say.
  // Nothing when the gate is closed, before the start or while it ran.
  // Blocking.
  std::optional<util::process::Result> run(util::process::Options options);

  // Kills every running child's group; later runs are refused at once.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::set<pid_t> running_;
};

}  // namespace quillmarsh::addons

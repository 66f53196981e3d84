#include "addons/install_gate.h"

#include <csignal>

namespace quillmarsh::addons {

std::optional<util::process::Result> InstallGate::run(util::process::Options options) {
  if (closed()) return std::nullopt;
  options.stdin_mode = util::process::Input::Null;
  options.new_process_group = true;
  options.on_lifecycle = [this](pid_t pid, bool running) {
    std::lock_guard lock(mutex_);
    if (!running) {
      running_.erase(pid);
      return;
    }
    // Closed between the check above and the start: this one goes too.
    if (closed_) ::kill(-pid, SIGKILL);
    running_.insert(pid);
  };
  auto result = util::process::run(options);
  if (closed()) return std::nullopt;
  return result;
}

void InstallGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Each pid is still unreaped here (it leaves the set before its reap), so
  // its group id cannot belong to anyone else.
  for (const pid_t pid : running_) ::kill(-pid, SIGKILL);
}

bool InstallGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace quillmarsh::addons

// The pieces the runtime's tests share: a fake shell with a registered native video state and a stand-in
// presentation, a fake helper started through a script of its own (its scenario, its log of the command
// lines it read, the pid it reports), and a look at the helper processes this process has started.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "native_video/commands/app_handle.h"
#include "native_video/commands/state.h"
#include "support/fake_shell.h"
#include "support/presentation_standin.h"
#include "support/temp_dir.h"

namespace quillmarsh::test {

struct RuntimeRig {
  RuntimeRig();
  // Stops a runtime still running and waits until every event loop of the process has ended.
  ~RuntimeRig();

  FakeShell shell;
  std::shared_ptr<native_video::commands::NativeVideoState> state;
  std::shared_ptr<PresentationStandIn> standin = std::make_shared<PresentationStandIn>();
  native_video::commands::AppHandle app;
};

class FakeHelperProgram {
 public:
  explicit FakeHelperProgram(nlohmann::json scenario);
  // What the next start of the program does (a running one keeps what it read).
  void set_scenario(nlohmann::json scenario);
  const std::filesystem::path& starter() const { return starter_; }

  // The command lines read so far, decoded, across every start.
  std::vector<nlohmann::json> commands() const;
  // Waits until `count` command lines were read; those lines (empty at the deadline).
  std::vector<nlohmann::json> wait_commands(std::size_t count) const;
  // Waits for the pid the latest start reported, when it is not `other_than`; 0 at the deadline.
  int wait_pid(int other_than = 0) const;

 private:
  TempDir dir_;
  std::filesystem::path starter_;
};

// The processes whose parent is this process.
std::vector<int> child_processes();
// The names of this process's threads.
std::vector<std::string> thread_names();

}  // namespace quillmarsh::test

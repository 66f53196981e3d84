#include "app/run.h"

#include "app/environment.h"
#include "app/hooks.h"
#include "app/runtime.h"
#include "config/embedded_ui.h"
#include "db/sqlite_process.h"
#include "native_video/platform/linux/slot.h"
#include "services/importer/image_codec.h"
#include "shell/gtk_shell.h"
#include "util/log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quillmarsh::lib {
namespace {

constexpr int FATAL_STATUS = 101;
// Started where no window can open: a mistake of the caller, not a failure of the program.
constexpr int NO_DESKTOP_STATUS = 1;

[[noreturn]] void no_desktop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(NO_DESKTOP_STATUS);
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(FATAL_STATUS);
}

// Ends the process at once with `code`: the runtime's threads, the blocking
// pool and the task-queue workers are not wound down (their children die with
// the process through their parent-death signal, the web view's processes
// when their connection closes); only the log is flushed.
[[noreturn]] void end_process(int code) {
  // Every logger writes through the same sinks: flushing one flushes them all.
  util::log::get("quillmarsh_lib")->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

shell::StartupContextPtr build_configuration() {
  shell::StartupContextPtr context;
  try {
    run_on_thread_with_stack(CONFIGURATION_STACK_SIZE, [&] { context = shell::build_startup_context(); });
  } catch (const std::system_error& e) {
    fail(std::string("unable to create thread with 8MiB stack: ") + e.what());
  } catch (const std::exception& e) {
    fail(std::string("the generated shell configuration failed during creation: ") + e.what());
  }
  return context;
}

// The page the window shows, for the HTTP server to answer browsers with
// when the program has no page folder beside it.
std::shared_ptr<const server::EmbeddedFiles> embedded_page() {
  auto files = std::make_shared<server::EmbeddedFiles>();
  const auto& table = config::embedded_ui::table();
  files->read = [&table](std::string_view key) -> std::optional<std::string> {
    const auto* file = table.find(key);
    if (!file) return std::nullopt;
    return config::embedded_ui::decompress(*file);
  };
  // The files are as old as the program that carries them.
  struct stat program {};
  if (::stat("/proc/self/exe", &program) == 0) files->modified = program.st_mtim.tv_sec;
  return files;
}

}  // namespace

void run(int argc, char** argv) {
  db::configure_sqlite_process();
  if (auto problem = shell::desktop_session_problem(false)) no_desktop(*problem);
  svp_manager_bridge::SvpHostContext svp_host;
  try {
    prepare_process_entry();
    // Every change to the environment happens here, before any thread of ours exists.
    svp_host = prepare_start_environment();
    // libvips sets variables of its own while it starts; started lazily by
    // the first decode, that raced the blocking threads' getenv and crashed.
    services::importer::ensure_image_codec();
  } catch (const std::exception& e) {
    fail(e.what());
  }

  if (auto problem = shell::desktop_session_problem(true)) no_desktop(*problem);
  auto configuration = build_configuration();

  AsyncRuntime runtime;
  SetupInput input{std::move(svp_host), std::vector<std::string>(argv + std::min(argc, 1), argv + argc),
                   runtime.executor(), embedded_page()};
  auto hooks = make_hooks(std::move(input), single_instance_enabled());
  // The native player draws in a GTK window of its own over the page's video area.
  hooks.setup = [setup = std::move(hooks.setup)](shell::Shell& shell) {
    native_video::platform::linux::register_gtk_presentation(shell);
    setup(shell);
  };
  // The process ends as the loop does, while the shell and everything the
  // runtime's and the blocking pool's threads may still reach are alive.
  hooks.on_run_event = [handle = std::move(hooks.on_run_event)](shell::Shell& shell, shell::RunEvent& event) {
    handle(shell, event);
    if (event.kind == shell::RunEvent::Kind::Exit) end_process(event.exit_code.value_or(0));
  };
  int code = 0;
  try {
    code = shell::run_gtk_shell(std::move(configuration), std::move(hooks));
  } catch (const std::exception& e) {
    fail(std::string("building the shell application failed: ") + e.what());
  }
  end_process(code);
}

}  // namespace quillmarsh::lib

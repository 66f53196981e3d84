// What the native player's code needs of the window shell: events to every
// window (as ready JSON text, so keys keep their order), work handed to the
// main (GTK) thread, the `main` window, the resource directory, and the
// registered NativeVideoState. A small value, copied into every job; the
// shell it points to outlives every job and thread of the native player.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native_video/outcome.h"
#include "shell/shell.h"

namespace quillmarsh::native_video::commands {

struct NativeVideoState;

// The text a hand-over to the main loop fails with once that loop has ended.
inline constexpr std::string_view MAIN_LOOP_GONE = "the main loop has ended";

struct AppHandle {
  shell::Shell* shell = nullptr;

  // Sends `event` with `json_text` as its payload to every window.
  bool emit_json_text(std::string_view event, const std::string& json_text) const {
    return shell && shell->emit_json_text(event, json_text);
  }
  // Runs `job` at once on the main thread, else queues it for the main loop;
  // a failure (MAIN_LOOP_GONE) drops the job with what it holds.
  Status post_main(std::function<void()> job) const {
    if (!shell || !shell->dispatch_to_main(std::move(job))) return Status::failure(std::string(MAIN_LOOP_GONE));
    return Status::success();
  }
  bool on_main_thread() const { return shell && shell->on_main_thread(); }
  std::shared_ptr<shell::Window> window(std::string_view label) const {
    return shell ? shell->window(label) : nullptr;
  }
  std::optional<std::filesystem::path> resource_dir() const {
    return shell ? shell->resource_dir() : std::nullopt;
  }
  // The registered state, or null.
  std::shared_ptr<NativeVideoState> native_video_state() const;
  // The registered state, for code that cannot run without it (the runtime's
  // loop, the frame intake): a missing one is a programming error, thrown as
  // std::logic_error "state() called before manage() for
  // quillmarsh_lib::native_video::commands::NativeVideoState".
  std::shared_ptr<NativeVideoState> require_native_video_state() const;
};

inline AppHandle app_handle(shell::Shell& shell) { return AppHandle{&shell}; }

}  // namespace quillmarsh::native_video::commands

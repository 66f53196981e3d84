// The window-state file (".window-state.json" in the app's configuration
// directory): per window label, the size and position of the normal (not
// maximized, not full-screen) window in logical pixels, and whether it was
// maximized, visible, decorated and full screen. Saving takes only the parts
// named by the flags (shell.h, window_state_flags) and keeps the others as
// the file had them; the size and position of a maximized or full-screen
// window are not taken, so they keep describing the normal window.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::shell {

inline constexpr std::string_view WINDOW_STATE_FILENAME = ".window-state.json";
// What is saved at exit and put back when a window is created: size,
// position, maximized, visible and full screen; not the decorations.
inline constexpr unsigned WINDOW_STATE_FLAGS = 47;

struct WindowGeometry {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

using SavedWindows = std::map<std::string, WindowGeometry, std::less<>>;

// Unknown, malformed or missing entries are skipped; never throws.
SavedWindows parse_window_state(std::string_view text);
std::string format_window_state(const SavedWindows& windows);

// `saved` with the parts of `current` that `flags` name.
WindowGeometry merge_window_state(const std::optional<WindowGeometry>& saved, const WindowGeometry& current,
                                  unsigned flags);

// The file with a cache in front; thread-safe.
class WindowStateStore {
 public:
  explicit WindowStateStore(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }
  std::optional<WindowGeometry> saved(std::string_view label);
  // Merges the windows' current states with `flags` and writes the file;
  // false when it cannot be written.
  bool save(const std::map<std::string, WindowGeometry>& current, unsigned flags);

 private:
  void load_once();

  const std::filesystem::path file_;
  std::mutex mutex_;
  bool loaded_ = false;
  SavedWindows cache_;
};

}  // namespace quillmarsh::shell

/*
 * Converts window geometry to JSON and back, and keeps the state file's contents in a cache
 * guarded by one mutex. Text from disk goes through the tolerant parser into the cache; a save
 * merges live geometry into the cache by flag and then rewrites the whole file from it. Labels
 * that a save does not mention therefore stay in the file.
 */
#include "shell/window_state.h"

#include "shell/shell.h"
#include "util/log.h"
#include "util/private_file.h"

#include <fstream>
#include <sstream>

namespace quillmarsh::shell {

namespace {

template <class T>
void read_member(const Json& object, const char* key, T& target) {
  auto found = object.find(key);
  if (found == object.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (found->is_boolean()) target = found->template get<bool>();
  } else {
    if (found->is_number_integer()) target = found->template get<T>();
  }
}

}  // namespace

SavedWindows parse_window_state(std::string_view text) {
  SavedWindows windows;
  // With exceptions turned off, broken text yields a discarded value; that is not an object, so
  // the caller gets an empty map.
  auto document = Json::parse(text, nullptr, false);
  if (!document.is_object()) return windows;
  for (const auto& [label, entry] : document.items()) {
    if (!entry.is_object()) continue;
    WindowGeometry geometry;
    read_member(entry, "width", geometry.width);
    read_member(entry, "height", geometry.height);
    read_member(entry, "x", geometry.x);
    read_member(entry, "y", geometry.y);
    read_member(entry, "maximized", geometry.maximized);
    read_member(entry, "visible", geometry.visible);
    read_member(entry, "decorated", geometry.decorated);
    read_member(entry, "fullscreen", geometry.fullscreen);
    windows.emplace(label, geometry);
  }
  return windows;
}

std::string format_window_state(const SavedWindows& windows) {
  Json document = Json::object();
  for (const auto& [label, geometry] : windows)
    document[label] = {{"width", geometry.width},         {"height", geometry.height},
                       {"x", geometry.x},                 {"y", geometry.y},
                       {"maximized", geometry.maximized}, {"visible", geometry.visible},
                       {"decorated", geometry.decorated}, {"fullscreen", geometry.fullscreen}};
  return document.dump(2);
}

WindowGeometry merge_window_state(const std::optional<WindowGeometry>& saved, const WindowGeometry& current,
                                  unsigned flags) {
  // With nothing saved, each field starts from the current window, even those the flags do not
  // name.
  WindowGeometry merged = saved.value_or(current);
  // Given a saved 800x600 and a window now maximized at 1920x1080, SIZE and MAXIMIZED together
  // yield 800x600 with maximized set.
  const bool normal = !current.maximized && !current.fullscreen;
  if ((flags & window_state_flags::SIZE) && (normal || !saved)) {
    merged.width = current.width;
    merged.height = current.height;
  }
  if ((flags & window_state_flags::POSITION) && (normal || !saved)) {
    merged.x = current.x;
    merged.y = current.y;
  }
  if (flags & window_state_flags::MAXIMIZED) merged.maximized = current.maximized;
  if (flags & window_state_flags::VISIBLE) merged.visible = current.visible;
  if (flags & window_state_flags::DECORATIONS) merged.decorated = current.decorated;
  if (flags & window_state_flags::FULLSCREEN) merged.fullscreen = current.fullscreen;
  return merged;
}

WindowStateStore::WindowStateStore(std::filesystem::path file) : file_(std::move(file)) {}

// The caller must hold the mutex. The flag is set before reading, so a missing file is not tried
// again and later outside edits go unnoticed.
void WindowStateStore::load_once() {
  if (loaded_) return;
  loaded_ = true;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  cache_ = parse_window_state(text.str());
}

std::optional<WindowGeometry> WindowStateStore::saved(std::string_view label) {
  std::lock_guard lock(mutex_);
  load_once();
  auto found = cache_.find(label);
  if (found == cache_.end()) return std::nullopt;
  return found->second;
}

bool WindowStateStore::save(const std::map<std::string, WindowGeometry>& current, unsigned flags) {
  std::lock_guard lock(mutex_);
  load_once();
  for (const auto& [label, geometry] : current) {
    auto found = cache_.find(label);
    auto previous = found == cache_.end() ? std::nullopt : std::optional<WindowGeometry>(found->second);
    // The cache is updated before the write, so after a failed write the merged state is kept and
    // goes out with the next successful save.
    cache_[label] = merge_window_state(previous, geometry, flags);
  }
  try {
    std::filesystem::create_directories(file_.parent_path());
    util::write_private_file_atomic(file_, format_window_state(cache_), false);
    return true;
  } catch (const std::exception& error) {
    util::log::get("quillmarsh_lib::shell::window_state")
        ->warn("[Shell] cannot write {}: {}", file_.string(), error.what());
    return false;
  }
}

}  // namespace quillmarsh::shell

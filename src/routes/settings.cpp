/*
 * Builds one settings section by laying what settings.json holds over a built-in default.
 * load_settings_section reads the file afresh on each call, picks the same key from both documents
 * and hands the two parts to the recursive merge.
 */
#include "routes/settings.h"

#include "util/text.h"

#include <fstream>
#include <iterator>
#include <string>

namespace quillmarsh::routes::settings {

nlohmann::json default_settings_document() {
  return {
      {"video_playback",
       {
           {"auto_advance_delay", 5},
           {"auto_advance_enabled", false},
           {"desktop_player_mode", "react"},
           {"native_video_diagnostics", false},
           {"native_video_force_copy", false},
       }},
  };
}

nlohmann::json merge_settings(const nlohmann::json& base, const nlohmann::json& overlay) {
  // A null, number or array as overlay wins outright, so a stored null replaces the default
  // instead of removing the key.
  if (!base.is_object() || !overlay.is_object()) return overlay;
  nlohmann::json merged = base;
  for (const auto& [key, value] : overlay.items()) {
    auto existing = merged.find(key);
    // With base {"a":{"x":1,"y":2}} and overlay {"a":{"y":3}}, the recursion on "a" keeps x and
    // gives {"a":{"x":1,"y":3}}.
    merged[key] = existing == merged.end() ? value : merge_settings(*existing, value);
  }
  return merged;
}

nlohmann::json read_settings_file(const std::filesystem::path& data_dir) {
  std::ifstream file(data_dir / "settings.json", std::ios::binary);
  if (!file) return nlohmann::json::object();
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad() || !util::is_valid_utf8(text)) return nlohmann::json::object();
  // With exceptions turned off, malformed text comes back as a discarded value, which has to be
  // tested before use.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return nlohmann::json::object();
  return parsed;
}

nlohmann::json load_settings_section(const std::filesystem::path& data_dir, std::string_view section) {
  const auto defaults = default_settings_document();
  const auto stored = read_settings_file(data_dir);
  const std::string key(section);

  auto default_part = defaults.contains(key) ? defaults.at(key) : nlohmann::json::object();
  auto stored_part = stored.is_object() && stored.contains(key) ? stored.at(key) : nlohmann::json::object();
  return merge_settings(default_part, stored_part);
}

}  // namespace quillmarsh::routes::settings

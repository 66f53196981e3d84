/*
 * Checks changes to the add-on sections and builds the answers that show them. The checked
 * functions take the body by value, clamp numbers in that copy and return it; a value outside its
 * list throws AppError, so the caller gets no patch at all. The view functions go the other way
 * and lay the live AddonState over a stored section. Nothing is stored here and no state is kept
 * between calls.
 */
#include "services/addon_settings.h"

#include "config/addon_choices.h"
#include "server/app_error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace quillmarsh::services::addon_settings {

using nlohmann::json;
using server::AppError;
using config::SVP_SHADERS;
using config::TAGGER_DEVICES;
using config::TAGGER_MODELS;
using config::WHISPER_COMPUTE_TYPES;
using config::WHISPER_DEVICES;
using config::WHISPER_MODEL_SIZES;
using config::WHISPER_TASKS;

namespace {

constexpr std::int64_t SVP_LOWEST_FPS = 15;
constexpr std::int64_t SVP_HIGHEST_FPS = 144;

struct Preset {
  std::string_view id;
  std::string_view name;
  std::string_view description;
};
constexpr std::array<Preset, 6> SVP_PRESETS = {{
    {"fast", "Fast", "Low quality, minimal GPU usage"},
    {"balanced", "Balanced", "Good quality/performance balance"},
    {"quality", "Quality", "High quality, more GPU usage"},
    {"max", "Maximum", "Best quality, maximum GPU usage"},
    {"animation", "Animation", "Optimized for animated content"},
    {"film", "Film", "Optimized for live-action film"},
}};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A string member outside its list fails with `format` ("... '{}' ... {}").
template <std::size_t N>
void check_choice(const json& body, const char* key, const std::array<std::string_view, N>& list,
                  std::string_view format) {
  auto found = body.find(key);
  // The kind is tested first because get_ref throws on a value that is not a string. A missing
  // member is no error, since a body may name only what it changes.
  if (found == body.end() || !found->is_string()) return;
  const auto& value = found->get_ref<const std::string&>();
  // The format arrives as a parameter, so fmt::runtime is needed to pass it unchecked at compile
  // time. Each one must hold two placeholders, the value and then the joined list; a third would
  // throw when formatting.
  if (!listed(list, value)) throw AppError::bad_request(fmt::format(fmt::runtime(format), value, fmt::join(list, ", ")));
}

// A number member replaced by itself as floating point within 0..1.
void clamp_fraction(json& member) { member = std::clamp(member.get<double>(), 0.0, 1.0); }

// The value of a JSON integer that fits a signed 64-bit integer.
std::optional<std::int64_t> integer_of(const json& value) {
  // Unsigned has to be tested first, because is_number_integer is true for unsigned values too,
  // and reading 2^63 as signed would turn it negative. A parsed 30 takes this branch and -1 the
  // next, while 30.0 is floating point and gives nothing.
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(unsigned_value);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

json with_status(json section, const char* key, json status) {
  // Only an object is touched: indexing null by key would turn it into an object, and indexing
  // another kind would throw.
  if (section.is_object()) section[key] = std::move(status);
  return section;
}

}  // namespace

json checked_auto_tagger_update(json body) {
  if (!body.is_object()) throw AppError::bad_request("Auto Tagger settings must be an object");
  check_choice(body, "model", TAGGER_MODELS, "Invalid Auto Tagger model '{}'. Must be one of: {}");
  check_choice(body, "device", TAGGER_DEVICES, "Invalid Auto Tagger device '{}'. Must be one of: {}");
  // Any member present under these names must be a number, so an explicit null is refused while a
  // missing one is skipped. A value of 1.7 is stored as 1.0, -0.2 as 0.0, and an integer 1 becomes
  // 1.0.
  for (const char* key : {"general_threshold", "character_threshold"}) {
    auto found = body.find(key);
    if (found == body.end()) continue;
    if (!found->is_number()) throw AppError::bad_request(fmt::format("{} must be a number", key));
    clamp_fraction(*found);
  }
  return body;
}

json checked_whisper_update(json body) {
  if (!body.is_object()) return body;
  check_choice(body, "model_size", WHISPER_MODEL_SIZES, "Invalid model_size '{}'. Must be one of: {}");
  check_choice(body, "task", WHISPER_TASKS, "Invalid task '{}'. Must be one of: {}");
  check_choice(body, "device", WHISPER_DEVICES, "Invalid device '{}'. Must be one of: {}");
  check_choice(body, "compute_type", WHISPER_COMPUTE_TYPES, "Invalid compute_type '{}'. Must be one of: {}");
  // Unlike the thresholds of the Auto Tagger, a temperature that is not a number is left as it
  // came instead of being refused.
  if (auto temperature = body.find("temperature"); temperature != body.end() && temperature->is_number())
    clamp_fraction(*temperature);
  return body;
}

json checked_svp_update(json body) {
  if (!body.is_object()) return body;
  if (auto shader = body.find("shader"); shader != body.end()) {
    const auto value = integer_of(*shader);
    // A string or fractional shader gives no value here and passes unchanged; only an integer is
    // held against the list.
    if (value && std::find(SVP_SHADERS.begin(), SVP_SHADERS.end(), *value) == SVP_SHADERS.end())
      throw AppError::bad_request(
          fmt::format("Invalid shader {}. Must be one of: {}", *value, fmt::join(SVP_SHADERS, ", ")));
  }
  if (auto fps = body.find("target_fps"); fps != body.end()) {
    // An integer outside the range is moved to the nearer limit, not refused: 200 becomes 144 and
    // 10 becomes 15. A fractional 59.9 is left alone.
    if (const auto value = integer_of(*fps)) *fps = std::clamp(*value, SVP_LOWEST_FPS, SVP_HIGHEST_FPS);
  }
  return body;
}

json svp_presets() {
  json presets = json::object();
  // nlohmann::json sorts object members by key, so the answer starts with "animation", not in the
  // order of the table.
  for (const auto& preset : SVP_PRESETS)
    presets[std::string(preset.id)] = {{"name", preset.name}, {"description", preset.description}};
  return presets;
}

json whisper_view(json section, AddonState whisper) {
  // faster_whisper_installed repeats the installed flag under a second name.
  return with_status(std::move(section), "status",
                     {{"installed", whisper.installed},
                      {"running", whisper.running},
                      {"faster_whisper_installed", whisper.installed}});
}

json svp_view(json section, AddonState svp) {
  if (!section.is_object()) return section;
  // AddonState has no separate readiness, so `ready` follows `running`.
  section["status"] = {{"installed", svp.installed}, {"running", svp.running}, {"ready", svp.running}};
  section["presets"] = svp_presets();
  return section;
}

json cast_view(json section, AddonState cast) {
  if (!section.is_object()) return section;
  // AddonState cannot tell an installation under way, so this is a constant. The other two flags
  // are given twice, at the top level and inside `status`.
  section["installing"] = false;
  section["installed"] = cast.installed;
  section["running"] = cast.running;
  section["status"] = {{"installed", cast.installed}, {"running", cast.running}};
  return section;
}

bool enabled_flag(const json& section) {
  if (!section.is_object()) return false;
  auto found = section.find("enabled");
  // The kind is tested before get<bool>, which throws on anything else; a stored 1 or "true"
  // therefore counts as off.
  return found != section.end() && found->is_boolean() && found->get<bool>();
}

json age_detection_view(const json& section, AddonState detector) {
  // Built afresh rather than laid over the section: of the stored members only `enabled` reaches
  // the answer, and a section that is not an object still gives a complete one.
  return {{"dependencies", json::object()},
          {"enabled", enabled_flag(section)},
          {"installed", detector.installed},
          {"installing", false},
          {"running", detector.running}};
}

}  // namespace quillmarsh::services::addon_settings

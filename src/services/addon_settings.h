// The add-on sections of the settings document (`auto_tagger`, `whisper`,
// `svp`, `cast`, `age_detection`): what a change to one of them must pass
// before it is stored, the clamps applied on the way, and the live members
// their answers carry beside the stored values.
//
// A checker takes the body as it came and returns the patch to store, or
// throws AppError BadRequest with the first failed check (so nothing is
// stored). Values of another JSON kind than a check names pass these checks;
// the section's members and their types are then held to the settings
// document's rules (config/settings_schema.h) before anything is stored.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace quillmarsh::services::addon_settings {

inline constexpr std::string_view AUTO_TAGGER_SECTION = "auto_tagger";
inline constexpr std::string_view WHISPER_SECTION = "whisper";
inline constexpr std::string_view SVP_SECTION = "svp";
inline constexpr std::string_view CAST_SECTION = "cast";
inline constexpr std::string_view AGE_DETECTION_SECTION = "age_detection";

// What the manager says of an add-on: its installed flag, and whether its
// status is running (its process checked first).
struct AddonState {
  bool installed = false;
  bool running = false;
};

// Auto Tagger: an object; a string `model` and `device` from their lists;
// both thresholds numbers, stored clamped to 0..1 as floating point.
nlohmann::json checked_auto_tagger_update(nlohmann::json body);

// Whisper: for an object, a string `model_size`, `task`, `device` and
// `compute_type` from their lists (in that order), and a number
// `temperature` clamped to 0..1 as floating point. Any other body passes.
nlohmann::json checked_whisper_update(nlohmann::json body);

// SVP: for an object, an integer `shader` among the engine's smoothing
// algorithms, and an integer `target_fps` clamped to 15..144. Any other body
// passes.
nlohmann::json checked_svp_update(nlohmann::json body);

// The presets the SVP add-on knows, by id: {"name", "description"} each.
nlohmann::json svp_presets();

// The GET answers: an object section gets its live members (replacing stored
// members of those names); any other value is answered as it is.
nlohmann::json whisper_view(nlohmann::json section, AddonState whisper);
nlohmann::json svp_view(nlohmann::json section, AddonState svp);
nlohmann::json cast_view(nlohmann::json section, AddonState cast);

// The section's `enabled` when it is a boolean member of an object, else false.
bool enabled_flag(const nlohmann::json& section);

// GET /age-detection/status: the stored switch with the detector's state.
nlohmann::json age_detection_view(const nlohmann::json& section, AddonState detector);

}  // namespace quillmarsh::services::addon_settings

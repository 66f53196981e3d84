/*
 * Checks settings patches against constant tables before they are merged and stored. A document
 * patch is split by section name, and each section's members are looked up in its table and
 * checked by kind; saved searches take their own path. Checking works on a copy of the patch,
 * writes clamped numbers back into it and returns it, while the first failure throws and discards
 * it. Members a patch leaves out are not filled in.
 */
#include "config/settings_schema.h"

#include "config/addon_choices.h"
#include "util/domain_error.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

namespace quillmarsh::config {

using nlohmann::json;
using util::DomainError;

namespace {

// Selects the branch of check_member and with it which of Member's limits are read; the others
// keep their defaults.
enum class Kind { Boolean, Integer, Number, Text, NullableText, Choice, IntegerChoice };

// One member of a section. Integers and numbers lie within [low, high]:
// clamped to it when `clamp`, refused outside it otherwise. Texts hold at
// most `longest` bytes; choices are one of `choices` (or `integer_choices`).
struct Member {
  std::string_view key;
  Kind kind;
  // Doubles serve both number kinds. Integer bounds must be whole, since check_member casts them
  // to 64-bit integers and would drop a fraction.
  double low = 0;
  double high = 0;
  bool clamp = false;
  std::size_t longest = 256;
  std::span<const std::string_view> choices = {};
  std::span<const std::int64_t> integer_choices = {};
};

struct Section {
  std::string_view name;
  // How a refusal of the whole patch names the section.
  std::string_view title;
  // A view, not a copy: the member tables have to outlive it, which the constants below do.
  std::span<const Member> members;
};

constexpr Member boolean(std::string_view key) { return {key, Kind::Boolean}; }
// Without clamp a value outside the range is refused, so a row has to ask for clamping explicitly.
constexpr Member integer(std::string_view key, double low, double high, bool clamp = false) {
  return {key, Kind::Integer, low, high, clamp};
}
constexpr Member number(std::string_view key, double low, double high, bool clamp = false) {
  return {key, Kind::Number, low, high, clamp};
}
constexpr Member text(std::string_view key, std::size_t longest = 256) {
  return {key, Kind::Text, 0, 0, false, longest};
}
constexpr Member nullable_text(std::string_view key, std::size_t longest = 4096) {
  return {key, Kind::NullableText, 0, 0, false, longest};
}
// The 256 only fills the place before choices; the check for this kind compares against the list
// and never reads a length.
constexpr Member choice(std::string_view key, std::span<const std::string_view> choices) {
  return {key, Kind::Choice, 0, 0, false, 256, choices};
}

constexpr std::array<std::string_view, 4> AUTH_LEVELS = {"none", "public", "local_network", "always"};
constexpr std::array<std::string_view, 6> SVP_PRESETS = {"fast", "balanced", "quality", "max", "animation", "film"};
constexpr std::array<std::string_view, 3> PLAYER_MODES = {"react", "native", "native_svp"};
constexpr std::array<std::string_view, 3> SUBTITLE_STYLES = {"outline", "shadow", "plain"};
constexpr std::array<std::string_view, 3> LADA_BACKENDS = {"auto", "cuda", "xpu"};

// 86400 seconds, the same limit to which the settings store cuts longer timeouts when it reads the
// file.
constexpr double SECONDS_IN_A_DAY = 24 * 3600;

constexpr std::array AGE_DETECTION = {boolean("enabled")};
constexpr std::array AUTO_TAGGER = {
    number("character_threshold", 0, 1, true),
    choice("device", TAGGER_DEVICES),
    number("general_threshold", 0, 1, true),
    choice("model", TAGGER_MODELS),
};
constexpr std::array CAST = {boolean("enabled")};
// The stored section also has a pin_hash, left out here on purpose of the check: a patch naming it
// is refused as an unknown setting.
constexpr std::array FAMILY_MODE = {boolean("auto_lock_on_start"), boolean("enabled")};
constexpr std::array NETWORK = {
    boolean("allow_settings_local_network"),
    choice("auth_required_level", AUTH_LEVELS),
    integer("body_timeout_seconds", 1, SECONDS_IN_A_DAY),
    integer("header_timeout_seconds", 1, SECONDS_IN_A_DAY),
    integer("keep_alive_timeout_seconds", 1, SECONDS_IN_A_DAY),
    boolean("local_network_enabled"),
    integer("local_port", 1, 65535),
    integer("max_connections_per_peer", 1, 100000),
    boolean("public_network_enabled"),
    integer("public_port", 1, 65535),
    boolean("upnp_enabled"),
};
// The shader row is spelled out because no helper builds an IntegerChoice. Of the integers here
// only target_fps clamps: 200 becomes 144, while a frame_interpolation of 200 is refused.
constexpr std::array SVP = {
    integer("artifact_masking", 0, 1000),
    nullable_text("custom_analyse"),
    nullable_text("custom_smooth"),
    nullable_text("custom_super"),
    boolean("enabled"),
    integer("frame_interpolation", 0, 100),
    choice("preset", SVP_PRESETS),
    Member{"shader", Kind::IntegerChoice, 0, 0, false, 0, {}, SVP_SHADERS},
    nullable_text("target_bitrate", 64),
    integer("target_fps", 15, 144, true),
    boolean("use_nvof"),
};
// A delay of 0 is stored as 1 and one of 45 as 30.
constexpr std::array VIDEO_PLAYBACK = {
    integer("auto_advance_delay", 1, 30, true),
    boolean("auto_advance_enabled"),
    choice("desktop_player_mode", PLAYER_MODES),
    boolean("native_video_diagnostics"),
    boolean("native_video_force_copy"),
};
// Opacity and temperature clamp to 0-1, but a font size outside 0.1-20 is refused.
constexpr std::array WHISPER = {
    boolean("auto_generate"),
    integer("beam_size", 1, 100),
    boolean("cache_subtitles"),
    integer("chunk_duration", 1, 3600),
    choice("compute_type", WHISPER_COMPUTE_TYPES),
    choice("device", WHISPER_DEVICES),
    boolean("enabled"),
    text("language", 32),
    choice("model_size", WHISPER_MODEL_SIZES),
    number("subtitle_bg_opacity", 0, 1, true),
    text("subtitle_color", 64),
    text("subtitle_font", 256),
    number("subtitle_font_size", 0.1, 20),
    text("subtitle_outline_color", 64),
    choice("subtitle_style", SUBTITLE_STYLES),
    boolean("suppress_nst"),
    choice("task", WHISPER_TASKS),
    number("temperature", 0, 1, true),
    boolean("vad_filter"),
};
constexpr std::array LADA = {choice("backend", LADA_BACKENDS)};

// The size is written out, so a new section needs the count raised too. The saved_searches row
// makes the name known; checked_document_patch branches off before it would use the row's empty
// member list.
constexpr std::array<Section, 10> SECTIONS = {{
    {"age_detection", "Age detection settings", AGE_DETECTION},
    {"auto_tagger", "Auto Tagger settings", AUTO_TAGGER},
    {"cast", "Cast settings", CAST},
    {"family_mode", "Family mode settings", FAMILY_MODE},
    {"lada", "LADA settings", LADA},
    {"network", "Network settings", NETWORK},
    {"svp", "SVP settings", SVP},
    {"video_playback", "video playback update", VIDEO_PLAYBACK},
    {"whisper", "Whisper settings", WHISPER},
    // The saved searches are an array, checked on their own.
    {"saved_searches", "saved_searches", {}},
}};

// Refused at the top level of a document patch and also as a member name inside a section.
constexpr std::array<std::string_view, 2> PROGRAM_OWNED = {"library_uuid", "jwt_secret"};

// The result points into the constant table and stays valid; null means no such section.
const Section* find_section(std::string_view name) {
  for (const auto& section : SECTIONS)
    if (section.name == name) return &section;
  return nullptr;
}

// Keys come from the caller and may be very long, so messages carry a clipped form.
std::string shown(std::string_view key) { return util::clip_for_echo(key); }

// Whole bounds print without a fraction: 30.0 as 30, but 0.1 as 0.1. The 1e15 limit keeps the cast
// well inside the 64-bit range.
std::string shown_number(double value) {
  if (value == std::floor(value) && std::abs(value) < 1e15) return fmt::format("{}", static_cast<std::int64_t>(value));
  return fmt::format("{}", value);
}

// Never returns, so the checks below can go on as if their condition held.
[[noreturn]] void refuse(std::string message) { throw DomainError::invalid(std::move(message)); }

[[noreturn]] void out_of_range(const Member& member) {
  refuse(fmt::format("{} must be between {} and {}", member.key, shown_number(member.low), shown_number(member.high)));
}

// The integer a JSON integer holds, saturated to the 64-bit range.
std::int64_t integer_value(const json& value) {
  // Without saturation a huge unsigned value would turn negative: 18446744073709551615 would
  // become -1, and target_fps would clamp to 15 instead of 144.
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    return unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(unsigned_value);
  }
  return value.get<std::int64_t>();
}

template <class List>
std::string listed(const List& list) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}", item);
  }
  return out;
}

// `value` checked as `member`, and clamped where the member clamps.
void check_member(const Member& member, json& value) {
  switch (member.kind) {
    case Kind::Boolean:
      if (!value.is_boolean()) refuse(fmt::format("{} must be a boolean", member.key));
      return;
    case Kind::Integer: {
      // The test is on the JSON type, not the value: 60 passes, 60.0 is a float and is refused.
      if (!value.is_number_integer()) refuse(fmt::format("{} must be an integer", member.key));
      const auto number_value = integer_value(value);
      const auto low = static_cast<std::int64_t>(member.low);
      const auto high = static_cast<std::int64_t>(member.high);
      if (number_value >= low && number_value <= high) {
        value = number_value;
        return;
      }
      if (!member.clamp) out_of_range(member);
      // For target_fps, 10 becomes 15 and 240 becomes 144.
      value = std::clamp(number_value, low, high);
      return;
    }
    case Kind::Number: {
      // Integers are accepted as well and come back as doubles, so 1 is stored as 1.0.
      if (!value.is_number()) refuse(fmt::format("{} must be a number", member.key));
      const double number_value = value.get<double>();
      // Comes before the range test because NaN fails both comparisons and std::clamp would hand
      // it back unchanged. Infinity is refused too, even for members that clamp.
      if (!std::isfinite(number_value)) out_of_range(member);
      if (number_value >= member.low && number_value <= member.high) {
        value = number_value;
        return;
      }
      if (!member.clamp) out_of_range(member);
      value = std::clamp(number_value, member.low, member.high);
      return;
    }
    case Kind::NullableText:
      // Null stays in the patch, and merging it replaces the stored text with null.
      if (value.is_null()) return;
      if (!value.is_string()) refuse(fmt::format("{} must be a string or null", member.key));
      // Length counts UTF-8 bytes, not characters: with a limit of 64, 21 three-byte characters
      // fit and 22 do not.
      if (value.get_ref<const std::string&>().size() > member.longest)
        refuse(fmt::format("{} must be at most {} bytes", member.key, member.longest));
      return;
    case Kind::Text:
      if (!value.is_string()) refuse(fmt::format("{} must be a string", member.key));
      if (value.get_ref<const std::string&>().size() > member.longest)
        refuse(fmt::format("{} must be at most {} bytes", member.key, member.longest));
      return;
    case Kind::Choice: {
      if (!value.is_string()) refuse(fmt::format("{} must be a string", member.key));
      const auto& text_value = value.get_ref<const std::string&>();
      // The match is exact and case-sensitive, so "Fast" is not the preset "fast". The rejected
      // text is clipped before it is echoed.
      if (std::find(member.choices.begin(), member.choices.end(), text_value) == member.choices.end())
        refuse(fmt::format("Invalid {} '{}'. Must be one of: {}", member.key, util::clip_for_echo(text_value),
                           listed(member.choices)));
      return;
    }
    case Kind::IntegerChoice: {
      if (!value.is_number_integer()) refuse(fmt::format("{} must be an integer", member.key));
      const auto number_value = integer_value(value);
      // The list has gaps, so a range would not do: for shader, 2 and 11 pass but 3 does not.
      if (std::find(member.integer_choices.begin(), member.integer_choices.end(), number_value) ==
          member.integer_choices.end())
        refuse(fmt::format("Invalid {} {}. Must be one of: {}", member.key, number_value,
                           listed(member.integer_choices)));
      return;
    }
  }
}

json checked_members(const Section& section, json patch) {
  if (!patch.is_object()) refuse(fmt::format("{} must be an object", section.title));
  for (auto item = patch.begin(); item != patch.end(); ++item) {
    const std::string& key = item.key();
    // Tested before the lookup, which would otherwise report the name as an unknown setting
    // instead of one that cannot be changed.
    if (program_owned_member(key)) refuse_program_owned(key);
    const auto found = std::find_if(section.members.begin(), section.members.end(),
                                    [&](const Member& member) { return member.key == key; });
    if (found == section.members.end())
      refuse(fmt::format("Unknown setting: {}.{}", section.name, shown(key)));
    // item.value() is a reference into patch, which is how a clamped number reaches the returned
    // object.
    check_member(*found, item.value());
  }
  return patch;
}

}  // namespace

bool program_owned_member(std::string_view key) {
  return std::find(PROGRAM_OWNED.begin(), PROGRAM_OWNED.end(), key) != PROGRAM_OWNED.end();
}

void refuse_program_owned(std::string_view key) { refuse(fmt::format("{} cannot be changed", shown(key))); }

bool known_section(std::string_view section) { return find_section(section) != nullptr; }

// Unlike the document check, this one does not drop family_mode: a patch of that section is
// checked like the others, and the PIN check is left to the caller.
json checked_section_patch(std::string_view section, json patch) {
  const Section* found = find_section(section);
  if (!found) refuse(fmt::format("Unknown setting: {}", shown(section)));
  return checked_members(*found, std::move(patch));
}

json checked_document_patch(json patch) {
  if (!patch.is_object()) refuse("settings update must be an object");
  // Must follow the object test, since erasing by key throws on other JSON types, and precede the
  // loop. The member is dropped whatever it holds, without a refusal.
  patch.erase("family_mode");
  for (auto& [key, value] : patch.items()) {
    if (program_owned_member(key)) refuse_program_owned(key);
    if (key == "saved_searches") {
      // Only checked: the array stays in the patch exactly as it came.
      check_saved_searches(value);
      continue;
    }
    const Section* section = find_section(key);
    if (!section) refuse(fmt::format("Unknown setting: {}", shown(key)));
    // value refers into patch, so the section is moved out, checked and put back in its place.
    value = checked_members(*section, std::move(value));
  }
  return patch;
}

void check_saved_search(const json& search) {
  if (!search.is_object()) refuse("A saved search must be an object");
  // Measures the compact form, so spacing in the request does not count, and the indented text in
  // the file can be larger. Exactly 16384 bytes still passes.
  if (search.dump().size() > MAX_SAVED_SEARCH_BYTES) refuse("Saved search is too large (at most 16 KiB)");
}

void check_saved_searches(const json& searches) {
  if (!searches.is_array()) refuse("saved_searches must be an array");
  // The count is tested first, so an overlong array is refused before its records are serialised.
  // 200 records of 16 KiB would exceed the 1 MiB document bound, which the store enforces
  // separately.
  if (searches.size() > MAX_SAVED_SEARCHES)
    refuse(fmt::format("Too many saved searches (at most {})", MAX_SAVED_SEARCHES));
  for (const auto& search : searches) check_saved_search(search);
}

}  // namespace quillmarsh::config

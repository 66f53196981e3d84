// The values the add-ons' settings may take where they are a fixed list: the
// settings file's schema and the add-on settings routes check against the
// same lists, so a value one accepts the other accepts too.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quillmarsh::config {

// Auto Tagger.
inline constexpr std::array<std::string_view, 3> TAGGER_MODELS = {"vit-v3", "eva02-large-v3", "swinv2-v3"};
inline constexpr std::array<std::string_view, 3> TAGGER_DEVICES = {"auto", "cuda", "cpu"};

// Whisper subtitles.
inline constexpr std::array<std::string_view, 6> WHISPER_MODEL_SIZES = {"tiny",   "base",     "small",
                                                                        "medium", "large-v2", "large-v3"};
inline constexpr std::array<std::string_view, 2> WHISPER_TASKS = {"transcribe", "translate"};
inline constexpr std::array<std::string_view, 3> WHISPER_DEVICES = {"cpu", "cuda", "auto"};
inline constexpr std::array<std::string_view, 5> WHISPER_COMPUTE_TYPES = {"float16", "float32", "int8",
                                                                          "int8_float16", "auto"};

// The smoothing algorithms of the SVP engine (the `algo` of its smooth parameters).
inline constexpr std::array<std::int64_t, 6> SVP_SHADERS = {1, 2, 11, 13, 21, 23};

}  // namespace quillmarsh::config

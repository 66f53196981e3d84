// The nine optional add-ons the program knows, in the fixed order every
// listing follows. Lookups compare the whole id byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillmarsh::addons::manager {

// sidecar: a process of its own; builtin: the feature lives in the program.
enum class AddonRuntimeKind { Sidecar, Builtin };
// python_venv: a virtual environment; managed_bundle: a prebuilt bundle with
// its own installer (LADA); builtin: only a marker file.
enum class AddonKind { PythonVenv, ManagedBundle, Builtin };

struct AddonDefinition {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  // What the add-on needs beyond the web-server packages of every sidecar.
  std::span<const std::string_view> requirements;
  std::optional<std::uint16_t> port;
  AddonRuntimeKind runtime;
  AddonKind installation;

  // Started and stopped by the user: a Python sidecar.
  constexpr bool requires_start() const {
    return runtime == AddonRuntimeKind::Sidecar && installation == AddonKind::PythonVenv;
  }
};

// "sidecar" / "builtin"; "python_venv" / "managed_bundle" / "builtin".
std::string_view runtime_text(AddonRuntimeKind kind);
std::string_view installation_text(AddonKind kind);

namespace detail {
inline constexpr std::array<std::string_view, 4> AUTO_TAGGER_REQUIREMENTS{"onnxruntime", "numpy", "Pillow",
                                                                          "huggingface-hub==1.18.0"};
inline constexpr std::array<std::string_view, 9> AGE_DETECTOR_REQUIREMENTS{
    "torch", "torchvision", "transformers", "ultralytics", "insightface", "onnxruntime", "numpy", "Pillow",
    "opencv-python-headless"};
inline constexpr std::array<std::string_view, 2> WHISPER_REQUIREMENTS{"faster-whisper==1.2.1", "numpy"};
inline constexpr std::array<std::string_view, 3> CAST_REQUIREMENTS{"pychromecast==14.0.10", "async-upnp-client",
                                                                   "aiohttp"};
inline constexpr std::array<std::string_view, 1> SVP_REQUIREMENTS{"vapoursynth"};
inline constexpr std::array<std::string_view, 2> TARVO_CREATE_REQUIREMENTS{"httpx==0.28.1", "websockets==15.0.1"};
}  // namespace detail

inline constexpr std::array<AddonDefinition, 9> ADDON_CATALOG{{
    {"auto-tagger", "Auto Tagger", "Automatically tag images using ONNX-based classification models",
     detail::AUTO_TAGGER_REQUIREMENTS, 18001, AddonRuntimeKind::Sidecar, AddonKind::PythonVenv},
    {"age-detector", "Age Detector", "Detect and classify age ratings in images using deep learning",
     detail::AGE_DETECTOR_REQUIREMENTS, 18002, AddonRuntimeKind::Sidecar, AddonKind::PythonVenv},
    {"whisper-subtitles", "Whisper Subtitles", "Generate subtitles from video audio using Whisper speech recognition",
     detail::WHISPER_REQUIREMENTS, 18003, AddonRuntimeKind::Sidecar, AddonKind::PythonVenv},
    {"cast", "Chromecast/DLNA", "Cast media to Chromecast and DLNA-compatible devices on the local network",
     detail::CAST_REQUIREMENTS, 18006, AddonRuntimeKind::Sidecar, AddonKind::PythonVenv},
    {"svp", "SVP (SmoothVideo Project)", "High quality frame interpolation using VapourSynth and SVPflow",
     detail::SVP_REQUIREMENTS, 18008, AddonRuntimeKind::Sidecar, AddonKind::PythonVenv},
    {"lada", "LADA Video Restoration", "Restore mosaic-obscured video using a managed accelerated sidecar", {},
     std::nullopt, AddonRuntimeKind::Sidecar, AddonKind::ManagedBundle},
    {"tarvo-create", "Tarvo Create", "Create images with TarvoUI, ComfyUI and TarvoNodes workflow v5",
     detail::TARVO_CREATE_REQUIREMENTS, 18009, AddonRuntimeKind::Sidecar, AddonKind::PythonVenv},
    {"curation-game", "Curation Game", "Rapidly keep or discard media from the current gallery view", {},
     std::nullopt, AddonRuntimeKind::Builtin, AddonKind::Builtin},
    {"wd14-sidecar", "WD14 Text Sidecars", "Import, absorb, and export same-stem WD14 tag text files", {},
     std::nullopt, AddonRuntimeKind::Builtin, AddonKind::Builtin},
}};

// The catalogue entry with exactly this id, or null.
const AddonDefinition* find_addon(std::string_view id);

}  // namespace quillmarsh::addons::manager

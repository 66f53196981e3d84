// Which accelerator this machine offers the LADA runtime, read without
// loading any GPU library: the DRM class directory in sysfs, the NVIDIA
// driver's procfs file and the device nodes, all below `root` ("/" in the
// program, a fixture tree in tests). Stateless; any file that cannot be read
// counts as missing.
#pragma once

#include "addons/lada/records.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillmarsh::addons::lada {

struct LadaAcceleratorDetection {
  bool nvidia_present = false;
  bool nvidia_driver_ready = false;
  std::optional<std::string> nvidia_driver_version;  // "550.54.14"
  std::optional<std::string> nvidia_problem;
  bool intel_present = false;
  bool intel_render_ready = false;
  std::optional<std::string> intel_kernel_driver;  // "i915" or "xe"
  std::optional<std::string> intel_problem;
  bool operator==(const LadaAcceleratorDetection&) const = default;
};

struct LadaBackendSelection {
  LadaBackend backend = LadaBackend::Cuda;  // Cuda or Xpu
  std::string package;
  std::optional<std::string> cuda_variant;
  std::string driver;  // the NVIDIA version text, or the Intel kernel driver
  bool operator==(const LadaBackendSelection&) const = default;
};

// Why no backend fits: AcceleratorUnavailable or IncompatibleDriver.
struct LadaSelectionFailure {
  LadaReadinessStatus status = LadaReadinessStatus::AcceleratorUnavailable;
  std::string reason;
  bool operator==(const LadaSelectionFailure&) const = default;
};

LadaAcceleratorDetection detect_accelerators(const std::filesystem::path& root);

// No I/O. `preference` Auto, Cuda or Xpu.
std::variant<LadaBackendSelection, LadaSelectionFailure> select_backend(const LadaAcceleratorDetection& detection,
                                                                       LadaBackend preference,
                                                                       const LadaBackendCompatibility& compatibility);

// A fresh detection and selection: a failure unchanged; a success gives
// IncompatibleDriver "The selected accelerator is present, but the installed
// runtime could not use its driver".
LadaSelectionFailure diagnose_unavailable_accelerator(const std::filesystem::path& root, LadaBackend preference,
                                                      const LadaBackendCompatibility& compatibility);

// The first run of digits and dots holding a dot whose part before the
// first dot is a decimal number below 2^32.
std::optional<std::uint32_t> parse_driver_major(std::string_view text);

}  // namespace quillmarsh::addons::lada

// STUB: replaced by the detection's implementation.
#include "addons/lada/accelerators.h"

namespace quillmarsh::addons::lada {
LadaAcceleratorDetection detect_accelerators(const std::filesystem::path&) { return {}; }
std::variant<LadaBackendSelection, LadaSelectionFailure> select_backend(const LadaAcceleratorDetection&, LadaBackend,
                                                                       const LadaBackendCompatibility&) {
  return LadaSelectionFailure{};
}
LadaSelectionFailure diagnose_unavailable_accelerator(const std::filesystem::path&, LadaBackend,
                                                      const LadaBackendCompatibility&) {
  return LadaSelectionFailure{};
}
std::optional<std::uint32_t> parse_driver_major(std::string_view) { return std::nullopt; }
}  // namespace quillmarsh::addons::lada

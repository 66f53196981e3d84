// Import, absorb and export of tag files over selected folders, one at a
// time in the whole process.
#pragma once

#include "services/context.h"
#include "services/visibility.h"
#include "services/wd14_sidecar/types.h"

#include <cstdint>
#include <optional>

namespace quillmarsh::services::wd14_sidecar {

// Throws util::DomainError for whole-request failures. A restricted viewer
// (another device, or the family-mode lock on) may select only folders it
// may see: a hidden one fails the whole request as if it had no database,
// before any file or database is touched. No viewer: the host, unrestricted.
Wd14OperationReport run_wd14_operation(const ServiceContext& context, Wd14Operation operation,
                                       const Wd14Request& request,
                                       const std::optional<visibility::Viewer>& viewer = std::nullopt);

SidecarReportEntry import_sidecar_group(const ServiceContext& context, const SidecarGroup& group, bool absorb,
                                        std::uint64_t& budget);
SidecarReportEntry export_sidecar_group(const ServiceContext& context, const SidecarGroup& group, bool overwrite);

}  // namespace quillmarsh::services::wd14_sidecar

// Import, absorb and export of tag files over selected folders, one at a
// time in the whole process.
#pragma once

#include "services/context.h"
#include "services/wd14_sidecar/types.h"

#include <cstdint>

namespace quillmarsh::services::wd14_sidecar {

// Throws util::DomainError for whole-request failures.
Wd14OperationReport run_wd14_operation(const ServiceContext& context, Wd14Operation operation,
                                       const Wd14Request& request);

SidecarReportEntry import_sidecar_group(const ServiceContext& context, const SidecarGroup& group, bool absorb,
                                        std::uint64_t& budget);
SidecarReportEntry export_sidecar_group(const ServiceContext& context, const SidecarGroup& group, bool overwrite);

}  // namespace quillmarsh::services::wd14_sidecar

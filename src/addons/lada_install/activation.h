// The end of a LADA installation on disk: a deployment's three record files
// (probe.json, release-manifest.json, deployment.json), written and flushed,
// and the switch of a staged deployment into addons/lada by renames inside
// the add-ons folder, the previous deployment kept under a rollback name
// until the switch is on disk. Also the repair of what an interrupted switch
// left behind (at start-up and before every installation).
#pragma once

#include "addons/lada/records.h"
#include "addons/lada_install/manifest.h"
#include "addons/lada_install/types.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>

namespace quillmarsh::addons::lada_install {

// Creates (truncating) `path`, writes all of `bytes`, fsyncs and closes it:
// "Failed to create|write|sync <description>: <error>".
Done write_synced_file(const std::filesystem::path& path, std::string_view bytes, std::string_view description);

// The probe configuration (keys ascending) for a deployment whose probe.json
// lies in `deployment_dir`.
nlohmann::json probe_config(const LadaReleaseManifest& manifest, const std::filesystem::path& deployment_dir,
                            lada::LadaBackend requested);

// probe.json, release-manifest.json and deployment.json into `dir`, then the
// folder flushed. The model paths of probe.json lie in the parent of the
// record's probe_config.
Done write_deployment_records(const std::filesystem::path& dir, const LadaReleaseManifest& manifest,
                              const lada::LadaDeployment& deployment, lada::LadaBackend requested);

// Staging -> active, the previous active kept as `rollback` until the switch
// is durable. Warnings go to the log.
Done activate_deployment(const std::filesystem::path& staging, const std::filesystem::path& active,
                         const std::filesystem::path& rollback);

// Brings <data>/addons back in order after a crash during a switch.
Done recover_interrupted_deployment(const std::filesystem::path& addons_dir);

}  // namespace quillmarsh::addons::lada_install

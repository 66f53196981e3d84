// LADA deployments for tests: the test release's pins, a deployment record
// of that release, a planted deployment folder (deployment.json, probe.json
// and the stand-in runtime support/fake_lada_runtime.py copied in as
// runtime/bin/quillmarsh-lada-sidecar, mode 0755) and the stand-in's
// control file and run log; plus accelerator trees (sys/, proc/, dev/ below
// a root) made of plain folders and small files.
//
// The stand-in reads runtime/bin/fake.json at every run:
//   {"mode":"ready","active":"cuda"}            a ready report on that backend
//   {"mode":"ready", ..., "exit":3}              the same, then exit 3
//   {"mode":"ready", ..., "overrides":{...}}     the ready report with members replaced
//   {"mode":"ready_then_sigkill"}                a ready report, then SIGKILL to itself
//   {"mode":"raw","stdout":"…","stderr":"…","exit":2}   exactly that output
//   {"mode":"report","report":{...},"exit":0}    the object printed verbatim
//   {"mode":"flood"}                             70 KiB of output
//   {"mode":"two_objects"}                       two ready reports
//   {"mode":"sleep"}                             a sleeping child of its own, then sleeps
//   {"mode":"hold","gate":"<path>","active":"cuda"}  nothing until <path> exists, then ready
// and appends one line per run to runtime/bin/runs.jsonl: {"argv":[...],
// "cwd":"…","env":{the four thread variables},"pgid":N,"pid":N,"ppid":N}.
#pragma once

#include "addons/lada/records.h"
#include "addons/lada/release.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace quillmarsh::test {

// Revisions of the release the tests trust.
addons::lada::LadaTrustedRelease test_lada_release();

// The record of a deployment at `dir` of the test release: version 0.1.0,
// protocol 1, cuda {cu128 package "linux_x86_64_cuda", variant "cu128",
// minimum driver 570}, xpu {"linux_x86_64_xpu", ["i915","xe"], true}, the
// given backend and its package, three well-formed digests, the executable
// and probe configuration at their places under `dir`.
addons::lada::LadaDeployment test_lada_deployment(const std::filesystem::path& dir,
                                                  addons::lada::LadaBackend backend = addons::lada::LadaBackend::Cuda);

// Writes `deployment` as <dir>/deployment.json, a probe.json naming the
// test release, and the stand-in runtime with `fake` as its control file.
void plant_lada_deployment(const std::filesystem::path& dir, const addons::lada::LadaDeployment& deployment,
                           const nlohmann::json& fake = {{"mode", "ready"}, {"active", "cuda"}});

// Replaces the stand-in's control file of the deployment at `dir`.
void set_fake_lada_mode(const std::filesystem::path& dir, const nlohmann::json& fake);

// The stand-in's run log of the deployment at `dir` (empty when it never ran).
std::vector<nlohmann::json> fake_lada_runs(const std::filesystem::path& dir);
std::filesystem::path fake_lada_runs_path(const std::filesystem::path& dir);

// Accelerator trees below `root`.
// sys/class/drm/<card>/device/vendor holding `vendor`; with `driver_version`
// non-empty, proc/driver/nvidia/version's first line "NVRM version: NVIDIA
// UNIX x86_64 Kernel Module  <version>  Sun Jan  1 00:00:00 UTC 2026"; with
// `nvidiactl`, dev/nvidiactl.
void write_nvidia_card(const std::filesystem::path& root, const std::string& card = "card0",
                       const std::string& driver_version = "570.86.15", bool nvidiactl = true,
                       const std::string& vendor = "0x10de");
// sys/class/drm/<card>/device/{vendor "0x8086", uevent "DRIVER=<driver>",
// drm/<render>}; with `node`, dev/dri/<render>.
void write_intel_card(const std::filesystem::path& root, const std::string& card = "card1",
                      const std::string& driver = "i915", const std::string& render = "renderD128", bool node = true);

}  // namespace quillmarsh::test

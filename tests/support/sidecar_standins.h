// What the bundled add-ons' requirement lists ask the package index for, as
// wheels of the stand-in index (support/package_index.h), so that the
// program's own install puts the real sidecar into a real environment.
//
// Two kinds of wheel:
//   - pass-through wheels (fastapi, uvicorn with its "standard" extra, numpy,
//     Pillow, opencv-python-headless, aiohttp): a single .pth file that puts
//     Debian's /usr/lib/python3/dist-packages on the environment's path, so
//     the libraries Debian carries are the ones used;
//   - stand-in wheels of the libraries Debian lacks, each built from its
//     package under tests/sidecars/standins/<import name>, with the versions
//     the requirement lists pin.
// The environment's own site-packages come before the .pth's folder, so a
// stand-in always wins over anything Debian happens to carry.
//
// Environments made from these need Debian's own interpreter (/usr/bin/python3):
// the pass-through folder holds extension modules built for it.
#pragma once

#include "support/package_index.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quillmarsh::test {

// tests/sidecars/standins: one importable package per library.
std::filesystem::path standins_source_dir();

// The pass-through wheels.
std::vector<StandInPackage> passthrough_packages();
// The stand-in wheels: both inference runtime builds (module `onnxruntime`;
// the GPU build's "cudnn" extra pulls nvidia-cudnn-cu12), the model hub
// client, torch, torchvision, transformers, ultralytics, insightface,
// faster-whisper, pychromecast, async-upnp-client and vapoursynth.
std::vector<StandInPackage> standin_library_packages();
// Both lists: everything any bundled add-on installs.
std::vector<StandInPackage> bundled_sidecar_packages();

// One index for the whole test binary offering bundled_sidecar_packages(),
// built on first use (the wheels are the same for every test).
PackageIndex& bundled_sidecar_index();

}  // namespace quillmarsh::test

#include "support/sidecar_standins.h"

#include "support/addon_fixture.h"

#include <memory>
#include <mutex>
#include <utility>

namespace quillmarsh::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages";

// A wheel holding only a .pth naming Debian's packages. Each gets a file
// name of its own, so uninstalling one leaves the others' in place.
StandInPackage passthrough(const std::string& name, const std::string& version) {
  std::string file;
  for (const char c : name) file += (c == '-' || c == '.') ? '_' : c;
  return {name, version, {{file + "_debian_passthrough.pth", std::string(DEBIAN_PACKAGES) + "\n"}}};
}

// A stand-in built from its package folder. A folder that is not there yet
// still gives an importable (empty) package, so an install never fails for
// it and the test that needs the library says what is missing.
StandInPackage standin(const std::string& name, const std::string& version, const std::string& module) {
  const fs::path source = standins_source_dir() / module;
  StandInPackage package{name, version};
  if (fs::is_directory(source))
    package.package_dir = std::pair{source, module};
  else
    package.files = {{module + "/__init__.py", "__version__ = \"" + version + "\"\n"}};
  return package;
}

}  // namespace

fs::path standins_source_dir() {
  // support/fixture_sidecar -> the tests folder.
  return fixture_sidecar_source().parent_path().parent_path() / "sidecars" / "standins";
}

std::vector<StandInPackage> passthrough_packages() {
  StandInPackage uvicorn = passthrough("uvicorn", "0.30.0");
  uvicorn.extras = {"standard"};
  return {uvicorn,
          passthrough("fastapi", "0.110.0"),
          passthrough("numpy", "1.26.0"),
          passthrough("Pillow", "10.0.0"),
          passthrough("opencv-python-headless", "4.10.0"),
          passthrough("aiohttp", "3.9.0")};
}

std::vector<StandInPackage> standin_library_packages() {
  StandInPackage gpu = standin("onnxruntime-gpu", "1.23.2", "onnxruntime");
  gpu.extras = {"cuda", "cudnn"};
  gpu.requires_dist = {"nvidia-cudnn-cu12; extra == \"cudnn\""};
  return {standin("onnxruntime", "1.23.2", "onnxruntime"),
          gpu,
          // Nothing to import: only its version is ever looked at.
          StandInPackage{"nvidia-cudnn-cu12", "9.24.0.43"},
          standin("huggingface-hub", "1.18.0", "huggingface_hub"),
          standin("torch", "2.4.0", "torch"),
          StandInPackage{"torchvision", "0.19.0", {{"torchvision/__init__.py", "__version__ = \"0.19.0\"\n"}}},
          standin("transformers", "4.44.0", "transformers"),
          standin("ultralytics", "8.2.0", "ultralytics"),
          standin("insightface", "0.7.3", "insightface"),
          standin("faster-whisper", "1.2.1", "faster_whisper"),
          standin("pychromecast", "14.0.10", "pychromecast"),
          standin("async-upnp-client", "0.40.0", "async_upnp_client"),
          standin("vapoursynth", "65", "vapoursynth")};
}

std::vector<StandInPackage> bundled_sidecar_packages() {
  auto packages = passthrough_packages();
  for (auto& package : standin_library_packages()) packages.push_back(std::move(package));
  return packages;
}

PackageIndex& bundled_sidecar_index() {
  static std::once_flag built;
  static std::unique_ptr<PackageIndex> index;
  std::call_once(built, [] {
    index = std::make_unique<PackageIndex>();
    index->add(bundled_sidecar_packages());
  });
  return *index;
}

}  // namespace quillmarsh::test

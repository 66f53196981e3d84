/*
 * Runs a Python script as a child process that serves a package index on loopback, and runs the
 * same script again to build wheels for it. The two sides meet in folders under one temporary
 * root: wheels, stall marks and plain files are added or removed there while the server runs, and
 * request counts come back over HTTP through curl. PipEnvironment points this process's variables
 * at the index and later restores them. The functions at the end only describe packages as data;
 * nothing is built until they are passed to add().
 */
#include "support/package_index.h"

#include "support/addon_fixture.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace quillmarsh::test {
namespace {

namespace fs = std::filesystem;

fs::path index_script() { return fs::path(QUILLMARSH_TEST_SOURCE_DIR) / "support" / "package_index" / "index.py"; }

// Reads byte by byte, so nothing after the newline is consumed. End of file or a read error also
// ends the line, and what came so far is returned.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// The project name as pip compares names: runs of "-", "_" and "." are one
// "-", letters lower case.
std::string normalised(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      // A separator is added only when the last character is not already one: "Foo_.Bar" becomes
      // "foo-bar".
      if (out.empty() || out.back() != '-') out += '-';
    } else {
      // The cast to unsigned char is needed because tolower is undefined for negative values other
      // than EOF.
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// The import name is given apart from the project name because the two can differ, as with Pillow
// and PIL.
StandInPackage module_package(const std::string& name, const std::string& version, const std::string& module) {
  return {name, version, {{module + "/__init__.py", "__version__ = \"" + version + "\"\n"}}};
}

}  // namespace

PackageIndex::PackageIndex() : curl_(util::process::find_in_path("curl").value_or("curl").string()) {
  fs::create_directories(root_.path() / "wheels");
  fs::create_directories(root_.path() / "files");
  fs::create_directories(root_.path() / "stall");
  // When this constructor throws, the destructor does not run, so kill_on_drop is what ends the
  // child in that case. Errors from Python go to the test's own stderr.
  server_ = util::process::Child::spawn({.argv = {"python3", index_script().string(), "serve", root_.path().string()},
                                         .stdout_mode = util::process::Output::Pipe,
                                         .stderr_mode = util::process::Output::Inherit,
                                         .kill_on_drop = true});
  auto out = server_.take_stdout();
  // Blocks until the server has printed its port, so the line is also the sign that it is up. A
  // server that exits early closes the pipe, which gives an empty line and the exception below.
  const std::string line = read_line(out.get());
  if (!line.starts_with("PORT ")) throw std::runtime_error("the stand-in index did not start: " + line);
  // Skips the five characters of "PORT ": "PORT 40123" gives 40123.
  port_ = std::stoi(line.substr(5));
}

PackageIndex::~PackageIndex() {
  // The kill comes first, since wait() would otherwise block on a server that is still serving;
  // wait() then collects the ended child.
  server_.kill_group();
  server_.wait();
}

void PackageIndex::add(const std::vector<StandInPackage>& packages) {
  nlohmann::json spec = nlohmann::json::array();
  for (const auto& package : packages) {
    nlohmann::json entry{{"name", package.name},
                         {"version", package.version},
                         {"files", package.files},
                         {"requires", package.requires_dist},
                         {"extras", package.extras}};
    // The key is left out when no folder is given; otherwise it is a pair of source path and name
    // inside the wheel.
    if (package.package_dir)
      entry["package_dir"] = nlohmann::json::array({package.package_dir->first.string(), package.package_dir->second});
    spec.push_back(std::move(entry));
  }
  const fs::path spec_file = root_.path() / "spec.json";
  // The temporary stream is flushed and closed at the end of this statement, before the build
  // script opens the file.
  std::ofstream(spec_file, std::ios::trunc) << spec.dump();
  auto built = util::process::run(
      {.argv = {"python3", index_script().string(), "build", spec_file.string(), root_.path().string()},
       .timeout = std::chrono::seconds(60)});
  if (!built.success()) throw std::runtime_error("building stand-in wheels failed: " + built.err);
}

void PackageIndex::remove(const std::string& project) {
  for (const auto& entry : fs::directory_iterator(root_.path() / "wheels")) {
    const std::string file = entry.path().filename().string();
    // A wheel's file name writes "-" in the project name as "_", so the first "-" ends the name:
    // "faster_whisper-1.2.1-py3-none-any.whl" gives "faster_whisper", which matches
    // "faster-whisper" once both are normalised.
    if (normalised(file.substr(0, file.find('-'))) == normalised(project)) fs::remove(entry.path());
  }
}

void PackageIndex::stall(const std::string& project) {
  // The empty file is itself the mark; its name is normalised so that any spelling of the project
  // leads to the same one.
  std::ofstream(root_.path() / "stall" / normalised(project));
}

int PackageIndex::stalled_requests(const std::string& project) const {
  // Page requests are counted under a "simple:" key, apart from file downloads. A failed query
  // gives -1 here too.
  return downloads("simple:" + normalised(project));
}

void PackageIndex::add_file(const std::string& name, const std::string& bytes) {
  // Written as ".part" and renamed when complete, so a download under the final name never meets a
  // half-written file.
  const fs::path partial = files_dir() / (name + ".part");
  std::ofstream(partial, std::ios::binary | std::ios::trunc) << bytes;
  fs::rename(partial, files_dir() / name);
}

fs::path PackageIndex::files_dir() const { return root_.path() / "files"; }

std::string PackageIndex::simple_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/simple/"; }

std::string PackageIndex::file_url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/files/" + name;
}

int PackageIndex::downloads(const std::string& name) const {
  // curl's own limit of 10 seconds runs out before the outer 15, so a slow server normally ends as
  // a curl failure.
  auto fetched = util::process::run({.argv = {curl_, "-s", "--max-time", "10",
                                              "http://127.0.0.1:" + std::to_string(port_) + "/count/" + name},
                                     .timeout = std::chrono::seconds(15)});
  // -1 tells a failed query apart from a true count of 0.
  return fetched.success() ? std::stoi(fetched.out) : -1;
}

std::vector<std::pair<std::string, std::optional<std::string>>> PackageIndex::pip_environment() const {
  // Every value is set, which PipEnvironment relies on when it dereferences them.
  return {{"PIP_INDEX_URL", simple_url()}, {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}, {"PIP_NO_CACHE_DIR", "1"}};
}

PipEnvironment::PipEnvironment(const PackageIndex& index) {
  for (const auto& [name, value] : index.pip_environment()) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv, which may invalidate the pointer from getenv. An
    // unset variable is kept as nullopt, apart from an empty one, so that the destructor removes
    // it instead of leaving it empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value->c_str(), 1);
  }
}

PipEnvironment::~PipEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

std::vector<StandInPackage> sidecar_base_packages() {
  StandInPackage uvicorn{"uvicorn", "0.30.0"};
  uvicorn.package_dir = std::pair{fixture_sidecar_source() / "uvicorn", std::string("uvicorn")};
  // Declares the extra, so that a request for "uvicorn[standard]" finds it in the wheel's
  // metadata.
  uvicorn.extras = {"standard"};
  return {uvicorn, module_package("fastapi", "0.110.0", "fastapi")};
}

std::vector<StandInPackage> catalogue_packages(const std::vector<std::string>& skip) {
  const std::vector<StandInPackage> all = {
      module_package("pychromecast", "14.0.10", "pychromecast"),
      module_package("async-upnp-client", "0.40.0", "async_upnp_client"),
      module_package("aiohttp", "3.9.0", "aiohttp"),
      module_package("numpy", "1.26.0", "numpy"),
      module_package("Pillow", "10.0.0", "PIL"),
      module_package("huggingface-hub", "1.18.0", "huggingface_hub"),
      module_package("faster-whisper", "1.2.1", "faster_whisper"),
      module_package("vapoursynth", "65", "vapoursynth"),
      module_package("httpx", "0.28.1", "httpx"),
      module_package("websockets", "15.0.1", "websockets"),
      module_package("torch", "2.4.0", "torch"),
      module_package("torchvision", "0.19.0", "torchvision"),
      module_package("transformers", "4.44.0", "transformers"),
      module_package("ultralytics", "8.2.0", "ultralytics"),
      module_package("insightface", "0.7.3", "insightface"),
      module_package("opencv-python-headless", "4.10.0", "cv2"),
  };
  std::vector<StandInPackage> kept;
  // Names in `skip` must be spelled exactly as in the list above: "Pillow" is left out, "pillow"
  // is not.
  for (const auto& package : all)
    if (std::find(skip.begin(), skip.end(), package.name) == skip.end()) kept.push_back(package);
  return kept;
}

std::vector<StandInPackage> tagger_runtime_packages() {
  // Both switches are read from os.environ when the functions are called, so they follow the
  // environment of the Python process that imports the module.
  const std::string gpu_module = R"(import os
__version__ = "1.23.2"

def get_available_providers():
    if os.environ.get("STANDIN_ORT_CUDA") == "1":
        return ["CUDAExecutionProvider", "CPUExecutionProvider"]
    return ["CPUExecutionProvider"]

def preload_dlls(directory=""):
    if os.environ.get("STANDIN_ORT_PRELOAD_FAIL") == "1":
        raise OSError("libcudnn.so.9: cannot open shared object file")
)";
  const std::string cpu_module = R"(__version__ = "1.23.2"

def get_available_providers():
    return ["CPUExecutionProvider"]
)";
  // Both wheels hold the same path, so in one environment the package installed later supplies the
  // `onnxruntime` module.
  StandInPackage cpu{"onnxruntime", "1.23.2", {{"onnxruntime/__init__.py", cpu_module}}};
  StandInPackage gpu{"onnxruntime-gpu", "1.23.2", {{"onnxruntime/__init__.py", gpu_module}}};
  gpu.extras = {"cuda", "cudnn"};
  // The markers tie each requirement to an extra: "onnxruntime-gpu[cuda]" brings in cublas and
  // cuda-runtime but not cudnn, and without extras none of the three is installed.
  gpu.requires_dist = {"nvidia-cublas-cu12; extra == \"cuda\"", "nvidia-cuda-runtime-cu12; extra == \"cuda\"",
                       "nvidia-cudnn-cu12; extra == \"cudnn\""};
  return {cpu,
          gpu,
          module_package("nvidia-cudnn-cu12", "9.24.0.43", "nvidia_cudnn_standin"),
          module_package("nvidia-cublas-cu12", "12.6.4.1", "nvidia_cublas_standin"),
          module_package("nvidia-cuda-runtime-cu12", "12.6.77", "nvidia_cuda_runtime_standin")};
}

}  // namespace quillmarsh::test

// A stand-in Python package index on loopback (tests/support/package_index/
// index.py): wheels built at test time from a few lines each, offered as
// PEP 503 pages, so that the real pip of a real environment installs from
// it. It also serves plain files (/files/<name>) and counts downloads.
//
// pip finds it through the environment it inherits: make a PipEnvironment
// before the program or the test's server starts (it sets PIP_INDEX_URL,
// PIP_DISABLE_PIP_VERSION_CHECK=1 and PIP_NO_CACHE_DIR=1 in this process,
// and restores them when it goes).
#pragma once

#include "support/temp_dir.h"
#include "util/process.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::test {

struct StandInPackage {
  std::string name;
  std::string version;
  // Files inside the wheel by path ("fastapi/__init__.py": text).
  std::map<std::string, std::string> files = {};
  // A source folder copied whole into the wheel under the given name.
  std::optional<std::pair<std::filesystem::path, std::string>> package_dir = {};
  std::vector<std::string> requires_dist = {};
  std::vector<std::string> extras = {};
};

class PackageIndex {
 public:
  PackageIndex();
  ~PackageIndex();
  PackageIndex(const PackageIndex&) = delete;
  PackageIndex& operator=(const PackageIndex&) = delete;

  // Builds the wheels; the index offers them from the next request on.
  void add(const std::vector<StandInPackage>& packages);
  // Stops offering every version of `project` (a name as pip normalises it).
  void remove(const std::string& project);
  // Requests for `project`'s page are held open, never answered, from now
  // on; stalled_requests says how many arrived.
  void stall(const std::string& project);
  int stalled_requests(const std::string& project) const;
  // A plain file at /files/<name>.
  void add_file(const std::string& name, const std::string& bytes);
  std::filesystem::path files_dir() const;

  std::string simple_url() const;  // http://127.0.0.1:<port>/simple/
  std::string file_url(const std::string& name) const;
  int port() const { return port_; }
  // How many times /files/<name> or /wheels/<name> was fetched.
  int downloads(const std::string& name) const;

  // The variables pip needs to use this index.
  std::vector<std::pair<std::string, std::optional<std::string>>> pip_environment() const;

 private:
  TempDir root_;
  // Found once, so that a test may narrow PATH after the index starts.
  std::string curl_;
  util::process::Child server_;
  int port_ = 0;
};

// Sets pip_environment() in this process for its lifetime.
class PipEnvironment {
 public:
  explicit PipEnvironment(const PackageIndex& index);
  ~PipEnvironment();
  PipEnvironment(const PipEnvironment&) = delete;
  PipEnvironment& operator=(const PipEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A stand-in index with `packages` and pip's environment pointing at it,
// made before a test server so that the server and its threads inherit it.
struct PipStand {
  explicit PipStand(const std::vector<StandInPackage>& packages) : environment(index) { index.add(packages); }
  PackageIndex index;
  PipEnvironment environment;
};

// `first` followed by `second`.
inline std::vector<StandInPackage> packages_with(std::vector<StandInPackage> first,
                                                 const std::vector<StandInPackage>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// What every sidecar list begins with: "uvicorn[standard]" (the test sidecar
// of support/fixture_sidecar as its `uvicorn` package) and "fastapi".
std::vector<StandInPackage> sidecar_base_packages();
// One trivial package for each name in the catalogue's requirement lists
// (pinned versions as pinned), `skip` left out.
std::vector<StandInPackage> catalogue_packages(const std::vector<std::string>& skip = {});
// The Auto Tagger's inference runtime: onnxruntime and onnxruntime-gpu
// 1.23.2 (module `onnxruntime`; the GPU build's extras pull in the NVIDIA
// packages). The stand-in module reads, at import:
//   STANDIN_ORT_CUDA=1          the GPU build offers CUDAExecutionProvider
//   STANDIN_ORT_PRELOAD_FAIL=1  the GPU build's preload_dlls() raises
std::vector<StandInPackage> tagger_runtime_packages();

}  // namespace quillmarsh::test

#include "support/runtime_archive.h"

#include "util/process.h"

#include <stdexcept>

namespace quillmarsh::test {

void make_runtime_archives(const std::filesystem::path& dir, const std::vector<std::string>& kinds) {
  util::process::Options options;
  options.argv = {"python3",
                  (std::filesystem::path(QUILLMARSH_TEST_SOURCE_DIR) / "support" / "runtime_archive" / "make.py").string(),
                  dir.string()};
  options.argv.insert(options.argv.end(), kinds.begin(), kinds.end());
  const util::process::Result result = util::process::run(options);
  if (!result.success()) throw std::runtime_error("make.py failed: " + result.start_error + result.err);
}

}  // namespace quillmarsh::test

/*
 * Takes paths apart as text alone, without asking the file system, and words system errors.
 */
#include "services/metadata/file_access.h"

#include <system_error>

namespace quillmarsh::services::metadata::detail {

std::optional<PathName> split_path_name(std::string_view path) {
  std::size_t end = path.size();
  while (true) {
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view component = path.substr(start, end - start);
    // Moving `end` back drops the "." and the loop trims again: "/pics/cat.png/./" ends as folder
    // "/pics/" and name "cat.png". Both are views into `path`.
    if (component == ".") {
      end = start;
      continue;
    }
    if (component == "..") return std::nullopt;
    return PathName{path.substr(0, start), component};
  }
}

std::string system_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace quillmarsh::services::metadata::detail

// File-system helpers the metadata readers share: how a path's last
// component is taken, and the text of a system error as the readers report it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::metadata::detail {

// A path split into the folder before its last component and that component,
// when the component is an ordinary name: trailing slashes and "." components
// are passed over, and a path ending in ".." (or without any name: "", "/",
// ".") has none. The folder is the text before the name, possibly empty (the
// current directory).
struct PathName {
  std::string_view folder;
  std::string_view name;
};
std::optional<PathName> split_path_name(std::string_view path);

// "No such file or directory (os error 2)".
std::string system_error_text(int error_number);

// The text the readers report when a read ends before the bytes it needs.
inline constexpr std::string_view EARLY_END_TEXT = "failed to fill whole buffer";

}  // namespace quillmarsh::services::metadata::detail

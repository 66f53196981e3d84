// The origins under which the desktop window's web view loads the embedded
// page. The HTTP server accepts exactly these (besides loopback http origins)
// for cross-origin calls, and the window shell serves the page under them.
#pragma once

#include <string_view>

namespace quillmarsh::config {

inline constexpr std::string_view SHELL_SCHEME = "quillmarsh";
inline constexpr std::string_view SHELL_SCHEME_ORIGIN = "quillmarsh://localhost";
inline constexpr std::string_view SHELL_HOST = "quillmarsh.localhost";
inline constexpr std::string_view SHELL_HTTP_ORIGIN = "http://quillmarsh.localhost";
inline constexpr std::string_view SHELL_HTTPS_ORIGIN = "https://quillmarsh.localhost";

inline constexpr std::string_view PRODUCT_NAME = "Hollowmere";
inline constexpr std::string_view PRODUCT_VERSION = "2.1.0";

}  // namespace quillmarsh::config

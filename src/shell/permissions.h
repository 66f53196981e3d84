// The permission check of the page's plugin commands against the window's
// capability (built at compile time, src/config/shell_config.h), and the URL
// scope of the scoped HTTP commands. Pure functions: no toolkit involved.
#pragma once

#include "config/shell_config.h"

#include <string>
#include <string_view>

namespace quillmarsh::shell::permissions {

// `pattern` with "*" standing for any text (empty included), all else literal.
bool glob_match(std::string_view pattern, std::string_view text);

enum class Verdict { Allowed, NotLocal, NotAllowed };

// A plugin command ("plugin:<plugin>|<command>") from a page in the window
// labelled `window_label`; `local_page` tells whether the page is of the
// app's own origin.
Verdict check(const config::Capability& capability, std::string_view command, std::string_view window_label,
              bool local_page);

// The refusal text of a verdict other than Allowed.
std::string refusal(Verdict verdict, std::string_view command, std::string_view window_label);

// Whether `url` (absolute, with a host) matches an allowed pattern and no
// denied one. A pattern is "<scheme>://<host>:<port>" with "*" wildcards; a
// URL without a port is matched with its scheme's default port.
bool url_in_scope(const config::UrlScope& scope, std::string_view url);

}  // namespace quillmarsh::shell::permissions

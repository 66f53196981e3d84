// What a failed pip run of an add-on install says to a person. pip prints
// its retries and its resolver's view of an index it could not reach; the
// person needs to hear first that the index is out of reach, and where it
// is, with pip's own text kept for whoever looks further.
//
// The texts keep one shape: the first line says what happened, the lines
// after it (when there are any) are the tool's own output, unchanged. The
// page shows the first line and keeps the rest behind a details control.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::addons {

// pip's default index, used when its output names none.
inline constexpr std::string_view PIP_DEFAULT_INDEX = "https://pypi.org/simple/";

// The index (or indexes, as pip lists them) that pip could not reach, when
// its standard error shows connection failures; nothing when it failed for
// another reason. pip names its indexes on standard output ("Looking in
// indexes: ...") only when they differ from its default.
std::optional<std::string> unreachable_index(std::string_view pip_stdout, std::string_view pip_stderr);

// The failure text of a pip install that ended without success: "Cannot
// reach the package index at <url>" followed by pip's trimmed standard
// error on the next lines, or "pip install failed: <trimmed standard
// error>".
std::string pip_install_failure(std::string_view pip_stdout, std::string_view pip_stderr);

}  // namespace quillmarsh::addons

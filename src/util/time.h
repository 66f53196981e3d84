// Instants as RFC 3339 text, the one form every stored or sent timestamp
// of the program takes.
#pragma once

#include <chrono>
#include <string>

namespace quillmarsh::util {

// "2025-03-04T05:06:07.250+00:00": UTC, a fraction only when the sub-second part is not
// zero (3, 6 or 9 digits: the fewest that hold it exactly), offset always "+00:00".
// Years outside 0..9999 carry an explicit sign and at least four digits.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);
// The same for instants a system_clock time point cannot hold (its range ends in 2262).
// `subsecond` must lie in [0, 1 s).
std::string format_rfc3339_utc(std::chrono::sys_seconds seconds, std::chrono::nanoseconds subsecond);

}  // namespace quillmarsh::util

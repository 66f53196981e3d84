// What the tests' stand-in servers (Python programs run as children) print
// and log: the first line they print once they listen (their port), and the
// JSON lines of their request logs.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmarsh::test {

// The first line printed on `fd`, or an empty text when the server ends
// first or prints nothing within `within`.
std::string first_output_line(int fd, std::chrono::milliseconds within);

// Each complete line of a JSON-lines log; a line still being written (no
// newline yet) is left for a later read.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path);

}  // namespace quillmarsh::test

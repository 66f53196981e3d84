// Work files: what a writer makes under a temporary name beside its
// destination before the rename that publishes it (thumbnails, video frames,
// preview-frame folders, atomically replaced documents).
//
// Every such name has one shape, ".quillmarsh-partial-" then 32 lower-case
// hexadecimal digits, then an optional suffix of a dot and lower-case letters,
// digits and dots (".tmp", ".webp"). No published file is named like that, so
// a start-up pass can remove what a killed process left behind without any
// risk to real files.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmarsh::util {

// A fresh work name ending in `suffix` ("" or a dot and [a-z0-9.]).
std::string work_file_name(std::string_view suffix = "");

// Whether `name` (a file name, not a path) has the shape of a work name.
bool is_work_file_name(std::string_view name);

// When this process started (taken before main runs).
std::chrono::system_clock::time_point process_start_time();

// Removes the entries directly inside `folder` that have a work name and
// were last modified before `before`: files, links (never followed) and
// whole folders. The number removed; a folder that cannot be listed gives 0,
// an entry that cannot be removed is left.
std::size_t remove_stale_work_files(const std::filesystem::path& folder,
                                    std::chrono::system_clock::time_point before);

}  // namespace quillmarsh::util

// What the task bodies quote of a sidecar's error answer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmarsh::services::task_queue {

// `body` as text, decoded as `content_type` says (UTF-8 when it names no
// charset, or one nobody knows; bytes that are not UTF-8 replaced), cut to
// its first `max_chars` characters.
std::string sidecar_answer_text(std::string_view body, std::string_view content_type, std::size_t max_chars);

}  // namespace quillmarsh::services::task_queue

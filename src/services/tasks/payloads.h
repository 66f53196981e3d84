// The payload records of the task types: each type's JSON payload read and
// checked once, before its body runs, into a C++ record. A key the type needs
// that is absent or of the wrong kind fails the task with a text naming it
// (util::DomainError, Internal); optional switches of the wrong kind keep
// their defaults, as they always have. A payload that is not an object (a
// NULL or unreadable stored text is read as null) has no keys.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::task_queue {

// `key` of an object as a signed 64-bit integer; nullopt for anything else
// (absent, float, text, a number above 2^63 - 1, a non-object payload).
std::optional<std::int64_t> payload_int(const nlohmann::json& payload, std::string_view key);
// `key` of an object when it is a JSON text.
std::optional<std::string> payload_text(const nlohmann::json& payload, std::string_view key);
// `key` of an object when it is a JSON boolean.
std::optional<bool> payload_bool(const nlohmann::json& payload, std::string_view key);

// scan_directory: "directory_id" and "directory_path" required; "recursive"
// (true), "clean_deleted" (false) and "fast_import" (true) when booleans.
struct ScanRequest {
  std::int64_t directory_id = 0;
  std::string directory_path;
  bool recursive = true;
  bool clean_deleted = false;
  bool fast_import = true;

  static ScanRequest parse(const nlohmann::json& payload);
};

// complete_directory_imports: "directory_id" required; "directory_path" when a text.
struct CompletionRequest {
  std::int64_t directory_id = 0;
  std::optional<std::string> directory_path;

  static CompletionRequest parse(const nlohmann::json& payload);
};

// verify_files: one directory when "directory_id" is given, else all of them.
// A "directory_id" that is given but no integer fails the task rather than
// widening it to every directory.
struct VerifyRequest {
  std::optional<std::int64_t> directory_id;

  static VerifyRequest parse(const nlohmann::json& payload);
};

// upload: "image_id" and "directory_id" required.
struct UploadRequest {
  std::int64_t image_id = 0;
  std::int64_t directory_id = 0;

  static UploadRequest parse(const nlohmann::json& payload);
};

// tag: "image_id" and "directory_id" required; "library_id" when a text
// (the dispatch has resolved the library from it). Other keys are ignored:
// some enqueuers add "image_path" and "directory_path".
struct TagRequest {
  std::int64_t image_id = 0;
  std::int64_t directory_id = 0;
  std::optional<std::string> library_id;

  static TagRequest parse(const nlohmann::json& payload);
};

// age_detect: "image_id" required; "directory_id" counts only as an integer
// within 64 bits (anything else is absent), "image_path" only as a text.
struct AgeDetectRequest {
  std::int64_t image_id = 0;
  std::optional<std::int64_t> directory_id;
  std::string image_path;
  std::optional<std::string> library_id;

  static AgeDetectRequest parse(const nlohmann::json& payload);
};

// extract_metadata: all optional. "image_id" and "directory_id", when given,
// must be integers; "image_path" when a text; "complete_import" when a boolean.
struct MetadataRequest {
  std::optional<std::int64_t> image_id;
  std::optional<std::int64_t> directory_id;
  std::string image_path;
  bool complete_import = false;

  static MetadataRequest parse(const nlohmann::json& payload);
};

}  // namespace quillmarsh::services::task_queue

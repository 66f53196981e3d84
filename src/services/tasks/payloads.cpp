/*
 * Reads a task's stored JSON payload into the typed record its body works from, and fails the task
 * when a needed value is unusable. The readers payload_int, payload_text and payload_bool answer
 * nullopt for a missing key and a wrong kind alike; each parse then decides whether that becomes
 * an error, a default or an absent value. Required keys therefore give one "Missing" text for both
 * cases. optional_id is the stricter route for ids that may be left out: it tells a missing id
 * from a malformed one. Nothing is kept between calls.
 */
#include "services/tasks/payloads.h"

#include "util/domain_error.h"

#include <fmt/format.h>

#include <limits>

namespace quillmarsh::services::task_queue {

using nlohmann::json;
using util::DomainError;

namespace {

// Whether `key` is there with a value (null counts as not given).
bool given(const json& payload, std::string_view key) {
  if (!payload.is_object()) return false;
  const auto found = payload.find(key);
  return found != payload.end() && !found->is_null();
}

// An optional id: absent or null is none, anything but an integer fails.
std::optional<std::int64_t> optional_id(const json& payload, std::string_view key, std::string_view task_type) {
  // payload_int alone cannot tell absent from malformed, so presence is tested first. A
  // "directory_id" of null returns none here, while the text "7" counts as given, fails the
  // integer read and throws.
  if (!given(payload, key)) return std::nullopt;
  auto value = payload_int(payload, key);
  if (!value) throw DomainError::internal(fmt::format("Invalid {} in {} task: not an integer", key, task_type));
  return value;
}

}  // namespace

std::optional<std::int64_t> payload_int(const json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  auto found = payload.find(key);
  if (found == payload.end()) return std::nullopt;
  // Must come before the signed branch: is_number_integer is also true for unsigned values, and a
  // signed read of 9223372036854775808 would turn it into a negative id instead of nullopt.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> payload_text(const json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  auto found = payload.find(key);
  if (found == payload.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<bool> payload_bool(const json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  auto found = payload.find(key);
  if (found == payload.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

ScanRequest ScanRequest::parse(const json& payload) {
  ScanRequest scan;
  // The checks run in this order, so a payload that is not an object is reported as a missing
  // directory_id.
  const auto directory_id = payload_int(payload, "directory_id");
  if (!directory_id) throw DomainError::internal("Missing directory_id");
  auto directory_path = payload_text(payload, "directory_path");
  if (!directory_path) throw DomainError::internal("Missing directory_path");
  scan.directory_id = *directory_id;
  scan.directory_path = std::move(*directory_path);
  // value_or covers a wrong kind as well as a missing key: "recursive" given as the text "false"
  // still scans recursively.
  scan.recursive = payload_bool(payload, "recursive").value_or(true);
  scan.clean_deleted = payload_bool(payload, "clean_deleted").value_or(false);
  scan.fast_import = payload_bool(payload, "fast_import").value_or(true);
  return scan;
}

CompletionRequest CompletionRequest::parse(const json& payload) {
  const auto directory_id = payload_int(payload, "directory_id");
  if (!directory_id) throw DomainError::internal("Missing directory_id");
  return {*directory_id, payload_text(payload, "directory_path")};
}

VerifyRequest VerifyRequest::parse(const json& payload) {
  // A null id counts as not given, so it selects every directory just as a missing key does.
  return {optional_id(payload, "directory_id", "verify_files")};
}

UploadRequest UploadRequest::parse(const json& payload) {
  const auto image_id = payload_int(payload, "image_id");
  if (!image_id) throw DomainError::internal("Missing image_id in upload task");
  const auto directory_id = payload_int(payload, "directory_id");
  if (!directory_id) throw DomainError::internal("Missing directory_id in upload task");
  return {*image_id, *directory_id};
}

TagRequest TagRequest::parse(const json& payload) {
  const auto image_id = payload_int(payload, "image_id");
  if (!image_id) throw DomainError::internal("Missing image_id in tag task");
  const auto directory_id = payload_int(payload, "directory_id");
  if (!directory_id) throw DomainError::internal("Missing directory_id in tag task");
  return {*image_id, *directory_id, payload_text(payload, "library_id")};
}

AgeDetectRequest AgeDetectRequest::parse(const json& payload) {
  const auto image_id = payload_int(payload, "image_id");
  if (!image_id) throw DomainError::internal("Missing image_id in age_detect task");
  return {*image_id, payload_int(payload, "directory_id"), payload_text(payload, "image_path").value_or(""),
          payload_text(payload, "library_id")};
}

MetadataRequest MetadataRequest::parse(const json& payload) {
  MetadataRequest request;
  // Both ids may throw; image_id is read first, so it is the one named when both are malformed.
  request.image_id = optional_id(payload, "image_id", "extract_metadata");
  request.directory_id = optional_id(payload, "directory_id", "extract_metadata");
  request.image_path = payload_text(payload, "image_path").value_or("");
  request.complete_import = payload_bool(payload, "complete_import").value_or(false);
  return request;
}

}  // namespace quillmarsh::services::task_queue

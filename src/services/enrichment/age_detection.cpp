/*
 * Carries one picture through age detection. run_age_detect_task settles on a path, drops missing
 * files and videos, asks the lookup for the sidecar and posts the path, not the picture's bytes.
 * The answer is then sorted by how far the exchange got, and only a complete 2xx body is parsed,
 * reduced by AgeDetectionResult::from_answer and handed to store_age_detection. An early return
 * ends the task as done and leaves the row untouched, while a thrown DomainError fails the
 * attempt. No state is kept between calls.
 */
#include "services/enrichment/age_detection.h"
#include "services/enrichment/sidecar_answer.h"

#include "db/directory_db.h"
#include "server/upstream.h"
#include "util/domain_error.h"
#include "util/log.h"
#include "util/text.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string_view>
#include <variant>

namespace quillmarsh::services::task_queue {
namespace {

using util::DomainError;

// Error answers can be long; the log keeps only their start.
constexpr std::size_t LOGGED_ANSWER_CHARS = 2048;
// Entries must be lower-case and without the dot, because they are compared with what
// lowered_extension returns; ".mp4" or "MP4" here would never match.
constexpr std::array<std::string_view, 5> VIDEO_EXTENSIONS = {"webm", "mp4", "mkv", "avi", "mov"};

std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::services::task_queue"); }

// The extension the way the task compares it: after the last '.' of the
// final component, lower-cased; empty when there is none.
std::string lowered_extension(const std::string& path) {
  // The standard library's extension keeps its dot, so "clip.MP4" gives ".MP4" here and "mp4" at
  // the end. A name that is nothing but ".mp4" counts as having no extension.
  const auto extension = std::filesystem::path(path).extension().string();
  // A name ending in a dot yields just ".", which the size test turns into the empty result.
  if (extension.size() < 2 || !util::is_valid_utf8(extension)) return {};
  return util::ascii_lower(extension.substr(1));
}

bool is_video(const std::string& path) {
  const auto extension = lowered_extension(path);
  for (const auto video : VIDEO_EXTENSIONS)
    if (extension == video) return true;
  return false;
}

// The path the task examines: the payload's when given, else the recorded
// path of a present file; any failure of the lookup leaves it empty.
std::string image_path_of(const db::library::Library& library, const task_queue::AgeDetectRequest& request) {
  if (!request.image_path.empty()) return request.image_path;
  // Without a directory id there is no database to look the image up in, so the caller sees an
  // empty path and reports the file as not found.
  if (!request.directory_id) return {};
  try {
    return db::directory_db::find_present_image_path(library.directory_dbs(), *request.directory_id,
                                                     request.image_id)
        .value_or("");
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::int64_t> integer_member(const nlohmann::json& answer, std::string_view key) {
  return task_queue::payload_int(answer, key);
}

}  // namespace

AgeDetectionResult AgeDetectionResult::from_answer(const nlohmann::json& answer) {
  AgeDetectionResult result;
  // A failed dump is swallowed on purpose: age_detection_data stays empty and the fields below are
  // still read.
  try {
    result.age_detection_data = answer.dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be written as JSON.
  }
  if (!answer.is_object()) return result;
  // For example, {"num_faces": 2, "min_age": 31, "max_age": "40"} gives 2 faces and a minimum of
  // 31, while the maximum stays unset because "40" is a text.
  result.num_faces = integer_member(answer, "num_faces").value_or(0);
  result.min_age = integer_member(answer, "min_age");
  result.max_age = integer_member(answer, "max_age");
  result.detected_ages = task_queue::payload_text(answer, "detected_ages").value_or("");
  return result;
}

void run_age_detect_task(const db::library::Library& library, const task_queue::AgeDetectRequest& request,
                         const SidecarLookup& sidecars, const AgeDetectLimits& limits) {
  const std::int64_t image_id = request.image_id;
  const std::string path = image_path_of(library, request);
  struct stat info {};
  // The empty path is tested first, so stat only sees a real candidate; its result serves purely
  // as an existence check and info is not read afterwards.
  if (path.empty() || ::stat(path.c_str(), &info) != 0) {
    logger()->warn("[TaskQueue] Age detect task for image #{}: file not found at '{}'", image_id, path);
    return;
  }
  if (is_video(path)) return;

  // An unset lookup is turned into the variant's text alternative, so it takes the same skip as a
  // sidecar that is not running. The result must stay in a local, since sidecar and base below
  // point into it.
  const auto found = sidecars ? sidecars(AGE_DETECTOR_ADDON) : std::variant<SidecarAccess, std::string>("Stopped");
  const auto* sidecar = std::get_if<SidecarAccess>(&found);
  if (!sidecar) {
    logger()->info("[TaskQueue] Skipping age detect for image #{} (age-detector not running)", image_id);
    return;
  }
  // Trailing slashes are cut so that a base ending in "//" still leads to a single "/detect"; a
  // base of slashes alone becomes empty and ends the task without a log line.
  std::string_view base = sidecar->base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return;

  auto request_message = server::make_upstream_request(
      "POST", std::string(base) + "/detect",
      {{"Content-Type", "application/json"}, {std::string(kSidecarTokenHeader), sidecar->token}},
      nlohmann::json{{"file_path", path}}.dump());
  if (request_message.invalid) throw DomainError::internal(fmt::format("HTTP client error: {}", *request_message.invalid));

  server::UpstreamFetchLimits fetch_limits;
  // Both limits get the same value: connecting may use up the whole allowance, but connecting and
  // answering together cannot exceed it.
  fetch_limits.connect_timeout = limits.exchange;
  fetch_limits.whole_timeout = limits.exchange;
  fetch_limits.body_limit = limits.answer_bytes;
  const auto answer = server::upstream_fetch_blocking(std::move(request_message), fetch_limits);

  using Failure = server::UpstreamFetchResult::Failure;
  // Only failures that leave nothing to judge stop here. A body that broke off after the head
  // arrived passes on, so that an error status is still logged as such.
  if (answer.failure == Failure::Request || answer.failure == Failure::TooLarge || !answer.head) {
    // The default limit of 16 * 1024 * 1024 bytes prints as 16 MiB; the division drops any
    // fraction.
    const std::string error = answer.failure == Failure::TooLarge
                                  ? fmt::format("answer exceeds {} MiB", limits.answer_bytes / (1024 * 1024))
                                  : answer.error;
    logger()->warn("[TaskQueue] Failed to reach age-detector for image #{}: {}", image_id, error);
    return;
  }
  const unsigned status = answer.head->result_int();
  if (status < 200 || status > 299) {
    // A body that broke off counts as empty.
    const std::string text = answer.ok() ? sidecar_answer_text(answer.body, std::string((*answer.head)[server::http::field::content_type]), LOGGED_ANSWER_CHARS) : std::string();
    logger()->warn("[TaskQueue] age-detector returned {} {} for image #{}: {}", status, server::reason_phrase(status),
                   image_id, text);
    return;
  }
  // A success status with a broken-off body must leave before the parse, where the truncated text
  // would throw and fail the attempt instead of being logged.
  if (!answer.ok()) {
    logger()->warn("[TaskQueue] Failed to reach age-detector for image #{}: {}", image_id, answer.error);
    return;
  }

  nlohmann::json parsed;
  try {
    // An empty body is not valid JSON either, so a 2xx answer without content also fails the
    // attempt.
    parsed = nlohmann::json::parse(answer.body);
  } catch (const nlohmann::json::exception& e) {
    throw DomainError::internal(
        fmt::format("Failed to parse age-detector response for image #{}: {}", image_id, e.what()));
  }
  const auto result = AgeDetectionResult::from_answer(parsed);
  // The result has nowhere to go without a directory id and is dropped, though only after the
  // parse, so a malformed answer still fails such a task.
  if (!request.directory_id) return;
  store_age_detection(library, *request.directory_id, image_id, result);
}

void store_age_detection(const db::library::Library& library, std::int64_t directory_id, std::int64_t image_id,
                         const AgeDetectionResult& result) {
  // Finding the pool, taking a connection and running the statement each have their own try block,
  // because each kind of failure is converted to a DomainError in a different way.
  db::DbPool pool = [&] {
    try {
      return library.directory_dbs().get_pool(directory_id);
    } catch (const std::exception& e) {
      throw DomainError::internal(e.what());
    }
  }();
  auto connection = [&] {
    try {
      return pool.get();
    } catch (const std::exception& e) {
      throw DomainError::from_pool(e);
    }
  }();
  try {
    SQLite::Statement update(*connection,
                             "UPDATE images SET num_faces = ?1, min_detected_age = ?2, max_detected_age = ?3,\n"
                             "                 detected_ages = ?4, age_detection_data = ?5 WHERE id = ?6");
    update.bind(1, result.num_faces);
    // Binding an index without a value writes NULL, so a repeated detection that reports no age
    // clears the one stored earlier.
    if (result.min_age) update.bind(2, *result.min_age); else update.bind(2);
    if (result.max_age) update.bind(3, *result.max_age); else update.bind(3);
    update.bind(4, result.detected_ages);
    update.bind(5, result.age_detection_data);
    update.bind(6, image_id);
    update.exec();
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  // The number of changed rows is not checked, so this line also appears for an id that has no
  // row.
  logger()->info("[TaskQueue] Age detection for image #{}: {} faces, ages {}", image_id, result.num_faces,
                 result.detected_ages);
}

}  // namespace quillmarsh::services::task_queue

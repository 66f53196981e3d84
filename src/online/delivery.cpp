/*
 * Delivers a stored publication to the boards it is still queued for and records what came of each
 * attempt. One blocking step gathers the snapshot, the media path and the targets; the file is
 * then hashed against the snapshot, and only after that do the uploads start, one board after
 * another. A failure before the loop ends the call with no target changed, while an AppError from
 * one board's upload is written to that target's row and the loop goes on. Database and hashing
 * work runs on the blocking pool, so the coroutine itself only waits.
 */
#include "online/delivery.h"

#include "app/state.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "online/client.h"
#include "online/db.h"
#include "online/limits.h"
#include "online/publications.h"
#include "online/security.h"
#include "online/upload_body.h"
#include "online/url.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "util/strict_json.h"
#include "util/time.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::online {

namespace {

using server::AppError;

constexpr std::string_view UPLOAD_PATH = "/api/client/v1/publications";
// A board's answer is data: deep nesting only costs stack.
constexpr std::size_t ANSWER_JSON_MAX_DEPTH = 128;

// Both texts serve the checks made before the first upload as well as a body that fails while it
// is being sent.
const char* const MEDIA_CHANGED_TEXT = "Publication media changed after the immutable snapshot was created";
const char* const MEDIA_UNAVAILABLE_TEXT = "Publication media is unavailable";

// One row of the target query.
struct DeliveryTarget {
  std::string target_id;
  // Holds a source's id: the query joins it to remote_sources.source_id, the credential is looked
  // up by it, and the answer reports it as source_id.
  std::string connection_id;
  // Read from the row and never changed here, so a retry after a lost answer carries the same key
  // as the attempt before it.
  std::string idempotency_key;
  std::string normalized_base_url;
  bool allow_local_network = false;
};

// What the preparation found before any file is read.
struct Prepared {
  PublicationSnapshot snapshot;
  std::filesystem::path media_path;
  std::vector<DeliveryTarget> targets;
};

std::string now_text() { return util::format_rfc3339_utc(std::chrono::system_clock::now()); }

// Puts U+FFFD in place of invalid UTF-8 where a plain dump() would throw, so an error text with
// odd bytes in it can still be recorded.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The publication's snapshot, its first existing file and its deliverable
// targets, with every connection given back before it returns. Blocking.
Prepared prepare_delivery(const app::AppState& state, const std::string& publication_id,
                          const services::visibility::Viewer& viewer) {
  Prepared prepared;
  auto online = open_online_db(state.data_dir());

  std::string stored;
  try {
    // The handler takes only SQLite's own exceptions, so the 404 thrown inside the block passes it
    // by.
    SQLite::Statement select(*online, "SELECT snapshot_json FROM publication_intents WHERE publication_id=?1");
    select.bind(1, publication_id);
    if (!select.executeStep()) throw AppError::not_found("Publication not found");
    stored = select.getColumn(0).getString();
  } catch (const SQLite::Exception& error) {
    throw server::api_error_from_sqlite(error);
  }

  // An unreadable snapshot is refused before the visibility check, which needs the snapshot to
  // decide.
  std::optional<PublicationSnapshot> snapshot = read_publication_snapshot(stored);
  if (!snapshot) throw AppError::internal("Publication snapshot is corrupt");
  // A folder hidden from the caller is answered as a publication that is not there.
  if (!publication_visible(state, snapshot, viewer)) throw AppError::not_found("Publication not found");
  prepared.snapshot = std::move(*snapshot);

  {
    // The block limits how long the library handle, the pool and the pooled connection are held:
    // they are given back before the slow uploads begin.
    const db::library::LibraryHandle library = state.libraries.primary();
    // Declared outside the try so that it outlives it; getting the pool, getting a connection and
    // running the query each have their own error mapping.
    std::optional<db::DbPool> pool;
    try {
      pool = library->directory_dbs().get_pool(prepared.snapshot.directory_id);
    } catch (const std::exception& error) {
      throw AppError::bad_request(std::string("Publication directory is unavailable: ") + error.what());
    }
    std::optional<db::DbPool::Connection> connection;
    try {
      connection.emplace(pool->get());
    } catch (const std::exception& error) {
      throw server::api_error_from_pool_error(error);
    }
    try {
      // An image may have several files. The existing one with the lowest id is used, so repeated
      // calls choose the same file while the rows stay the same.
      SQLite::Statement select(**connection,
                               "SELECT original_path FROM image_files WHERE image_id=?1 AND file_exists=1 ORDER BY id "
                               "LIMIT 1");
      select.bind(1, prepared.snapshot.image_id);
      if (!select.executeStep()) throw AppError::bad_request(MEDIA_UNAVAILABLE_TEXT);
      prepared.media_path = select.getColumn(0).getString();
    } catch (const SQLite::Exception& error) {
      throw server::api_error_from_sqlite(error);
    }

    try {
      // A target in another state, such as "submitted", is not picked up again. The inner join
      // also drops targets whose source row is gone, and disabled sources are passed over with
      // their targets left queued.
      SQLite::Statement targets(
          *online,
          "SELECT t.target_id,t.connection_id,t.idempotency_key,s.normalized_base_url,s.allow_local_network FROM "
          "publication_targets t JOIN remote_sources s ON s.source_id=t.connection_id WHERE t.publication_id=?1 AND "
          "t.state IN ('queued','failed_retryable') AND s.enabled=1 AND s.provider_family='tarvobooru'");
      targets.bind(1, publication_id);
      while (targets.executeStep()) {
        DeliveryTarget target;
        target.target_id = targets.getColumn(0).getString();
        target.connection_id = targets.getColumn(1).getString();
        target.idempotency_key = targets.getColumn(2).getString();
        target.normalized_base_url = targets.getColumn(3).getString();
        target.allow_local_network = targets.getColumn(4).getInt64() != 0;
        prepared.targets.push_back(std::move(target));
      }
    } catch (const SQLite::Exception& error) {
      throw server::api_error_from_sqlite(error);
    }
  }
  return prepared;
}

// "http://board/" and "http://board" both lead to one upload path, never "//".
std::string upload_url_text(const std::string& normalized_base_url) {
  std::string base = normalized_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(UPLOAD_PATH);
}

// A board's answer body as JSON; null when it cannot be read in full within
// the cap or is not JSON.
boost::asio::awaitable<nlohmann::json> read_answer_value(RemoteAnswer& answer) {
  std::optional<std::string> body;
  try {
    body = co_await read_remote_body(answer, remote_limits().json_body_cap);
  } catch (const RemoteBodyTooLarge&) {
  } catch (const RemoteTransportError&) {
  }
  // Null is not a failure in itself. With a 2xx status, an unreadable answer still counts as
  // delivered: deliver_publication finds no members in it, so the state becomes "submitted" and
  // the stored receipt is the text null.
  if (!body) co_return nullptr;
  std::optional<nlohmann::json> value = util::parse_json_within_depth(*body, ANSWER_JSON_MAX_DEPTH);
  if (!value) co_return nullptr;
  co_return std::move(*value);
}

// References to what the targets have in common. They point into deliver_publication's frame,
// which stays alive because it awaits each upload before going on.
struct Upload {
  const app::AppState& state;
  const Prepared& prepared;
  const PublicationFileDigest& digest;
  const std::string& snapshot_text;
  const std::string& file_name;
};

// One target's upload, from its URL to the board's answer: the answer value on a 2xx answer, or
// the failure (as an AppError) that becomes the target's record.
boost::asio::awaitable<nlohmann::json> upload_to(const Upload& upload, const DeliveryTarget& target) {
  const std::optional<url::Url> url = url::parse(upload_url_text(target.normalized_base_url));
  if (!url) throw AppError::bad_request("Publication endpoint is invalid");

  // The addresses approved here are the ones the request is built with, so the check must come
  // first and is made anew for each target.
  const security::ReachRule rule =
      security::reach_rule(upload.state, target.allow_local_network, target.normalized_base_url);
  const security::ApprovedAddresses approved = co_await security::check_source_address(*url, rule);

  const std::filesystem::path data_dir = upload.state.data_dir();
  const std::string source_id = target.connection_id;
  auto credential_work = [data_dir, source_id] { return load_source_credential(data_dir, source_id); };
  // Looked up for each upload, so an account added or removed since the last attempt counts. The
  // work holds its own copies of the path and the id.
  const std::optional<StoredCredential> credential =
      co_await server::run_blocking(*upload.state.blocking_pool, credential_work);
  if (!credential) throw AppError::bad_request("Publication target has no credential");

  // Each target reads the file anew and checks it again as it goes out.
  PublicationUploadBody body(*upload.state.blocking_pool, upload.prepared.media_path, upload.digest.size,
                             upload.file_name, upload.snapshot_text, upload.digest.sha256);
  // The request's fields must be complete before it is moved into the send. Content-Type has to
  // come from this same body object, since the body decides how its content is framed.
  RemoteRequest request = build_remote_request("POST", *url, approved, target.allow_local_network);
  request.request.message.set("Idempotency-Key", target.idempotency_key);
  request.request.message.set(server::http::field::content_type, body.content_type());
  apply_remote_auth(request, credential);

  RemoteAnswer answer;
  std::optional<AppError> failure;
  try {
    answer = co_await send_remote_upload(std::move(request), body);
  } catch (const RemoteTransportError& error) {
    failure = AppError::service_unavailable(std::string("Publication delivery failed: ") + error.what());
  } catch (const server::BodyReadError&) {
    // The body outlives the failed send and can tell whether the file no longer matched the
    // snapshot or could not be read.
    failure = AppError::bad_request(body.media_changed() ? MEDIA_CHANGED_TEXT : MEDIA_UNAVAILABLE_TEXT);
  }
  if (failure) throw *failure;

  // Taken before the answer is reset below.
  const unsigned status = answer.status;
  nlohmann::json value = co_await read_answer_value(answer);
  // Whatever is left of the exchange closes with it.
  answer = RemoteAnswer{};
  // Tested after the body was read, whose value is then dropped. Redirects are not followed, so a
  // 302 ends here as "Target returned HTTP 302".
  if (status < 200 || status > 299) throw AppError::bad_request("Target returned HTTP " + std::to_string(status));
  co_return value;
}

// Overwrites the outcome of earlier attempts: the error is cleared, and an id or URL the board did
// not give becomes NULL. The count is raised inside the statement from the stored value, so a
// target that failed once goes from 1 to 2.
void record_success(const std::filesystem::path& data_dir, const std::string& publication_id,
                    const DeliveryTarget& target, const std::string& state,
                    const std::optional<std::string>& remote_post_id, const std::optional<std::string>& remote_url,
                    const std::string& receipt) {
  const auto db = open_online_db(data_dir);
  try {
    SQLite::Statement update(*db,
                             "UPDATE publication_targets SET state=?3,attempt_count=attempt_count+1,remote_post_id=?4,"
                             "remote_url=?5,receipt_json=?6,error_json=NULL,updated_at=?7 WHERE publication_id=?1 AND "
                             "target_id=?2");
    update.bind(1, publication_id);
    update.bind(2, target.target_id);
    update.bind(3, state);
    if (remote_post_id) {
      update.bind(4, *remote_post_id);
    } else {
      update.bind(4);
    }
    if (remote_url) {
      update.bind(5, *remote_url);
    } else {
      update.bind(5);
    }
    update.bind(6, receipt);
    update.bind(7, now_text());
    update.exec();
  } catch (const SQLite::Exception& error) {
    throw server::api_error_from_sqlite(error);
  }
}

// Leaves remote_post_id, remote_url and receipt_json as they were. The state written here is one
// that prepare_delivery selects, which is what makes the next call try this target again.
void record_failure(const std::filesystem::path& data_dir, const std::string& publication_id,
                    const DeliveryTarget& target, const std::string& error_json) {
  const auto db = open_online_db(data_dir);
  try {
    SQLite::Statement update(*db,
                             "UPDATE publication_targets SET state='failed_retryable',attempt_count=attempt_count+1,"
                             "error_json=?3,updated_at=?4 WHERE publication_id=?1 AND target_id=?2");
    update.bind(1, publication_id);
    update.bind(2, target.target_id);
    update.bind(3, error_json);
    update.bind(4, now_text());
    update.exec();
  } catch (const SQLite::Exception& error) {
    throw server::api_error_from_sqlite(error);
  }
}

// The board's answer may be any JSON value, null included, so the shape is tested before the
// lookup; a member of another type counts as absent.
std::optional<std::string> string_member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(name);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::string> canonical_url_of(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto receipt = value.find("receipt");
  if (receipt == value.end()) return std::nullopt;
  return string_member(*receipt, "canonical_url");
}

}  // namespace

// GCC 12 takes the coroutine frame's own operator delete in these functions
// for a mismatch with the frame's allocation; the frame is asio's, allocated
// and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<nlohmann::json> deliver_publication(const app::AppState& state,
                                                           const std::string& publication_id,
                                                           const services::visibility::Viewer& viewer) {
  // The state is shared by pointer and must outlive the delivery; the id and the viewer are
  // copied, so the work on the pool does not depend on the caller's objects.
  const app::AppState* shared_state = &state;
  const std::string id = publication_id;
  const services::visibility::Viewer caller = viewer;
  auto prepare_work = [shared_state, id, caller] { return prepare_delivery(*shared_state, id, caller); };
  const Prepared prepared = co_await server::run_blocking(*state.blocking_pool, prepare_work);
  // Also the answer when each target was already delivered or belongs to a disabled source.
  if (prepared.targets.empty()) throw AppError::bad_request("No queued TarvoBooru deliveries were available");

  const std::filesystem::path media_path = prepared.media_path;
  // In pieces, never whole: the same reading gives the length the uploads declare.
  auto hash_work = [media_path] { return digest_publication_file(media_path); };
  const std::optional<PublicationFileDigest> digest = co_await server::run_blocking(*state.blocking_pool, hash_work);
  if (!digest) throw AppError::bad_request(MEDIA_UNAVAILABLE_TEXT);
  // A snapshot that carries no hash is refused like one that differs, since there is nothing to
  // compare the file with. No board has been contacted yet, so attempt counts stay as they are.
  if (!prepared.snapshot.content_sha256 || *prepared.snapshot.content_sha256 != digest->sha256)
    throw AppError::bad_request(MEDIA_CHANGED_TEXT);

  // Written once, so that all targets of this call get the same snapshot text and file name.
  const std::string snapshot_text = write_publication_snapshot(prepared.snapshot);
  const std::string file_name = upload_file_name(prepared.media_path);
  const Upload upload{state, prepared, *digest, snapshot_text, file_name};
  const std::filesystem::path data_dir = state.data_dir();

  nlohmann::json entries = nlohmann::json::array();
  for (const DeliveryTarget& target : prepared.targets) {
    nlohmann::json value;
    // C++ does not allow co_await inside a catch handler, so the error is carried out of it and
    // recorded below.
    std::optional<AppError> failure;
    try {
      value = co_await upload_to(upload, target);
    } catch (const AppError& error) {
      failure = error;
    }

    if (failure) {
      // Whatever the cause, the failure is marked retryable. The object is turned into text for
      // the row first, because it is then moved into the entry.
      nlohmann::json error_object{{"message", failure->text()}, {"retryable", true}};
      const std::string error_json = compact(error_object);
      // Capturing the target by reference is sound because the work is awaited before the loop
      // moves on.
      auto record_work = [data_dir, id, &target, error_json] { record_failure(data_dir, id, target, error_json); };
      co_await server::run_blocking(*state.blocking_pool, record_work);
      entries.push_back(nlohmann::json{{"error", std::move(error_object)},
                                       {"source_id", target.connection_id},
                                       {"state", "failed_retryable"},
                                       {"target_id", target.target_id}});
      continue;
    }

    // The board's own word for the state is stored as given; "submitted" stands in when the answer
    // has none or it is not a string.
    const std::string new_state = string_member(value, "state").value_or("submitted");
    const std::optional<std::string> remote_post_id = string_member(value, "remote_post_id");
    const std::optional<std::string> remote_url = canonical_url_of(value);
    // The whole answer is kept as the receipt, and has to be written out before the value is moved
    // into the entry below.
    const std::string receipt = compact(value);
    auto record_work = [data_dir, id, &target, new_state, remote_post_id, remote_url, receipt] {
      record_success(data_dir, id, target, new_state, remote_post_id, remote_url, receipt);
    };
    co_await server::run_blocking(*state.blocking_pool, record_work);
    entries.push_back(nlohmann::json{{"receipt", std::move(value)},
                                     {"source_id", target.connection_id},
                                     {"state", new_state},
                                     {"target_id", target.target_id}});
  }
  co_return nlohmann::json{{"publication_id", id}, {"targets", std::move(entries)}};
}

#pragma GCC diagnostic pop

}  // namespace quillmarsh::online

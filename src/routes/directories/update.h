// Changing one watched directory and starting work on it:
//   PATCH /api/directories/{directory_id}               update_directory
//   POST  /api/directories/{directory_id}/scan          scan_directory
//   POST  /api/directories/{directory_id}/clean-deleted clean_deleted
//
// An update writes only the fields present and starts what a switch needs:
// a scan when a media type is switched on, the withdrawal of the directory's
// music when music is switched off, and a watcher resynchronisation when
// `enabled` or `recursive` was sent. Who may see the directory (lan_visible,
// public_access, family_safe) is changed only from the host machine: an
// update that sends one of them from any other peer is refused with 403
// "Who may see a folder can only be changed on the host machine" before
// anything is looked up; one that changes them moves the event channels'
// directory generation. A name must hold something other than white space
// and be at most 255 characters (code points) long; it is stored exactly as
// sent, surrounding white space included. Switching `recursive` on is
// refused when a subfolder of the directory is watched already, as adding the
// folder recursively would be (both rules: services/directories/checks.h). A
// scan request only queues the scan.
// Clean-deleted removes the records of files that are gone now, through the
// shared missing-versus-offline check, so a directory whose drive is
// unplugged loses nothing (its records are marked offline instead).
#pragma once

#include "db/library.h"
#include "routes/visibility.h"
#include "server/extract.h"
#include "server/http.h"
#include "app/state.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quillmarsh::routes::directories {

// Every field optional; absent and null leave the column as it is. Also
// accepted as an array of exactly these eleven values in this order.
struct DirectoryUpdate {
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<bool> recursive;
  std::optional<bool> auto_tag;
  std::optional<bool> auto_age_detect;
  std::optional<bool> public_access;
  std::optional<bool> show_images;
  std::optional<bool> show_videos;
  std::optional<bool> show_music;
  std::optional<bool> family_safe;
  std::optional<bool> lan_visible;
};
QUILLMARSH_RECORD(DirectoryUpdate, NULLABLE(name), NULLABLE(enabled), NULLABLE(recursive), NULLABLE(auto_tag),
                  NULLABLE(auto_age_detect), NULLABLE(public_access), NULLABLE(show_images), NULLABLE(show_videos),
                  NULLABLE(show_music), NULLABLE(family_safe), NULLABLE(lan_visible));

struct ScanOptions {
  bool clean_deleted = false;
};
QUILLMARSH_RECORD(ScanOptions, DEFAULTED(clean_deleted));

// {"id", "updated": true}. Throws server::AppError or util::DomainError, in this order:
// BadRequest "No fields to update"; BadRequest "Name must not be empty" /
// "Name is too long (at most 255 characters)"; NotFound "Directory not
// found"; BadRequest "Folder contains the watched folder: {}" / "Directory
// already added" (`recursive` switched on); Internal "Connection pool error:
// {}", "Database error: {}", the music withdrawal's or the task queue's
// error (the row stays updated). Blocking.
nlohmann::json update_directory_blocking(const app::AppState& state, const db::library::Library& library,
                                         std::int64_t directory_id, const DirectoryUpdate& update,
                                         const visibility::Viewer& viewer);

// {"message": "Scan queued", "task_id": id or null (a scan of the directory
// is already pending or running)}. Throws server::AppError: NotFound
// "Directory not found"; BadRequest "Directory path does not exist on disk:
// {}"; Internal "Connection pool error: {}" or the task queue's error. Blocking.
nlohmann::json scan_directory_blocking(const app::AppState& state, const db::library::Library& library,
                                       std::int64_t directory_id, const ScanOptions& options,
                                       const visibility::Viewer& viewer);

// {"directory_id", "message": "Removed {} records for missing files",
// "removed"}. Throws util::DomainError: NotFound "Directory not found";
// Internal errors of the clean-up. Blocking.
nlohmann::json clean_deleted_blocking(const app::AppState& state, const db::library::Library& library,
                                      std::int64_t directory_id, const visibility::Viewer& viewer);

boost::asio::awaitable<server::Response> update_directory(server::RequestContext& context);
boost::asio::awaitable<server::Response> scan_directory(server::RequestContext& context);
boost::asio::awaitable<server::Response> clean_deleted(server::RequestContext& context);

}  // namespace quillmarsh::routes::directories

// The paired devices of the primary library (paired_devices) as the host's
// settings page lists them, their revocation, and the pairing audit log
// (device_pairing_audit, append-only: nothing in the program reads it back).
#pragma once

#include "db/pool.h"

#include <SQLiteCpp/Database.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::services::device_pairing {

// A row of paired_devices as the list shows it: the stored public key is
// never given out. Times are SQLite's UTC text.
struct PairedDevice {
  std::string device_id;
  std::string display_name;
  std::string public_key_fingerprint;
  std::string created_at;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> revoked_at;  // none while the device is active
};

// Every device, newest first, revoked devices included. Blocking.
std::vector<PairedDevice> list_paired_devices(const db::DbPool& library_pool);

// {createdAt, deviceId, displayName, lastSeenAt, publicKeyFingerprint,
// revokedAt}, absent times as null.
nlohmann::json paired_device_json(const PairedDevice& device);

// Revokes an active device: its revocation time, the `device_revoked` audit
// row, and the grants it issued that were not exchanged yet, each committed
// on its own. AppError 404 "Paired device does not exist or is already
// revoked" when no active device has the id. Blocking.
void revoke_paired_device(const db::DbPool& library_pool, std::string_view device_id);

// The three audit statements, each on the connection given.
void audit_grant_issued(SQLite::Database& connection, std::string_view fingerprint, std::string_view detail);
void audit_grant_exchanged(SQLite::Database& connection, std::string_view device_id, std::string_view fingerprint);
void audit_device_revoked(SQLite::Database& connection, std::string_view device_id);

}  // namespace quillmarsh::services::device_pairing

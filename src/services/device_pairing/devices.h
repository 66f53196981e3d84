// The paired devices of the primary library (paired_devices) as the host's
// settings page lists them, their revocation, and the pairing audit log
// (device_pairing_audit, append-only: nothing in the program reads it back).
#pragma once

#include "db/pool.h"

#include <SQLiteCpp/Database.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quillmarsh::services::device_pairing {

// {"devices": [...]}, newest first, revoked devices included; each entry has
// createdAt, deviceId, displayName, lastSeenAt, publicKeyFingerprint and
// revokedAt (the stored public key is never given out).
nlohmann::json list_paired_devices(const db::DbPool& library_pool);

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

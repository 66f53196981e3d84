/*
 * Reads, serialises and revokes rows of paired_devices, and holds the audit inserts that the grant
 * code shares. The two public database calls take a connection from the pool first and then run
 * their statements in a try block, so pool failures and SQLite failures each pass through their
 * own error mapping. The audit functions map nothing themselves: a SQLite exception goes up to the
 * caller, which also decides whether the row belongs to a transaction.
 */
#include "services/device_pairing/devices.h"

#include "server/app_error.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <exception>

namespace quillmarsh::services::device_pairing {
namespace {

using server::AppError;

constexpr const char* LIST_DEVICES =
    "SELECT device_id, display_name, public_key_fingerprint, created_at, last_seen_at, revoked_at FROM paired_devices "
    "ORDER BY created_at DESC";
// The NULL test keeps the first revocation time and makes a second revocation change zero rows,
// which is how revoke_paired_device notices it.
constexpr const char* REVOKE_DEVICE =
    "UPDATE paired_devices SET revoked_at = datetime('now') WHERE device_id = ?1 AND revoked_at IS NULL";
constexpr const char* DROP_UNEXCHANGED_GRANTS =
    "DELETE FROM device_pairing_grants WHERE authorized_by_device_id = ?1 AND consumed_at IS NULL";
constexpr const char* AUDIT_GRANT_ISSUED =
    "INSERT INTO device_pairing_audit (event_type, public_key_fingerprint, detail) VALUES ('grant_issued', ?1, ?2)";
constexpr const char* AUDIT_GRANT_EXCHANGED =
    "INSERT INTO device_pairing_audit (event_type, device_id, public_key_fingerprint, detail) VALUES "
    "('grant_exchanged', ?1, ?2, 'desktop credential issued')";
constexpr const char* AUDIT_DEVICE_REVOKED =
    "INSERT INTO device_pairing_audit (event_type, device_id, detail) VALUES ('device_revoked', ?1, 'revoked from "
    "host settings')";

db::DbPool::Connection checkout(const db::DbPool& pool) {
  try {
    return pool.get();
  } catch (const std::exception& error) {
    throw server::api_error_from_pool_error(error);
  }
}

// SQL NULL becomes an empty optional, so a missing time stays distinct from an empty text.
std::optional<std::string> text_or_none(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

nlohmann::json json_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

std::vector<PairedDevice> list_paired_devices(const db::DbPool& library_pool) {
  auto connection = checkout(library_pool);
  std::vector<PairedDevice> devices;
  try {
    SQLite::Statement query(*connection, LIST_DEVICES);
    while (query.executeStep()) {
      // Columns are read by position, so these indexes must follow the order of the SELECT in
      // LIST_DEVICES.
      devices.push_back(PairedDevice{
          .device_id = query.getColumn(0).getString(),
          .display_name = query.getColumn(1).getString(),
          .public_key_fingerprint = query.getColumn(2).getString(),
          .created_at = query.getColumn(3).getString(),
          .last_seen_at = text_or_none(query.getColumn(4)),
          .revoked_at = text_or_none(query.getColumn(5)),
      });
    }
  } catch (const SQLite::Exception& error) {
    throw server::api_error_from_sqlite(error);
  }
  return devices;
}

nlohmann::json paired_device_json(const PairedDevice& device) {
  // Every element is a two-item list that starts with a string, so nlohmann::json builds an object
  // here and not an array.
  return {
      {"createdAt", device.created_at},
      {"deviceId", device.device_id},
      {"displayName", device.display_name},
      {"lastSeenAt", json_or_null(device.last_seen_at)},
      {"publicKeyFingerprint", device.public_key_fingerprint},
      {"revokedAt", json_or_null(device.revoked_at)},
  };
}

void revoke_paired_device(const db::DbPool& library_pool, std::string_view device_id) {
  auto connection = checkout(library_pool);
  try {
    SQLite::Statement revoke(*connection, REVOKE_DEVICE);
    revoke.bind(1, std::string(device_id));
    // Zero changed rows covers both an unknown id and a device revoked earlier; leaving here means
    // no audit row is written and no grants are touched.
    if (revoke.exec() == 0) throw AppError::not_found("Paired device does not exist or is already revoked");
    audit_device_revoked(*connection, device_id);
    // Grants this device issued die with it; those already exchanged stay,
    // and so do the devices paired through them.
    SQLite::Statement drop(*connection, DROP_UNEXCHANGED_GRANTS);
    drop.bind(1, std::string(device_id));
    drop.exec();
  } catch (const SQLite::Exception& error) {
    throw server::api_error_from_sqlite(error);
  }
}

void audit_grant_issued(SQLite::Database& connection, std::string_view fingerprint, std::string_view detail) {
  SQLite::Statement insert(connection, AUDIT_GRANT_ISSUED);
  insert.bind(1, std::string(fingerprint));
  insert.bind(2, std::string(detail));
  insert.exec();
}

void audit_grant_exchanged(SQLite::Database& connection, std::string_view device_id, std::string_view fingerprint) {
  SQLite::Statement insert(connection, AUDIT_GRANT_EXCHANGED);
  insert.bind(1, std::string(device_id));
  insert.bind(2, std::string(fingerprint));
  insert.exec();
}

// The detail text is fixed in the statement, and the fingerprint column is left out, so the device
// id is the only link from this row to the device.
void audit_device_revoked(SQLite::Database& connection, std::string_view device_id) {
  SQLite::Statement insert(connection, AUDIT_DEVICE_REVOKED);
  insert.bind(1, std::string(device_id));
  insert.exec();
}

}  // namespace quillmarsh::services::device_pairing

/*
 * Runs both ends of pairing by QR code: it builds the payload the code carries and later exchanges
 * the nonce from it for a device token. The two halves must share one PairingNonces, since the
 * handshake accepts only what the payload step issued there. A handshake takes the nonce, adds a
 * row to paired_devices, then makes a token for the same device id.
 */
#include "services/network/qr_pairing.h"

#include "db/library.h"
#include "services/device_pairing/clock.h"
#include "services/device_pairing/device_token.h"
#include "services/network/nonces.h"
#include "services/network/settings.h"
#include "server/app_error.h"
#include "util/domain_error.h"
#include "util/time.h"
#include "util/uuid.h"

#include <SQLiteCpp/SQLiteCpp.h>

namespace quillmarsh::services::network {

nlohmann::json build_qr_pairing_payload(const config::SettingsStore& store, std::uint16_t port,
                                        PairingNonces& nonces, const OutboundLookup& outbound) {
  const auto settings = load_network_settings(store);
  const auto local_ip = outbound();
  const auto overlay = first_overlay_address(collect_local_ips(local_ip));
  const auto level = settings.find("auth_required_level");
  // "none", "public", a missing level and a level that is not text all give false.
  const bool auth =
      level != settings.end() && level->is_string() && (*level == "always" || *level == "local_network");

  // Issued after the settings and address lookups, so a failure in those leaves no unused nonce
  // pending.
  auto nonce = nonces.issue();
  // Wall time, for the reader of the payload: issued at 12:00:00, it says 12:05:00. Whether the
  // nonce still counts is decided by take() on steady time, so setting the system clock does not
  // extend it.
  const auto expires = nonces.clock().wall_now() + PAIRING_NONCE_LIFETIME;
  return {
      {"auth", auth},
      {"cert_fingerprint", nullptr},
      {"fingerprint", nullptr},
      {"local", local_ip ? nlohmann::json(host_url(*local_ip, port)) : nlohmann::json(nullptr)},
      {"name", "Hollowmere"},
      {"nonce", std::move(nonce)},
      {"nonce_expires", util::format_rfc3339_utc(expires)},
      {"public", nullptr},
      {"tailscale", overlay ? nlohmann::json(host_url(*overlay, port)) : nlohmann::json(nullptr)},
      {"type", "quillmarsh"},
      {"version", 2},
  };
}

nlohmann::json verify_handshake(PairingNonces& nonces, const db::library::Library& library, std::string_view secret,
                                std::string_view nonce) {
  // Taking comes first and removes the nonce, so a failure in the database or token step below
  // uses it up and the phone needs a new code.
  switch (nonces.take(nonce)) {
    case PairingNonces::Taken::Unknown:
      throw util::DomainError::invalid("Invalid handshake nonce. It may have already been used or never existed.");
    case PairingNonces::Taken::Stale:
      throw util::DomainError::invalid("Handshake nonce has expired");
    case PairingNonces::Taken::Fresh:
      break;
  }

  const auto device_id = util::make_uuid_v4();
  {
    // The block ends the hold on the connection before the token is made. The optional lets a
    // failure to get a connection and a failure of the insert be caught apart and turned into
    // errors by different converters.
    std::optional<db::DbPool::Connection> connection;
    try {
      connection.emplace(library.pool().get());
    } catch (const std::exception& error) {
      throw util::DomainError::from_pool(error);
    }
    try {
      SQLite::Statement insert(**connection,
                               "INSERT INTO paired_devices (device_id, display_name, public_key_spki, "
                               "public_key_fingerprint, last_seen_at) VALUES (?1, ?2, '', ?3, datetime('now'))");
      insert.bind(1, device_id);
      insert.bind(2, QR_PAIRED_DEVICE_NAME);
      // No key arrives in this handshake, so the fingerprint is built from the new device id,
      // which makes it differ from row to row.
      insert.bind(3, "legacy-qr:" + device_id);
      insert.exec();
    } catch (const std::exception& error) {
      throw util::DomainError::from_sqlite(error);
    }
  }

  std::string token;
  try {
    // Uses the id and name just inserted, so the token and the row describe the same device.
    token = device_pairing::issue_device_token(device_id, QR_PAIRED_DEVICE_NAME, secret,
                                               nonces.clock().unix_seconds());
  } catch (const server::AppError& error) {
    // Turned into a DomainError, the type the other failures caught in this method are thrown as.
    throw util::DomainError::internal(error.message());
  }
  return {
      {"serverId", library.uuid()},
      {"serverName", library.name()},
      {"success", true},
      {"token", std::move(token)},
      {"verified", true},
  };
}

}  // namespace quillmarsh::services::network

/*
 * Issues and checks the signed tokens (JWT with HMAC-SHA256) that carry a caller's claims.
 * Decoding goes through header, signature and payload in that order and gives the same
 * unauthorized error for each refusal, so the answer does not tell the cause. Decoded claims prove
 * only what was signed at issue; verify_credential_active must follow to confirm that the device
 * or account still stands. Encoding writes the member names that claims_from_payload reads, so the
 * two must change together.
 */
#include "server/middleware/tokens.h"

#include "util/encoding.h"

#include "server/app_error.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <limits>
#include <set>
#include <stdexcept>

namespace quillmarsh::server::middleware::tokens {

namespace {

constexpr std::string_view INVALID_TOKEN = "Invalid or expired token";
constexpr std::string_view QR_PAIRED_DEVICE = "qr_paired_device";

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view message) {
  // An empty view may have a null data(), which OpenSSL's HMAC functions can take as no key given.
  // The address of this byte is passed instead, with length 0, so it is not read.
  static const unsigned char no_key = 0;
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  const unsigned char* key_bytes = key.empty() ? &no_key : reinterpret_cast<const unsigned char*>(key.data());
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
           &length) == nullptr ||
      length != digest.size())
    throw std::runtime_error("HMAC-SHA256 failed");
  return digest;
}

// ---------------------------------------------------------------------------
// token decoding

[[noreturn]] void refuse_token() { throw AppError::unauthorized(std::string(INVALID_TOKEN)); }

// Parses a JSON object, refusing one that names a member twice.
nlohmann::json parse_unique_object(const std::string& text) {
  std::set<std::string> seen;
  bool duplicate = false;
  auto json = nlohmann::json::parse(
      text,
      [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        // Depth 1 means the members of the outer object; repeated names in nested objects go
        // unnoticed. The parsed object can hold only one of two equal names, so
        // `{"user_id":1,"user_id":2}` would silently lose a value.
        if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
            !seen.insert(parsed.get<std::string>()).second)
          duplicate = true;
        return true;
      },
      /*allow_exceptions=*/false);
  // With exceptions off, a syntax error yields a discarded value, which is not an object and is
  // refused here too.
  if (duplicate || !json.is_object()) refuse_token();
  return json;
}

std::int64_t required_int64(const nlohmann::json& value) {
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // as well, so this branch must come first: 9223372036854775808 would otherwise turn negative.
  // Numbers with a fraction part, even 1.0, match neither branch and are refused.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) refuse_token();
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  refuse_token();
}

const nlohmann::json& required_member(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) refuse_token();
  return *found;
}

std::string required_text(const nlohmann::json& object, const char* name) {
  const auto& value = required_member(object, name);
  if (!value.is_string()) refuse_token();
  return value.get<std::string>();
}

// Missing and null mean the same, because encode_claims writes null for most empty values. A value
// of another type refuses the whole token.
std::optional<std::int64_t> optional_int64(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  return required_int64(*found);
}

std::optional<std::string> optional_text(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) refuse_token();
  return found->get<std::string>();
}

Claims claims_from_payload(const nlohmann::json& payload) {
  Claims claims;
  claims.user_id = required_int64(required_member(payload, "user_id"));
  claims.username = required_text(payload, "username");
  claims.access_level = required_text(payload, "access_level");
  const auto& can_write = required_member(payload, "can_write");
  if (!can_write.is_boolean()) refuse_token();
  claims.can_write = can_write.get<bool>();
  // May stay empty here; decode_verified refuses such a token afterwards.
  if (auto exp = payload.find("exp"); exp != payload.end() && !exp->is_null()) claims.exp = required_int64(*exp);
  claims.scope = optional_text(payload, "scope");
  claims.device_id = optional_text(payload, "device_id");
  claims.credential_version = optional_int64(payload, "credential_version");
  return claims;
}

Claims decode_verified(std::string_view token, std::string_view secret, std::int64_t now_seconds) {
  // Exactly two dots are required. In `aa.bb.cc` they stand at 2 and 5: the signed text is
  // `aa.bb`, the payload is substr(3, 2) and the signature starts at 6.
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) refuse_token();
  const auto second_dot = token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos || token.find('.', second_dot + 1) != std::string_view::npos)
    refuse_token();

  const auto header_text = util::base64url_decode(token.substr(0, first_dot));
  if (!header_text) refuse_token();
  const auto header = parse_unique_object(*header_text);
  auto alg = header.find("alg");
  // The token does not choose its algorithm: a header naming `none` or anything else but HS256 is
  // refused before the signature is looked at.
  if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") refuse_token();

  const auto signature = util::base64url_decode(token.substr(second_dot + 1));
  // Computed over the encoded text as received, since the same JSON spelled differently would give
  // another digest.
  const auto expected = hmac_sha256(secret, token.substr(0, second_dot));
  // The sizes must agree first, as CRYPTO_memcmp reads expected.size() bytes from both sides. Its
  // running time does not depend on where the bytes differ, so it does not show how much of a
  // guess was right.
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    refuse_token();

  // Parsed only after the signature matched, so the content of a forged payload is not looked at.
  const auto payload_text = util::base64url_decode(token.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!payload_text) refuse_token();
  const auto payload = parse_unique_object(*payload_text);
  if (payload.contains("aud")) refuse_token();  // no audience is ever expected

  Claims claims = claims_from_payload(payload);
  // A token that never expires could not be taken back once leaked.
  if (!claims.exp) refuse_token();
  // Taking the leeway off the clock, rather than adding it to exp, avoids overflow for an exp near
  // the int64 maximum. An exp exactly the leeway ago is still accepted.
  if (*claims.exp < now_seconds - EXPIRY_LEEWAY_SECONDS) refuse_token();
  return claims;
}

std::int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace

Claims decode_claims(std::string_view token, std::string_view secret) {
  return decode_claims(token, secret, now_unix_seconds());
}

// Other standard exceptions, such as a failed HMAC, become the token refusal, so callers can rely
// on catching AppError alone.
Claims decode_claims(std::string_view token, std::string_view secret, std::int64_t now_seconds) {
  try {
    return decode_verified(token, secret, now_seconds);
  } catch (const AppError&) {
    throw;
  } catch (const std::exception&) {
    refuse_token();
  }
}

std::string encode_claims(const Claims& claims, std::string_view secret) {
  // ordered_json keeps the order of insertion, so equal claims and secret give the same token
  // text.
  nlohmann::ordered_json header;
  header["typ"] = "JWT";
  header["alg"] = "HS256";
  nlohmann::ordered_json payload;
  payload["user_id"] = claims.user_id;
  payload["username"] = claims.username;
  payload["access_level"] = claims.access_level;
  payload["can_write"] = claims.can_write;
  // An empty exp is written as null, which decode_claims refuses: a token meant to be used needs
  // exp set.
  payload["exp"] = claims.exp ? nlohmann::ordered_json(*claims.exp) : nlohmann::ordered_json(nullptr);
  payload["scope"] = claims.scope ? nlohmann::ordered_json(*claims.scope) : nlohmann::ordered_json(nullptr);
  payload["device_id"] =
      claims.device_id ? nlohmann::ordered_json(*claims.device_id) : nlohmann::ordered_json(nullptr);
  if (claims.credential_version) payload["credential_version"] = *claims.credential_version;

  std::string signing_input = util::base64url_encode(header.dump()) + "." + util::base64url_encode(payload.dump());
  const auto signature = hmac_sha256(secret, signing_input);
  signing_input += ".";
  signing_input += util::base64url_encode(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
  return signing_input;
}

// Confirms a device token by its pairing row and any other token by its user row. A database
// failure also yields nothing, so a credential that cannot be confirmed is refused.
std::optional<Claims> verify_credential_active(Claims claims, const db::DbPool& pool) {
  // Tokens of the old QR handshake name no device that could be revoked.
  if (!claims.device_id && claims.user_id == 0 && claims.username == QR_PAIRED_DEVICE) return std::nullopt;
  try {
    auto connection = pool.get();
    if (claims.device_id) {
      SQLite::Statement query(*connection, "SELECT revoked_at IS NULL FROM paired_devices WHERE device_id = ?1");
      query.bind(1, *claims.device_id);
      // No row means an unknown device. On success the claims go back as signed: level and write
      // permission are not read from the table.
      if (query.executeStep() && query.getColumn(0).getInt64() != 0) return claims;
      return std::nullopt;
    }
    SQLite::Statement query(
        *connection,
        "SELECT username, is_active, access_level, can_write, credential_version FROM users WHERE id = ?1");
    query.bind(1, static_cast<std::int64_t>(claims.user_id));
    if (!query.executeStep() || query.getColumn(1).getInt64() == 0) return std::nullopt;
    // Issued before the account's last password change.
    const std::int64_t current_version = query.getColumn(4).getInt64();
    // A token without a version counts as version 0: it passes while the row holds 0 and is
    // refused once the row holds 1.
    if (claims.credential_version.value_or(0) != current_version) return std::nullopt;
    // The row replaces what the token says, so a changed name, level or write permission applies
    // without a new token.
    claims.username = query.getColumn(0).getString();
    claims.access_level = query.getColumn(2).getString();
    claims.can_write = query.getColumn(3).getInt64() != 0;
    claims.credential_version = current_version;
    return claims;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

BearerHeader read_bearer_header(const Request& request) {
  const auto value = request.header(http::field::authorization);
  // A value with control characters other than tab, or with bytes above 0x7E, is treated as if the
  // header were absent.
  if (!value || !is_header_text(*value)) return {BearerHeader::Status::Missing, {}};
  // Only these two spellings are accepted; `BEARER x` is malformed. `Bearer ` alone is present
  // with an empty token, which decoding then refuses for want of dots.
  if (value->size() < 7 || !(value->starts_with("Bearer ") || value->starts_with("bearer ")))
    return {BearerHeader::Status::Malformed, {}};
  return {BearerHeader::Status::Present, value->substr(7)};
}

}  // namespace quillmarsh::server::middleware::tokens

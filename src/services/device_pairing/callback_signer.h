// The per-session callback key of a desktop pairing session: a P-256 key
// whose public half goes out in the pairing code, and whose signature over a
// caller's challenge proves that the address the caller reached really holds
// the session. Signatures use RFC 6979 nonces (libgcrypt's deterministic
// ECDSA; OpenSSL 3.0 has none), so signing one message twice gives one
// signature. Keys, the public key's encoding and randomness are OpenSSL's.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmarsh::services::device_pairing {

inline constexpr std::string_view CALLBACK_MESSAGE_PREFIX = "quillmarsh-callback-v1";

class CallbackKey {
 public:
  using Scalar = std::array<std::uint8_t, 32>;
  using Signature = std::array<std::uint8_t, 64>;  // r ‖ s, each 32 bytes big-endian

  // A fresh key: 32 random bytes read as a big-endian number, drawn again
  // while it is 0 or not below the group order.
  static CallbackKey generate();
  // The key of a known scalar (1 to n-1; throws std::invalid_argument
  // otherwise): for checking the signer against published vectors.
  static CallbackKey from_scalar(const Scalar& scalar);

  CallbackKey(CallbackKey&& other) noexcept;
  CallbackKey& operator=(CallbackKey&& other) noexcept;
  CallbackKey(const CallbackKey&) = delete;
  CallbackKey& operator=(const CallbackKey&) = delete;
  // Overwrites the private scalar.
  ~CallbackKey();

  // The public point, uncompressed (0x04, x, y).
  const std::array<std::uint8_t, 65>& public_point() const { return public_point_; }
  // DER SubjectPublicKeyInfo (id-ecPublicKey, prime256v1, the point
  // uncompressed: 91 bytes) in standard base64 with padding: 124
  // characters. Throws std::runtime_error when OpenSSL cannot write it.
  std::string spki_base64() const;

  // ECDSA P-256 over SHA-256 of `message`, the nonce by RFC 6979 with
  // HMAC-SHA-256. Throws std::runtime_error when libgcrypt fails.
  Signature sign(std::string_view message) const;

 private:
  CallbackKey() = default;
  void wipe() noexcept;

  Scalar scalar_{};
  std::array<std::uint8_t, 65> public_point_{};
};

// "quillmarsh-callback-v1", 0x00, session id, 0x00, fingerprint, 0x00,
// challenge, 0x00, expires_at in decimal.
std::string callback_message(std::string_view session_id, std::string_view fingerprint, std::string_view challenge,
                             std::int64_t expires_at);

}  // namespace quillmarsh::services::device_pairing

/*
 * Carries a desktop pairing session from its creation through deliveries to its removal. create()
 * stores it under a new id and returns the code to show; deliver() adds encrypted payloads, poll()
 * reads them back, and verify() signs a caller's challenge with the session's callback key. These
 * four count against the rate limits and prune expired sessions before they look at a shard, while
 * cancel() does neither. The plain secret leaves only in create()'s answer; the session keeps its
 * digest, against which later calls are tested.
 */
#include "services/device_pairing/desktop_sessions.h"

#include "server/app_error.h"
#include "services/device_pairing/clock.h"
#include "services/device_pairing/keys.h"
#include "util/encoding.h"
#include "util/uuid.h"

#include <mutex>
#include <utility>

namespace quillmarsh::services::device_pairing {

namespace {

using server::AppError;

// No id is part of this key, so all creations together share 60 per 60 seconds.
constexpr std::string_view CREATE_KEY = "device-pairing:create";
constexpr std::uint32_t CREATE_MAX = 60;
constexpr std::uint64_t CREATE_WINDOW = 60;
// Shared with the grant exchange: one key for every caller without a token.
constexpr std::string_view UNAUTHENTICATED_KEY = "device-pairing:unauthenticated";
constexpr std::uint32_t UNAUTHENTICATED_MAX = 1000;
// The id is appended to this prefix and the two below, giving each session its own count per
// route. 180 polls in 120 seconds allow one every two thirds of a second.
constexpr std::string_view POLL_KEY_PREFIX = "device-pairing:poll:";
constexpr std::uint32_t POLL_MAX = 180;
constexpr std::string_view DELIVER_KEY_PREFIX = "device-pairing:deliver:";
constexpr std::uint32_t DELIVER_MAX = 64;
constexpr std::string_view VERIFY_KEY_PREFIX = "device-pairing:verify:";
constexpr std::uint32_t VERIFY_MAX = 32;
constexpr std::uint64_t SESSION_WINDOW = 120;

// Callers go on to use the iterator or optional they have just tested, so this must never return.
[[noreturn]] void session_gone() { throw AppError::not_found(std::string(SESSION_GONE)); }

std::string keyed(std::string_view prefix, std::string_view id) {
  std::string key(prefix);
  key.append(id);
  return key;
}

void count_unauthenticated(PairingCaller caller, const RateCheck& rate) {
  if (!caller.this_computer) rate(UNAUTHENTICATED_KEY, UNAUTHENTICATED_MAX, SESSION_WINDOW);
}

// The view borrows the array's bytes; the digest must outlive it.
std::string_view digest_view(const std::array<std::uint8_t, 32>& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// Hashing the offered secret first means that two 32-byte digests are compared, however long the
// input was.
bool secret_matches(std::string_view secret, const std::array<std::uint8_t, 32>& secret_hash) {
  const auto digest = sha256_digest(secret);
  return constant_time_equal(digest_view(digest), digest_view(secret_hash));
}

}  // namespace

// The list is never empty: without local networking or a known address it holds just the loopback
// entry.
std::vector<std::string> desktop_callback_urls(std::uint16_t port, bool local_network_enabled,
                                               const std::optional<std::string>& local_address) {
  std::vector<std::string> urls;
  if (local_network_enabled && local_address)
    urls.push_back("http://" + *local_address + ":" + std::to_string(port));
  urls.push_back("http://127.0.0.1:" + std::to_string(port));
  return urls;
}

void check_pairing_secret_header(std::optional<std::string_view> value,
                                 const std::array<std::uint8_t, 32>& secret_hash) {
  if (!value) session_gone();
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    // Space (0x20) to 0x7E and tab pass; 0x7F and bytes from 0x80 up do not. An empty value gets
    // through the loop and is left to the digest test.
    if (byte != 0x09 && (byte < 0x20 || byte > 0x7E)) session_gone();
  }
  if (!secret_matches(*value, secret_hash)) session_gone();
}

DesktopPairingSessions::DesktopPairingSessions(std::shared_ptr<const PairingClock> clock) : clock_(std::move(clock)) {}
// The records go with the map; each one's callback key wipes its scalar.
DesktopPairingSessions::~DesktopPairingSessions() = default;

// Both overloads must hash alike, or a session stored through this one could not be found through
// the const one.
DesktopPairingSessions::Shard& DesktopPairingSessions::shard_for(std::string_view id) {
  return shards_[std::hash<std::string_view>{}(id) % SHARD_COUNT];
}

const DesktopPairingSessions::Shard& DesktopPairingSessions::shard_for(std::string_view id) const {
  return shards_[std::hash<std::string_view>{}(id) % SHARD_COUNT];
}

// Age is measured on the steady clock, so setting the system time neither shortens nor extends a
// session. The expires_at field plays no part here; it is the wall-clock time told to the peers.
bool DesktopPairingSessions::expired(const DesktopPairingSession& session) const {
  auto age = clock_->steady_now() - session.created_at;
  // A creation time later than the current reading counts as age zero, so such a session is kept.
  if (age < std::chrono::steady_clock::duration::zero()) age = std::chrono::steady_clock::duration::zero();
  // Exactly 120 s still lives; any fraction past it does not.
  return age > DESKTOP_SESSION_LIFETIME;
}

// Returns null for an unknown id. When two threads take the same id, one gets the session and the
// other null, so callers need not know who came first.
std::unique_ptr<DesktopPairingSessions::DesktopPairingSession> DesktopPairingSessions::take(std::string_view id) {
  auto& shard = shard_for(id);
  std::unique_lock lock(shard.mutex);
  const auto found = shard.sessions.find(std::string(id));
  if (found == shard.sessions.end()) return nullptr;
  auto session = std::move(found->second);
  shard.sessions.erase(found);
  return session;
}

void DesktopPairingSessions::prune_expired_desktop_sessions() {
  // Holds copies of the ids, because the map entries may vanish as soon as their shard's lock is
  // released.
  std::vector<std::string> stale;
  {
    // Hand over hand: the next shard's shared lock is taken before the
    // previous one is let go, and no exclusive lock is taken while any is held.
    std::shared_lock<std::shared_mutex> previous;
    for (auto& shard : shards_) {
      std::shared_lock current(shard.mutex);
      if (previous.owns_lock()) previous.unlock();
      for (const auto& [id, session] : shard.sessions)
        if (expired(*session)) stale.push_back(id);
      // Keeps this shard locked into the next round. The last lock ends with the enclosing block,
      // which must happen before take() asks for exclusive locks below, or this thread would wait
      // on itself.
      previous = std::move(current);
    }
  }
  for (const auto& id : stale) {
    // Dropped here, outside the lock; an id already gone is skipped.
    auto gone = take(id);
  }
}

// Shards are locked one after another, so under concurrent changes the sum need not match any
// single moment.
std::size_t DesktopPairingSessions::size() const {
  std::size_t count = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    count += shard.sessions.size();
  }
  return count;
}

// The steps that can refuse the request come before anything is stored, so a refused request
// leaves no session behind.
nlohmann::json DesktopPairingSessions::create(const CreateDesktopSessionRequest& request, const RateCheck& rate) {
  rate(CREATE_KEY, CREATE_MAX, CREATE_WINDOW);
  auto display_name = validate_device_name(request.displayName);
  validate_desktop_keys(request.signingPublicKeySpki, request.encryptionPublicKeySpki, request.publicKeyFingerprint);
  prune_expired_desktop_sessions();

  auto id = util::make_uuid_v4();
  const auto secret = random_pairing_token();
  auto callback_key = CallbackKey::generate();
  std::string callback_spki;
  try {
    callback_spki = callback_key.spki_base64();
  } catch (const std::exception&) {
    throw AppError::internal("Failed to encode callback proof key");
  }
  // With the wall clock at 1700000000 the code carries 1700000120. Removal itself follows
  // created_at below, taken from the steady clock.
  const std::int64_t expires_at = clock_->unix_seconds() + DESKTOP_SESSION_LIFETIME.count();

  // The session is complete before the shard is locked, so hashing and key generation hold nobody
  // up. The callback key is moved in here, which is why its public half was encoded earlier.
  auto session = std::make_unique<DesktopPairingSession>(DesktopPairingSession{
      .display_name = display_name,
      .public_key_fingerprint = request.publicKeyFingerprint,
      .deliveries = {},
      .delivered_server_ids = {},
      .created_at = clock_->steady_now(),
      .secret_hash = sha256_digest(secret),
      .callback_key = std::move(callback_key),
      .expires_at = expires_at,
  });

  // Declared outside the block so that a session already stored under this id would be destroyed
  // after the lock is released.
  std::unique_ptr<DesktopPairingSession> replaced;
  {
    auto& shard = shard_for(id);
    std::unique_lock lock(shard.mutex);
    // For a new id this creates an empty slot, and `replaced` stays null.
    auto& slot = shard.sessions[id];
    replaced = std::move(slot);
    slot = std::move(session);
  }

  return nlohmann::json{
      {"type", "quillmarsh-desktop-pairing"},
      {"version", 1},
      {"sessionId", id},
      {"sessionSecret", secret},
      {"displayName", display_name},
      {"signingPublicKeySpki", request.signingPublicKeySpki},
      {"encryptionPublicKeySpki", request.encryptionPublicKeySpki},
      {"publicKeyFingerprint", request.publicKeyFingerprint},
      {"callbackPublicKeySpki", callback_spki},
      {"expiresAt", expires_at},
      {"requestedScope", "local_network_write"},
  };
}

nlohmann::json DesktopPairingSessions::poll(std::string_view id, std::optional<std::string_view> header_secret,
                                            PairingCaller caller, const RateCheck& rate) {
  // The id becomes part of a limiter key below, so its length is capped before anything is
  // counted.
  if (id.size() > DESKTOP_SESSION_FIELD_LIMIT) session_gone();
  // The shared count comes first: a caller refused there does not use up the session's own polls.
  // deliver() counts the other way round.
  count_unauthenticated(caller, rate);
  rate(keyed(POLL_KEY_PREFIX, id), POLL_MAX, SESSION_WINDOW);
  prune_expired_desktop_sessions();

  const auto& shard = shard_for(id);
  // Held until the answer is built, because `session` refers to the object inside the map and a
  // delivery could otherwise change its list meanwhile.
  std::shared_lock lock(shard.mutex);
  const auto found = shard.sessions.find(std::string(id));
  if (found == shard.sessions.end()) session_gone();
  const DesktopPairingSession& session = *found->second;
  check_pairing_secret_header(header_secret, session.secret_hash);

  // Reading does not consume: every poll returns all deliveries so far, in the order they arrived.
  auto deliveries = nlohmann::json::array();
  for (const auto& delivery : session.deliveries)
    deliveries.push_back({{"serverId", delivery.server_id}, {"encryptedPayload", delivery.encrypted_payload}});
  return nlohmann::json{
      {"status", session.deliveries.empty() ? "waiting" : "authorized"},
      {"displayName", session.display_name},
      {"publicKeyFingerprint", session.public_key_fingerprint},
      {"expiresAt", session.expires_at},
      {"deliveries", std::move(deliveries)},
  };
}

// The secret is tested under a shared lock, which has to end with the inner block because take()
// locks the same shard exclusively. Two cancels at once may both pass the test; the later one
// takes nothing and still returns normally.
void DesktopPairingSessions::cancel(std::string_view id, std::optional<std::string_view> header_secret) {
  {
    const auto& shard = shard_for(id);
    std::shared_lock lock(shard.mutex);
    const auto found = shard.sessions.find(std::string(id));
    if (found == shard.sessions.end()) session_gone();
    check_pairing_secret_header(header_secret, found->second->secret_hash);
  }
  // A delivery that lands between the test and here goes with the session.
  auto gone = take(id);
}

// The set of server ids and the list of deliveries grow together: the set detects repeats, the
// list keeps the order for poll(). With 32 deliveries held the next is refused, while a repeat
// below that limit returns normally and changes nothing.
void DesktopPairingSessions::deliver(std::string_view id, const DeliverRequest& request,
                                     PairingCaller caller, const RateCheck& rate) {
  // The caps come before any counting: otherwise every caller could add
  // limiter keys of any length.
  if (id.size() > DESKTOP_SESSION_FIELD_LIMIT || request.sessionSecret.size() > DESKTOP_SESSION_FIELD_LIMIT ||
      request.serverId.size() > DESKTOP_SESSION_FIELD_LIMIT ||
      request.encryptedPayload.size() > DESKTOP_SESSION_PAYLOAD_LIMIT)
    throw AppError::bad_request("Pairing delivery is too large");
  // Counted for this computer too, and even when the id names no session.
  rate(keyed(DELIVER_KEY_PREFIX, id), DELIVER_MAX, SESSION_WINDOW);
  count_unauthenticated(caller, rate);
  prune_expired_desktop_sessions();

  auto& shard = shard_for(id);
  std::unique_lock lock(shard.mutex);
  const auto found = shard.sessions.find(std::string(id));
  if (found == shard.sessions.end()) session_gone();
  DesktopPairingSession& session = *found->second;
  // This secret comes from the request body, so the header's character test does not apply; only
  // the digest decides.
  if (!secret_matches(request.sessionSecret, session.secret_hash)) session_gone();
  // Before the repeat test: a full session refuses a repeated server too.
  if (session.deliveries.size() >= DESKTOP_SESSION_MAX_SERVERS)
    throw AppError::bad_request("Pairing session has reached its server limit");
  // A repeat keeps the payload first delivered for that server.
  if (session.delivered_server_ids.insert(request.serverId).second)
    session.deliveries.push_back(PairingDelivery{request.serverId, request.encryptedPayload});
}

// Proves possession of the callback key: the answer repeats the id, fingerprint, expiry and
// challenge that were signed, so the caller can rebuild the message and check it with the
// callbackPublicKeySpki from the pairing code.
nlohmann::json DesktopPairingSessions::verify(std::string_view id, const VerifyDesktopCallbackRequest& request,
                                              PairingCaller caller, const RateCheck& rate) {
  // Sizes out of range answer like a missing session, unlike deliver(), which names the reason. A
  // challenge of 16 to 128 bytes passes; 15 or 129 does not.
  if (id.size() > DESKTOP_SESSION_FIELD_LIMIT || request.sessionSecret.size() > DESKTOP_SESSION_FIELD_LIMIT ||
      request.publicKeyFingerprint.size() > DESKTOP_SESSION_FIELD_LIMIT ||
      request.callbackChallenge.size() < DESKTOP_SESSION_CHALLENGE_MIN ||
      request.callbackChallenge.size() > DESKTOP_SESSION_FIELD_LIMIT)
    session_gone();
  count_unauthenticated(caller, rate);
  rate(keyed(VERIFY_KEY_PREFIX, id), VERIFY_MAX, SESSION_WINDOW);
  prune_expired_desktop_sessions();

  const auto& shard = shard_for(id);
  // Several verifications may sign at once under this shared lock. It also keeps the key alive,
  // since removing a session needs the exclusive lock.
  std::shared_lock lock(shard.mutex);
  const auto found = shard.sessions.find(std::string(id));
  if (found == shard.sessions.end()) session_gone();
  const DesktopPairingSession& session = *found->second;
  if (!secret_matches(request.sessionSecret, session.secret_hash)) session_gone();
  if (!constant_time_equal(request.publicKeyFingerprint, session.public_key_fingerprint)) session_gone();

  // The expiry is the stored value already sent in the pairing code, not a new reading, so both
  // sides sign and check the same number.
  const auto message =
      callback_message(id, session.public_key_fingerprint, request.callbackChallenge, session.expires_at);
  const auto signature = session.callback_key.sign(message);
  return nlohmann::json{
      {"sessionId", id},
      {"publicKeyFingerprint", session.public_key_fingerprint},
      {"expiresAt", session.expires_at},
      {"callbackChallenge", request.callbackChallenge},
      {"callbackSignature",
       util::base64url_encode({reinterpret_cast<const char*>(signature.data()), signature.size()})},
  };
}

}  // namespace quillmarsh::services::device_pairing

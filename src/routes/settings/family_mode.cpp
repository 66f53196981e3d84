// Family mode: a PIN-locked restriction of what the library shows. The lock
// flag lives in the program's state and is never stored; the section holds
// whether the mode is on, the PIN's Argon2id hash and whether the program
// starts locked. Anyone who knows the PIN may unlock; only the host machine
// may configure, and not while the mode is locked with a PIN (the person the
// lock restricts could otherwise lift it with one request). Every change of
// the flag is announced as a "family_mode" event on the library channel.
//
// Argon2 runs on the blocking pool, never on the network threads, at most
// two PIN computations at once. Each guess is counted before it is verified,
// per address (services/accounts/pin_attempts.h) and, off the host machine,
// over all callers together (services/accounts/network_pin_limit.h); a refusal is a 429 whose Retry-After
// gives the seconds its text names.
#include "routes/settings/document.h"
#include "routes/settings/handlers.h"

#include "app/state.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "server/middleware/access_control.h"
#include "services/accounts/network_pin_limit.h"
#include "services/accounts/passwords.h"
#include "services/events.h"
#include "util/domain_error.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>

namespace quillmarsh::routes::settings {

struct FamilyModeConfigure {
  std::optional<bool> enabled;
  std::optional<bool> auto_lock_on_start;
  std::optional<std::string> pin;
};
QUILLMARSH_RECORD(FamilyModeConfigure, OPTIONAL(enabled), OPTIONAL(auto_lock_on_start), OPTIONAL(pin));

struct FamilyModeUnlock {
  std::string pin;
};
QUILLMARSH_RECORD(FamilyModeUnlock, REQUIRED(pin));

using nlohmann::json;
using server::AppError;
using server::RequestContext;
using server::Response;

namespace {

constexpr const char* SECTION = "family_mode";
constexpr std::size_t MIN_PIN_CHARACTERS = 4;
constexpr std::ptrdiff_t MAX_CONCURRENT_PIN_HASHES = 2;

// At most MAX_CONCURRENT_PIN_HASHES PIN computations at once, whatever the
// number of guesses in flight.
std::counting_semaphore<MAX_CONCURRENT_PIN_HASHES> pin_hash_slots(MAX_CONCURRENT_PIN_HASHES);

template <class F>
auto with_pin_slot(F work) {
  pin_hash_slots.acquire();
  struct Release {
    ~Release() { pin_hash_slots.release(); }
  } release;
  return work();
}

std::size_t code_points(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

bool boolean_or(const json& section, const char* key, bool fallback) {
  if (!section.is_object()) return fallback;
  auto found = section.find(key);
  return found != section.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

void announce(app::AppState& state, bool locked) {
  services::events::broadcast_event(state.events.library, services::events::kFamilyMode, {{"is_locked", locked}});
}

AppError locked_refusal() { return AppError::forbidden("Family mode is locked; unlock first"); }

}  // namespace

boost::asio::awaitable<Response> get_family_mode(RequestContext& context) {
  auto& state = *context.state;
  const bool locked = state.family_mode_locked.load(std::memory_order_relaxed);
  const json section = load_settings_section(*state.settings, SECTION);
  co_return Response::json({{"auto_lock_on_start", boolean_or(section, "auto_lock_on_start", true)},
                            {"enabled", boolean_or(section, "enabled", false)},
                            {"has_pin", has_pin(section)},
                            {"is_locked", locked}});
}

boost::asio::awaitable<Response> configure_family_mode(RequestContext& context) {
  const auto body = server::json_body<FamilyModeConfigure>(context);
  using server::middleware::access_control::AccessScope;
  if (server::middleware::access_control::classify_peer(context.request) != AccessScope::Localhost)
    throw AppError::forbidden("Family mode configuration is only accessible from localhost");
  auto& state = *context.state;
  auto locked_with_pin = [&](const json& section) {
    return state.family_mode_locked.load(std::memory_order_relaxed) && has_pin(section);
  };
  // Refused before a hash is made; checked again under the write's lock.
  if (locked_with_pin(load_settings_section(*state.settings, SECTION))) throw locked_refusal();

  json patch = json::object();
  if (body.enabled) patch["enabled"] = *body.enabled;
  if (body.auto_lock_on_start) patch["auto_lock_on_start"] = *body.auto_lock_on_start;
  if (body.pin && code_points(*body.pin) < MIN_PIN_CHARACTERS)
    throw AppError::bad_request("PIN must be at least 4 characters");
  // A hashing failure is a util::DomainError Internal "PIN hashing error: {}",
  // answered as such. Awaited outside any inner block: GCC 12 mishandles the
  // temporaries of a co_await there.
  auto hashed = co_await server::run_blocking(*state.blocking_pool, [&]() -> std::optional<std::string> {
    if (!body.pin) return std::nullopt;
    return with_pin_slot([&] { return services::accounts::hash_secret(*body.pin, "PIN hashing error"); });
  });
  if (hashed) patch["pin_hash"] = std::move(*hashed);

  auto section = co_await server::run_blocking(*state.blocking_pool, [&] {
    json merged;
    write_settings_file(*state.settings, [&](json& document) {
      json current = document.is_object() && document.contains(SECTION) ? document[SECTION] : json::object();
      if (locked_with_pin(current)) throw locked_refusal();
      merged = merge_settings(current, patch);
      document[SECTION] = merged;
    });
    return merge_settings(default_settings()[SECTION], merged);
  });
  if (body.enabled && !*body.enabled) {
    state.family_mode_locked.store(false, std::memory_order_relaxed);
    announce(state, false);
  }
  co_return Response::json(public_family_section(std::move(section)));
}

boost::asio::awaitable<Response> unlock_family_mode(RequestContext& context) {
  const auto body = server::json_body<FamilyModeUnlock>(context);
  auto& state = *context.state;
  using services::accounts::PinAttemptTracker;
  const std::string key = PinAttemptTracker::client_key(
      context.request.peer ? context.request.peer->address() : boost::asio::ip::address_v4::any());
  // Only the host machine is outside the limit over all callers.
  using server::middleware::access_control::AccessScope;
  services::accounts::NetworkPinLimit* network =
      server::middleware::access_control::classify_peer(context.request) == AccessScope::Localhost
          ? nullptr
          : &services::accounts::network_pin_limit();
  auto too_many = [](std::int64_t seconds) {
    auto response = AppError::too_many_requests("Too many incorrect PIN attempts. Try again in " +
                                                std::to_string(seconds) + " seconds.")
                        .into_response();
    response.set_header(server::http::field::retry_after, std::to_string(seconds));
    return response;
  };
  auto& tracker = *state.pin_attempts;
  {
    // The longer wait of the two, when both hold.
    auto seconds = tracker.locked_out(key);
    if (auto all = network ? network->refused() : std::nullopt; all && (!seconds || *all > *seconds)) seconds = all;
    if (seconds) co_return too_many(*seconds);
  }

  const json section = load_settings_section(*state.settings, SECTION);
  auto stored = section.is_object() ? section.find("pin_hash") : section.end();
  if (!section.is_object() || stored == section.end() || !stored->is_string())
    throw AppError::bad_request("No PIN has been configured for family mode");
  const std::string hash = stored->get<std::string>();
  services::accounts::check_stored_hash(hash);

  // Counted before it is verified: parallel guesses meet the lock-outs here,
  // the one over all callers first (a guess it refuses leaves the address's
  // count alone).
  if (network) {
    if (auto seconds = network->begin_attempt()) co_return too_many(*seconds);
  }
  if (auto seconds = tracker.begin_attempt(key)) {
    if (network) network->take_back();
    co_return too_many(*seconds);
  }
  // A record the library will not decode answers as the DomainError "Invalid stored hash: {}", and tested no
  // PIN: the attempt is taken back. Every guess fails the same way while the record stays, so none is won by it.
  bool right = false;
  try {
    right = co_await server::run_blocking(*state.blocking_pool, [&] {
      return with_pin_slot([&] { return services::accounts::verify_password(hash, body.pin); });
    });
  } catch (const util::DomainError&) {
    tracker.withdraw_attempt(key);
    if (network) network->take_back();
    throw;
  }
  if (!right) throw AppError::forbidden("Invalid PIN");
  tracker.clear(key);
  if (network) network->take_back();
  state.family_mode_locked.store(false, std::memory_order_relaxed);
  announce(state, false);
  co_return Response::json({{"is_locked", false}, {"success", true}});
}

boost::asio::awaitable<Response> lock_family_mode(RequestContext& context) {
  auto& state = *context.state;
  state.family_mode_locked.store(true, std::memory_order_relaxed);
  announce(state, true);
  co_return Response::json({{"is_locked", true}, {"success", true}});
}

}  // namespace quillmarsh::routes::settings

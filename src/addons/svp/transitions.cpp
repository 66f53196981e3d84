/*
 * Reads a page's session id and click number from a request body, and keeps the order of starts
 * and stops. An accepted transition updates the session's record, its place in the age index, the
 * owner and the generation, all under one lock. `sessions_` and `by_age_` describe the same
 * sessions and must change together, since eviction walks the index to find the record to drop.
 */
#include "addons/svp/transitions.h"

#include "server/app_error.h"

namespace quillmarsh::addons::svp {

using nlohmann::json;
using server::AppError;

namespace {

constexpr std::size_t SESSION_ID_MAX_BYTES = 128;

}  // namespace

std::optional<std::string> read_client_session_id(const json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto member = body.find("client_session_id");
  if (member == body.end()) return std::nullopt;
  if (member->is_string()) {
    const auto& text = member->get_ref<const std::string&>();
    // The size counts bytes, not characters: 64 two-byte characters fit, 65 do not. An empty or
    // too long text falls through to the same error as a wrong type.
    if (!text.empty() && text.size() <= SESSION_ID_MAX_BYTES) return text;
  }
  throw AppError::bad_request("client_session_id must be a nonempty string of at most 128 bytes");
}

std::optional<std::uint64_t> read_client_transition_id(const json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto member = body.find("client_transition_id");
  if (member == body.end()) return std::nullopt;
  // The parser keeps integers written without fraction or exponent as
  // integers; anything else (2.5, 1e3, a number past 2^64-1) is a float.
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    if (value >= 1) return value;
  } else if (member->is_number_integer()) {
    // Negative numbers arrive here, as do positive ones that C++ code stored as signed. 0 and -3
    // fall through to the error; 5 is accepted.
    const auto value = member->get<std::int64_t>();
    if (value >= 1) return static_cast<std::uint64_t>(value);
  }
  throw AppError::bad_request("client_transition_id must be a positive integer");
}

// At least 2, because evict_one skips the owner: with room for one record, that record could be
// the owner's and nothing could be evicted.
SvpTransitionRegistry::SvpTransitionRegistry(std::size_t max_session_keys)
    : max_session_keys_(max_session_keys < 2 ? 2 : max_session_keys) {}

std::optional<std::uint64_t> SvpTransitionRegistry::begin_svp_transition(std::optional<std::uint64_t> transition_id,
                                                                         std::string_view session_key,
                                                                         bool owner_required) {
  std::lock_guard lock(mutex_);
  if (owner_required && (!owner_ || *owner_ != session_key)) return std::nullopt;
  auto entry = sessions_.find(std::string(session_key));
  // Only a strictly lower number is refused: after 7, a 6 is refused and another 7 passes. A
  // request without a number skips this check.
  if (transition_id && entry != sessions_.end() && entry->second.last_id > *transition_id) return std::nullopt;

  // The load and the later store both happen under the lock, so two callers cannot get the same
  // generation. The atomic is for generation(), which takes no lock.
  const std::uint64_t generation = generation_.load() + 1;
  if (transition_id) {
    if (entry == sessions_.end()) {
      // Room is made before the insert, while `owner_` still names the previous owner, so that
      // session's record is kept.
      if (sessions_.size() >= max_session_keys_) evict_one();
      entry = sessions_.emplace(std::string(session_key), Session{}).first;
    }
    entry->second.last_id = *transition_id;
  }
  // A session that has never sent a number has no record. It still becomes the owner below, but
  // takes no space and has no age.
  if (entry != sessions_.end()) touch(entry, generation);
  owner_ = std::string(session_key);
  generation_.store(generation);
  return generation;
}

void SvpTransitionRegistry::touch(std::unordered_map<std::string, Session>::iterator entry,
                                  std::uint64_t generation) {
  // 0 marks a record just created, as generations start at 1. Leaving the old index entry in place
  // would let evict_one drop a recently active session by its outdated age.
  if (entry->second.accepted_at != 0) by_age_.erase(entry->second.accepted_at);
  entry->second.accepted_at = generation;
  by_age_.emplace(generation, entry->first);
}

void SvpTransitionRegistry::evict_one() {
  for (auto oldest = by_age_.begin(); oldest != by_age_.end(); ++oldest) {
    // The owner's record decides whether its next stop is still in order.
    if (owner_ && oldest->second == *owner_) continue;
    // The record goes first, because its key is read from the index entry erased next.
    sessions_.erase(oldest->second);
    by_age_.erase(oldest);
    return;
  }
}

std::size_t SvpTransitionRegistry::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::optional<std::uint64_t> SvpTransitionRegistry::last_transition_id(std::string_view session_key) const {
  std::lock_guard lock(mutex_);
  const auto entry = sessions_.find(std::string(session_key));
  if (entry == sessions_.end()) return std::nullopt;
  return entry->second.last_id;
}

}  // namespace quillmarsh::addons::svp

// What a share request may do: make a session for one item its creator may
// see, find a session again (as unknown when its item is no longer visible
// to its creator), and the session's information and playlist.
//
// A session's item is always looked up in the primary library. Every request
// that names a token checks the session's directory again with the creator's
// access class and the family-mode lock as it is now: a share stops when the
// sharer could no longer see its item, and answers exactly as an unknown token.
//
// Failures are util::DomainError with the texts the routes answer. The
// functions that read databases are blocking.
#pragma once

#include "db/library.h"
#include "services/share/sessions.h"
#include "util/domain_error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::share {

struct CreateRequest {
  std::int64_t image_id = 0;
  std::optional<std::int64_t> directory_id;
  std::optional<std::int64_t> expires_in;
};

struct Creator {
  std::string ip;
  AccessScope scope = AccessScope::Public;
  bool family_mode_locked = false;
};

// "Share session '<token>' not found".
util::DomainError session_not_found(std::string_view token);

// Counts the request for the creator's address (TooMany "Too many share
// sessions created; slow down and try again shortly."), checks `expires_in`
// (Invalid "expires_in must be between 60 and 604800 seconds"), finds the
// image (NotFound "Image not found": a directory without its database, one
// the creator may not see, or no such row), stores the session and logs it.
// Blocking.
ShareSession create_session(ShareSessions& sessions, const db::library::Library& primary,
                            const CreateRequest& request, const Creator& creator);

// The live session of `token` whose directory its creator may still see;
// NotFound session_not_found otherwise. Blocking (one visibility query
// unless the creator was the unrestricted host).
ShareSession visible_session(const ShareSessions& sessions, const db::library::Library& primary,
                             std::string_view token, bool family_mode_locked);

// Whether the session's creator sees every directory as things stand (the
// host with family mode unlocked): its session then needs no visibility
// query. Never blocks.
bool creator_sees_everything(const ShareSession& session, bool family_mode_locked);

// Removes the session (NotFound session_not_found when it is not there or
// not visible) and logs it. Blocking.
void delete_session(ShareSessions& sessions, const db::library::Library& primary, std::string_view token,
                    bool family_mode_locked);

// The information object of a session (keys in byte order), with `image`
// null when the row cannot be found. Internal errors with the database's,
// the pool's or the opening's text. Blocking.
nlohmann::json session_info(const db::library::Library& primary, const ShareSession& session);

// The stored duration of the session's image; nothing when it has none or
// it cannot be read. Internal with the opening's or the pool's text.
// Blocking.
std::optional<double> image_duration(const db::library::Library& primary, const ShareSession& session);

// The one-segment VOD playlist over "media": the duration as its segment
// (rounded up as the target), or 7200 s without a positive one.
std::string playlist_text(std::optional<double> duration);

}  // namespace quillmarsh::services::share

/*
 * Ties the in-memory session store to the per-directory SQLite databases of the primary library.
 * Creation runs from the limiter through the lifetime check and the directory lookup to the
 * insert, so a refused request leaves no session behind. Later requests go by token through
 * visible_session, which rebuilds the creator's viewer from the scope kept in the session and the
 * lock state handed in. session_info and image_duration take a session already in hand and check
 * no visibility themselves; they rely on their caller for that.
 */
#include "services/share/rules.h"

#include "db/directory_db.h"
#include "services/visibility.h"
#include "util/domain_error.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/time.h"
#include "util/text.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <limits>

namespace quillmarsh::services::share {

namespace {

using nlohmann::json;
using util::DomainError;

const char* const LOG_TARGET = "quillmarsh_lib::routes::share";

// JSON has no NaN or infinity, so those become an explicit null; 12.5 stays 12.5.
json number_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// The scope is the one stored at creation but the lock is the caller's current value, so the same
// session can be visible at one request and hidden at the next.
visibility::Viewer creator_viewer(const ShareSession& session, bool family_mode_locked) {
  return visibility::Viewer{session.creator_scope, family_mode_locked};
}

db::DbPool directory_pool(const db::library::Library& primary, std::int64_t directory_id) {
  try {
    return primary.directory_dbs().get_pool(directory_id);
  } catch (const std::exception& e) {
    throw DomainError::internal(e.what());
  }
}

// Kept apart from directory_pool because the two failures map to different errors: one to open a
// database, this one to get a connection from its pool.
db::DbPool::Connection connection_of(const db::DbPool& pool) {
  try {
    return pool.get();
  } catch (const std::exception& e) {
    throw DomainError::from_pool(e);
  }
}

// The directory of the image, among those the creator may see.
std::optional<std::int64_t> find_directory(const db::library::Library& primary, const CreateRequest& request,
                                           const visibility::Viewer& viewer) {
  auto& manager = primary.directory_dbs();
  if (!request.directory_id) {
    // The search is confined to the visible directories, so an image lying in a hidden one comes
    // back as not found, just like an absent one.
    return db::directory_db::find_image_directory(manager, request.image_id,
                                                  visibility::load_visible_directory_ids(primary, viewer));
  }
  const auto directory_id = *request.directory_id;
  // A request never creates a database: test for its file first.
  if (!db::directory_db::directory_db_exists(manager.base_dir(), directory_id)) return std::nullopt;
  // Tested before the row is read, and with the same empty result as a missing file or row: the
  // caller cannot tell which of the three it was.
  if (!visibility::is_directory_visible(primary, directory_id, viewer)) return std::nullopt;
  const auto pool = directory_pool(primary, directory_id);
  // Declared after the pool, so it is released before it; the statement below lives in the try
  // block and is gone before both.
  auto connection = connection_of(pool);
  try {
    SQLite::Statement query(*connection, "SELECT 1 FROM images WHERE id = ?1 LIMIT 1");
    query.bind(1, static_cast<int64_t>(request.image_id));
    if (!query.executeStep()) return std::nullopt;
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  return directory_id;
}

}  // namespace

DomainError session_not_found(std::string_view token) {
  return DomainError::not_found(fmt::format("Share session '{}' not found", util::clip_for_echo(token)));
}

ShareSession create_session(ShareSessions& sessions, const db::library::Library& primary,
                            const CreateRequest& request, const Creator& creator) {
  // Comes first so that a refused address costs no database work. It also means that a request
  // failing further down, for its lifetime or its image, has already used up one of the address's
  // creations.
  if (!sessions.limiter().admit(creator.ip))
    throw DomainError::too_many("Too many share sessions created; slow down and try again shortly.");
  const auto expires_in = request.expires_in.value_or(DEFAULT_EXPIRES_IN);
  // Both bounds are accepted: going by the text, 60 and 604800 pass while 59 and 604801 do not.
  // The figures in the text are literals and have to be changed along with the constants.
  if (expires_in < MIN_EXPIRES_IN || expires_in > MAX_EXPIRES_IN)
    throw DomainError::invalid("expires_in must be between 60 and 604800 seconds");
  const visibility::Viewer viewer{creator.scope, creator.family_mode_locked};
  const auto directory_id = find_directory(primary, request, viewer);
  if (!directory_id) throw DomainError::not_found("Image not found");

  // The creator's scope is stored but not the family-mode lock, which is why the functions that
  // check visibility later take the lock as a parameter.
  const auto session = sessions.insert(ShareSessions::NewSession{
      .image_id = request.image_id,
      .directory_id = *directory_id,
      .created_by_ip = creator.ip,
      .creator_scope = creator.scope,
      .lifetime = std::chrono::seconds(expires_in),
  });
  // Logs a prefix because the whole token is enough to find the session.
  util::log::get(LOG_TARGET)->info("[Share] Created session {} for image {} (from {})", token_prefix(session.token),
                                   session.image_id, session.created_by_ip);
  return session;
}

ShareSession visible_session(const ShareSessions& sessions, const db::library::Library& primary,
                             std::string_view token, bool family_mode_locked) {
  // A copy, so its playback state is that of this moment and does not follow later syncs.
  auto session = sessions.find(token);
  if (!session) throw session_not_found(token);
  const auto viewer = creator_viewer(*session, family_mode_locked);
  if (!viewer.unrestricted()) {
    bool visible = false;
    try {
      visible = visibility::is_directory_visible(primary, session->directory_id, viewer);
    } catch (const DomainError&) {
      // Whatever cannot be checked is not shown.
      visible = false;
    }
    // Same error and text as for an unknown token, so the answer does not reveal that the session
    // exists.
    if (!visible) throw session_not_found(token);
  }
  return *session;
}

// Asks the same question as the branch in visible_session that skips the query, through the same
// helper, so the two cannot disagree.
bool creator_sees_everything(const ShareSession& session, bool family_mode_locked) {
  return creator_viewer(session, family_mode_locked).unrestricted();
}

void delete_session(ShareSessions& sessions, const db::library::Library& primary, std::string_view token,
                    bool family_mode_locked) {
  // Called for its exception; the returned copy is not needed.
  visible_session(sessions, primary, token, family_mode_locked);
  // The session may expire or be deleted by another request after the check above. Then remove
  // returns false, so of two simultaneous deletions one succeeds and logs while the other answers
  // not found.
  if (!sessions.remove(token)) throw session_not_found(token);
  util::log::get(LOG_TARGET)->info("[Share] Deleted session {}", token_prefix(token));
}

json session_info(const db::library::Library& primary, const ShareSession& session) {
  // Stays null when the database file or the row is gone; the session's own fields are still
  // answered.
  json image = nullptr;
  if (db::directory_db::directory_db_exists(primary.directory_dbs().base_dir(), session.directory_id)) {
    const auto pool = directory_pool(primary, session.directory_id);
    auto connection = connection_of(pool);
    try {
      // The readers below address columns by position from 0: file_hash is 3, created_at is 10. A
      // column added in the middle shifts those after it.
      SQLite::Statement query(*connection,
                              "SELECT id, filename, original_filename, file_hash, width, height, file_size, "
                              "duration, rating, is_favorite, created_at FROM images WHERE id = ?1");
      query.bind(1, static_cast<int64_t>(session.image_id));
      if (query.executeStep()) {
        auto text_or_null = [&](int column) {
          return query.getColumn(column).isNull() ? json(nullptr) : json(query.getColumn(column).getString());
        };
        auto int_or_null = [&](int column) {
          return query.getColumn(column).isNull() ? json(nullptr) : json(query.getColumn(column).getInt64());
        };
        // A NULL here is reported as an internal error naming the column, whereas the two readers
        // above pass NULL on as JSON null.
        auto required = [&](int column) {
          if (query.getColumn(column).isNull())
            throw DomainError::internal(fmt::format("Database error: column {} of images is NULL",
                                                    query.getColumnName(column)));
          return query.getColumn(column);
        };
        const auto id = query.getColumn(0).getInt64();
        const auto file_hash = required(3).getString();
        // Encoded for use in the query strings of the links; the library_id field below carries
        // the plain value.
        const auto library_id = util::encode_uri_component(primary.uuid());
        const auto link = [&](std::string_view kind) {
          return fmt::format("/api/images/{}/{}?directory_id={}&library_id={}&file_hash={}", id, kind,
                             session.directory_id, library_id, file_hash);
        };
        image = json{
            {"id", id},
            {"filename", required(1).getString()},
            {"original_filename", text_or_null(2)},
            {"file_hash", file_hash},
            {"width", int_or_null(4)},
            {"height", int_or_null(5)},
            {"file_size", int_or_null(6)},
            {"duration", query.getColumn(7).isNull() ? json(nullptr) : number_or_null(query.getColumn(7).getDouble())},
            {"rating", required(8).getString()},
            {"is_favorite", required(9).getInt64() != 0},
            {"created_at", text_or_null(10)},
            {"library_id", primary.uuid()},
            {"directory_id", session.directory_id},
            {"thumbnail_url", link("thumbnail")},
            {"url", link("file")},
        };
      }
    } catch (const SQLite::Exception& e) {
      throw DomainError::from_sqlite(e);
    }
  }
  // The order written here does not matter: nlohmann::json keeps object keys in a sorted map by
  // default, which gives the byte order.
  return json{
      {"token", session.token},
      {"image_id", session.image_id},
      {"directory_id", session.directory_id},
      {"created_at", util::format_rfc3339_utc(session.created_at)},
      {"created_by_ip", session.created_by_ip},
      {"expires_at", util::format_rfc3339_utc(session.expires_at)},
      {"playback_state",
       {{"is_playing", session.playback.is_playing},
        {"current_time", number_or_null(session.playback.current_time)},
        {"updated_at", util::format_rfc3339_utc(session.playback.updated_at)}}},
      {"image", image},
  };
}

// A failing query gives nothing instead of an error, unlike in session_info, since playlist_text
// has a fallback for a missing duration. Opening the database and getting a connection lie outside
// the try block, so their errors still reach the caller.
std::optional<double> image_duration(const db::library::Library& primary, const ShareSession& session) {
  if (!db::directory_db::directory_db_exists(primary.directory_dbs().base_dir(), session.directory_id))
    return std::nullopt;
  const auto pool = directory_pool(primary, session.directory_id);
  auto connection = connection_of(pool);
  try {
    // COALESCE turns a NULL duration into 0, which playlist_text treats like a missing one.
    SQLite::Statement query(*connection, "SELECT COALESCE(duration, 0) FROM images WHERE id = ?1");
    query.bind(1, static_cast<int64_t>(session.image_id));
    if (!query.executeStep()) return std::nullopt;
    return query.getColumn(0).getDouble();
  } catch (const SQLite::Exception&) {
    return std::nullopt;
  }
}

std::string playlist_text(std::optional<double> duration) {
  std::uint64_t target = 7200;
  double segment = 7200.0;
  // Zero, negative and NaN durations fail this test and keep the 7200 s defaults.
  if (duration && *duration > 0) {
    // Rounded up so that the target is not below the segment's length, as HLS demands: 12.34 gives
    // a target of 13 and a segment of 12.340.
    const double up = std::ceil(*duration);
    // Converting a double outside the integer's range is undefined, so large values are clamped
    // first. The maximum itself rounds to 2^64 as a double, hence >= and not >.
    target = up >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                 ? std::numeric_limits<std::uint64_t>::max()
                 : static_cast<std::uint64_t>(up);
    segment = *duration;
  }
  return fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXTINF:{:.3f},\nmedia\n#EXT-X-ENDLIST\n",
      target, segment);
}

}  // namespace quillmarsh::services::share

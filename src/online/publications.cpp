/*
 * Publications live as one immutable snapshot row plus one row per target in the online database,
 * and the operations here create, list and change those rows. Creation settles the snapshot from
 * the library and the picture file first, then writes the snapshot and its targets in one
 * transaction. Later calls find a publication's folder by reading the stored snapshot back, so the
 * text written here must stay readable by the strict reader here. SQLite, pool and domain failures
 * are turned into handler errors close to where they occur.
 */
#include "online/publications.h"

#include "app/state.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "online/capabilities.h"
#include "online/db.h"
#include "online/sources.h"
#include "server/app_error.h"
#include "util/domain_error.h"
#include "util/strict_json.h"
#include "util/time.h"
#include "util/unique_fd.h"
#include "util/uuid.h"

#include <SQLiteCpp/Statement.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

namespace quillmarsh::online {

namespace {

using server::AppError;
namespace visibility = services::visibility;

// Stored snapshots and JSON columns are the program's own text, but a hand
// edit or a damaged file must not exhaust a thread's stack.
constexpr std::size_t STORED_JSON_DEPTH = 128;

// What one read of the picture file takes: enough to keep the digest fed,
// small enough that a large video never sits in memory.
constexpr std::size_t DIGEST_PIECE = 1024 * 1024;

// The same spellings stand as literals in the SQL and JSON below ('queued', 'published',
// 'failed_retryable'), so renaming a state means changing both places and the rows already stored.
constexpr std::array<const char*, 11> TARGET_STATES = {
    "queued",           "uploading",       "submitted",         "pending_moderation",
    "published",        "rejected",        "failed_retryable",  "failed_terminal",
    "retract_requested", "retracted",      "remote_missing"};

std::string now_text() { return util::format_rfc3339_utc(std::chrono::system_clock::now()); }

// Text that came out of a database may not be valid UTF-8; it is written
// with replacement characters rather than refused.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Both branches are spelled as JSON values because the conditional needs one common type. An
// absent text becomes null, while an empty one stays an empty string.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// A JSON column read back: its value, or null when NULL or no JSON.
nlohmann::json stored_json(const SQLite::Column& column) {
  // SQL NULL and text that does not parse give the same null, so one damaged column does not fail
  // a whole list.
  if (column.isNull()) return nullptr;
  return util::parse_json_within_depth(column.getString(), STORED_JSON_DEPTH).value_or(nlohmann::json(nullptr));
}

nlohmann::json nullable_text(const SQLite::Column& column) {
  if (column.isNull()) return nullptr;
  return column.getString();
}

const db::library::Library& primary_library(const app::AppState& state) { return *state.libraries.primary(); }

// The one visibility check, its failures as the handler error of their kind.
bool directory_visible(const app::AppState& state, std::int64_t directory_id, const visibility::Viewer& viewer) {
  // The unrestricted viewer is answered before the library is touched, so the directory is not
  // looked up and its existence is not checked here.
  if (viewer.unrestricted()) return true;
  try {
    return visibility::is_directory_visible(primary_library(state), directory_id, viewer);
  } catch (const util::DomainError& error) {
    throw server::api_error_from_domain(error);
  }
}

// Nothing means that no filter applies, which differs from an empty set: a viewer with an empty
// set is still filtered. Callers must test for presence, not for emptiness.
std::optional<visibility::DirectorySet> visible_directories(const app::AppState& state,
                                                           const visibility::Viewer& viewer) {
  if (viewer.unrestricted()) return std::nullopt;
  try {
    return visibility::load_visible_directory_ids(primary_library(state), viewer);
  } catch (const util::DomainError& error) {
    throw server::api_error_from_domain(error);
  }
}

db::DbPool::Connection connection_of(const db::DbPool& pool) {
  try {
    return pool.get();
  } catch (const std::exception& error) {
    throw server::api_error_from_pool_error(error);
  }
}

// The stored snapshot of a publication, or nothing when there is no such
// publication or its text does not read.
std::optional<PublicationSnapshot> stored_snapshot(SQLite::Database& db, const std::string& publication_id) {
  // A missing row and an unreadable snapshot look alike to the caller, but a failing query throws,
  // so a database error is not mistaken for a missing publication.
  try {
    SQLite::Statement query(db, "SELECT snapshot_json FROM publication_intents WHERE publication_id=?1");
    query.bind(1, publication_id);
    if (!query.executeStep()) return std::nullopt;
    return read_publication_snapshot(query.getColumn(0).getString());
  } catch (const SQLite::Exception& error) {
    throw server::api_error_from_sqlite(error);
  }
}

struct MediaRow {
  std::string original_path;
  std::optional<std::string> rating;
  std::optional<std::string> prompt;
};

// Steps that read the image's directory database and, for an empty tag
// list, the library's tag names; both connections go back before the file
// is read.
MediaRow read_media_row(const app::AppState& state, PublicationSnapshot& snapshot) {
  // The snapshot is changed in place when its tag list is empty, while path, rating and prompt
  // come back in the row for the caller to merge.
  const auto& library = primary_library(state);
  // A failure to get the pool is answered with the same words create_publication uses for a hidden
  // folder, so the two cases cannot be told apart by the message. A failure to take a connection
  // from the pool keeps its own error kind.
  db::DbPool pool = [&] {
    try {
      return library.directory_dbs().get_pool(snapshot.directory_id);
    } catch (const std::exception&) {
      throw AppError::bad_request("Publication directory is unavailable");
    }
  }();
  auto connection = connection_of(pool);
  MediaRow row;
  try {
    // An image may have several files. Only those marked as existing count and the lowest file id
    // wins: with files 4 (gone), 7 and 9, the path of 7 is used. An image without an existing file
    // gives no row and is refused below.
    SQLite::Statement media(*connection,
                            "SELECT f.original_path,i.rating,i.prompt FROM images i JOIN image_files f ON "
                            "f.image_id=i.id WHERE i.id=?1 AND f.file_exists=1 ORDER BY f.id LIMIT 1");
    media.bind(1, static_cast<std::int64_t>(snapshot.image_id));
    if (!media.executeStep()) throw AppError::bad_request("Publication media is unavailable");
    row.original_path = media.getColumn(0).getString();
    if (!media.getColumn(1).isNull()) row.rating = media.getColumn(1).getString();
    if (!media.getColumn(2).isNull()) row.prompt = media.getColumn(2).getString();
  } catch (const SQLite::Exception& error) {
    throw server::api_error_from_sqlite(error);
  }
  // Tags sent with the request win as a whole and are not merged with the stored ones. An empty
  // list therefore cannot mean "post without tags" when the image has some.
  if (!snapshot.tags.empty()) return row;

  // Tag ids are in the directory database and their names in the library database, so the ids are
  // collected first and resolved over a second connection. The names keep the order of the ids.
  std::vector<std::int64_t> tag_ids;
  try {
    SQLite::Statement tags(*connection, "SELECT tag_id FROM image_tags WHERE image_id=?1 ORDER BY tag_id");
    tags.bind(1, static_cast<std::int64_t>(snapshot.image_id));
    while (tags.executeStep()) tag_ids.push_back(tags.getColumn(0).getInt64());
  } catch (const SQLite::Exception& error) {
    throw server::api_error_from_sqlite(error);
  }
  auto library_connection = connection_of(library.pool());
  try {
    SQLite::Statement name(*library_connection, "SELECT name FROM tags WHERE id=?1");
    for (const auto id : tag_ids) {
      // A stepped statement must be reset before it can be bound again, and clearing the bindings
      // keeps the previous id from lingering.
      name.reset();
      name.clearBindings();
      name.bind(1, static_cast<std::int64_t>(id));
      // An id without a name in the library is left out of the snapshot rather than failing the
      // publication.
      if (name.executeStep()) snapshot.tags.push_back(name.getColumn(0).getString());
    }
  } catch (const SQLite::Exception& error) {
    throw server::api_error_from_sqlite(error);
  }
  return row;
}

// A transaction ended by ROLLBACK unless it was committed.
class Rollback {
 public:
  // Construct this only after BEGIN has succeeded, and after the connection it refers to, so that
  // it is destroyed first and the rollback still has a live connection.
  explicit Rollback(SQLite::Database& db) : db_(db) {}
  ~Rollback() {
    if (!done_) {
      // This often runs while another exception is unwinding, where a second one leaving the
      // destructor would end the process.
      try {
        db_.exec("ROLLBACK");
      } catch (const std::exception&) {
        // The connection closes next, which ends the transaction as well.
      }
    }
  }
  Rollback(const Rollback&) = delete;
  Rollback& operator=(const Rollback&) = delete;
  void commit() {
    db_.exec("COMMIT");
    // Set only after COMMIT has returned. If COMMIT throws, the flag is still false and the
    // destructor rolls back.
    done_ = true;
  }

 private:
  SQLite::Database& db_;
  bool done_ = false;
};

}  // namespace

// The ordered type keeps the keys in the order they are assigned here, where plain nlohmann::json
// would sort them. Moving a line changes the stored text.
nlohmann::ordered_json publication_snapshot_json(const PublicationSnapshot& snapshot) {
  nlohmann::ordered_json object;
  object["library_id"] = snapshot.library_id;
  object["directory_id"] = snapshot.directory_id;
  object["image_id"] = snapshot.image_id;
  object["content_sha256"] = optional_text(snapshot.content_sha256);
  object["caption"] = optional_text(snapshot.caption);
  object["alt_text"] = optional_text(snapshot.alt_text);
  object["content_warning"] = optional_text(snapshot.content_warning);
  object["tags"] = snapshot.tags;
  object["rating"] = optional_text(snapshot.rating);
  return object;
}

std::string write_publication_snapshot(const PublicationSnapshot& snapshot) {
  return publication_snapshot_json(snapshot).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<PublicationSnapshot> read_publication_snapshot(const std::string& text) {
  // The body reader's rules: one document, no member named twice, then the
  // record's own.
  const auto value = util::parse_strict_json(text, STORED_JSON_DEPTH);
  if (!value) return std::nullopt;
  PublicationSnapshot snapshot;
  // A missing required key or a wrong type surfaces as a decode error and becomes "nothing", so
  // callers have a single unreadable case to handle.
  try {
    server::extract_detail::DecodePath path;
    server::extract_detail::decode_json(*value, path, snapshot);
  } catch (const server::extract_detail::DecodeError&) {
    return std::nullopt;
  }
  return snapshot;
}

// The comparison is exact and looks at the name alone. It does not judge whether a target may move
// from its present state to this one.
bool is_publication_target_state(const std::string& state) {
  for (const char* known : TARGET_STATES)
    if (state == known) return true;
  return false;
}

std::optional<PublicationFileDigest> digest_publication_file(const std::filesystem::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Trouble with the file gives an empty result, which create_publication reports as unavailable
  // media. Trouble with the digest library throws instead, since it says nothing about the
  // picture.
  if (!fd) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  std::unique_ptr<unsigned char[]> piece(new unsigned char[DIGEST_PIECE]);
  PublicationFileDigest digest;
  for (;;) {
    const ssize_t got = ::read(fd.get(), piece.get(), DIGEST_PIECE);
    if (got < 0) {
      // A read interrupted by a signal has consumed nothing and is simply tried again. Any other
      // error discards the partial digest.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), piece.get(), static_cast<std::size_t>(got));
    // The size is the sum of the bytes actually hashed, not a separate look at the file, so size
    // and digest describe the same bytes even if the file changes meanwhile.
    digest.size += static_cast<std::uint64_t>(got);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), bytes.data(), &length);
  static constexpr char HEX[] = "0123456789abcdef";
  digest.sha256.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first: 0xaf gives 'a' and then 'f'. The 32 bytes of SHA-256
    // become 64 characters.
    digest.sha256.push_back(HEX[bytes[i] >> 4]);
    digest.sha256.push_back(HEX[bytes[i] & 0x0f]);
  }
  return digest;
}

bool publication_visible(const app::AppState& state, const std::optional<PublicationSnapshot>& snapshot,
                         const visibility::Viewer& viewer) {
  // An unrestricted viewer passes even without a snapshot, so a true result does not prove that
  // the publication exists. The updating operations learn that from the number of changed rows.
  if (viewer.unrestricted()) return true;
  if (!snapshot) return false;
  return directory_visible(state, snapshot->directory_id, viewer);
}

// Checks run from cheap to costly: targets named, folder visible, media row found, file hashed.
// The online database is opened only after that, so no transaction stays open while a large video
// is read.
nlohmann::json create_publication(const app::AppState& state, const CreatePublication& request,
                                  const visibility::Viewer& viewer) {
  if (request.target_source_ids.empty()) throw AppError::bad_request("Select at least one publication target");
  PublicationSnapshot snapshot = request.snapshot;
  // A folder hidden from the caller is answered as one that does not exist.
  if (!directory_visible(state, snapshot.directory_id, viewer))
    throw AppError::bad_request("Publication directory is unavailable");
  const MediaRow row = read_media_row(state, snapshot);

  const auto digest = digest_publication_file(row.original_path);
  if (!digest) throw AppError::bad_request("Publication media is unavailable");
  // A hash in the request is the caller's statement of which picture it saw, and a different file
  // on disk refuses the publication. The comparison is exact text against lower-case digits.
  // Without a hash, whatever the file holds now is accepted.
  if (snapshot.content_sha256 && *snapshot.content_sha256 != digest->sha256)
    throw AppError::bad_request("Publication media changed");
  // Hash, library id and rating are taken from this side and overwrite what the request said, so a
  // caller cannot set them.
  snapshot.content_sha256 = digest->sha256;
  snapshot.library_id = primary_library(state).uuid();
  snapshot.rating = row.rating;
  // Only an absent caption falls back to the image's prompt. An empty string counts as a caption
  // and is kept.
  if (!snapshot.caption) snapshot.caption = row.prompt;

  auto db = open_online_db(state.data_dir());
  try {
    // BEGIN stands outside the guard's life: if it fails there is no transaction to roll back.
    db->exec("BEGIN DEFERRED");
  } catch (const SQLite::Exception& error) {
    throw server::api_error_from_sqlite(error);
  }
  Rollback transaction(*db);
  const std::string publication_id = util::make_uuid_v4();
  const std::string created_at = now_text();
  // Serialised once, so the stored row and the snapshot in the answer come from the same text,
  // replaced characters included.
  const std::string snapshot_text = write_publication_snapshot(snapshot);
  nlohmann::json targets = nlohmann::json::array();
  try {
    // No columns are named, so the number and order of the values must match the table. The same
    // holds for the target insert below.
    SQLite::Statement intent(*db, "INSERT INTO publication_intents VALUES(?1,?2,?3)");
    intent.bind(1, publication_id);
    intent.bind(2, snapshot_text);
    intent.bind(3, created_at);
    intent.exec();

    SQLite::Statement source(*db, "SELECT enabled,capabilities_json FROM remote_sources WHERE source_id=?1");
    SQLite::Statement insert(
        *db, "INSERT INTO publication_targets VALUES(?1,?2,?3,?4,'queued',0,NULL,NULL,NULL,NULL,?5)");
    for (const auto& source_id : request.target_source_ids) {
      source.reset();
      source.clearBindings();
      source.bind(1, source_id);
      // Any refused target throws out of the loop and the guard undoes everything. With three
      // sources of which the second is disabled, the intent and the first target's row both
      // disappear.
      if (!source.executeStep()) throw AppError::bad_request("Publication target does not exist");
      const bool enabled = source.getColumn(0).getInt64() != 0;
      const auto capabilities = read_capabilities(source.getColumn(1).getString());
      // Unreadable capabilities are stored data gone bad, not a mistake in the request, hence an
      // internal error instead of a bad request.
      if (!capabilities) throw AppError::internal("Publication target capabilities are corrupt");
      if (!enabled || !capabilities->upload) throw AppError::bad_request("Publication target is disabled or read-only");

      const std::string target_id = util::make_uuid_v4();
      // Built from the two ids, so publication P sent to source S has the key "P:S:publish:1".
      // Unlike the random target id, it can be derived again from the publication and the source.
      const std::string idempotency_key = publication_id + ":" + source_id + ":publish:1";
      insert.reset();
      insert.clearBindings();
      insert.bind(1, target_id);
      insert.bind(2, publication_id);
      insert.bind(3, source_id);
      insert.bind(4, idempotency_key);
      insert.bind(5, created_at);
      insert.exec();
      targets.push_back({{"target_id", target_id},
                         {"source_id", source_id},
                         {"state", "queued"},
                         {"idempotency_key", idempotency_key}});
    }
    // Committing inside the try lets a failing COMMIT be reported like any other SQLite error, and
    // no answer is built for rows that were not kept.
    transaction.commit();
  } catch (const SQLite::Exception& error) {
    throw server::api_error_from_sqlite(error);
  }

  nlohmann::json answer;
  answer["created_at"] = created_at;
  answer["publication_id"] = publication_id;
  answer["snapshot"] = nlohmann::json::parse(snapshot_text);
  answer["targets"] = std::move(targets);
  return answer;
}

nlohmann::json list_publications(const app::AppState& state, const visibility::Viewer& viewer) {
  // Loaded once for the whole list; nothing for the viewer who sees all.
  const auto visible = visible_directories(state, viewer);
  auto db = open_online_db(state.data_dir());
  nlohmann::json entries = nlohmann::json::array();
  try {
    // The join yields one entry per target: a publication with three targets appears three times
    // with the same snapshot, and one without targets not at all. Entries with equal creation
    // times are ordered by target id alone, so their publications may interleave.
    SQLite::Statement query(
        *db,
        "SELECT p.publication_id,p.snapshot_json,p.created_at,t.target_id,t.connection_id,t.state,t.attempt_count,"
        "t.remote_post_id,t.remote_url,t.receipt_json,t.error_json,t.updated_at FROM publication_intents p JOIN "
        "publication_targets t ON t.publication_id=p.publication_id ORDER BY p.created_at DESC,t.target_id");
    while (query.executeStep()) {
      if (visible) {
        // A restricted viewer sees only what can be placed in a folder it sees.
        const auto snapshot = read_publication_snapshot(query.getColumn(1).getString());
        // An unreadable snapshot has no folder to check and is dropped for a restricted viewer. An
        // unrestricted viewer still gets the entry, with a null snapshot if the text is not JSON.
        if (!snapshot || !visibility::allows(visible, snapshot->directory_id)) continue;
      }
      nlohmann::json target;
      target["target_id"] = query.getColumn(3).getString();
      target["source_id"] = query.getColumn(4).getString();
      target["state"] = query.getColumn(5).getString();
      target["attempt_count"] = query.getColumn(6).getInt64();
      target["remote_post_id"] = nullable_text(query.getColumn(7));
      target["remote_url"] = nullable_text(query.getColumn(8));
      target["receipt"] = stored_json(query.getColumn(9));
      target["error"] = stored_json(query.getColumn(10));
      target["updated_at"] = query.getColumn(11).getString();
      nlohmann::json entry;
      entry["publication_id"] = query.getColumn(0).getString();
      entry["snapshot"] = stored_json(query.getColumn(1));
      entry["created_at"] = query.getColumn(2).getString();
      entry["target"] = std::move(target);
      entries.push_back(std::move(entry));
    }
  } catch (const SQLite::Exception& error) {
    throw server::api_error_from_sqlite(error);
  }
  return {{"publications", std::move(entries)}};
}

nlohmann::json simulate_publication(const app::AppState& state, const std::string& publication_id,
                                    const visibility::Viewer& viewer) {
  auto db = open_online_db(state.data_dir());
  // A hidden publication, a missing one and one with no target to deliver all get this same
  // answer, so it does not reveal which case applies.
  const auto nothing = [] { return AppError::bad_request("No queued fake deliveries were available"); };
  if (!viewer.unrestricted() && !publication_visible(state, stored_snapshot(*db, publication_id), viewer))
    throw nothing();
  int changed = 0;
  try {
    // Only waiting or retryable targets of fake sources match, so a second call finds them
    // published and changes nothing. COALESCE keeps an id or address from an earlier attempt.
    // Otherwise they come from the target id's first eight characters: "3f2a9c1b-..." gives
    // "fake-3f2a9c1b".
    SQLite::Statement update(
        *db,
        "UPDATE publication_targets SET state='published',attempt_count=attempt_count+1,"
        "remote_post_id=COALESCE(remote_post_id,'fake-'||substr(target_id,1,8)),"
        "remote_url=COALESCE(remote_url,'https://fake-board.invalid/posts/'||substr(target_id,1,8)),"
        "receipt_json='{\"provider\":\"fake\",\"idempotent\":true}',updated_at=?2 "
        "WHERE publication_id=?1 AND state IN ('queued','failed_retryable') AND connection_id IN "
        "(SELECT source_id FROM remote_sources WHERE provider_family='fake')");
    update.bind(1, publication_id);
    update.bind(2, now_text());
    changed = update.exec();
  } catch (const SQLite::Exception& error) {
    throw server::api_error_from_sqlite(error);
  }
  if (changed == 0) throw nothing();
  return {{"updated_targets", changed}};
}

nlohmann::json preflight_publication(const app::AppState& state, const PreflightRequest& request) {
  nlohmann::json targets = nlohmann::json::array();
  for (const auto& source_id : request.target_source_ids) {
    const RemoteSource source = load_source(state.data_dir(), source_id);
    // Being disabled is tested first, so a source that is both disabled and unable to upload
    // reports "disabled". The conditions are those create_publication enforces, but a source can
    // change between the two calls and creation checks again.
    const char* reason = !source.enabled ? "disabled" : source.capabilities.upload ? "ready" : "read_only";
    nlohmann::json entry;
    entry["source_id"] = source_id;
    entry["display_name"] = source.display_name;
    entry["capabilities"] = capabilities_json(source.capabilities);
    // The view makes this a comparison of characters; comparing the bare pointer with a literal
    // would compare addresses.
    entry["eligible"] = std::string_view(reason) == "ready";
    entry["reason"] = reason;
    targets.push_back(std::move(entry));
  }
  return {{"targets", std::move(targets)}};
}

nlohmann::json update_publication_target(const app::AppState& state, const std::string& publication_id,
                                         const std::string& target_id, const TargetPatch& patch,
                                         const visibility::Viewer& viewer) {
  if (!is_publication_target_state(patch.state)) throw AppError::bad_request("Invalid publication state");
  auto db = open_online_db(state.data_dir());
  const auto not_found = [] { return AppError::not_found("Publication target not found"); };
  if (!viewer.unrestricted() && !publication_visible(state, stored_snapshot(*db, publication_id), viewer))
    throw not_found();
  int changed = 0;
  try {
    // Both ids must match. The visibility check covered only the publication named in the call, so
    // a target id belonging to another publication must not be changed through it.
    SQLite::Statement update(
        *db, "UPDATE publication_targets SET state=?3,error_json=?4,updated_at=?5 WHERE publication_id=?1 AND "
             "target_id=?2");
    update.bind(1, publication_id);
    update.bind(2, target_id);
    update.bind(3, patch.state);
    // A null error is bound as SQL NULL and clears an earlier one. Passing it through compact
    // would store the four letters "null" instead.
    if (patch.error.is_null())
      update.bind(4);
    else
      update.bind(4, compact(patch.error));
    update.bind(5, now_text());
    changed = update.exec();
  } catch (const SQLite::Exception& error) {
    throw server::api_error_from_sqlite(error);
  }
  // For an unrestricted viewer this is the point where a wrong publication or target id is
  // noticed. The answer is the one a hidden publication gets above.
  if (changed == 0) throw not_found();
  return {{"target_id", target_id}, {"state", patch.state}};
}

}  // namespace quillmarsh::online

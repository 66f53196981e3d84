/*
 * Keeps an account as two halves, a row in remote_connections and the credential file that the
 * row's reference names, and keeps them in step without a transaction that spans both. Creation
 * writes the file first and the row second, taking the file back when the row cannot be made;
 * deletion drops the row first and the file second. Either way a failure in between is meant to
 * leave at most a file without a row, not a row whose secret is missing. The calls open online.db
 * anew and share no state in memory.
 */
#include "online/connections.h"

#include "online/credentials.h"
#include "online/db.h"
#include "online/sources.h"
#include "server/app_error.h"
#include "util/private_file.h"
#include "util/uuid.h"

#include <SQLiteCpp/Statement.h>

#include <exception>
#include <system_error>

namespace quillmarsh::online {

namespace {

using server::AppError;

// The limit itself is allowed: 16384 bytes pass and 16385 are refused.
constexpr std::size_t MAX_SECRET_BYTES = 16384;

// SQLite's NULL would read as the empty string, so it is tested first and becomes JSON null; a
// name stored as "" stays "".
nlohmann::json text_or_null(SQLite::Statement& query, int column) {
  if (query.getColumn(column).isNull()) return nullptr;
  return query.getColumn(column).getString();
}

// Best effort: a file that is gone already is what was wanted.
void remove_credential_file(const std::filesystem::path& data_dir, const std::string& reference) {
  // This runs while another error is on its way to the caller, so neither a failed removal nor a
  // refused reference may replace that error.
  try {
    std::error_code ignored;
    std::filesystem::remove(util::credential_path(data_dir, reference), ignored);
  } catch (const util::InvalidCredentialReference&) {
  }
}

}  // namespace

nlohmann::json list_connections(const std::filesystem::path& data_dir, const std::string& source_id) {
  // Called only for its exception: without it an unknown source would be answered with an empty
  // list instead of a 404.
  load_source(data_dir, source_id);
  auto db = open_online_db(data_dir);
  nlohmann::json connections = nlohmann::json::array();
  try {
    // SQLite sorts NULL before any text, so accounts without a name come first, and connection_id
    // fixes the order among equal names.
    SQLite::Statement query(*db,
                            "SELECT connection_id,account_display_name,trust_state,last_probe_at FROM remote_connections "
                            "WHERE source_id=?1 ORDER BY account_display_name,connection_id");
    query.bind(1, source_id);
    while (query.executeStep()) {
      connections.push_back({
          {"connection_id", query.getColumn(0).getString()},
          {"account_display_name", text_or_null(query, 1)},
          {"trust_state", query.getColumn(2).getString()},
          {"last_probe_at", text_or_null(query, 3)},
          // Every connection is made together with its file.
          {"has_credential", true},
      });
    }
  } catch (const std::exception& error) {
    throw server::api_error_from_sqlite(error);
  }
  return {{"connections", std::move(connections)}};
}

nlohmann::json create_connection(const std::filesystem::path& data_dir, const std::string& source_id,
                                 const ConnectionRequest& request) {
  // The source, the kind and the secret are all checked before anything is written, so a refused
  // request leaves neither a file nor a row.
  load_source(data_dir, source_id);
  if (request.auth_kind != "bearer" && request.auth_kind != "api_key_header")
    throw AppError::bad_request("Authentication kind must be bearer or api_key_header");
  // Counted in bytes: the limit is what a header carries, not what a user sees.
  if (request.secret.empty() || request.secret.size() > MAX_SECRET_BYTES)
    throw AppError::bad_request("Credential is empty or too large");

  const std::string connection_id = util::make_uuid_v4();
  const std::string reference = new_credential_ref();
  // From here until the row is in, each way out has to remove this file again.
  write_stored_credential(data_dir, reference, StoredCredential{request.auth_kind, request.secret});

  std::unique_ptr<SQLite::Database> db;
  // Opening has its own handler because open_online_db already throws a finished AppError, which
  // is passed on as it is; the handler further down converts SQLite's errors.
  try {
    db = open_online_db(data_dir);
  } catch (...) {
    remove_credential_file(data_dir, reference);
    throw;
  }
  try {
    SQLite::Statement insert(*db,
                             "INSERT INTO remote_connections(connection_id,source_id,account_display_name,credential_ref,"
                             "trust_state,last_probe_at) VALUES(?1,?2,?3,?4,'unverified',NULL)");
    insert.bind(1, connection_id);
    insert.bind(2, source_id);
    // The one-argument bind stores NULL, which list_connections later shows as null.
    if (request.account_display_name)
      insert.bind(3, *request.account_display_name);
    else
      insert.bind(3);
    insert.bind(4, reference);
    // If the source was deleted after load_source found it, the foreign key on source_id refuses
    // the row here and the file is removed with it.
    insert.exec();
  } catch (const std::exception& error) {
    // No row names the file: it must not outlive the failure.
    remove_credential_file(data_dir, reference);
    throw server::api_error_from_sqlite(error);
  }
  return {
      {"connection_id", connection_id},
      {"source_id", source_id},
      {"account_display_name",
       request.account_display_name ? nlohmann::json(*request.account_display_name) : nlohmann::json(nullptr)},
      {"trust_state", "unverified"},
      {"has_credential", true},
  };
}

// No load_source here: both ids must match one row, so an unknown source and an account of another
// source get the same 404.
void delete_connection(const std::filesystem::path& data_dir, const std::string& source_id,
                       const std::string& connection_id) {
  auto db = open_online_db(data_dir);
  std::optional<std::string> reference;
  try {
    SQLite::Statement query(*db, "SELECT credential_ref FROM remote_connections WHERE source_id=?1 AND connection_id=?2");
    query.bind(1, source_id);
    query.bind(2, connection_id);
    if (!query.executeStep()) throw AppError::not_found("Remote connection not found");
    // A NULL reference reads as the empty text, which the path rule refuses.
    reference = query.getColumn(0).getString();
    SQLite::Statement remove(*db, "DELETE FROM remote_connections WHERE source_id=?1 AND connection_id=?2");
    remove.bind(1, source_id);
    remove.bind(2, connection_id);
    remove.exec();
  } catch (const AppError&) {
    // Passes the 404 on unchanged, ahead of the handler that turns errors into database errors.
    throw;
  } catch (const std::exception& error) {
    throw server::api_error_from_sqlite(error);
  }
  std::filesystem::path path;
  try {
    path = util::credential_path(data_dir, *reference);
  } catch (const util::InvalidCredentialReference& error) {
    throw AppError::internal(error.what());
  }
  // With the row gone the account no longer exists for the program, so a file that cannot be
  // removed does not fail the call.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace quillmarsh::online

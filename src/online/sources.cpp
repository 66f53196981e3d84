/*
 * Keeps the registered sources in the online database, with RemoteSource as the form a row takes
 * in memory. A new source is checked and its address normalised before the database is opened, so
 * a refused request leaves nothing behind. Reading goes through one column list and one row
 * reader, shared by list_sources and load_source, and update_source starts from load_source. The
 * functions that touch the table open the database themselves from data_dir and pass SQLite
 * failures on as the server's own errors. Deleting reaches outside the database too, to the
 * credential files of the source's connections.
 */
#include "online/sources.h"

#include "online/db.h"
#include "online/url.h"
#include "server/app_error.h"
#include "util/private_file.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <exception>
#include <system_error>

namespace quillmarsh::online {

namespace {

using server::AppError;

// read_row picks the columns by position, so the order here and the indexes there must change
// together.
constexpr const char* SELECT_SOURCE_COLUMNS =
    "SELECT source_id,provider_family,display_name,normalized_base_url,policy_profile,enabled,"
    "allow_local_network,capabilities_json,last_probe_at FROM remote_sources";

// The query must stand on a row, that is, executeStep() has just returned true.
RemoteSource read_row(SQLite::Statement& query) {
  RemoteSource source;
  source.source_id = query.getColumn(0).getString();
  source.provider_family = query.getColumn(1).getString();
  source.display_name = query.getColumn(2).getString();
  source.normalized_base_url = query.getColumn(3).getString();
  source.policy_profile = query.getColumn(4).getString();
  source.enabled = query.getColumn(5).getInt64() != 0;
  source.allow_local_network = query.getColumn(6).getInt64() != 0;
  // A text that does not read stands for the basic set rather than hiding
  // the source.
  source.capabilities = read_capabilities(query.getColumn(7).getString()).value_or(fallback_capabilities());
  // NULL, the value a new source is inserted with, stays an empty optional and becomes null in the
  // JSON.
  if (!query.getColumn(8).isNull()) source.last_probe_at = query.getColumn(8).getString();
  return source;
}

// Takes off every slash at the end: "/api//" becomes "/api", and "/" becomes the empty string.
std::string trim_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string now_text() { return util::format_rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace

// The capabilities are written to their stored text and parsed back, so the JSON nests them as an
// object rather than as a string. ordered_json keeps insertion order, which makes the order of the
// assignments the order of the keys.
nlohmann::ordered_json source_json(const RemoteSource& source) {
  nlohmann::ordered_json capabilities = nlohmann::ordered_json::parse(write_capabilities(source.capabilities));
  nlohmann::ordered_json object;
  object["source_id"] = source.source_id;
  object["provider_family"] = source.provider_family;
  object["display_name"] = source.display_name;
  object["normalized_base_url"] = source.normalized_base_url;
  object["policy_profile"] = source.policy_profile;
  object["enabled"] = source.enabled;
  object["allow_local_network"] = source.allow_local_network;
  object["capabilities"] = std::move(capabilities);
  object["last_probe_at"] = source.last_probe_at ? nlohmann::ordered_json(*source.last_probe_at) : nullptr;
  return object;
}

std::string normalize_base_url(const std::string& base_url, bool allow_local_network) {
  const auto parsed = url::parse(util::trim_unicode_whitespace(base_url));
  if (!parsed) throw AppError::bad_request("Source URL must be an absolute http(s) URL");
  url::Url address = *parsed;
  if (!address.username.empty() || !address.password.empty())
    throw AppError::bad_request("Source URLs cannot contain credentials");
  if (address.scheme == "http") {
    if (!allow_local_network) throw AppError::bad_request("Internet sources must use HTTPS");
  } else if (address.scheme != "https") {
    // The parser accepts other schemes too, such as ftp and file, so they have to be turned away
    // here.
    throw AppError::bad_request("Only http and https sources are supported");
  }
  if (address.query || address.fragment)
    throw AppError::bad_request("Source base URL cannot contain query or fragment");
  const std::string path = trim_trailing_slashes(address.path);
  address.path = path.empty() ? "/" : path;
  return trim_trailing_slashes(address.href());
}

// Checks in a fixed order: who is asking, the provider family, the address, then the name. The
// caller gets back the record as built here, not one read again from the table.
RemoteSource create_source(const std::filesystem::path& data_dir, const SourceRequest& request,
                           bool from_this_computer) {
  const bool allow_local_network = request.allow_local_network.value_or(false);
  // What opens this computer or its network to fetching is decided on this
  // computer, as for watched folders.
  if (allow_local_network && !from_this_computer)
    throw AppError::forbidden("Local-network sources can only be added on this computer");
  if (request.provider_family != "danbooru" && request.provider_family != "tarvobooru")
    throw AppError::bad_request("Supported provider families are tarvobooru and danbooru");

  RemoteSource source;
  source.normalized_base_url = normalize_base_url(request.base_url, allow_local_network);
  source.source_id = util::make_uuid_v4();
  source.display_name = std::string(util::trim_unicode_whitespace(request.display_name));
  // Checked after trimming, so a name made only of whitespace counts as missing.
  if (source.display_name.empty()) throw AppError::bad_request("Display name is required");
  source.provider_family = request.provider_family;
  source.policy_profile = request.policy_profile.value_or("unrestricted");
  source.enabled = true;
  source.allow_local_network = allow_local_network;
  source.capabilities = creation_capabilities(source.provider_family);

  auto db = open_online_db(data_dir);
  try {
    // The statement names no columns, so the values must follow the table's own order. The literal
    // 1 is the enabled flag and must agree with source.enabled above; the NULL is last_probe_at.
    // Neither takes a parameter, which is why allow_local_network is ?6 although it is the seventh
    // value.
    SQLite::Statement insert(*db, "INSERT INTO remote_sources VALUES(?1,?2,?3,?4,?5,1,?6,?7,NULL,?8)");
    insert.bind(1, source.source_id);
    insert.bind(2, source.provider_family);
    insert.bind(3, source.display_name);
    insert.bind(4, source.normalized_base_url);
    insert.bind(5, source.policy_profile);
    insert.bind(6, allow_local_network ? 1 : 0);
    insert.bind(7, write_capabilities(source.capabilities));
    insert.bind(8, now_text());
    insert.exec();
  } catch (const std::exception& error) {
    // SQLite's message for a violated constraint of this kind contains the word UNIQUE. That case
    // is the caller's mistake and gets a 400; other failures are translated in the general way.
    if (std::string_view(error.what()).find("UNIQUE") != std::string_view::npos)
      throw AppError::bad_request("A source with this origin already exists");
    throw server::api_error_from_sqlite(error);
  }
  return source;
}

std::vector<RemoteSource> list_sources(const std::filesystem::path& data_dir) {
  auto db = open_online_db(data_dir);
  std::vector<RemoteSource> sources;
  try {
    SQLite::Statement query(*db, std::string(SELECT_SOURCE_COLUMNS) + " ORDER BY display_name");
    while (query.executeStep()) sources.push_back(read_row(query));
  } catch (const std::exception& error) {
    throw server::api_error_from_sqlite(error);
  }
  return sources;
}

// An unknown id is reported after the try block, so the handler for database errors does not get
// hold of the not-found error.
RemoteSource load_source(const std::filesystem::path& data_dir, const std::string& source_id) {
  auto db = open_online_db(data_dir);
  try {
    SQLite::Statement query(*db, std::string(SELECT_SOURCE_COLUMNS) + " WHERE source_id=?1");
    query.bind(1, source_id);
    if (query.executeStep()) return read_row(query);
  } catch (const std::exception& error) {
    throw server::api_error_from_sqlite(error);
  }
  throw AppError::not_found("Remote source not found");
}

// Loading first gives the not-found error for an unknown id and supplies the values for fields the
// patch leaves out. Only the name, the enabled flag and the policy profile can change; family,
// address and the local-network flag stay as they were created.
RemoteSource update_source(const std::filesystem::path& data_dir, const std::string& source_id,
                           const SourcePatch& patch) {
  RemoteSource source = load_source(data_dir, source_id);
  // Taken as given: a rename to an empty name is the caller's choice here.
  if (patch.display_name) source.display_name = *patch.display_name;
  if (patch.enabled) source.enabled = *patch.enabled;
  if (patch.policy_profile) source.policy_profile = *patch.policy_profile;
  auto db = open_online_db(data_dir);
  try {
    SQLite::Statement update(*db,
                             "UPDATE remote_sources SET display_name=?2,enabled=?3,policy_profile=?4 WHERE source_id=?1");
    update.bind(1, source.source_id);
    update.bind(2, source.display_name);
    update.bind(3, source.enabled ? 1 : 0);
    update.bind(4, source.policy_profile);
    update.exec();
  } catch (const std::exception& error) {
    throw server::api_error_from_sqlite(error);
  }
  return source;
}

// The order matters: collect the credential references, delete the source, then remove the files.
// If the database part fails, no file has been touched.
void delete_source(const std::filesystem::path& data_dir, const std::string& source_id) {
  auto db = open_online_db(data_dir);
  std::vector<std::string> references;
  try {
    // Has to run before the delete, because the cascade removes the rows that hold these
    // references.
    SQLite::Statement query(
        *db, "SELECT credential_ref FROM remote_connections WHERE source_id=?1 AND credential_ref IS NOT NULL");
    query.bind(1, source_id);
    while (query.executeStep()) references.push_back(query.getColumn(0).getString());
    SQLite::Statement remove(*db, "DELETE FROM remote_sources WHERE source_id=?1");
    remove.bind(1, source_id);
    // exec() returns the number of rows deleted from remote_sources itself; zero means there was
    // no such source.
    if (remove.exec() == 0) throw AppError::not_found("Remote source not found");
  } catch (const AppError&) {
    // Keeps the not-found error above as it is; the next handler would otherwise translate it as a
    // database failure.
    throw;
  } catch (const std::exception& error) {
    throw server::api_error_from_sqlite(error);
  }
  // The rows went with the source (cascade); their secrets go now. A file
  // already gone is what was wanted anyway.
  for (const auto& reference : references) {
    std::filesystem::path path;
    try {
      path = util::credential_path(data_dir, reference);
    } catch (const util::InvalidCredentialReference& error) {
      throw AppError::internal(error.what());
    }
    std::error_code ignored;
    // This overload reports through the error code instead of throwing, so one file that cannot be
    // removed does not stop the loop before the others.
    std::filesystem::remove(path, ignored);
  }
}

}  // namespace quillmarsh::online

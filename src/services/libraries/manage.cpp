/*
 * Keeps the list of auxiliary libraries as rows of the primary library's database and mounts or
 * lets go of those libraries in the registry, `context.libraries`. Row and registry are separate
 * states: a library can be registered without being mounted, and every listing puts the two
 * together at the moment of asking. Adding and mounting follow the same path: check the folder,
 * open the library, compare its uuid, put it in the registry, announce the change, then allow and
 * watch its directories. Removal takes two calls, first the one that lets go of the library, then
 * the one that deletes its row.
 */
#include "services/libraries/manage.h"

#include "services/directory_watcher/watcher.h"
#include "util/domain_error.h"
#include "util/text.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <limits>
#include <system_error>

namespace quillmarsh::services::libraries {
namespace {

namespace fs = std::filesystem;
using util::DomainError;

constexpr const char* PRIMARY_AS_AUXILIARY = "Cannot register the primary library as an auxiliary library";

// read_row takes these columns by position, so a change of their order must be made there too. The
// text ends without a space or semicolon, hence the leading space in each clause the callers
// append.
constexpr const char* ROW_COLUMNS =
    "SELECT uuid, name, path, auto_mount, mount_order, last_mounted_at, created_at\nFROM mounted_libraries";

// A pool failure is translated here, outside the callers' own try blocks, so their SQLite handlers
// deal only with statements and the two kinds of error keep different messages.
db::DbPool::Connection connect(const db::DbPool& pool) {
  try {
    return pool.get();
  } catch (const std::exception& e) {
    throw DomainError::from_pool(e);
  }
}

db::DbPool::Connection connect_primary(const ServiceContext& context) {
  return connect(context.libraries.primary()->pool());
}

// The status call reports trouble through `error` instead of throwing, so one registered folder
// that has gone missing reads as inaccessible and does not fail a whole listing. Whatever exists
// at the path counts, not only a directory.
bool accessible(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::status(path, error));
}

DomainError not_found(const std::string& uuid) {
  return DomainError::not_found(fmt::format("Library '{}' not found", util::clip_for_echo(uuid)));
}

// Nothing when a value does not read as its column's type.
std::optional<RegisteredLibrary> read_row(SQLite::Statement& row) {
  const auto text = [&](int index) { return row.getColumn(index).isText(); };
  // SQLite stores a type with each value, whatever the column declares, and would silently convert
  // on reading: an auto_mount holding the text 'yes' would come out as 0. Types are therefore
  // compared before any value is taken. Only last_mounted_at may be null.
  if (!text(0) || !text(1) || !text(2) || !text(6) || !row.getColumn(3).isInteger() ||
      !row.getColumn(4).isInteger() || !(text(5) || row.getColumn(5).isNull()))
    return std::nullopt;
  const std::int64_t order = row.getColumn(4).getInt64();
  // An order that does not fit in 32 bits rejects the row, although the order itself is not handed
  // out: 2147483647 passes, 2147483648 does not.
  if (order < std::numeric_limits<std::int32_t>::min() || order > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  RegisteredLibrary out{row.getColumn(0).getString(), row.getColumn(1).getString(), row.getColumn(2).getString(),
                        row.getColumn(3).getInt64() != 0, std::nullopt, row.getColumn(6).getString()};
  if (!row.getColumn(5).isNull()) out.last_mounted_at = row.getColumn(5).getString();
  return out;
}

// Mounted state and handle come from two separate lookups, so an unmount between them can leave
// `mounted` true beside a null handle; callers must test the handle itself.
LibraryStanding standing(const ServiceContext& context, RegisteredLibrary row) {
  LibraryStanding out;
  out.accessible = accessible(row.path);
  out.mounted = context.libraries.is_mounted(row.uuid);
  if (out.mounted) out.library = context.libraries.get_library(row.uuid);
  // Moved last, because the lines above still read the row's path and uuid.
  out.row = std::move(row);
  return out;
}

// What a library mounted now gets that one mounted at start-up has: asset
// access to its watched directories, and their watches.
void serve_mounted_library(const ServiceContext& context, const db::library::Library& library) {
  allow_watched_directories(context, library);
  // Without a watcher the library is still mounted and its files can be loaded; only the watches
  // are left out.
  if (auto watcher = context.directory_watcher.get()) directory_watcher::refresh(*watcher);
}

void stamp_last_mounted(SQLite::Database& db, const std::string& uuid) {
  try {
    SQLite::Statement update(db, "UPDATE mounted_libraries SET last_mounted_at = datetime('now') WHERE uuid = ?1");
    update.bind(1, uuid);
    update.exec();
  } catch (const SQLite::Exception&) {
    // The library is mounted either way; the stamp is only informational.
  }
}

// The event is sent only when the registry really held the library, so unmounting twice announces
// one change and the second call just returns false.
bool let_go(ServiceContext& context, const std::string& uuid) {
  const bool was_mounted = context.libraries.unregister_mounted(uuid);
  if (was_mounted) context.events.directories_changed();
  return was_mounted;
}

// The sent path made absolute and normalised, without a trailing separator.
fs::path normalised_root(const std::string& sent) {
  // A NUL inside the text would end the path early in system calls: "/data/a", NUL, "b" would be
  // opened as "/data/a", a different folder from the one sent.
  if (sent.empty() || sent.find('\0') != std::string::npos)
    throw DomainError::invalid(fmt::format("Invalid library path: {}", util::clip_for_echo(sent)));
  std::error_code error;
  // Normalising works on the text alone and follows no links: "/data/x/../lib/" becomes
  // "/data/lib/". Two spellings through a link therefore stay different here, and it is the uuid
  // that later tells they are one library.
  fs::path root = fs::absolute(fs::path(sent), error).lexically_normal();
  if (error) throw DomainError::invalid(fmt::format("Invalid library path: {}", util::clip_for_echo(sent)));
  // A path ending in a separator has no file name, so "/data/lib/" is cut to "/data/lib". The root
  // "/" has no relative part either and is left as it is.
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  return root;
}

db::library::LibraryHandle open_for_registration(const fs::path& root, const NewLibrary& request) {
  std::error_code error;
  if (request.create_new) {
    try {
      // A folder that is already there is no error, so `create_new` also works on an existing one.
      fs::create_directories(root);
      return db::library::Library::open(root, request.name);
    } catch (const std::exception& e) {
      throw DomainError::internal(fmt::format("Failed to create library: {}", util::clip_for_echo(e.what())));
    }
  }
  if (!fs::exists(fs::status(root, error)))
    throw DomainError::invalid(fmt::format("Path does not exist: {}", util::clip_for_echo(request.path)));
  // Library::open is also what lays out a new library in the branch above, so without this check a
  // mistyped path to some existing folder could be turned into a library.
  if (!fs::exists(fs::status(root / "library.db", error)))
    throw DomainError::invalid(fmt::format("No library.db found at: {}", util::clip_for_echo(request.path)));
  try {
    return db::library::Library::open(root, request.name);
  } catch (const std::exception& e) {
    throw DomainError::internal(fmt::format("Failed to open library: {}", util::clip_for_echo(e.what())));
  }
}

}  // namespace

void allow_watched_directories(const ServiceContext& context, const db::library::Library& library) {
  std::vector<std::string> paths;
  try {
    // The connection and statement end with this block, before any directory is allowed. Paths
    // read before an error are kept and still allowed below.
    auto connection = library.pool().get();
    SQLite::Statement query(*connection, "SELECT path FROM watch_directories");
    while (query.executeStep())
      if (query.getColumn(0).isText()) paths.push_back(query.getColumn(0).getString());
  } catch (const std::exception&) {
    // This library's directories get no asset access now; the others still do.
  }
  for (const auto& path : paths) context.allow_asset_directory(path);
}

std::vector<LibraryStanding> list_registered(const ServiceContext& context) {
  auto connection = connect_primary(context);
  // Preparing and stepping have separate handlers: a statement that cannot be prepared is an error
  // for the caller, while a failed step merely shortens the list. The optional lets the statement
  // outlive the first try block.
  std::optional<SQLite::Statement> rows;
  try {
    rows.emplace(*connection, std::string(ROW_COLUMNS) + " ORDER BY mount_order, created_at");
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  std::vector<RegisteredLibrary> registered;
  try {
    while (rows->executeStep())
      if (auto row = read_row(*rows)) registered.push_back(std::move(*row));
  } catch (const SQLite::Exception&) {
    // A row that cannot be stepped over ends the list; what was read is answered.
  }
  std::vector<LibraryStanding> out;
  out.reserve(registered.size());
  // Folder checks and registry lookups wait until all rows are read, so the statement is not
  // stepped in between them.
  for (auto& row : registered) out.push_back(standing(context, std::move(row)));
  return out;
}

LibraryStanding get_registered(const ServiceContext& context, const std::string& uuid) {
  std::optional<RegisteredLibrary> row;
  {
    // The inner block gives the connection back before standing() goes to the file system, which
    // may be slow.
    auto connection = connect_primary(context);
    try {
      SQLite::Statement query(*connection, std::string(ROW_COLUMNS) + " WHERE uuid = ?1");
      query.bind(1, uuid);
      // The not-found error is no SQLite exception, so it passes the handler below unchanged.
      if (!query.executeStep()) throw not_found(uuid);
      row = read_row(query);
    } catch (const SQLite::Exception& e) {
      throw DomainError::from_sqlite(e);
    }
  }
  // The row exists but read_row rejected it, which is reported as a database error and not as an
  // unknown library.
  if (!row) throw DomainError::internal("Database error: a column of the library does not hold its type");
  return standing(context, std::move(*row));
}

void update_registered(const ServiceContext& context, const std::string& uuid, const LibraryChanges& changes) {
  if (context.libraries.names_primary(uuid))
    throw DomainError::invalid("Cannot modify the primary library via this endpoint");
  auto connection = connect_primary(context);
  std::int64_t rows = 0;
  try {
    SQLite::Statement count(*connection, "SELECT COUNT(*) FROM mounted_libraries WHERE uuid = ?1");
    count.bind(1, uuid);
    if (count.executeStep()) rows = count.getColumn(0).getInt64();
  } catch (const SQLite::Exception&) {
    // A count that cannot be had counts as no row.
  }
  // An UPDATE that matches no row succeeds without a word, so an unknown uuid has to be caught
  // beforehand.
  if (rows == 0) throw not_found(uuid);
  try {
    // An absent field leaves its column alone; with both absent the call only checks that the
    // registration exists.
    if (changes.name) {
      SQLite::Statement update(*connection, "UPDATE mounted_libraries SET name = ?1 WHERE uuid = ?2");
      update.bind(1, *changes.name);
      update.bind(2, uuid);
      update.exec();
    }
    if (changes.auto_mount) {
      SQLite::Statement update(*connection, "UPDATE mounted_libraries SET auto_mount = ?1 WHERE uuid = ?2");
      update.bind(1, *changes.auto_mount ? 1 : 0);
      update.bind(2, uuid);
      update.exec();
    }
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
}

bool unmount(ServiceContext& context, const std::string& uuid) {
  if (context.libraries.names_primary(uuid)) throw DomainError::invalid("Cannot unmount the primary library");
  return let_go(context, uuid);
}

// Knows only the registry, not the table: for a uuid that is not registered it returns false, and
// unregister() then reports it as not found.
bool unmount_for_removal(ServiceContext& context, const std::string& uuid) {
  if (context.libraries.names_primary(uuid)) throw DomainError::invalid("Cannot remove the primary library");
  return let_go(context, uuid);
}

void unregister(const ServiceContext& context, const std::string& uuid) {
  auto connection = connect_primary(context);
  int removed = 0;
  try {
    SQLite::Statement remove(*connection, "DELETE FROM mounted_libraries WHERE uuid = ?1");
    remove.bind(1, uuid);
    // The number of deleted rows doubles as the existence check, so no count is needed first.
    removed = remove.exec();
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  if (removed == 0) throw not_found(uuid);
}

MountOutcome mount(ServiceContext& context, const std::string& uuid) {
  // Answered before the database is touched: no event, no new stamp, and an empty name in the
  // outcome.
  if (context.libraries.is_mounted(uuid)) return {true, {}};
  auto connection = connect_primary(context);
  const auto not_registered = [&] {
    return DomainError::not_found(fmt::format("Library '{}' not registered", util::clip_for_echo(uuid)));
  };
  std::string name;
  std::string path;
  try {
    SQLite::Statement query(*connection, "SELECT name, path FROM mounted_libraries WHERE uuid = ?1");
    query.bind(1, uuid);
    if (!query.executeStep() || !query.getColumn(0).isText() || !query.getColumn(1).isText()) throw not_registered();
    name = query.getColumn(0).getString();
    path = query.getColumn(1).getString();
  } catch (const SQLite::Exception&) {
    // A failed lookup gets the same answer as a missing row or a name or path that is not text, so
    // this step reports no database error.
    throw not_registered();
  }

  const fs::path root(path);
  std::error_code error;
  if (!fs::is_regular_file(root / "library.db", error))
    throw DomainError::invalid(fmt::format("Library database is unavailable at: {}", path));
  // Checked before opening, which would give a folder without a uuid a new one.
  std::optional<std::string> found;
  try {
    found = db::library::read_library_uuid(root);
  } catch (const std::exception& e) {
    throw DomainError::internal(fmt::format("Failed to open library: {}", util::clip_for_echo(e.what())));
  }
  // An empty optional never equals a string, so a folder without a uuid is refused as well and
  // shown as found 'none'.
  if (found != uuid)
    throw DomainError::invalid(fmt::format("Library UUID mismatch at {}: expected '{}', found '{}'", path, uuid,
                                           found.value_or("none")));
  db::library::LibraryHandle library;
  try {
    library = db::library::Library::open(root, name);
  } catch (const std::exception& e) {
    throw DomainError::internal(fmt::format("Failed to open library: {}", util::clip_for_echo(e.what())));
  }
  // Reached only with the uuid confirmed and the library open, so a failure above leaves the
  // registry as it was. The registry holds the library before the watches are refreshed below.
  context.libraries.register_mounted(library);
  context.events.directories_changed();
  stamp_last_mounted(*connection, uuid);
  serve_mounted_library(context, *library);
  return {false, std::move(name)};
}

AddedLibrary add(ServiceContext& context, const NewLibrary& request, const FolderCheck& refuse_folder) {
  const fs::path root = normalised_root(request.path);
  std::error_code error;
  // The data directory itself, however spelt, is recognised by its uuid once
  // opened (opening it changes nothing); any other reserved folder is refused
  // before anything is made there.
  if (!fs::equivalent(root, context.data_dir(), error)) refuse_folder(root, context.data_dir());
  const auto library = open_for_registration(root, request);

  const auto& primary = *context.libraries.primary();
  {
    auto connection = connect(primary.pool());
    try {
      SQLite::Statement count(*connection, "SELECT COUNT(*) FROM mounted_libraries WHERE uuid = ?1");
      count.bind(1, library->uuid());
      if (count.executeStep() && count.getColumn(0).getInt64() > 0)
        throw DomainError::invalid(fmt::format("Library with UUID '{}' is already registered", library->uuid()));
    } catch (const SQLite::Exception&) {
      // A count that cannot be had lets the registration go on; the unique uuid still guards the table.
    }
  }
  // Compared by uuid and only now, since the uuid is known once the library is open. This also
  // catches a copy of the data directory, which the path comparison above does not.
  if (library->uuid() == primary.uuid()) throw DomainError::invalid(PRIMARY_AS_AUXILIARY);

  const std::string path = util::utf8_lossy(root.native());
  {
    auto connection = connect(primary.pool());
    std::int64_t order = 0;
    try {
      // New libraries sort last: orders 1, 2 and 5 give 6, and an empty table gives 0 + 1 = 1.
      SQLite::Statement next(*connection, "SELECT COALESCE(MAX(mount_order), 0) + 1 FROM mounted_libraries");
      if (next.executeStep() && next.getColumn(0).isInteger()) order = next.getColumn(0).getInt64();
    } catch (const SQLite::Exception&) {
      // The new library then sorts with order 0.
    }
    try {
      // The row is stored with last_mounted_at already set, as the library is mounted right below;
      // that is why add() needs no stamp_last_mounted().
      SQLite::Statement insert(*connection,
                               "INSERT INTO mounted_libraries (uuid, name, path, auto_mount, mount_order, "
                               "last_mounted_at)\nVALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))");
      insert.bind(1, library->uuid());
      insert.bind(2, request.name);
      insert.bind(3, path);
      insert.bind(4, request.auto_mount ? 1 : 0);
      insert.bind(5, order);
      insert.exec();
    } catch (const SQLite::Exception& e) {
      throw DomainError::from_sqlite(e);
    }
  }
  // Mounted only after the insert succeeded, so a refused row never leaves an unregistered library
  // in the registry.
  context.libraries.register_mounted(library);
  context.events.directories_changed();
  serve_mounted_library(context, *library);
  return {library->uuid(), path};
}

}  // namespace quillmarsh::services::libraries

#include "db/library.h"

#include "config/settings_store.h"
#include "db/migrations.h"
#include "db/schemas.h"
#include "util/owner_only.h"
#include "util/uuid.h"

namespace quillmarsh::db::library {

void init_library_schema(SQLite::Database& db) {
  db.exec(GLOBAL_SCHEMA);
  migrations::run_migrations(db, migrations::MAIN_MIGRATIONS);
}

DbPool open_library_pool(const std::filesystem::path& root) {
  return DbPool::open(root / "library.db", library_pool_config());
}

namespace {

std::optional<std::string> stored_uuid(const nlohmann::json& document) {
  auto found = document.find("library_uuid");
  if (found == document.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
    return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::optional<std::string> read_library_uuid(const std::filesystem::path& root) {
  const auto document = config::SettingsStore(root).stored();
  return document ? stored_uuid(*document) : std::nullopt;
}

std::string read_or_create_library_uuid(config::SettingsStore& settings) {
  if (auto document = settings.stored())
    if (auto uuid = stored_uuid(*document)) return *uuid;

  // Looked for again under the writer lock: the file may have changed since it was cached.
  std::string uuid;
  settings.update([&](nlohmann::json& document) {
    if (auto stored = stored_uuid(document)) {
      uuid = *stored;
      return;
    }
    uuid = util::make_uuid_v4();
    document["library_uuid"] = uuid;
  });
  return uuid;
}

std::string read_or_create_library_uuid(const std::filesystem::path& root) {
  config::SettingsStore settings(root);
  return read_or_create_library_uuid(settings);
}

Library::Library(std::string uuid, std::string name, std::filesystem::path root, DbPool pool,
                 std::unique_ptr<directory_db::DirectoryDbManager> directory_dbs)
    : uuid_(std::move(uuid)),
      name_(std::move(name)),
      root_(std::move(root)),
      pool_(std::move(pool)),
      directory_dbs_(std::move(directory_dbs)) {}

std::shared_ptr<Library> Library::open(const std::filesystem::path& root, const std::string& name) {
  // A library other than the primary one keeps no store: nothing but its
  // uuid is read from its settings.json, once, here.
  config::SettingsStore settings(root);
  return open(root, name, settings);
}

std::shared_ptr<Library> Library::open(const std::filesystem::path& root, const std::string& name,
                                       config::SettingsStore& settings) {
  std::error_code ec;
  auto root_status = std::filesystem::status(root, ec);
  if (ec || !std::filesystem::exists(root_status)) throw LibraryError("Library path does not exist: " + root.string());

  std::filesystem::create_directories(root / "thumbnails");
  std::filesystem::create_directories(root / "directories");

  DbPool pool = open_library_pool(root);
  {
    auto connection = pool.get();
    init_library_schema(*connection);
  }
  auto directory_dbs = std::make_unique<directory_db::DirectoryDbManager>(root);
  // Written owner-only from now on; a copy left wider by an older version is narrowed.
  util::narrow_mode(root / "settings.json", util::OWNER_ONLY_FILE_MODE);
  std::string uuid = read_or_create_library_uuid(settings);
  return std::shared_ptr<Library>(
      new Library(std::move(uuid), name, root, std::move(pool), std::move(directory_dbs)));
}

LibraryRegistry::LibraryRegistry(LibraryHandle primary) : primary_(std::move(primary)) { refresh_program_owned(); }

void LibraryRegistry::refresh_program_owned() {
  // Resolving touches each root's file system (perhaps a slow share): not
  // under the registry's lock. Refreshes run one at a time and read the map
  // when they start, so the last one stored saw the last change.
  std::lock_guard refreshing(program_owned_refresh_);
  std::vector<std::filesystem::path> folders{primary_->root()};
  {
    std::shared_lock lock(mutex_);
    for (const auto& [uuid, library] : mounted_)
      for (auto& folder : library_program_folders(library->root())) folders.push_back(std::move(folder));
  }
  // The primary library's Created Images lies in the data directory, yet is
  // a watched folder like any other.
  const std::vector<std::filesystem::path> admitted{primary_->root() / CREATED_IMAGES_FOLDER};
  program_owned_->set(std::make_shared<const ProgramOwnedPaths>(folders, admitted));
}

std::vector<LibraryHandle> LibraryRegistry::all_libraries() const {
  std::vector<LibraryHandle> out{primary_};
  std::shared_lock lock(mutex_);
  for (const auto& [uuid, library] : mounted_) out.push_back(library);
  return out;
}

std::string LibraryRegistry::register_mounted(LibraryHandle library) {
  std::string uuid = library->uuid();
  LibraryHandle replaced;
  {
    std::unique_lock lock(mutex_);
    auto& slot = mounted_[uuid];
    replaced = std::move(slot);
    slot = std::move(library);
  }
  refresh_program_owned();
  return uuid;  // `replaced` is released here, outside the lock
}

LibraryHandle LibraryRegistry::get_library(std::string_view id) const {
  if (names_primary(id)) return primary_;
  std::shared_lock lock(mutex_);
  auto found = mounted_.find(std::string(id));
  return found == mounted_.end() ? nullptr : found->second;
}

bool LibraryRegistry::is_mounted(std::string_view id) const {
  if (names_primary(id)) return true;
  std::shared_lock lock(mutex_);
  return mounted_.contains(std::string(id));
}

bool LibraryRegistry::unregister_mounted(std::string_view id) {
  if (names_primary(id)) return false;
  LibraryHandle removed;
  {
    std::unique_lock lock(mutex_);
    auto found = mounted_.find(std::string(id));
    if (found == mounted_.end()) return false;
    removed = std::move(found->second);
    mounted_.erase(found);
  }
  refresh_program_owned();
  return true;
}

}  // namespace quillmarsh::db::library

// Library roots and the registry of open libraries.
//
// A library root holds library.db (the library's own tables), a thumbnails
// folder, a directories folder with one database per watched directory, and
// settings.json, whose member `library_uuid` is the library's identity.
// The data directory is the root of the primary library; other roots can be
// mounted beside it and are found by their uuid.
#pragma once

#include "db/directory_db.h"
#include "db/owned_paths.h"
#include "db/pool.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmarsh::config {
class SettingsStore;
}

namespace quillmarsh::db::library {

class LibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs the library schema and then the library migrations on `db`.
void init_library_schema(SQLite::Database& db);

// The pool of `root`/library.db (created by SQLite when missing).
DbPool open_library_pool(const std::filesystem::path& root);

// The library's uuid as `root`/settings.json holds it (a non-empty text), or
// nothing; never writes. Throws config::SettingsFileError for a document
// that cannot be read as a JSON object.
std::optional<std::string> read_library_uuid(const std::filesystem::path& root);

// The library's uuid from `root`/settings.json, made and stored on first use.
// Any non-empty text already stored is used unchanged. Other members of the
// document are kept. Throws config::SettingsFileError for a document that
// cannot be read as a JSON object (the file is then left as it is).
std::string read_or_create_library_uuid(const std::filesystem::path& root);
// The same through the settings store of the library's root.
std::string read_or_create_library_uuid(config::SettingsStore& settings);

class Library {
 public:
  // Opens the library at `root`, creating what is missing (folders,
  // library.db, the uuid) and bringing library.db up to date. library.db and
  // settings.json are owner-only (0600), narrowed when found wider. Blocking.
  // Throws LibraryError("Library path does not exist: <root>") for a missing
  // root, otherwise the error of the step that failed.
  static std::shared_ptr<Library> open(const std::filesystem::path& root, const std::string& name);
  // The same for the library whose settings.json `settings` owns (the
  // primary library, whose root is the data directory): its uuid is read and
  // stored through the store.
  static std::shared_ptr<Library> open(const std::filesystem::path& root, const std::string& name,
                                       config::SettingsStore& settings);

  const std::string& uuid() const { return uuid_; }
  const std::string& name() const { return name_; }
  // The root exactly as the opener gave it.
  const std::filesystem::path& root() const { return root_; }
  const DbPool& pool() const { return pool_; }
  directory_db::DirectoryDbManager& directory_dbs() const { return *directory_dbs_; }

 private:
  Library(std::string uuid, std::string name, std::filesystem::path root, DbPool pool,
          std::unique_ptr<directory_db::DirectoryDbManager> directory_dbs);

  std::string uuid_;
  std::string name_;
  std::filesystem::path root_;
  DbPool pool_;
  std::unique_ptr<directory_db::DirectoryDbManager> directory_dbs_;
};

using LibraryHandle = std::shared_ptr<Library>;

class LibraryRegistry {
 public:
  explicit LibraryRegistry(LibraryHandle primary);

  const LibraryHandle& primary() const { return primary_; }

  // The primary library first, then the mounted ones in no fixed order.
  std::vector<LibraryHandle> all_libraries() const;
  // Stores the library under its uuid, replacing one already stored there.
  std::string register_mounted(LibraryHandle library);
  // "primary" or the primary's uuid give the primary library; other ids are
  // looked up among the mounted ones; nullptr when found nowhere.
  LibraryHandle get_library(std::string_view id) const;
  bool is_mounted(std::string_view id) const;
  // Refuses the primary library; true when an entry was removed.
  bool unregister_mounted(std::string_view id);
  // "primary" or the primary library's uuid, exactly.
  bool names_primary(std::string_view id) const { return id == "primary" || id == primary_->uuid(); }

  // The folders only the program writes (owned_paths.h) of the libraries
  // open now: the primary library's whole root, which is the data directory,
  // but for its Created Images, and the program's folders of every mounted
  // library. Follows mounts and
  // unmounts; the slot is for users that outlive a call.
  std::shared_ptr<const ProgramOwnedPaths> program_owned() const { return program_owned_->get(); }
  const std::shared_ptr<ProgramOwnedSlot>& program_owned_slot() const { return program_owned_; }

 private:
  // Rebuilds the program-owned set from the libraries open now; called
  // without mutex_ held.
  void refresh_program_owned();

  LibraryHandle primary_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, LibraryHandle> mounted_;
  std::shared_ptr<ProgramOwnedSlot> program_owned_ = std::make_shared<ProgramOwnedSlot>();
  std::mutex program_owned_refresh_;
};

}  // namespace quillmarsh::db::library

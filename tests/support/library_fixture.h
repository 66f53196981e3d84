// A program state in a fresh data directory with one watched directory (id 1)
// over a fresh media folder and its directory database, for tests of the
// ingestion services.
#pragma once

#include "app/state.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quillmarsh::test {

// A watched directory of `library` over `path` (created), with its database;
// `columns`: extra "name = value" settings of its row; `id` when the test
// needs a given one. Answers the row's id.
std::int64_t add_watch_directory(db::library::Library& library, const std::filesystem::path& path,
                                 const std::string& columns = "", std::optional<std::int64_t> id = std::nullopt);

class LibraryFixture {
 public:
  // `columns`: extra "name = value" settings of the directory row ("show_videos = 0").
  explicit LibraryFixture(const std::string& columns = "");
  virtual ~LibraryFixture() = default;

  // Another watched directory of the primary library over `path`, with its database.
  std::int64_t add_directory(const std::filesystem::path& path, const std::string& columns = "");

  db::DbPool::Connection directory_db(std::int64_t id = 1) const;
  db::DbPool::Connection library_db() const { return library->pool().get(); }
  // One row of a query as "a|b|c" ("<null>" for NULL, "<no row>" without a row).
  static std::string row(SQLite::Database& db, const std::string& sql);
  static std::int64_t count(SQLite::Database& db, const std::string& sql);

  // A small PNG whose content differs with `shade`.
  void picture(const std::filesystem::path& path, int shade) const;

  TempDir data;
  TempDir media_dir;
  std::filesystem::path media = media_dir.path();
  std::shared_ptr<app::AppState> state;
  db::library::LibraryHandle library;
};

}  // namespace quillmarsh::test

// The import ledger of a library: `tarvo-create.sqlite` in its root, which
// records which controller output was stored as which image of which
// directory, so that a repeated save answers "existing" instead of making a
// copy. Each import holds its write transaction from the look-up to the
// record, so imports into one library run one after the other; imports into
// different libraries use different files.
//
// Not pooled: one connection per import, busy time-out 30,000 ms. The file
// and its journal are the owner's alone (mode 0600 whatever the umask; a
// wider existing file is narrowed when opened).
//
// Blocking (SQLite waits for the lock): run on the blocking pool.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::create {

inline constexpr std::string_view LEDGER_FILE = "tarvo-create.sqlite";
inline constexpr int LEDGER_BUSY_TIMEOUT_MS = 30'000;

struct LedgerImport {
  std::int64_t image_id = 0;
  std::string sha256;
  std::string filename;
};

struct CreateImportRecord {
  std::string session_id;
  std::string output_id;
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
  std::string sha256;
  std::string filename;
  std::string metadata;
};

class ImportLedger {
 public:
  // Opens (creating) the ledger of the library rooted at `library_root`,
  // makes its table and begins an immediate transaction. Throws
  // util::DomainError Internal "Database error: {}" (a lock held past the
  // busy time-out included). `busy_timeout_ms` is LEDGER_BUSY_TIMEOUT_MS
  // but for tests that must see the wait end.
  static ImportLedger open(const std::filesystem::path& library_root, int busy_timeout_ms = LEDGER_BUSY_TIMEOUT_MS);

  // The row of (session, output, directory), if any. Throws as open().
  std::optional<LedgerImport> find(std::string_view session_id, std::string_view output_id,
                                   std::int64_t directory_id);
  // INSERT OR REPLACE, then COMMIT. Throws as open() (and rolls back).
  void record(const CreateImportRecord& record);

  ImportLedger(ImportLedger&&) noexcept;
  ImportLedger& operator=(ImportLedger&&) noexcept;
  // Rolls back a transaction still open (its failure ignored), then closes.
  ~ImportLedger();

 private:
  explicit ImportLedger(std::unique_ptr<SQLite::Database> db);
  std::unique_ptr<SQLite::Database> db_;
  bool open_transaction_ = false;
};

}  // namespace quillmarsh::services::create

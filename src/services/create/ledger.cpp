#include "services/create/ledger.h"

#include "util/domain_error.h"
#include "util/owner_only.h"

#include <SQLiteCpp/Statement.h>

#include <utility>

namespace quillmarsh::services::create {

namespace {

using util::DomainError;

constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS imports (session_id TEXT NOT NULL, output_id TEXT NOT NULL, directory_id INTEGER NOT "
    "NULL, image_id INTEGER NOT NULL, sha256 TEXT NOT NULL, filename TEXT NOT NULL, metadata TEXT NOT NULL, "
    "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY(session_id,output_id,directory_id));";

constexpr const char* FIND_IMPORT =
    "SELECT image_id,sha256,filename FROM imports WHERE session_id=?1 AND output_id=?2 AND directory_id=?3";

constexpr const char* RECORD_IMPORT =
    "INSERT OR REPLACE INTO imports (session_id,output_id,directory_id,image_id,sha256,filename,metadata) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7)";

// The ledger tells which pictures a library holds and where they came
// from: like every database of the program it is the owner's alone. SQLite
// gives the journal it creates the main file's mode, so a main file made
// 0600 before SQLite first opens it settles that; a file (or a journal left
// by an earlier run) found wider is narrowed.
void make_owner_only(const std::filesystem::path& file) {
  util::ensure_owner_only_file(file);
  for (const char* suffix : {"-journal", "-wal", "-shm"})
    util::narrow_mode(file.native() + suffix, util::OWNER_ONLY_FILE_MODE);
}

}  // namespace

ImportLedger::ImportLedger(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)), open_transaction_(true) {}

ImportLedger ImportLedger::open(const std::filesystem::path& library_root, int busy_timeout_ms) {
  const auto file = library_root / LEDGER_FILE;
  make_owner_only(file);
  try {
    auto db = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->setBusyTimeout(busy_timeout_ms);
    db->exec(CREATE_TABLE);
    db->exec("BEGIN IMMEDIATE");
    return ImportLedger(std::move(db));
  } catch (const std::exception& error) {
    throw DomainError::from_sqlite(error);
  }
}

std::optional<LedgerImport> ImportLedger::find(std::string_view session_id, std::string_view output_id,
                                               std::int64_t directory_id) {
  try {
    SQLite::Statement query(*db_, FIND_IMPORT);
    query.bind(1, std::string(session_id));
    query.bind(2, std::string(output_id));
    query.bind(3, directory_id);
    if (!query.executeStep()) return std::nullopt;
    return LedgerImport{query.getColumn(0).getInt64(), query.getColumn(1).getString(), query.getColumn(2).getString()};
  } catch (const std::exception& error) {
    throw DomainError::from_sqlite(error);
  }
}

void ImportLedger::record(const CreateImportRecord& record) {
  try {
    SQLite::Statement insert(*db_, RECORD_IMPORT);
    insert.bind(1, record.session_id);
    insert.bind(2, record.output_id);
    insert.bind(3, record.directory_id);
    insert.bind(4, record.image_id);
    insert.bind(5, record.sha256);
    insert.bind(6, record.filename);
    insert.bind(7, record.metadata);
    insert.exec();
    db_->exec("COMMIT");
    open_transaction_ = false;
  } catch (const std::exception& error) {
    // The destructor rolls back what the failed statement left open.
    throw DomainError::from_sqlite(error);
  }
}

ImportLedger::ImportLedger(ImportLedger&& other) noexcept
    : db_(std::move(other.db_)), open_transaction_(std::exchange(other.open_transaction_, false)) {}

ImportLedger& ImportLedger::operator=(ImportLedger&& other) noexcept {
  if (this != &other) {
    ImportLedger gone(std::move(*this));
    db_ = std::move(other.db_);
    open_transaction_ = std::exchange(other.open_transaction_, false);
  }
  return *this;
}

ImportLedger::~ImportLedger() {
  if (db_ && open_transaction_) {
    try {
      db_->exec("ROLLBACK");
    } catch (...) {
      // Closing the connection ends the transaction anyway.
    }
  }
}

}  // namespace quillmarsh::services::create

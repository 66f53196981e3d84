#include "online/db.h"
#include <stdexcept>
namespace quillmarsh::online {
std::unique_ptr<SQLite::Database> open_online_db(const std::filesystem::path&) { throw std::logic_error("db: not built"); }
std::filesystem::path credentials_folder(const std::filesystem::path& data_dir) { return data_dir / "online-credentials"; }
}

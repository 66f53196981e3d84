#include "services/migration/sources.h"

#include "services/context.h"

#include <SQLiteCpp/Statement.h>

#include <stdexcept>

namespace quillmarsh::services::migration {

std::vector<std::int64_t> all_watch_directory_ids(SQLite::Statement&) { throw std::logic_error("not built yet"); }

nlohmann::json list_migration_directories(ServiceContext&) { throw std::logic_error("not built yet"); }

nlohmann::json validate_sources(ServiceContext&, const SourceSelection&) { throw std::logic_error("not built yet"); }

}  // namespace quillmarsh::services::migration

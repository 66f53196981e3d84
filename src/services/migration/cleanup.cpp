#include "services/migration/cleanup.h"

#include "services/context.h"

#include <stdexcept>

namespace quillmarsh::services::migration {

nlohmann::json count_migration_rows(ServiceContext&) { throw std::logic_error("not built yet"); }

nlohmann::json remove_migrated_main_rows(ServiceContext&, MigrationJob&) { throw std::logic_error("not built yet"); }

nlohmann::json delete_source_databases(ServiceContext&, MigrationJob&) { throw std::logic_error("not built yet"); }

}  // namespace quillmarsh::services::migration

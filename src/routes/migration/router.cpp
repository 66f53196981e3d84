#include "routes/migration/router.h"

#include "routes/events.h"

namespace quillmarsh::routes::migration {

server::SubRouter router() {
  server::SubRouter migration;
  migration.route("GET", "/events", routes::events::migration_events, {.access = server::Access::HostArea});
  return migration;
}

}  // namespace quillmarsh::routes::migration

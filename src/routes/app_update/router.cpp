#include "routes/app_update/router.h"

namespace quillmarsh::routes::app_update {

server::SubRouter router() { return {}; }

}  // namespace quillmarsh::routes::app_update

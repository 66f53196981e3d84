#include "routes/online/router.h"

namespace quillmarsh::routes::online {

server::SubRouter router() { return server::SubRouter{}; }

}  // namespace quillmarsh::routes::online

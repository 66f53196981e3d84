#include "routes/music/handlers.h"

#include "routes/music/common.h"

namespace quillmarsh::routes::music {

Handler list_tracks(server::RequestContext&) { throw server::AppError::internal("not built"); co_return server::Response::json(nullptr); }

Handler get_track(server::RequestContext&) { throw server::AppError::internal("not built"); co_return server::Response::json(nullptr); }

}  // namespace quillmarsh::routes::music

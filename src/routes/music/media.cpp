#include "routes/music/handlers.h"

#include "routes/music/common.h"

namespace quillmarsh::routes::music {

Handler set_track_favorite(server::RequestContext&) { throw server::AppError::internal("not built"); co_return server::Response::json(nullptr); }

Handler get_track_file(server::RequestContext&) { throw server::AppError::internal("not built"); co_return server::Response::json(nullptr); }

Handler get_track_artwork(server::RequestContext&) { throw server::AppError::internal("not built"); co_return server::Response::json(nullptr); }

}  // namespace quillmarsh::routes::music

#include "routes/music/handlers.h"

#include "routes/music/common.h"

namespace quillmarsh::routes::music {

Handler list_collections(server::RequestContext&) { throw server::AppError::internal("not built"); co_return server::Response::json(nullptr); }

Handler create_collection(server::RequestContext&) { throw server::AppError::internal("not built"); co_return server::Response::json(nullptr); }

Handler get_collection(server::RequestContext&) { throw server::AppError::internal("not built"); co_return server::Response::json(nullptr); }

Handler update_collection(server::RequestContext&) { throw server::AppError::internal("not built"); co_return server::Response::json(nullptr); }

Handler delete_collection(server::RequestContext&) { throw server::AppError::internal("not built"); co_return server::Response::json(nullptr); }

Handler add_collection_item(server::RequestContext&) { throw server::AppError::internal("not built"); co_return server::Response::json(nullptr); }

Handler remove_collection_item(server::RequestContext&) { throw server::AppError::internal("not built"); co_return server::Response::json(nullptr); }

}  // namespace quillmarsh::routes::music

// The two server-sent event streams: library changes and database-migration
// progress. Each request subscribes when it is handled and receives what is
// published from then on, with a keep-alive comment every 15 s of silence.
#pragma once

#include "server/http.h"
#include "services/events.h"

#include <boost/asio/awaitable.hpp>

namespace quillmarsh::routes::events {

// 200 text/event-stream, no-cache, the stream of `channel` from now on.
server::Response event_stream_response(const services::events::EventSender& channel);

// GET /api/library/events
boost::asio::awaitable<server::Response> library_events(server::RequestContext& context);
// GET /api/settings/migration/events
boost::asio::awaitable<server::Response> migration_events(server::RequestContext& context);

}  // namespace quillmarsh::routes::events

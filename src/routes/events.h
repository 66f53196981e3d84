// The two server-sent event streams: library changes and database-migration
// progress. Each request subscribes when it is handled and receives what is
// published from then on, with a keep-alive comment every 15 s of silence.
//
// The library stream keeps to its subscriber's scope (routes/visibility.h):
// an event about a directory (one whose data names a `directory_id`) is sent
// only to subscribers that may see that directory, decided from a table of
// the open libraries' directories kept per stream. The table is read when the
// first such event arrives and read again only when directories changed (the
// channels' directory generation moved, family mode was locked or unlocked,
// or an event names a directory the table does not hold yet). Events about
// no directory reach everyone; the unrestricted viewer's stream reads no
// table. The migration stream names no directories and is not filtered.
#pragma once

#include "routes/visibility.h"
#include "server/http.h"
#include "services/events.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quillmarsh::routes::events {

// 200 text/event-stream, no-cache, the stream of `channel` from now on,
// through `filter` when one is given.
server::Response event_stream_response(const services::events::EventSender& channel,
                                       std::shared_ptr<services::events::EventFilter> filter = nullptr);

// The filter of a library-stream subscriber whose peer is of `scope` (the
// family-mode lock is read at every event).
std::shared_ptr<services::events::EventFilter> scope_filter(
    std::weak_ptr<app::AppState> state, server::middleware::access_control::AccessScope scope);

// GET /api/library/events
boost::asio::awaitable<server::Response> library_events(server::RequestContext& context);
// GET /api/settings/migration/events
boost::asio::awaitable<server::Response> migration_events(server::RequestContext& context);

}  // namespace quillmarsh::routes::events

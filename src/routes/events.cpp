#include "routes/events.h"

#include "server/state.h"

namespace quillmarsh::routes::events {

namespace ev = services::events;

server::Response event_stream_response(const ev::EventSender& channel) {
  // The stream outlives every next_frame() call: the chunk source owns it.
  auto stream = std::make_shared<ev::EventStream>(ev::event_stream(channel.subscribe()));
  server::Response response;
  response.set_header(server::http::field::content_type, ev::kEventStreamContentType);
  response.set_header(server::http::field::cache_control, ev::kEventStreamCacheControl);
  response.body = server::StreamBody{[stream]() { return stream->next_frame(); }};
  return response;
}

boost::asio::awaitable<server::Response> library_events(server::RequestContext& context) {
  co_return event_stream_response(context.state->events.library);
}

boost::asio::awaitable<server::Response> migration_events(server::RequestContext& context) {
  co_return event_stream_response(context.state->events.migration);
}

}  // namespace quillmarsh::routes::events

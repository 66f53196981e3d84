/*
 * Answers a request about one file with its audio gain, as a number or null under "gain_db". A
 * body without a string file_path is answered at once with null. Otherwise the path check and the
 * detection run together on the blocking pool, and the coroutine resumes with their result.
 */
#include "routes/settings/handlers.h"
#include "routes/settings/watched_path.h"
#include "routes/visibility.h"

#include "app/state.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "services/transcode/hls_args.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>

namespace quillmarsh::routes::settings {

boost::asio::awaitable<server::Response> audio_gain(server::RequestContext& context) {
  const auto body = server::json_body_value(context);
  const nlohmann::json no_gain = {{"gain_db", nullptr}};
  const auto path = body.is_object() ? body.find("file_path") : body.end();
  if (!body.is_object() || path == body.end() || !path->is_string()) co_return server::Response::json(no_gain);

  const auto viewer = visibility::viewer_of(context);
  auto& state = *context.state;
  const auto time_limit = state.probe_time_limit.load();
  // The viewer is captured by reference: it lives in the coroutine's frame, which outlasts the
  // awaited work.
  auto work = [&state, &viewer, time_limit, text = path->get<std::string>()]() -> std::optional<double> {
    // A refused path, whatever the reason, reads like a file without sound:
    // the answer tells nothing about what lies outside the caller's scope.
    std::filesystem::path canonical;
    try {
      canonical = validate_watched_path(state, text, viewer);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return services::transcode::detect_audio_gain(canonical, time_limit);
  };
  const auto gain = co_await server::run_blocking(*state.blocking_pool, work);
  // The test is for presence, not for the value, so a detected gain of 0.0 is sent as 0.0 and not
  // as null.
  co_return server::Response::json(gain ? nlohmann::json{{"gain_db", *gain}} : no_gain);
}

}  // namespace quillmarsh::routes::settings

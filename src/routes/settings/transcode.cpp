/*
 * Puts HTTP routes in front of the shared TranscodeManager. A play request has its path admitted
 * first and hands only the canonical result to the manager; the answer carries the stream id and
 * URL. A file request then looks the stream up by that id, gets its folder and reads one file from
 * it. Starting and stopping are tied together by the owner string, taken from the peer address.
 * Disk work and stopping run on the blocking pool, so the coroutines wait without holding their
 * own thread.
 */
#include "routes/settings/transcode.h"

#include "routes/settings/handlers.h"
#include "routes/settings/watched_path.h"
#include "routes/visibility.h"

#include "app/state.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "services/transcode/manager.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace quillmarsh::routes::settings {

using nlohmann::json;
using server::AppError;
namespace http = server::http;

struct TranscodePlayRequest {
  std::string file_path;
  double start_position = 0;
  std::optional<std::string> quality_preset;
  bool force_cfr = true;
};
QUILLMARSH_RECORD(TranscodePlayRequest, REQUIRED(file_path), DEFAULTED(start_position), OPTIONAL(quality_preset),
                  DEFAULTED(force_cfr));

namespace {

namespace fs = std::filesystem;
namespace transcode = services::transcode;

AppError io_error(int error) {
  return AppError::internal(fmt::format("IO error: {}", std::generic_category().message(error)));
}

// One answer for every refused name or file, so a client can't tell a missing file from a link or
// a directory.
AppError hls_file_not_found() { return AppError::not_found("HLS file not found"); }

// Hands out a shared_ptr copy, so the manager outlives a coroutine's suspension even if the state
// lets go of it. Without a manager the request ends as an internal error.
std::shared_ptr<transcode::TranscodeManager> manager_of(const app::AppState& state) {
  if (!state.transcode) throw AppError::internal("Transcoding is not available");
  return state.transcode;
}

// The figures are the ones the manager reports for the started stream, not an echo of the request.
json play_answer(const transcode::TranscodeStart& started) {
  return {{"success", true},
          {"stream_id", started.stream_id},
          {"stream_url", started.stream_url},
          {"duration", started.duration},
          {"start_position", started.start_position},
          {"source_resolution", {{"width", started.width}, {"height", started.height}}},
          {"message", "Transcoding started"}};
}

boost::asio::awaitable<server::Response> stop_callers_streams(server::RequestContext& context,
                                                              std::string_view message) {
  auto manager = manager_of(*context.state);
  // Manager and owner are captured by value: the pool thread then needs nothing from the request
  // context.
  auto stop = [manager, owner = stream_owner(context)] { manager->stop_owner_streams(owner); };
  co_await server::run_blocking(*context.state->blocking_pool, stop);
  co_return server::Response::json({{"success", true}, {"message", message}});
}

// The start's failure as the play route answers it.
boost::asio::awaitable<transcode::TranscodeStart> start_stream(std::shared_ptr<transcode::TranscodeManager> manager,
                                                               boost::asio::thread_pool& pool,
                                                               const transcode::StartRequest& request) {
  std::exception_ptr failure;
  try {
    co_return co_await transcode::start_hls_transcode(manager, pool, request);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const transcode::TranscodeError& e) {
    // Superseded becomes a plain-text 409 and NotAVideo a plain-text 415, both thrown as ready
    // responses; Failed leaves the switch for the internal error below. Exceptions other than
    // TranscodeError pass through unchanged.
    switch (e.kind()) {
      case transcode::TranscodeError::Kind::TooManyStreams:
        throw AppError::service_unavailable(e.what());
      case transcode::TranscodeError::Kind::Superseded:
        throw server::RequestRejection(server::Response::text(http::status::conflict, e.what()));
      case transcode::TranscodeError::Kind::NotAVideo:
        throw server::RequestRejection(server::Response::text(http::status::unsupported_media_type, e.what()));
      case transcode::TranscodeError::Kind::Failed:
        break;
    }
    throw AppError::internal(fmt::format("Failed to start transcode: {}", e.what()));
  }
}

}  // namespace

// Only a regular file with one name, directly inside the stream's folder,
// opened without following a link: the folder is ffmpeg's, and nothing in
// it may lead elsewhere.
std::string read_stream_file(const fs::path& hls_dir, const std::string& filename) {
  // The separator check also matters for the join below: fs::path's operator/ drops the left side
  // when the right one is absolute. A NUL would cut the name short in c_str(), so "a.ts\0b" would
  // open "a.ts".
  if (filename.empty() || filename == "." || filename == ".." || filename.find('/') != std::string::npos ||
      filename.find('\0') != std::string::npos)
    throw hls_file_not_found();
  const fs::path path = hls_dir / filename;
  // O_NOFOLLOW covers the last component only, which is enough as the name has just one.
  // O_NONBLOCK keeps a FIFO without a writer from hanging the pool thread in open; the type check
  // then refuses it.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) throw hls_file_not_found();
  struct stat info {};
  // Checks the open descriptor rather than the path, so the file judged is the file read even if
  // the name is replaced meanwhile. A link count above one means the file has another name,
  // perhaps outside the folder; zero means it was deleted after the open.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) throw hls_file_not_found();

  std::string bytes;
  // The size is only a reservation: the loop reads to end of file, so a file that grows or shrinks
  // meanwhile is still read correctly.
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before any byte arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      throw io_error(errno);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// The match is case-sensitive, so "a.TS" falls to the last line. The views returned point at
// literals and stay valid after `filename` is gone.
std::string_view hls_content_type(std::string_view filename) {
  if (filename.ends_with(".m3u8")) return "application/vnd.apple.mpegurl";
  if (filename.ends_with(".mp4")) return "video/mp4";
  if (filename.ends_with(".m4s")) return "video/iso.segment";
  if (filename.ends_with(".ts")) return "video/mp2t";
  return "application/octet-stream";
}

// The port is left out, so several connections from one address count as the same owner.
std::string stream_owner(const server::RequestContext& context) {
  const auto& peer = context.request.peer;
  if (!peer) return {};
  auto address = peer->address();
  // One client is one owner whichever socket family the listener gave it.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

boost::asio::awaitable<server::Response> transcode_play(server::RequestContext& context) {
  const auto body = server::json_body<TranscodePlayRequest>(context);
  const auto viewer = visibility::viewer_of(context);
  const auto state = context.state;
  auto admit = [&] { return admit_watched_video(*state, body.file_path, viewer); };
  // Admission comes before the manager is asked for, so a refused path gets its own error even
  // when transcoding is unavailable. The lambda may capture by reference because this frame stays
  // suspended until it has run.
  const fs::path canonical = co_await server::run_blocking(*state->blocking_pool, admit);

  transcode::StartRequest request{.file_path = canonical,
                                  .quality = transcode::quality_for_preset(body.quality_preset),
                                  .start_position = body.start_position,
                                  .force_cfr = body.force_cfr,
                                  .owner = stream_owner(context)};
  auto manager = manager_of(*state);
  const auto started = co_await start_stream(manager, *state->blocking_pool, request);
  co_return server::Response::json(play_answer(started));
}

boost::asio::awaitable<server::Response> transcode_stop(server::RequestContext& context) {
  // Not a coroutine itself: it returns the helper's awaitable, whose string_view must still be
  // valid when it runs. A literal is; a local string would not be.
  return stop_callers_streams(context, "All transcode streams stopped");
}

boost::asio::awaitable<server::Response> optical_flow_stop(server::RequestContext& context) {
  // Ends the same set of streams as transcode_stop, all those of the caller; only the message
  // differs.
  return stop_callers_streams(context, "All interpolated streams stopped");
}

boost::asio::awaitable<server::Response> transcode_stream_file(server::RequestContext& context) {
  const auto stream_id = server::path_param<std::string>(context, "stream_id");
  const auto filename = server::path_param<std::string>(context, "filename");
  // The stream must be known to the manager before any file name is looked at, so an unknown id
  // answers "Stream not found" whatever the name.
  auto hls_dir = manager_of(*context.state)->touch_stream(stream_id);
  if (!hls_dir) throw AppError::not_found("Stream not found");

  auto read = [dir = *hls_dir, filename] { return read_stream_file(dir, filename); };
  std::string bytes = co_await server::run_blocking(*context.state->blocking_pool, read);
  // Ranges are not served: a Range header gets the whole file.
  auto response = server::Response::text(http::status::ok, std::move(bytes), hls_content_type(filename));
  // With no-store a cache keeps no copy, so repeated fetches come back through touch_stream and
  // read the file's current bytes.
  response.set_header(http::field::cache_control, "no-cache, no-store, must-revalidate");
  co_return response;
}

}  // namespace quillmarsh::routes::settings
